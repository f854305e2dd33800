// Every device body is read in its device's encoding: text valid there is
// stored as sent, a byte that is not reads as Latin-1 in its own record
// only, and a byte-order mark at the start is no text.
#include <map>

#include "access/fixture.h"

using access_test::AccessFixture;
using host::Value;

namespace {

constexpr std::string_view kSettings = R"(
[comm]
enable_employee_upload = 1
)";

// "Zhang Wei" in GB18030, and the same in UTF-8.
const std::string kGbName = "\xd5\xc5\xce\xb0";
const std::string kName = "\u5f20\u4f1f";

std::string user(const std::string& pin, const std::string& name) {
  return "USER PIN=" + pin + "\tName=" + name + "\tPri=0\tPasswd=\tCard=\tGrp=1\tTZ=0000000000000000\tVerify=0\n";
}
std::string table_user(const std::string& pin, const std::string& name) {
  return "user pin=" + pin + "\tname=" + name + "\tpassword=\tcardno=\tgroup=1\tprivilege=0\tverify=0\n";
}

}  // namespace

TEST(DeviceBodies, TextInTheDevicesEncodingAndStrayBytesAsLatin1) {
  AccessFixture f(kSettings);
  const std::string utf8_terminal = "TERM000001", gb_terminal = "TERM000002", gb_panel = "ACP0000002";
  f.add_device(utf8_terminal);
  f.add_device(gb_terminal);
  f.add_device(gb_panel);
  f.set_panel("product_type", Value(host::CONTROL_PANEL_PUSH), gb_panel);
  for (const auto& sn : {gb_terminal, gb_panel}) f.set_panel("language", Value(83), sn);
  const std::string utf8_panel(AccessFixture::kSn);
  auto op_log = [](const std::string& sn) { return "SN=" + sn + "&table=OPERLOG&OpStamp=1"; };
  auto table = [](const std::string& sn) { return "SN=" + sn + "&table=tabledata&tablename=user&count=2"; };
  auto query_data = [](const std::string& sn) { return "SN=" + sn + "&type=tabledata&tablename=user&count=2"; };

  struct Case {
    std::string name, endpoint, query, body;
    std::map<std::string, std::string> names;  // PIN: stored name
  } cases[] = {
      // Every byte of this body is valid GB18030 too.
      {"UTF-8 op-log, one stray byte", "cdata", op_log(utf8_terminal),
       user("101", "Jos\xc3\xa9 M\xc3\xbcller") + user("102", "Ren\xe9" "e"),
       {{"101", "Jos\u00e9 M\u00fcller"}, {"102", "Ren\u00e9" "e"}}},
      {"UTF-8 table upload, one stray byte", "cdata", table(utf8_panel),
       table_user("103", "Jos\xc3\xa9 M\xc3\xbcller") + table_user("104", "Ren\xe9" "e"),
       {{"103", "Jos\u00e9 M\u00fcller"}, {"104", "Ren\u00e9" "e"}}},
      {"UTF-8 query data, one stray byte", "querydata", query_data(utf8_panel),
       table_user("105", "M\xc3\xbcller") + table_user("106", "\xff"), {{"105", "M\u00fcller"}, {"106", "\u00ff"}}},
      {"GB18030 op-log, one stray byte", "cdata", op_log(gb_terminal), user("111", kGbName) + user("112", "\xd6\xd0\xff"),
       {{"111", kName}, {"112", "\u4e2d\u00ff"}}},
      {"GB18030 table upload", "cdata", table(gb_panel), table_user("113", kGbName), {{"113", kName}}},
      {"GB18030 query data, one stray byte", "querydata", query_data(gb_panel),
       table_user("114", kGbName) + table_user("115", "\xff"), {{"114", kName}, {"115", "\u00ff"}}},
      // Byte-order marks at the start.
      {"UTF-8 mark", "cdata", op_log(utf8_terminal), "\xef\xbb\xbf" + user("121", "Ann"), {{"121", "Ann"}}},
      {"UTF-8 mark, table upload", "cdata", table(utf8_panel), "\xef\xbb\xbf" + table_user("122", "Bo"), {{"122", "Bo"}}},
      {"GB18030 mark", "cdata", op_log(gb_terminal), "\x84\x31\x95\x33" + user("123", kGbName), {{"123", kName}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = f.post(c.endpoint, c.query, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body.starts_with("ERROR")) << r.body;
    for (auto& [pin, name] : c.names) {
      const auto e = f.employee(pin);
      EXPECT_EQ(e ? e->first_name : "(nobody)", name) << pin;
    }
  }

  // A punch line after a mark names its person.
  f.add_employee("131");
  EXPECT_EQ(f.post("cdata", "SN=" + utf8_terminal + "&table=ATTLOG&Stamp=1", "\xef\xbb\xbf" "131\t2024-03-15 08:00:00\t0\t1\t0\n").body,
            "OK:1\n");
  EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count({{"emp_code", Value("131")}}), 1);
}
