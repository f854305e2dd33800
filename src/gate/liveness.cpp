// Device liveness: what a served request leaves in the caches.
#include "gate/gate.h"
#include "host/base/constants.h"
#include "host/host.h"
#include "host/store/db.h"

namespace gate {

using namespace host;

void checkAndSave(const Module& m, Terminal&& device) {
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
