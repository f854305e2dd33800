// The query-data endpoint: a device's answer to the server's query for
// table rows, table counts or its options.
#include <fmt/format.h>

#include "access/access.h"
#include "commands/commands.h"
#include "deviceinfo/deviceinfo.h"
#include "gate/gate.h"
#include "host/base/records.h"
#include "host/base/text.h"
#include "host/devices/devices.h"

namespace commands {

using namespace host;

namespace {

// The device counter a table's count goes to. The count item is named like
// the table; without it the `count` parameter stands in, except for the
// user table, whose counter then stays.
void set_counter(Terminal& device, const Request& request, const std::string& table, const std::string& body) {
  int64_t* counter = nullptr;
  if (table == "user") counter = &device.user_count;
  else if (table == "transaction") counter = &device.transaction_count;
  else if (table == "templatev10") counter = &device.fp_count;
  else if (table == "facev7" || table == "biophoto") counter = &device.face_count;
  if (!counter) return;
  size_t pos = 0;
  const TextDict items = lineToDict(next_line(body, pos).value_or(""));
  if (const std::string* item = items.find(table)) {
    *counter = integer_field(*item, table);
  } else if (table != "user") {
    *counter = integer_field(request.get("count", "0"), "count");
  }
}

}  // namespace

Response querydata(const gate::Module& m, Request& request) {
  return gate::device_frame(m, request, [&](Terminal& device) -> gate::Answer {
    const std::string type = request.get("type");
    const std::string table = request.get("tablename");
    const std::string body = device_text(device, request.body);
    std::string answer = "OK";
    if (type == "tabledata") {
      answer = access_control::saveAccTableData(m, request, device);
    } else if (type == "count") {
      set_counter(device, request, table, body);
    } else if (type == "options") {
      std::string options = body;
      replace_all(options, "FirmVer", "FWVersion");
      replace_all(options, ",", "\n");
      deviceinfo::saveDevInfo(m, device, options, "type", &request);
    }
    return {answer};
  });
}

}  // namespace commands
