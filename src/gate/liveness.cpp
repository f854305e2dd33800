// Device liveness: what a served request leaves in the caches.
#include "gate/gate.h"
#include "host/base/constants.h"
#include "host/host.h"
#include "host/store/db.h"

namespace gate {

using namespace host;

namespace {

// The fields that handlers set on the device outside the device-information
// save (which writes what its own call changed): the function flags and the
// face algorithm that template lines imply, the upload and photo stamps, the
// stamps a CHECK command resets. Left out: the check time and state, which
// only the cache keeps (the busy state ends with its entry), the fingerprint
// version, whose default the device never reported, and the push version
// and address the gate takes from every request anew.
constexpr std::string_view kSetByHandlers[] = {"fp_func_on", "face_func_on",  "fv_func_on",    "face_alg_ver",
                                              "log_stamp",  "op_log_stamp", "capture_stamp", "upload_time"};

// What the request changed of those reaches the row, those columns only: a
// save of the whole record could undo an operator's change. It goes with the
// request's own writes, so the cache never holds what the row does not.
void keep_changed_fields(Connection& conn, const Terminal& device) {
  if (!device.origin) return;
  ColumnDict columns;
  for (std::string_view column : kSetByHandlers)
    if (auto value = get_field(device, column); value && value != get_field(*device.origin, column))
      columns.set(std::string(column), std::move(*value));
  if (!columns.empty()) objects<Terminal>(conn).update({{"id", Value(device.id)}}, columns);
}

}  // namespace

void checkAndSave(const Module& m, Terminal&& device) {
  keep_changed_fields(m.host.conn(), device);
  auto now = DateTime::now();
  device.last_activity = now;
  std::string key = device.sn + "_last_activity";
  m.host.cache().set(key, Value(now));
  if (Cache* cmd = m.host.cmd_cache()) cmd->set(key, Value(now));
  // The record waits for the request's commit: what a failed request changed
  // in memory (stamps, reported figures) never reaches the next request.
  after_commit([&devices = m.host.devices(), record = std::move(device)]() mutable {
    devices.merge(std::move(record));
  });
}

std::vector<std::string> get_update_fields(const Terminal& device, const Terminal& pre_device) {
  std::vector<std::string> out;
  for (const auto& field : Terminal::meta().fields) {
    if (field.column == "id") continue;  // the auto-increment key
    std::string lower;
    for (char c : field.name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "alias" || lower == "area" || lower == "purpose" || lower == "push_time") continue;
    if (get_field(device, field.column) != get_field(pre_device, field.column)) out.push_back(field.name);
  }
  return out;
}

Response& responseStr(Response& response, std::string_view str) {
  response.set_header("Content-Length", static_cast<long long>(str.size()));
  response.write(str);
  return response;
}

}  // namespace gate
