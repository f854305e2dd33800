// The GET side of the upload endpoint: verification and card queries, one
// user's data, and the option block a terminal loads when it starts.
#include <fmt/format.h>

#include <array>

#include "host/base/constants.h"
#include "host/devices/device_support.h"
#include "host/devices/server_options.h"
#include "host/devices/stamps.h"
#include "host/host.h"
#include "host/net/console.h"
#include "upload/upload.h"
#include "users/users.h"

namespace upload {

using host::Value;

namespace {

// Record kinds a terminal may upload, switched on by the TransType flags.
// "FPImag" is the name devices know (six letters).
constexpr std::array<std::string_view, 12> kUploadFlags = {
    "AttLog", "OpLog", "AttPhoto", "EnrollFP", "EnrollUser", "FPImag",
    "ChgUser", "ChgFP", "FACE", "UserPic", "FVEIN", "BioPhoto"};

// A stored stamp as the line's number; an empty stamp is 0. One that is no
// stamp fails the block rather than send the device back to a guess.
int64_t stamp_line_value(const std::string& stamp) {
  if (stamp.empty()) return 0;
  if (auto n = host::stamp_number(stamp)) return *n;
  throw host::ValueError("stored stamp is no stamp: '" + stamp + "'");
}

std::string trans_flag_names(const Value& trans_type) {
  std::string flags = host::text(trans_type);
  if (flags.size() < 4) throw host::ValueError("TransType needs at least four flags: '" + flags + "'");
  // Devices read the flag after the last listed one as EnrollFP's twin.
  flags.push_back(flags[3] == '1' ? '1' : '0');
  std::string names;
  for (size_t i = 0; i < flags.size() && i < kUploadFlags.size(); ++i) {
    if (flags[i] != '1') continue;
    if (!names.empty()) names.push_back('\t');
    names.append(kUploadFlags[i]);
  }
  return names;
}

void append_qrcode_lines(const gate::Module& m, const Terminal& device, std::string& out) {
  try {
    if (!host::DevIdentity_ex(device.push_protocol, "2.3.0")) return;
    host::Map qr = host::get_options_qrcode(m.host, device);
    out += "QRCodeDecryptType=" + host::text(qr.get("QRCodeDecryptType", Value("2"))) + "\n";
    out += "QRCodeDecryptKey=" + host::text(qr.get("QRCodeDecryptKey", Value(""))) + "\n";
  } catch (const std::exception&) {
    // The QR-code lines are optional: a device without them works as before.
  }
}

}  // namespace

std::string attendance_options(const gate::Module& m, const Terminal& device, const host::Map& attr) {
  const std::string& ver = device.push_protocol;
  std::string out = fmt::format("GET OPTION FROM: {}\n", device.sn);
  out += fmt::format("Stamp={}\n", stamp_line_value(device.log_stamp));
  out += fmt::format("OpStamp={}\n", device.op_log_stamp.empty() ? "0" : device.op_log_stamp);
  out += fmt::format("PhotoStamp={}\n", stamp_line_value(device.capture_stamp));
  out += fmt::format("ErrorDelay={}\n", std::max<int64_t>(host::to_int(attr.at("ErrorDelay")), 30));
  out += fmt::format("Delay={}\n", device.heartbeat);
  if (host::DevIdentity_ex(ver, "2.4.0")) {
    std::string options;
    for (auto& name : host::REQUIRE_OPTIONS()) options += (options.empty() ? "" : ",") + name;
    out +=
        "ServerVer=2.4.1\nPushProtVer=2.4.1\nEncryptFlag=1000000000\nPushOptionsFlag=1\nSupportPing=1\n"
        "MultiBioDataSupport=0:1:1:0:0:0:0:0:1:1:1\nMultiBioPhotoSupport=0:0:0:0:0:0:0:0:0:1:1\n";
    out += "PushOptions=" + options + "\n";
  } else if (host::DevIdentity_ex(ver, "2.3.0")) {
    out += "ServerVer=2.3.0\nPushProtVer=2.3.0\nEncryptFlag=1000000000\n";
  }
  out += "TransTimes=" + (device.transfer_time.empty() ? host::text(attr.at("TransTimes")) : device.transfer_time) + "\n";
  int64_t server_interval = host::to_int(attr.at("TransInterval"));
  out += fmt::format("TransInterval={}\n", std::max(device.transfer_interval, server_interval));
  if (host::DevIdentity_ex(ver, "2.2.0"))
    out += "TransFlag=TransData " + trans_flag_names(attr.at("TransType")) + "\n";
  else
    out += "TransFlag=" + host::text(attr.at("TransType")) + "\n";
  if (device.terminal_tz) out += fmt::format("TimeZone={}\n", *device.terminal_tz);
  out += fmt::format("Realtime={}\n", device.transfer_mode);
  out += "Encrypt=0\n";
  out += "PushOptionsFlag=1\n";
  append_qrcode_lines(m, device, out);
  if (m.host.settings.debug()) host::console_line("Device Options: " + host::mask_secrets(out));
  return out;
}

bool get_answer(const gate::Module& m, const Request& request, Terminal& device, std::string& answer) {
  if (request.get("type") == "PostVerifyData") {
    answer = host::processBackgroundServer(request, device);
    return true;
  }
  if (request.has("CARD")) {
    answer.clear();
    return true;
  }
  if (request.has("PIN")) {
    // An unknown PIN gets an empty answer rather than a missing one.
    answer = users::getBioDataForDevice(m, request, device).value_or("");
    return false;
  }
  host::Map attr = host::getoptionsAttParam(m.host, &device);
  auto type = device.product_type.value_or(0);
  if (type == host::CONTROL_PANEL_PUSH || type == host::PROFESSIONAL_ACCESS_PUSH) {
    answer = access_panel_options(m, device, attr);
    return false;
  }
  if (type == host::CONTROL_PANEL_PULL) return false;
  try {
    answer = attendance_options(m, device, attr);
  } catch (const std::exception& e) {
    // The device only sees "ERROR"; the operator must see why, DEBUG or not.
    host::console_line(fmt::format("[*]Option block for {} failed: {}", device.sn, e.what()));
    throw;
  }
  return false;
}

}  // namespace upload
