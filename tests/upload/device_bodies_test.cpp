// Every device body is split and read the same way: a CR before the LF (or
// at the body's end) is part of the line end, never of the last field; text
// is read in its device's encoding, a byte not in it as Latin-1 in its own
// record only; a byte-order mark at the start is no text.
#include <functional>
#include <map>

#include "access/fixture.h"
#include "host/base/text.h"

using access_test::AccessFixture;
using host::Value;

namespace {

constexpr std::string_view kSettings = R"(
[comm]
enable_employee_upload = 1
)";
const std::string kTerminal = "TERM000001";

// "Zhang Wei" in GB18030, and the same in UTF-8.
const std::string kGbName = "\xd5\xc5\xce\xb0";
const std::string kName = "\u5f20\u4f1f";

std::string user(const std::string& pin, const std::string& name) {
  return "USER PIN=" + pin + "\tName=" + name + "\tPri=0\tPasswd=\tCard=\tGrp=1\tTZ=0000000000000000\tVerify=0\n";
}
std::string table_user(const std::string& pin, const std::string& name) {
  return "user pin=" + pin + "\tname=" + name + "\tpassword=\tcardno=\tgroup=1\tprivilege=0\tverify=0\n";
}

std::string at(const std::optional<host::DateTime>& t) { return t ? host::strftime(*t) : "-"; }

// What the bodies of the table below can touch, field by field (change times
// left out: a work code sent again is renamed in place on purpose).
std::string snapshot(AccessFixture& f) {
  std::string out;
  for (auto& e : host::objects<host::Employee>(f.conn()).filter({}, "id"))
    out += "E " + e.emp_code + "|" + e.first_name + "|" + e.last_name + "|" + e.card_no + "\n";
  for (auto& b : host::objects<host::BioData>(f.conn()).filter({}, "id"))
    out += "B " + std::to_string(b.bio_type) + "|" + std::to_string(b.bio_no) + "|" + b.bio_tmp + "|" + b.sn + "\n";
  for (auto& p : host::objects<host::Transaction>(f.conn()).filter({}, "id"))
    out += "T " + p.emp_code + "|" + at(p.punch_time) + "|" + p.work_code + "\n";
  for (auto& r : host::objects<host::ErrorCommandLog>(f.conn()).filter({}, "id"))
    out += "R " + r.error_code + "|" + r.cmd + "\n";
  for (auto& l : host::objects<host::TerminalLocation>(f.conn()).filter({}, "id"))
    out += "L " + at(l.gps_time) + "|" + l.latitude + "|" + l.longitude + "\n";
  for (auto& w : host::objects<host::TerminalWorkCode>(f.conn()).filter({}, "id")) out += "W " + w.code + "|" + w.alias + "\n";
  return out;
}

std::string card(AccessFixture& f, const std::string& pin) { return f.employee(pin)->card_no; }
std::string tmp(AccessFixture& f, const std::string& pin, int64_t type) {
  for (auto& b : f.templates(*f.employee(pin)))
    if (b.bio_type == type) return b.bio_tmp;
  return "(none)";
}

}  // namespace

