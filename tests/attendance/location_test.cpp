/*
 * Checks saveLocationData. It reads a body of lines with tab-separated Time, Latitude and
 * Longitude items and stores one location row for each readable line. The last stored pair becomes
 * the device position, written both into the caller's Terminal and into its stored row. Unreadable
 * lines are skipped without ending the body, and a database refusal reaches the caller.
 */
#include <gtest/gtest.h>

#include "attendance/fixture.h"

namespace attendance_test {
namespace {

using host::DateTime;
using host::Value;

// Builds one location line; the tests vary the time and the two coordinates independently.
std::string fix(std::string_view time, std::string_view lat, std::string_view lon) {
  return "Time=" + std::string(time) + "\tLatitude=" + std::string(lat) + "\tLongitude=" + std::string(lon);
}

class LocationTest : public ::testing::Test, public AttendanceFixture {
 public:
  std::optional<std::string> store(std::string_view body) {
    // The request is default-constructed and shared by every call in a test.
    return attendance::saveLocationData(m(), request, dev, body);
  }
  std::vector<host::TerminalLocation> fixes() {
    return host::objects<host::TerminalLocation>(conn()).filter({}, "id");
  }
  host::Request request;
};

TEST_F(LocationTest, EachFixIsARowAndTheLastIsThePosition) {
  // An operator renames the device while its record is in use.
  host::objects<host::Terminal>(conn()).update({{"id", dev.id}}, {{"alias", "renamed"}});
  auto answer = store(fix("2024-03-05 07:00:01", "22.5", "113.25") + "\n" +
                      fix("2024-03-05 07:00:02.5+08", "22.6", "113.26") + "\n" +
                      fix("2024-03-05 07:00:03", "north", "east") + "\n");
  EXPECT_EQ(answer, "OK");
  auto rows = fixes();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].terminal_id, dev.id);
  EXPECT_EQ(rows[0].gps_time, DateTime::make(2024, 3, 5, 7, 0, 1));
  EXPECT_EQ(rows[0].latitude, "22.5");
  EXPECT_EQ(rows[0].longitude, "113.25");
  // The fraction and the zone suffix of the second line are dropped, so the stored time has whole
  // seconds.
  EXPECT_EQ(rows[1].gps_time, DateTime::make(2024, 3, 5, 7, 0, 2));  // whole seconds
  EXPECT_EQ(rows[2].latitude, "north");  // stored as sent
  // The position is "latitude,longitude" from the last line, even when the values are not numbers.
  EXPECT_EQ(dev.gps_location, "north,east");
  auto stored = stored_device();
  EXPECT_EQ(stored.gps_location, "north,east");
  // The rename made behind the fixture's record survives, so the save wrote only the position and
  // not the whole stale record.
  EXPECT_EQ(stored.alias, "renamed");  // only the position was written
}

TEST_F(LocationTest, LinesThatAreSkipped) {
  dev.gps_location = "1,2";
  host::objects<host::Terminal>(conn()).update({{"id", dev.id}}, {{"gps_location", "1,2"}});
  // The lines are empty, have no items, have month 13, have no seconds, or lack Time, Latitude or
  // Longitude in turn.
  const std::string lines[] = {
      "",
      "no items at all",
      fix("2024-13-05 07:00:01", "22.5", "113.25"),
      fix("2024-03-05 07:00", "22.5", "113.25"),
      "Latitude=22.5\tLongitude=113.25",
      "Time=2024-03-05 07:00:01\tLongitude=113.25",
      "Time=2024-03-05 07:00:01\tLatitude=22.5",
  };
  for (auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(store(line + "\n"), "OK");
  }
  EXPECT_TRUE(fixes().empty());
  // The position set at 402 stays, because no line was stored.
  EXPECT_EQ(dev.gps_location, "1,2");
  EXPECT_EQ(stored_device().gps_location, "1,2");

  // A skipped line does not end the body.
  EXPECT_EQ(store(lines[5] + "\n" + fix("2024-03-05 07:00:04", "3", "4")), "OK");
  EXPECT_EQ(fixes().size(), 1u);
}

TEST_F(LocationTest, ARefusedFixReachesTheCallerAndLeavesThePosition) {
  host::Terminal ghost = dev;
  ghost.id = 999999;  // no such device row: the database refuses the fix
  EXPECT_THROW(attendance::saveLocationData(m(), request, ghost, fix("2024-03-05 07:00:01", "5", "6")),
               host::DatabaseError);
  EXPECT_TRUE(fixes().empty());
  // The caller's copy keeps its position when the insert is refused.
  EXPECT_EQ(ghost.gps_location, "");
}

}  // namespace
}  // namespace attendance_test
