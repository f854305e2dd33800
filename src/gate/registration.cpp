// Automatic registration of a device the database does not know yet.
#include <fmt/format.h>

#include <cctype>

#include "gate/checkdevice.h"
#include "host/base/constants.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/sql.h"

namespace gate::detail {

using namespace host;

namespace {

// How long a refused serial number is answered from the cache.
constexpr double kNegativeEntrySeconds = 100;

// Serial numbers end up in file names and cache keys: only plain ones are
// registered.
bool registrable_sn(const std::string& sn) {
  if (sn.size() < 6 || sn.size() > 64) return false;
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

}  // namespace

std::optional<Terminal> register_device(const Module& m, Request& request, Response& response,
                                        const Asked& asked) {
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

  bool full_request = asked.options == "all" || asked.optional == "all";
  if (!full_request || !registrable_sn(asked.sn) || !truth(auto_add) || request.has("PIN")) {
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
      objects<Terminal>(host.conn()).insert(device);
    } catch (const DatabaseError& e) {
      if (!isDBDuplicate(e.what())) throw;
      // A concurrent first request of this device inserted it already.
      return known_device(m, request, response, load_device(host.conn(), asked.sn), asked);
    }
    if (area.is_default) {
      host.cache().set(cache_key(TERMINAL_CACHE_LAST_ACTIVITY, device.sn), Value(DateTime::now()));
      refuse(response, kNotAuthorized);
      return std::nullopt;
    }
    auto reloaded = getDevice(host, asked.sn);
    if (!reloaded) throw ObjectDoesNotExist("the new device could not be read back");
    return reloaded;
  } catch (const std::exception& e) {
    // Never serve a record that is not stored: refuse, cache nothing.
    console_report(e, fmt::format("checkDevice registration of {}", asked.sn));
    refuse(response, kUnknownDevice);
    return std::nullopt;
  }
}

}  // namespace gate::detail