TEST(DeviceBodies, CrBeforeLineEndIsNoPartOfTheLastField) {
  AccessFixture f(kSettings);
  f.add_device(kTerminal);
  f.add_employee("801");
  const std::string panel = "SN=" + std::string(AccessFixture::kSn);
  const std::string terminal = "SN=" + kTerminal;

  struct Case {
    std::string name, endpoint, query, record;
    std::function<std::string()> stored;
    std::string expected;
  } cases[] = {
      {"panel user", "cdata", panel + "&table=tabledata&tablename=user&count=1",
       "user pin=701\tname=Ann\tpassword=\tgroup=1\tprivilege=0\tverify=0\tcardno=777", [&] { return card(f, "701"); },
       "777"},
      {"query-data user", "querydata", panel + "&type=tabledata&tablename=user&count=1",
       "user pin=702\tname=Ben\tpassword=\tgroup=1\tprivilege=0\tverify=0\tcardno=778", [&] { return card(f, "702"); },
       "778"},
      {"panel finger", "cdata", panel + "&table=tabledata&tablename=templatev10&count=1",
       "templatev10 pin=701\tfingerid=6\tsize=8\tvalid=1\ttemplate=QUJDRA==",
       [&] { return tmp(f, "701", host::bioFinger); }, "QUJDRA=="},
      {"panel face", "cdata", panel + "&table=tabledata&tablename=facev7&count=1",
       "facev7 pin=701\tfaceid=0\tvalid=1\tsize=8\tface=RkFDRQ==", [&] { return tmp(f, "701", host::bioFace); },
       R"({"0": "RkFDRQ=="})"},
      {"panel biodata", "cdata", panel + "&table=tabledata&tablename=biodata&count=1",
       "biodata pin=702\tno=0\tindex=0\tvalid=1\tduress=0\ttype=8\tmajorver=5\tminorver=8\ttmp=UEFMTQ==",
       [&] { return tmp(f, "702", 8); }, R"({"0": "UEFMTQ=="})"},
      {"panel error report", "cdata", panel + "&table=tabledata&tablename=errorlog&count=1",
       "errorlog errcode=-7\terrmsg=x\tdataorigin=cmd\tadditional=\tcmdid=31",
       [&] { return host::objects<host::ErrorCommandLog>(f.conn()).get({{"error_code", Value("-7")}}).cmd; }, "31"},
      {"op-log user", "cdata", terminal + "&table=OPERLOG&OpStamp=1",
       "USER PIN=802\tName=Cy\tPri=0\tPasswd=\tGrp=1\tTZ=0000000000000000\tVerify=0\tCard=555",
       [&] { return card(f, "802"); }, "555"},
      {"op-log finger", "cdata", terminal + "&table=OPERLOG&OpStamp=2", "FP PIN=801\tFID=1\tSize=8\tValid=1\tTMP=QUFBQQ==",
       [&] { return tmp(f, "801", host::bioFinger); }, "QUFBQQ=="},
      {"op-log face", "cdata", terminal + "&table=OPERLOG&OpStamp=3", "FACE PIN=801\tFID=0\tSIZE=8\tVALID=1\tTMP=RkFDRQ==",
       [&] { return tmp(f, "801", host::bioFace); }, R"({"0": "RkFDRQ=="})"},
      {"op-log biodata", "cdata", terminal + "&table=OPERLOG&OpStamp=4",
       "BIODATA PIN=801\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=8\tMajorVer=5\tMinorVer=8\tformat=0\tTmp=UEFMTQ==",
       [&] { return tmp(f, "801", 8); }, R"({"0": "UEFMTQ=="})"},
      {"punch with work code", "cdata", terminal + "&table=ATTLOG&Stamp=1", "801\t2024-03-15 08:00:00\t0\t1\t8",
       [&] { return host::objects<host::Transaction>(f.conn()).get({{"emp_code", Value("801")}}).work_code; }, "8"},
      {"work code", "cdata", terminal + "&table=WORKCODE", "WORKCODE Code=5\tName=Night",
       [&] { return host::objects<host::TerminalWorkCode>(f.conn()).get({{"code", Value("5")}}).alias; }, "Night"},
      {"error report", "cdata", terminal + "&table=ERRORLOG",
       "ERRORLOG ErrCode=-1\tErrMsg=bad\tDataOrigin=cmd\tAdditional=\tCmdId=11",
       [&] { return host::objects<host::ErrorCommandLog>(f.conn()).get({{"error_code", Value("-1")}}).cmd; }, "11"},
      {"GPS fix", "cdata", terminal + "&table=LOCATION_INFO", "GPS Time=2024-03-05 08:00:00\tLatitude=1.5\tLongitude=-2.25",
       [&] { return host::objects<host::TerminalLocation>(f.conn()).get({}).longitude; }, "-2.25"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second record after it, so the CR is tried before an LF and before the body's end.
    const std::string second = c.record + "\r\n";
    ASSERT_NE(f.post(c.endpoint, c.query, c.record + "\r\n" + second.substr(0, second.size() - 1)).status, 500);
    EXPECT_EQ(c.stored(), c.expected);

    // The same record with LF: nothing to change.
    f.mark_templates_old();
    const std::string before = snapshot(f);
    f.post(c.endpoint, c.query, c.record + "\n");
    EXPECT_EQ(snapshot(f), before);
  }
}

TEST(DeviceBodies, TextInTheDevicesEncodingAndStrayBytesAsLatin1) {
  AccessFixture f(kSettings);
  const std::string utf8_terminal = kTerminal, gb_terminal = "TERM000002", gb_panel = "ACP0000002";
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
