// Automatic registration of a device the database does not know yet.
#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <string_view>

#include "gate/checkdevice.h"
#include "host/base/constants.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/db.h"
#include "host/store/sql.h"

namespace gate::detail {

using namespace host;

namespace {

// How long a refused serial number is answered from the cache.
constexpr double kNegativeEntrySeconds = 100;
// How long a device held back is remembered after its last request: while
// it is, its uploads are refused, not acknowledged and lost.
constexpr double kHeldBackSeconds = 24 * 3600;
// The default cache's note that the full default area was told, and for how
// long it keeps the console from telling it again.
constexpr std::string_view kAreaFullToldKey = "waiting_area_full_told";
constexpr double kAreaFullLineSeconds = 60;

// Serial numbers end up in file names and cache keys: only plain ones are
// registered.
bool registrable_sn(const std::string& sn) {
  if (sn.size() < 6 || sn.size() > width_of(Terminal::meta(), "sn")) return false;
  for (unsigned char c : sn)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

std::optional<Company> registration_company(const Module& m, Request& request) {
  if (auto c = get_company(m.host, request)) return c;
  auto id = m.host.settings.get("DEFAULT_COMPANY_ID", Value());
  auto as_int = id.is_int() ? std::optional<int64_t>(id.as_int()) : (id.is_text() ? parse_int(id.as_text()) : std::nullopt);
  if (!as_int) return std::nullopt;
  return objects<Company>(m.host.conn()).first({{"id", Value(*as_int)}});
}

Terminal build_record(const Module& m, Request& request, const Asked& asked,
                      const std::optional<Company>& company) {
  Terminal t;
  t.sn = asked.sn;
  t.alias = text(m.host.settings.get("DEFAULT_DEVICE_ALIAS"));
  t.last_activity = DateTime::now();
  t.ip_address = get_real_ip(m, request);
  t.real_ip = t.ip_address;
  t.push_protocol = asked.pushver;
  t.fp_alg_ver = "10";
  t.fp_func_on = 1;
  t.product_type = asked.product_type;
  t.create_time = DateTime::now();
  if (m.cloud_version) {
    t.log_stamp = "9999";
    t.state = TERMINAL_OFFLINE;
    if (company) t.company_id = company->id;
  }
  return t;
}

Area area_for(const Module& m, const std::optional<Company>& company) {
  auto& conn = m.host.conn();
  auto area = (m.cloud_version && company) ? get_default_area(conn, company->id) : first_area(conn);
  if (!area) throw ObjectDoesNotExist("no area for a new device");
  return *area;
}

int64_t max_waiting(const Module& m) {
  return m.host.settings.get_int_in("devices", "max_waiting");
}

// Any client can make up serial numbers, and each new one waits in the
// default area for an operator: at most max_waiting do. The count and the
// insert run in one write transaction, so two new devices at once never
// both take the last place; a full area is seen first on the reading
// connection (the area's index counts), without taking the writer.
bool insert_waiting(const Module& m, Terminal& device) {
  auto& conn = m.host.conn();
  const int64_t bound = max_waiting(m);
  const auto full = [&] { return objects<Terminal>(conn).count({{"area_id", Value(*device.area_id)}}) >= bound; };
  if (full()) return false;
  return in_write_transaction(conn, [&] {
    if (full()) return false;
    objects<Terminal>(conn).insert(device);
    return true;
  });
}

// A new device the server did not register for its own reasons: refused
// as a waiting device is, so it keeps its uploads, and remembered as held
// back rather than refused, so its next options request registers it.
void hold_back(const Module& m, Response& response, const std::string& sn, Refusal& why) {
  refuse(response, kUnknownDevice);
  m.host.devices().set_held_back(sn, kHeldBackSeconds);
  why = Refusal::held_back;
}

bool held_back(const Module& m, const std::string& sn) {
  const auto cached = m.host.devices().get(sn);
  return cached && cached->held_back;
}

// Held back until there is room: its next options request looks again, so
// no refusal outlives the room an operator makes. The console says so at
// most once a minute, however many serial numbers come.
void refuse_past_bound(const Module& m, Response& response, const std::string& sn, Refusal& why) {
  static std::mutex told_mutex;
  hold_back(m, response, sn, why);
  const std::lock_guard lock(told_mutex);
  if (m.host.cache().get(kAreaFullToldKey)) return;
  m.host.cache().set(kAreaFullToldKey, Value(true), kAreaFullLineSeconds);
  console_line(fmt::format("[*]New device {} refused: {} devices already wait in the default area; approve the "
                           "waiting devices (move them into an area) or remove them, or raise [devices] max_waiting",
                           sn, max_waiting(m)));
}

// Whatever DEBUG says: the operator must act before the device is served.
// Printed once, as the device's row is made; as it polls on it is refused
// as a waiting device without a line, and at most max_waiting devices wait.
void tell_waiting(const Terminal& device) {
  console_line(fmt::format("[*]New device {} from {} waits in the default area; approve it by moving it into an "
                           "area: UPDATE vantic_terminal SET area_id = <area id> WHERE sn = '{}'",
                           device.sn, device.ip_address, device.sn));
}

}  // namespace

std::optional<Terminal> register_device(const Module& m, Request& request, Response& response,
                                        const Asked& asked, Refusal& why) {
  auto& host = m.host;
  std::optional<Company> company;
  if (m.cloud_version) {
    company = registration_company(m, request);
    if (!company) {
      console_line("[*]Comapny not exist");
      return std::nullopt;
    }
  }
  Value auto_add = get_comm_setting(host, "enable_auto_add", Value(1),
                                    company ? std::optional<int64_t>(company->id) : std::nullopt);

  const bool may_register = registrable_sn(asked.sn) && truth(auto_add);
  const bool registers = (asked.options == "all" || asked.optional == "all") && !request.has("PIN");
  if (may_register && !registers && held_back(m, asked.sn)) {
    hold_back(m, response, asked.sn, why);
    return std::nullopt;
  }
  if (!registers || !may_register) {
    refuse(response, kUnknownDevice);
    if (host.settings.debug() == 1)
      console_line(fmt::format("==============checkDevice=SN=,auto registry= {} {}", asked.sn, text(auto_add)));
    // A serial number that could never register is refused by the same
    // steps again at no cost; caching it would let any client fill the
    // cache with made-up ones, each as long as a header allows.
    if (registrable_sn(asked.sn))
      host.devices().set_negative(asked.sn, kNegativeEntrySeconds);
    return std::nullopt;
  }

  Terminal device;
  try {
    device = build_record(m, request, asked, company);
  } catch (const std::exception&) {
    console_line("[*]Saving terminal failed.");
    return std::nullopt;
  }

  try {
    Area area = area_for(m, company);
    device.area_id = area.id;
    device.area_is_default = area.is_default;
    try {
      if (!area.is_default) {
        objects<Terminal>(host.conn()).insert(device);
      } else if (!insert_waiting(m, device)) {
        refuse_past_bound(m, response, asked.sn, why);
        return std::nullopt;
      }
      // Committed before the device hears of it: a registration the disk
      // cannot keep fails here, like one that meets a held lock.
      host.conn().writes_done();
    } catch (const DatabaseError& e) {
      if (!isDBDuplicate(e.what())) throw;
      // A concurrent first request of this device inserted it already.
      return known_device(m, request, response, load_device(host.conn(), asked.sn), asked, why);
    }
    host.devices().erase(asked.sn);
    if (area.is_default) {
      host.cache().set(cache_key(TERMINAL_CACHE_LAST_ACTIVITY, device.sn), Value(DateTime::now()));
      tell_waiting(device);
      refuse(response, kNotAuthorized);
      why = Refusal::waiting;
      return std::nullopt;
    }
    auto reloaded = getDevice(host, asked.sn);
    if (!reloaded) throw ObjectDoesNotExist("the new device could not be read back");
    return reloaded;
  } catch (const std::exception& e) {
    // Never serve a record that is not stored. The refusal tells the
    // failure: nothing of the request is cached, and a commit that failed
    // is no server error of the request.
    console_report(e, fmt::format("checkDevice registration of {}", asked.sn));
    answered_as_failure();
    hold_back(m, response, asked.sn, why);
    return std::nullopt;
  }
}

}  // namespace gate::detail
