// The device gate: every device request passes here first.
#include "gate/checkdevice.h"

#include <array>
#include <utility>

#include "host/base/constants.h"
#include "host/devices/commands.h"
#include "host/devices/device_support.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/store/params.h"

namespace gate {

using namespace host;

namespace detail {

void refuse(Response& response, std::string_view text, bool with_length) {
  if (with_length) response.set_header("Content-Length", static_cast<long long>(text.size()));
  response.write(text);
}

namespace {

// Short device-type codes a full option request may carry.
constexpr std::array<std::pair<std::string_view, int64_t>, 5> kAndroidTerminal{{
    {"ins", INS_TERMINAL},
    {"ai", AI_CAMERA},
    {"att", 9},
    {"acc", 42},
    {"mtg", 43},
}};

bool is_zero_number(const Value& v) {
  return (v.is_int() && v.as_int() == 0) || (v.is_bool() && !v.as_bool()) ||
         (v.is_double() && v.as_double() == 0.0);
}

// Queues "SET OPTION IsSupportABCPin" once per device.
void queue_abc_pin_option(const Module& m, const Terminal& device, const Asked& asked) {
  auto pt = device.product_type;
  bool old_family = !pt || *pt == 1 || *pt == 9 || asked.product_type == 1 || asked.product_type == 9;
  if (!DevIdentity_ex(asked.pushver, "2.3.0") || !old_family) return;
  auto& conn = m.host.conn();
  std::string flag = "abc_sent_" + device.sn;
  if (get_param_value(conn, flag, "0") != "0") return;
  bool off = m.host.settings.has("IS_SUPPORTABCPIN") && is_zero_number(m.host.settings.get("IS_SUPPORTABCPIN"));
  saveCmd(conn, device.id, off ? "SET OPTION IsSupportABCPin=0" : "SET OPTION IsSupportABCPin=1");
  // Stored only once the command is queued, so a failed queue is retried.
  set_param_value(conn, flag, "1");
}

}  // namespace

std::optional<Terminal> known_device(const Module& m, Request& request, Response& response,
                                     Terminal device, const Asked& asked, Refusal& why) {
  auto& cache = m.host.cache();
  auto now = DateTime::now();
  cache.set(device.sn + "_last_activity", Value(now));

  // An area that no longer exists (deleted by hand, foreign keys off) is no
  // area: its devices wait like new ones.
  const bool area_missing = device.area_id && !device.area_is_default;
  if (!device.area_id || area_missing || device.area_is_default.value_or(false)) {
    cache.set(cache_key(TERMINAL_CACHE_LAST_ACTIVITY, device.sn), Value(now));
    device.last_activity = now;
    refuse(response, kUnknownDevice);
    why = Refusal::waiting;
    return std::nullopt;
  }
  if (device.state == TERMINAL_DISABLE) {
    refuse(response, kUnknownDevice, false);
    why = Refusal::disabled;
    return std::nullopt;
  }
  device.real_ip = get_real_ip(m, request);

  if (asked.options == "all") {
    if (device.product_type == CONTROL_PANEL_PUSH || device.product_type == PROFESSIONAL_ACCESS_PUSH)
      cache.erase("syn_device_time-" + device.sn);
    if (asked.has_pushver) {
      queue_abc_pin_option(m, device, asked);
      device.push_protocol = asked.pushver;
    }
  } else if (!device.has_option("UserCardCount")) {
    device.set_option("UserCardCount", "");
    objects<TerminalParameter>(m.host.conn())
        .update_or_create({{"terminal_id", Value(device.id)}, {"param_name", Value("UserCardCount")}},
                          {{"param_value", Value("")}});
  }
  return device;
}

}  // namespace detail

namespace {

std::optional<Terminal> gate_device(const Module& m, Request& request, Response& response, Refusal& why) {
  detail::Asked asked;
  asked.product_type = ATTENDANCE_TERMINAL;
  asked.has_pushver = request.has("pushver");
  asked.pushver = request.get("pushver");

  if (is_ac_device(request)) {
    detail::refuse(response, kUnknownDevice);
    return std::nullopt;
  }
  asked.options = request.get("options");
  if (asked.options == "all") {
    std::string code = request.get("DeviceType");
    for (auto& [key, type] : detail::kAndroidTerminal)
      if (key == code) asked.product_type = type;
  }
  // Without a serial number there is nothing to look up or register.
  if (!request.has("SN")) {
    detail::refuse(response, kUnknownDevice);
    return std::nullopt;
  }
  asked.sn = request.get("SN");
  asked.optional = request.get("optional");
  if (asked.optional == "all") asked.product_type = 11;

  try {
    auto device = getDevice(m.host, asked.sn);
    if (!device) {
      detail::refuse(response, kUnknownDevice);
      return std::nullopt;
    }
    return detail::known_device(m, request, response, std::move(*device), asked, why);
  } catch (const ObjectDoesNotExist&) {
    return detail::register_device(m, request, response, asked, why);
  }
}

}  // namespace

std::optional<Terminal> checkDevice(const Module& m, Request& request, Response& response, Refusal* why) {
  Refusal refusal = Refusal::unknown;
  auto device = gate_device(m, request, response, refusal);
  if (why) *why = refusal;
  // What the gate wrote (a device's first contact) is committed before the
  // handler reads the body, so no handler reads or parses on the writer.
  if (device) m.host.conn().writes_done();
  return device;
}

}  // namespace gate
