// GPS fixes: one "Time=..\tLatitude=..\tLongitude=.." line per fix.
#include <fmt/format.h>

#include "attendance/attendance.h"
#include "host/base/records.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/sql.h"

namespace attendance {

using namespace host;

std::optional<std::string> saveLocationData(const gate::Module& m, const Request& /*request*/, Terminal& device,
                                            std::string_view rawData) {
  auto& conn = m.host.conn();
  std::optional<std::string> position;
  size_t start = 0;
  while (start <= rawData.size()) {
    const size_t end = std::min(rawData.find('\n', start), rawData.size());
    const std::string_view line = rawData.substr(start, end - start);
    start = end + 1;

    const TextDict fix = lineToDict(line);
    const std::string* time = fix.find("Time");
    const std::string* latitude = fix.find("Latitude");
    const std::string* longitude = fix.find("Longitude");
    // A fix without its time or either coordinate is skipped like an unreadable one.
    if (!time || !latitude || !longitude) continue;
    DateTime gps_time;
    try {
      gps_time = read_punch_time(*time);
    } catch (const ValueError&) {
      continue;
    }

    ColumnDict row;
    row.set("terminal_id", device.id);
    row.set("gps_time", gps_time);
    row.set("latitude", *latitude);
    row.set("longitude", *longitude);
    // A fix sent again is the row stored before. A database failure reaches
    // the caller: the device is told, and sends the fixes again.
    std::pair<std::string, Params> insert;
    try {
      insert = getSQL_insert_new(TerminalLocation::meta().db_table, row);
    } catch (const PastBound& e) {
      skipped_record_line(fmt::format("[*]GPS fix of {} refused: {}", device.sn, e.what()));
      continue;
    }
    customSqlEx(conn, insert.first + " ON CONFLICT DO NOTHING", insert.second);
    position = *latitude + "," + *longitude;
  }
  if (position) {
    // The last fix's, once; that column only: a save of the whole record
    // could undo an operator's change. The record in memory moves after it.
    objects<Terminal>(conn).update({{"id", device.id}}, {{"gps_location", *position}});
    device.gps_location = std::move(*position);
  }
  return "OK";
}

}  // namespace attendance
