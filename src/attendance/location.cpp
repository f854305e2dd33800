// GPS fixes: one "Time=..\tLatitude=..\tLongitude=.." line per fix.
#include <fmt/format.h>

#include "attendance/attendance.h"
#include "host/base/records.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/sql.h"

namespace attendance {

using namespace host;

namespace {

struct Fix {
  DateTime time;
  std::string position;  // "latitude,longitude"
};

// The device's position moves to a fix only while no later fix of the device
// is stored (another body's, or one stored before): a body of older fixes
// never takes it back. That column only: a save of the whole record could
// undo an operator's change. One statement, so a body stored at the same
// time cannot come between the test and the write.

bool keep_position(Connection& conn, int64_t device_id, const Fix& fix) {
  const std::string& devices = Terminal::meta().db_table;
  const std::string& fixes = TerminalLocation::meta().db_table;
  return customSqlEx(conn,
                     "UPDATE " + quote_ident(devices) + " SET gps_location = " + placeholder(1) +
                         " WHERE id = " + placeholder(2) + " AND NOT EXISTS (SELECT 1 FROM " + quote_ident(fixes) +
                         " WHERE terminal_id = " + placeholder(3) + " AND gps_time > " + placeholder(4) + ")",
                     {Value(fix.position), Value(device_id), Value(device_id), Value(fix.time)}) > 0;
}

}  // namespace

std::optional<std::string> saveLocationData(const gate::Module& m, const Request& /*request*/, Terminal& device,
                                            std::string_view rawData) {
  auto& conn = m.host.conn();
  // The latest fix this body stored, by its time: only a stored fix is a
  // position; a fix sent again, or a second one of its second, is not.
  std::optional<Fix> latest;
  for (const std::string_view line : body_lines(rawData)) {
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
    if (customSqlEx(conn, insert.first + " ON CONFLICT DO NOTHING", insert.second) == 0) continue;
    if (!latest || gps_time > latest->time) latest = Fix{gps_time, *latitude + "," + *longitude};
  }
  if (latest && keep_position(conn, device.id, *latest)) device.gps_location = std::move(latest->position);
  return "OK";
}

}  // namespace attendance
