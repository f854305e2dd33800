// The device's parameter rows stored in bulk, and the value lookup in a list
// of name=value items; both serve the host.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "deviceinfo/deviceinfo.h"
#include "deviceinfo/intake.h"
#include "host/devices/device_options.h"
#include "host/host.h"

namespace deviceinfo {

using namespace host;

namespace detail {

ParameterChanges parameter_changes(Connection& conn, int64_t device_id, const std::vector<ReportedOption>& reported,
                                   size_t limit) {
  std::unordered_map<std::string, TerminalParameter> existing;
  for (auto& row : objects<TerminalParameter>(conn).filter({{"terminal_id", Value(device_id)}}, "id"))
    existing[row.param_name] = std::move(row);
  size_t count = existing.size();
  ParameterChanges out;
  for (size_t i = 0; i < reported.size(); ++i) {
    const auto [name, value] = reported[i];
    auto found = existing.find(*name);
    if (found != existing.end()) {
      if (found->second.param_value != *value) {
        found->second.param_value = *value;
        out.to_update.push_back(found->second);
      }
    } else if (count < limit) {
      TerminalParameter row;
      row.terminal_id = device_id;
      row.param_name = *name;
      row.param_value = *value;
      existing.emplace(*name, row);
      out.to_create.push_back(std::move(row));
      ++count;
    } else {
      continue;
    }
    out.kept.push_back(i);
  }
  return out;
}

}  // namespace detail

void update_device_parameters(const gate::Module& m, const Terminal& device, const TextDict& data) {
  Connection& conn = m.host.conn();
  std::vector<detail::ReportedOption> reported;
  for (auto& [name, value] : data)
    if (!detail::is_counter_option(name)) reported.emplace_back(&name, &value);
  auto changes = detail::parameter_changes(conn, device.id, reported, SIZE_MAX);

  // The rows only mirror the device; a failed bulk write is left for the
  // next report to mend, and never stops the other one.
  try {
    bulk_update_parameters(conn, changes.to_update);
  } catch (const Error&) {
  }
  try {
    bulk_create_parameters(conn, changes.to_create);
  } catch (const Error&) {
  }
}

std::string getValueFrom(const std::vector<std::string>& data, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  for (auto& item : data)
    if (item.starts_with(prefix)) return item.substr(prefix.size());
  return "";
}

}  // namespace deviceinfo
