// Every device body is split and read the same way: a CR before the LF (or
// at the body's end) is part of the line end, never of the last field; text
// is read UTF-8 first, then GB18030, on every device, a body valid in
// neither record by record, so a stray byte touches only its own record; a
// byte-order mark at the start is no text.
#include <functional>
#include <map>
#include <vector>

#include "access/fixture.h"
#include "host/base/codec.h"
#include "host/base/text.h"
#include "host/devices/commands.h"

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

TEST(DeviceBodies, StrayBytesAsLatin1AndByteOrderMarks) {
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
      // UTF-8 and a Latin-1 byte that make a body valid GB18030 as a whole:
      // GB18030 it is.
      {"UTF-8 op-log and a Latin-1 byte", "cdata", op_log(utf8_terminal),
       user("101", "Jos\xc3\xa9 M\xc3\xbcller") + user("102", "Ren\xe9" "e"),
       {{"101", "Jos\u8305 M\u7709ller"}, {"102", "Ren\u9591"}}},
      {"UTF-8 table upload and a Latin-1 byte", "cdata", table(utf8_panel),
       table_user("103", "Jos\xc3\xa9 M\xc3\xbcller") + table_user("104", "Ren\xe9" "e"),
       {{"103", "Jos\u8305 M\u7709ller"}, {"104", "Ren\u9591"}}},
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

// The same reading on every device, whatever its language: a body valid in
// UTF-8 is UTF-8, else one valid in GB18030 is GB18030, else each record on
// its own, so a stray byte touches only its own record. Through every body
// path: operation-log users, access tables, query data, registration and an
// information result (the device name is the last line; names before it
// are vendor lines).
TEST(DeviceBodies, EveryDeviceReadsUtf8FirstThenGb18030ThenEachRecord) {
  AccessFixture f(kSettings);
  struct Device {
    std::string language, terminal, panel;
    int64_t terminal_id = 0;
  } devices[] = {{"language 83", "TERM000083", "ACP0000083"}, {"no language", "TERM000000", "ACP0000000"}};
  for (auto& d : devices) {
    d.terminal_id = f.add_device(d.terminal).id;
    f.add_device(d.panel);
    f.set_panel("product_type", Value(host::CONTROL_PANEL_PUSH), d.panel);
    if (d.language == "language 83")
      for (const auto& sn : {d.terminal, d.panel}) f.set_panel("language", Value(83), sn);
  }

  const struct Body {
    std::string name;
    bool gb18030;
    std::vector<std::string> names;
    bool stray;  // a byte valid in neither encoding ends the first name
    std::string registered = "";  // the device name registration gives, when not the last name
  } bodies[] = {
      // Valid GB18030 as well, which registration reads them as.
      {"UTF-8, one name", false, {"张伟"}, false, "\u5bee\u72b1\u7d35"},
      {"UTF-8, several names", false,
       {"Łucja Wiśniewska", "Ольга Петренко", "张伟", "Ελένη Παπαδοπούλου", "محمد العلي"}, false,
       "\u8cf2\u4e28\u8cf2\u4e3f \u4e15\u8cf1\u6bd3\u8cf1\u8cf7"},
      // Two of its characters form UTF-8 characters by chance.
      {"GB18030, one name", true, {"袁颖鹏"}, false},
      {"GB18030, several names", true, {"王秀英", "李娜", "刘志强", "Ольга Петренко"}, false},
      {"UTF-8, a stray byte in one record", false, {"Łucja Wiśniewska", "张伟", "Zofia Dąbrowska"}, true},
      {"GB18030, a stray byte in one record", true, {"李建国", "王秀英", "袁颖鹏"}, true},
  };

  // A path stores the names sent as it reads them and gives back what it stored.
  using Sent = std::vector<std::string>;  // each name's bytes
  int pins = 100;
  const auto user_path = [&](auto line, std::string endpoint, auto query) {
    return [&f, &pins, line, endpoint, query](const Device& d, const Sent& sent) {
      std::string body;
      std::vector<std::string> pin;
      for (auto& name : sent) body += line(pin.emplace_back(std::to_string(++pins)), name);
      const auto r = f.post(endpoint, query(d), body);
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(r.body.starts_with("ERROR")) << r.body;
      std::vector<std::string> stored;
      for (auto& p : pin) {
        const auto e = f.employee(p);
        stored.push_back(e ? e->first_name : "(nobody)");
      }
      return stored;
    };
  };
  const auto info_lines = [](const Sent& sent) {
    std::string lines;
    for (size_t i = 0; i + 1 < sent.size(); ++i) lines += "~OEMVendor=" + sent[i] + "\n";
    return lines + "~DeviceName=" + sent.back() + "\n";
  };
  const auto device_name = [&f](const std::string& sn) {
    return host::objects<host::Terminal>(f.conn()).get({{"sn", Value(sn)}}).terminal_name;
  };
  const std::pair<std::string, std::function<std::vector<std::string>(const Device&, const Sent&)>> paths[] = {
      {"operation log", user_path(user, "cdata", [](const Device& d) { return "SN=" + d.terminal + "&table=OPERLOG&OpStamp=1"; })},
      {"access table", user_path(table_user, "cdata",
                                 [](const Device& d) { return "SN=" + d.panel + "&table=tabledata&tablename=user&count=9"; })},
      {"query data", user_path(table_user, "querydata",
                               [](const Device& d) { return "SN=" + d.panel + "&type=tabledata&tablename=user&count=9"; })},
      {"registration",
       [&](const Device& d, const Sent& sent) {
         EXPECT_EQ(f.post("registry", "SN=" + d.terminal, info_lines(sent)).body, "RegistryCode=Tq4wLm9ZbX\n");
         return std::vector<std::string>{device_name(d.terminal)};
       }},
      {"information result",
       [&](const Device& d, const Sent& sent) {
         const int64_t id = host::saveCmd(f.conn(), d.terminal_id, "INFO");
         const std::string body = "ID=" + std::to_string(id) + "&Return=0&CMD=INFO\n" + info_lines(sent);
         EXPECT_EQ(f.post("devicecmd", "SN=" + d.terminal, body).body, "OK");
         return std::vector<std::string>{device_name(d.terminal)};
       }},
  };

  int wrong = 0, tried = 0;
  for (const auto& d : devices)
    for (const auto& b : bodies)
      for (const auto& [path, store] : paths) {
        SCOPED_TRACE(d.language + ", " + b.name + ", " + path);
        Sent sent;
        std::vector<std::string> expected;
        for (const auto& name : b.names) {
          sent.push_back(b.gb18030 ? host::encode_gb18030(name) : name);
          expected.push_back(name);
        }
        if (b.stray) sent.front() += "\xff", expected.front() += "\u00ff";
        const bool device_text = path == "registration" || path == "information result";
        if (device_text) expected = {path == "registration" && !b.registered.empty() ? b.registered : expected.back()};
        ++tried;
        const auto stored = store(d, sent);
        if (stored != expected) ++wrong;
        EXPECT_EQ(stored, expected);
      }
  EXPECT_EQ(wrong, 0) << "of " << tried;
}
