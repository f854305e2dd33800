#include "host/devices/devices.h"

#include "host/base/codec.h"
#include "host/base/constants.h"
#include "host/host.h"
#include "host/net/http.h"

namespace host {

namespace {

// The fields an operator changes in the database while devices keep polling
// (the server itself never writes the option-block ones).
constexpr std::string_view kRecheckSql =
    "SELECT t.area_id, t.state, t.alias, t.heartbeat, t.transfer_time, t.transfer_interval, t.transfer_mode, "
    "a.is_default FROM vantic_terminal t LEFT JOIN personnel_area a ON a.id = t.area_id WHERE t.sn = ";

std::optional<bool> area_default_flag(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return truth(v);
}

void recheck(Connection& conn, Terminal& t, const DateTime& now) {
  auto row = conn.query_one(std::string(kRecheckSql) + placeholder(1), {Value(t.sn)});
  if (!row) throw ObjectDoesNotExist("vantic_terminal matching query does not exist");
  detail::assign(t.area_id, row->at("area_id"), "area_id");
  detail::assign(t.state, row->at("state"), "state");
  detail::assign(t.alias, row->at("alias"), "alias");
  detail::assign(t.heartbeat, row->at("heartbeat"), "heartbeat");
  detail::assign(t.transfer_time, row->at("transfer_time"), "transfer_time");
  detail::assign(t.transfer_interval, row->at("transfer_interval"), "transfer_interval");
  detail::assign(t.transfer_mode, row->at("transfer_mode"), "transfer_mode");
  t.area_is_default = area_default_flag(row->at("is_default"));
  t.checked_at = now;
}

}  // namespace

Terminal load_device(Connection& conn, std::string_view sn) {
  Terminal t = objects<Terminal>(conn).get({{"sn", Value(sn)}});
  if (t.area_id) {
    auto area = objects<Area>(conn).first({{"id", Value(*t.area_id)}});
    t.area_is_default = area ? std::optional<bool>(area->is_default) : std::nullopt;
  }
  for (auto& p : objects<TerminalParameter>(conn).filter({{"terminal_id", Value(t.id)}}, "id"))
    t.set_option(p.param_name, p.param_value);
  t.checked_at = DateTime::now();
  t.origin = std::make_shared<const Terminal>(t);
  return t;
}

std::optional<Terminal> getDevice(Host& host, std::string_view sn) {
  auto cached = host.devices().get(sn);
  if (cached && cached->negative()) return std::nullopt;
  // A device held back is looked for in the database: it may have been
  // added there meanwhile.
  if (!cached || !cached->record) return load_device(host.conn(), sn);

  // The copy is made outside any lock; the snapshot is shared, never changed.
  Terminal t = *cached->record;
  t.origin = std::move(cached->record);
  auto now = DateTime::now();
  if (!t.checked_at || now.epoch_seconds() - t.checked_at->epoch_seconds() >= kDeviceRecheckSeconds ||
      now < *t.checked_at) {
    try {
      recheck(host.conn(), t, now);
    } catch (const ObjectDoesNotExist&) {
      // Deleted by an operator: forget the cached copy.
      host.devices().erase(sn);
      throw;
    }
    // Kept at once, whether or not this request stores the device, and
    // merged like any request's changes.
    host.devices().merge(t);
    Terminal checked = t;
    checked.origin.reset();
    t.origin = std::make_shared<const Terminal>(std::move(checked));
  }
  return t;
}

Value get_comm_setting(const Host& host, std::string_view name, Value fallback,
                       std::optional<int64_t> company_id) {
  Settings::require_declared("comm", name);
  Map comm = host.settings.table("comm");
  if (company_id) {
    if (auto* companies = comm.find("companies"); companies && companies->is_map())
      if (auto* own = companies->as_map().find(std::to_string(*company_id)); own && own->is_map())
        if (auto* v = own->as_map().find(name)) return *v;
  }
  if (auto* v = comm.find(name)) return *v;
  return fallback;
}

std::optional<Company> get_company(Host& host, const Request& request) {
  std::string name = request.get_meta("HTTP_HOST");
  if (name.empty()) return std::nullopt;
  std::string bare = name;
  // "[::1]:8081" and "example.org:8081" both lose their port.
  if (auto colon = bare.rfind(':'); colon != std::string::npos && bare.find(']', colon) == std::string::npos)
    bare.resize(colon);
  auto found = objects<Company>(host.conn()).first({{"host", Value(name)}});
  if (!found && bare != name) found = objects<Company>(host.conn()).first({{"host", Value(bare)}});
  return found;
}

std::string device_text(const Terminal&, std::string_view body, TextOrder order) {
  return decode_device_text(body, order);
}

}  // namespace host
