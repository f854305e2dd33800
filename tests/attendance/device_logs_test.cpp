// Error reports, upload-log rows and the employee punch marker.
#include <gtest/gtest.h>

#include "attendance/fixture.h"
#include "host/base/codec.h"

namespace attendance_test {
namespace {

using host::Value;

class DeviceLogTest : public ::testing::Test, public AttendanceFixture {
 public:
  std::vector<host::ErrorCommandLog> reports() {
    return host::objects<host::ErrorCommandLog>(conn()).filter({}, "id");
  }
  void report(std::string_view line) { attendance::line2error_log(m(), dev, line); }
};

const std::string kFull = "ERRORLOG ErrCode=-12\tErrMsg=Failed to load\tDataOrigin=cmd\tCmdId=41\tAdditional=" +
                          host::b64encode("user 7");

TEST_F(DeviceLogTest, WhichLinesAreStored) {
  struct Case {
    std::string line;
    bool stored;
  } cases[] = {
      {"", false},
      {"ERRORLOG", false},
      {" ErrCode=1\tErrMsg=m\tDataOrigin=o\tCmdId=5", false},        // empty record kind
      {"ERRORLOG\tErrCode=1\tErrMsg=m\tDataOrigin=o\tCmdId=5", false},  // a TAB is no kind separator
      {kFull, true},
      {"ERRORLOG ErrCode=1\tErrMsg=m\tDataOrigin=o\tCmdId=", false},
      {"ERRORLOG ErrCode=1\tErrMsg=m\tDataOrigin=o", false},
      {"ERRORLOG ErrCode=1\tDataOrigin=o\tCmdId=5\tAdditional=", false},
      {"ERRORLOG ErrCode=1\tErrMsg=m\tDataOrigin=o\tCmdId=0", true},
      {"errorlog errcode=1\terrmsg=m\tdataorigin=o\tcmdid=5", true},
      {"ERRORLOG errcode=1\terrmsg=m\tdataorigin=o\tcmdid=5", false},  // each kind reads its own keys
      {"errorlog ErrCode=1\tErrMsg=m\tDataOrigin=o\tCmdId=5", false},
      {"Errorlog ErrCode=1\tErrMsg=m\tDataOrigin=o\tCmdId=5", false},
  };
  size_t expected = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    report(c.line);
    expected += c.stored ? 1 : 0;
    EXPECT_EQ(reports().size(), expected);
  }
}

TEST_F(DeviceLogTest, StoredColumns) {
  report(kFull);
  auto rows = reports();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].terminal_id, dev.id);
  EXPECT_EQ(rows[0].error_code, "-12");
  EXPECT_EQ(rows[0].error_msg, "Failed to load");
  EXPECT_EQ(rows[0].data_origin, "cmd");
  EXPECT_EQ(rows[0].cmd, "41");
  EXPECT_EQ(rows[0].additional, "user 7");
  EXPECT_TRUE(rows[0].upload_time);
}

TEST_F(DeviceLogTest, CutsAndItemRules) {
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "\xC3\xA9";  // é, two bytes each
  const std::string long60(60, 'x');
  report("ERRORLOG ErrCode=" + long60 + "\tErrMsg=" + e60 + "\tDataOrigin=" + long60 + "\tCmdId=" + long60);
  // A repeated key: the last wins; "=" inside a value stays; items without
  // a key or without "=" are ignored; a CR ending the line stays.
  report("ERRORLOG ErrMsg=first\tErrCode=1\tErrMsg=a=b c\t=ignored\tjunk\tDataOrigin=o\tCmdId=7\r");
  auto rows = reports();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].error_msg, host::cut_chars(e60, 50));
  EXPECT_EQ(host::char_count(rows[0].error_msg), 50u);
  EXPECT_EQ(rows[0].cmd, std::string(50, 'x'));
  EXPECT_EQ(rows[0].error_code, long60);
  EXPECT_EQ(rows[0].data_origin, long60);
  EXPECT_EQ(rows[1].error_msg, "a=b c");
  EXPECT_EQ(rows[1].cmd, "7\r");
}

TEST_F(DeviceLogTest, AdditionalDetail) {
  struct Case {
    std::string value;
    std::string stored;
  } cases[] = {
      {host::b64encode("\n\t\ndetail text \r\n\t"), "detail text \r"},  // only LF and TAB go from the ends
      {host::b64encode(" both \n"), " both "},
      {"abc", ""},                            // an incomplete group
      {host::b64encode("\xFF\xFE"), "\xC3\xBF\xC3\xBE"},  // no UTF-8: read as Latin-1, as in a body
      {"\xC3\xA9" + host::b64encode("x"), ""},  // beyond ASCII
      {host::b64encode("ok") + "!!", "ok"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each report its own message: one equal to an earlier one is that one.
    report("ERRORLOG ErrCode=1\tErrMsg=m" + std::to_string(++n) + "\tDataOrigin=o\tCmdId=5\tAdditional=" + c.value);
    EXPECT_EQ(reports().back().error_msg, "m" + std::to_string(n));
    EXPECT_EQ(reports().back().additional, c.stored);
  }
}

TEST_F(DeviceLogTest, ARefusedReportReachesTheCaller) {
  host::Terminal ghost = dev;
  ghost.id = 999999;  // no such device row: the database refuses the row
  EXPECT_THROW(attendance::line2error_log(m(), ghost, kFull), host::DatabaseError);
  EXPECT_TRUE(reports().empty());
}

TEST_F(DeviceLogTest, UploadLogRowsAreInsertedAsGiven) {
  attendance::saveDevLog(m(), dev.id, 1, 1, "Pin=1 not found", "Transaction");
  attendance::saveDevLog(m(), dev.id, 1, 1, "Pin=1 not found", "Transaction");
  attendance::saveDevLog(m(), dev.id, 0, 0, "", std::string(300, 'e'));
  attendance::saveDevLog(m(), 999999, 1, 1, "no such device", "Transaction");  // refused, silently
  auto logs = upload_logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].content, logs[1].content);
  EXPECT_NE(logs[0].id, logs[1].id);
  EXPECT_EQ(logs[2].upload_count, 0);
  EXPECT_EQ(logs[2].error_count, 0);
  EXPECT_EQ(logs[2].content, "");
  // An event text is the server's own: cut to its column, not refused.
  EXPECT_EQ(logs[2].event, std::string(host::width_of(host::TerminalUploadLog::meta(), "event"), 'e'));
  EXPECT_TRUE(logs[2].upload_time);
}

TEST_F(DeviceLogTest, EmployeePunchMarker) {
  attendance::marker_emp_trans(m(), 17, "A1");
  attendance::marker_emp_trans(m(), 17, "B2");
  auto mark = host().cache().get("EMP_TRANS_17");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->as_map().at("sn"), Value("B2"));
  EXPECT_TRUE(mark->as_map().at("time").is_datetime());
  test_host().advance(14399);
  EXPECT_TRUE(host().cache().get("EMP_TRANS_17"));
  test_host().advance(2);
  EXPECT_FALSE(host().cache().get("EMP_TRANS_17"));
}

}  // namespace
}  // namespace attendance_test
