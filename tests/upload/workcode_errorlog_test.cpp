// Error reports and work codes through the upload endpoint.
#include <gtest/gtest.h>

#include "host/base/codec.h"
#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

namespace {

// Returns every error-report row ordered by id, so a test can find the rows one upload added by
// starting at the count left by the cases before it.
std::vector<host::ErrorCommandLog> reports(ServerFixture& f) {
  return host::objects<host::ErrorCommandLog>(f.conn()).filter({}, "id");
}

// Maps each work code to its alias, reading only the rows whose company_id matches the given
// value; the single-company tests call it with the default.
std::map<std::string, std::string> codes(ServerFixture& f, const std::string& company = "") {
  std::map<std::string, std::string> out;
  for (auto& row : host::objects<host::TerminalWorkCode>(f.conn()).filter({{"company_id", Value(company)}}))
    out[row.code] = row.alias;
  return out;
}

}  // namespace

// Of the three ERRORLOG lines, only the two with a CmdId give rows, so an empty CmdId is skipped.
// Blank lines and "\r\n" endings add nothing. Both stored spellings are answered "OK:0\n" whatever
// they store, and the mixed-case table gets a bare "OK" with no row.
TEST(CdataErrorLog, BothSpellingsAreStoredLineByLine) {
  ServerFixture f;
  auto d = f.add_device("ERRLOG001");
  const std::string detail = host::b64encode("disk full");
  struct Case {
    std::string table, body;
    std::vector<std::string> cmds;  // the rows the upload adds, by command id
  } cases[] = {
      {"ERRORLOG",
       "ERRORLOG ErrCode=-1\tErrMsg=bad\tDataOrigin=cmd\tCmdId=11\tAdditional=" + detail + "\r\n" +
           "ERRORLOG ErrCode=-2\tErrMsg=x\tDataOrigin=cmd\tCmdId=\tAdditional=\n\n\r\n" +
           "ERRORLOG ErrCode=-3\tErrMsg=y\tDataOrigin=dev\tCmdId=12\tAdditional=\n",
       {"11", "12"}},
      {"errorlog", "errorlog errcode=-4\terrmsg=z\tdataorigin=cmd\tcmdid=13\tadditional=\n", {"13"}},
      {"ERRORLOG", "", {}},
      {"ERRORLOG", "\n\r\n", {}},
      // Another capitalisation is no error-report upload.
      {"ErrorLog", "ERRORLOG ErrCode=-5\tErrMsg=y\tDataOrigin=dev\tCmdId=14\tAdditional=\n", {}},
  };
  // One fixture serves every case, so rows pile up; before holds the count from the earlier cases,
  // and each case's rows are checked from that offset.
  size_t before = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.table + ": " + c.body);
    auto r = f.post("cdata", "SN=ERRLOG001&table=" + c.table, c.body);
    EXPECT_EQ(r.body, c.table == "ErrorLog" ? "OK" : "OK:0\n");
    auto rows = reports(f);
    ASSERT_EQ(rows.size(), before + c.cmds.size());
    for (size_t i = 0; i < c.cmds.size(); ++i) {
      EXPECT_EQ(rows[before + i].cmd, c.cmds[i]);
      EXPECT_EQ(rows[before + i].terminal_id, d.id);
    }
    before = rows.size();
  }
  // Row 0 comes from the first line of the first case, and its Additional field is stored decoded
  // from base64.
  auto rows = reports(f);
  EXPECT_EQ(rows[0].error_code, "-1");
  EXPECT_EQ(rows[0].error_msg, "bad");
  EXPECT_EQ(rows[0].additional, "disk full");
}

