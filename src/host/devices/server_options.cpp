#include "host/devices/server_options.h"

#include <cctype>
#include <fmt/format.h>

#include "host/base/errors.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/models.h"

namespace host {

namespace {

// What a server without [att_params] sends: report errors again after 30 s,
// poll every 10 s, upload at once, all record kinds.
const Map& att_defaults() {
  static const Map defaults{
      {"ErrorDelay", Value(30)},       {"Delay", Value(10)},
      {"TransTimes", Value("00:00;14:05")}, {"TransInterval", Value(1)},
      {"TransType", Value("111111111111")}, {"Realtime", Value(1)},
  };
  return defaults;
}

// Both values end up inside option lines that devices parse: nothing but
// the ten letters and digits they expect may reach them.
std::string panel_token(const Host& host, std::string_view setting) {
  std::string value = text(host.settings.get(setting));
  bool plain = value.size() == 10;
  for (unsigned char c : value) plain = plain && std::isalnum(c);
  if (!plain) throw ValueError(std::string(setting) + " must be ten letters and digits");
  return value;
}

}  // namespace

std::string registry_code(const Host& host) { return panel_token(host, "REGISTRY_CODE"); }
std::string session_id(const Host& host) { return panel_token(host, "SESSION_ID"); }

Map getoptionsAttParam(const Host& host, const Terminal* /*device*/) {
  Map out = att_defaults();
  for (auto& [k, v] : host.settings.table("att_params")) out.set(k, v);
  return out;
}

namespace {

bool is_clock_time(std::string_view t) {
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 2 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || !digits(t.substr(0, colon)) || t.size() - colon != 3 ||
      !digits(t.substr(colon + 1)))
    return false;
  return *parse_int(t.substr(0, colon)) < 24 && *parse_int(t.substr(colon + 1)) < 60;
}

// Why a value will not do for its key; "" when it will.
std::string att_param_fault(std::string_view key, const Value& v) {
  if (key == "ErrorDelay" || key == "Delay" || key == "TransInterval")
    return v.is_int() || (v.is_text() && parse_int(v.as_text())) ? "" : "expected a whole number";
  if (key == "TransTimes") {
    if (!v.is_text()) return R"(expected a text of "HH:MM" times separated by ";", such as "00:00;14:05")";
    size_t start = 0;
    for (size_t semi; start <= v.as_text().size(); start = semi + 1) {
      semi = v.as_text().find(';', start);
      if (semi == std::string::npos) semi = v.as_text().size();
      if (!is_clock_time(std::string_view(v.as_text()).substr(start, semi - start)))
        return R"(expected a text of "HH:MM" times separated by ";", such as "00:00;14:05")";
    }
    return "";
  }
  if (key == "TransType") {
    // A number whose digits are the flags is sent as its text.
    const std::string t = v.is_text() || v.is_int() ? text(v) : "";
    const bool flags = t.size() >= 4 && t.find_first_not_of("01") == std::string::npos;
    return flags ? "" : R"(expected a text of at least four "0"/"1" flags, such as "111111111111")";
  }
  return "";
}

}  // namespace

void check_att_params(const Settings& settings) {
  for (auto& [key, value] : settings.table("att_params")) {
    if (!att_defaults().contains(key)) {
      console_line(fmt::format("settings: [att_params] {} is not an option this server sends; ignored", key));
      continue;
    }
    if (auto fault = att_param_fault(key, value); !fault.empty())
      throw ValueError(fmt::format("settings: [att_params] {} = {}: {}", key, text(value), fault));
  }
}

Map get_options_qrcode(const Host& host, const Terminal& /*device*/) {
  Map out;
  for (auto& [k, v] : host.settings.table("qrcode"))
    if (k == "QRCodeDecryptType" || k == "QRCodeDecryptKey") out.set(k, v);
  return out;
}

const std::vector<std::string>& REQUIRE_OPTIONS() {
  static const std::vector<std::string> names{
      "~DeviceName",        "FWVersion",        "IPAddress",          "PushVersion",
      "~Platform",          "~OEMVendor",       "Language",           "~MaxUserCount",
      "~MaxAttLogCount",    "~MaxFingerCount",  "UserCount",          "FPCount",
      "FaceCount",          "TransactionCount", "FingerFunOn",        "FaceFunOn",
      "PvFunOn",            "FvFunOn",          "LockFunOn",          "PhotoFunOn",
      "BioPhotoFun",        "BioDataFun",       "MultiBioDataSupport", "MultiBioPhotoSupport",
      "MultiBioVersion",    "FPVersion",        "FaceVersion",        "FvVersion",
      "PvVersion",          "MaskDetectionFunOn", "IRTempDetectionFunOn", "UserPicURLFunOn",
  };
  return names;
}

std::string processBackgroundServer(const Request& /*request*/, const Terminal& device) {
  console_line("Background verification is not offered by this server: " + device.sn);
  return "";
}

std::string processAuthServer(const Request& /*request*/, const Terminal& device) {
  console_line("Device authentication is not offered by this server: " + device.sn);
  return "";
}

}  // namespace host
