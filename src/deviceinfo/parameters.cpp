// The device's parameter rows stored in bulk, and the value lookup in a list
// of name=value items; both serve the host.
#include <string>
#include <unordered_map>

#include "deviceinfo/deviceinfo.h"
#include "deviceinfo/intake.h"
#include "host/devices/device_options.h"
#include "host/host.h"

namespace deviceinfo {

using namespace host;

void update_device_parameters(const gate::Module& m, const Terminal& device, const TextDict& data) {
  Connection& conn = m.host.conn();
  auto rows = objects<TerminalParameter>(conn).filter({{"terminal_id", Value(device.id)}}, "id");
  std::unordered_map<std::string, TerminalParameter*> param_map;
  for (auto& row : rows) param_map[row.param_name] = &row;

  std::vector<TerminalParameter> to_update, to_create;
  for (auto& [name, value] : data) {
    if (detail::is_counter_option(name)) continue;
    auto found = param_map.find(name);
    if (found == param_map.end()) {
      TerminalParameter row;
      row.terminal_id = device.id;
      row.param_name = name;
      row.param_value = value;
      to_create.push_back(std::move(row));
    } else if (found->second->param_value != value) {
      found->second->param_value = value;
      to_update.push_back(*found->second);
    }
  }

  // The rows only mirror the device; a failed bulk write is left for the
  // next report to mend, and never stops the other one.
  try {
    bulk_update_parameters(conn, to_update);
  } catch (const Error&) {
  }
  try {
    bulk_create_parameters(conn, to_create);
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