TEST(CdataWorkCode, OneRowPerCodeRenamedInPlace) {
  ServerFixture f;
  f.add_device("WORKC0001");
  auto r = f.post("cdata", "SN=WORKC0001&table=WORKCODE", "WORKCODE Code=1\tName=Day\nWORKCODE Code=2\tName=Night\n");
  EXPECT_EQ(r.body, "OK\n");
  EXPECT_EQ(codes(f), (std::map<std::string, std::string>{{"1", "Day"}, {"2", "Night"}}));
  // The first store sets last_activity, and this row is used to check the rename below.
  auto first = host::objects<host::TerminalWorkCode>(f.conn()).get({{"code", Value("1")}});
  ASSERT_TRUE(first.last_activity);

  // The same codes again, one renamed: still one row each, the name follows.
  host::objects<host::TerminalWorkCode>(f.conn()).update({{"id", Value(first.id)}},
                                                         {{"last_activity", Value(host::DateTime::make(2020, 1, 1))}});
  // Before this upload, last_activity was set back to 2020, so the check below shows that a repeat
  // upload refreshes it. This body also uses "\r\n" line ends.
  r = f.post("cdata", "SN=WORKC0001&table=WORKCODE", "WORKCODE Code=1\tName=Early\r\nWORKCODE Code=2\tName=Night\r\n");
  EXPECT_EQ(r.body, "OK\n");
  EXPECT_EQ(codes(f), (std::map<std::string, std::string>{{"1", "Early"}, {"2", "Night"}}));
  auto renamed = host::objects<host::TerminalWorkCode>(f.conn()).get({{"code", Value("1")}});
  // The same id shows that the rename updates the stored row in place rather than adding a row.
  EXPECT_EQ(renamed.id, first.id);
  EXPECT_GT(*renamed.last_activity, host::DateTime::make(2020, 1, 1));
  EXPECT_EQ(host::objects<host::TerminalWorkCode>(f.conn()).count(), 2);
}

// A line is stored only when it has both a code and a name. Fields without '=' (like "junk") are
// ignored, a value keeps any later '=' ("B=C"), and a trailing tab is harmless. Each skipped line
// is printed to stdout under the device's SN.
TEST(CdataWorkCode, UnreadableLinesAreSkippedWithAConsoleLine) {
  ServerFixture f;
  f.add_device("WORKC0002");
  const std::string body =
      "WORKCODE Code=3\tName=A\n"
      "no-blank-here\n"
      "WORKCODE Code=4\n"            // no name
      "WORKCODE Name=only a name\n"  // no code
      "WORKCODE Code=5\tjunk\tName=B=C\t\n"
      "\n";
  // The skipped-line messages go to stdout, so it is captured around the post alone.
  testing::internal::CaptureStdout();
  auto r = f.post("cdata", "SN=WORKC0002&table=WORKCODE", body);
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.body, "OK\n");
  EXPECT_EQ(codes(f), (std::map<std::string, std::string>{{"3", "A"}, {"5", "B=C"}}));
  EXPECT_NE(out.find("[*]WORKCODE line of WORKC0002 skipped: no-blank-here"), std::string::npos) << out;
  EXPECT_NE(out.find("skipped: WORKCODE Code=4"), std::string::npos) << out;
  EXPECT_NE(out.find("skipped: WORKCODE Name=only a name"), std::string::npos) << out;
  // An empty body stores nothing and is answered the same.
  EXPECT_EQ(f.post("cdata", "SN=WORKC0002&table=WORKCODE", "").body, "OK\n");
}

// With CLOUD_VERSION on, a code is kept per company, taken from the uploading terminal's
// company_id, so code 1 gets two rows with different names.
TEST(CdataWorkCode, CodesArePerCompanyInTheMultiCompanyEdition) {
  ServerFixture f("CLOUD_VERSION = 1\n");
  const int64_t a = f.add_company("A"), b = f.add_company("B");
  // Devices are created first and given a company afterwards through a direct update of the
  // terminal row.
  for (auto [sn, company] : {std::pair{"WORKC0003", a}, std::pair{"WORKC0004", b}}) {
    auto d = f.add_device(sn);
    host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"company_id", Value(company)}});
  }
  f.post("cdata", "SN=WORKC0003&table=WORKCODE", "WORKCODE Code=1\tName=Day\n");
  f.post("cdata", "SN=WORKC0004&table=WORKCODE", "WORKCODE Code=1\tName=Tag\n");
  EXPECT_EQ(codes(f, std::to_string(a)), (std::map<std::string, std::string>{{"1", "Day"}}));
  EXPECT_EQ(codes(f, std::to_string(b)), (std::map<std::string, std::string>{{"1", "Tag"}}));
}
