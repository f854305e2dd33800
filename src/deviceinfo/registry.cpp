// The registration endpoint: a device posts what it is and what it holds,
// the server stores it and answers with its registration code.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "deviceinfo/deviceinfo.h"
#include "gate/gate.h"
#include "host/base/constants.h"
#include "host/base/errors.h"
#include "host/base/text.h"
#include "host/base/value.h"
#include "host/devices/devices.h"
#include "host/devices/server_options.h"
#include "host/host.h"
#include "host/net/console.h"

namespace deviceinfo {

using namespace host;

namespace {

// Registration bodies name some options the way older firmware does; the
// renames hit names and values alike, in this order, and the last one turns
// the comma-separated form into one entry per line.
// No name overlaps another or a new name, so one pass over the text gives
// what the rows applied one after the other give.
constexpr std::array<Replacement, 6> kRenames{{
    {"FirmVer", "FWVersion"},
    {"PushVersion", "pushver"},
    {"DeviceType", "ProductType"},
    {"~MaxUserFingerCount", "~MaxFingerCount"},
    {"LockCount", "LockFunOn"},
    {",", "\n"},
}};

std::string renamed(std::string_view text) { return replace_each(text, kRenames); }

// A push panel whose lock count changed: the pending-contact entry goes and
// the cached record carries the new count.
void lock_rule(const gate::Module& m, Terminal& device, const TextDict& info, int64_t controller_before) {
  if (device.product_type != PROFESSIONAL_ACCESS_PUSH) return;
  const std::string* value = info.find("LockFunOn");
  if (!value || value->empty()) return;
  auto count = parse_int(*value);
  if (!count) throw ValueError(fmt::format("LockFunOn: '{}' is not an integer", *value));
  // Compared with the record as the gate returned it: the intake has just
  // stored this value as the controller type.
  if (controller_before == *count) return;
  m.host.cache().erase(cache_key(TERMINAL_CACHE_LAST_ACTIVITY, device.sn));
  device.set_option("LockFunOn", std::to_string(*count));
}

std::string store(const gate::Module& m, Request& request, Terminal& device, const std::string& text) {
  const int64_t controller_before = device.controller_type;
  TextDict info = saveDevInfo(m, device, text, "registry", &request);
  lock_rule(m, device, info, controller_before);
  return fmt::format("RegistryCode={}\n", registry_code(m.host));
}

}  // namespace

Response registry(const gate::Module& m, Request& request) {
  if (request.method != "POST") {
    Response response = head_response();
    return std::move(gate::responseStr(response, ""));
  }
  try {
    // The body is read only for a device the gate serves, as are the
    // renames, which cost time in the body's size. A registration body is
    // GB18030 first.
    return gate::device_frame(
        m, request,
        [&](Terminal& device) {
          const std::string text = renamed(device_text(device, request.body, TextOrder::gb18030_first));
          if (m.host.settings.debug() == 1) console_line("registry rawdata= " + mask_secrets(text));
          return gate::Answer{store(m, request, device, text)};
        },
        [](Response refused) {
          if (refused.body.empty()) refused.write(gate::kUnknownDevice);
          return refused;
        });
  } catch (const std::exception& e) {
    if (m.host.settings.debug() == 1) console_report(e, "registry");
    console_line(mask_secrets(std::string("registry== ") + e.what()));
    Response response = head_response();
    return std::move(gate::responseStr(response, "ERROR"));
  }
}

}  // namespace deviceinfo
