// The widths of the text columns a device fills, through the real server on
// one SQLite file: on every upload path a value one byte past its column's
// width refuses its record (or a reported item alone) with the path's
// answer and a console line, a value exactly at the width is stored, the
// other records of the same body are stored; texts the server builds are
// cut; the values real devices send are stored as sent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "access/fixture.h"
#include "host/base/codec.h"
#include "host/store/models.h"

using access_test::AccessFixture;
using access_test::console_of;
using host::Value;

namespace {

constexpr std::string_view kAttSn = "WID0000001";

class WidthsFixture : public AccessFixture {
 public:
  WidthsFixture() : AccessFixture("DISABLED_PINS = []\n[comm]\nenable_employee_upload = 1\n") {
    add_device(std::string(kAttSn));
  }

  support::HttpResponse cdata(std::string_view table, const std::string& body, std::string_view sn = kAttSn) {
    return post("cdata", fmt::format("SN={}&table={}&Stamp=1&OpStamp=1", sn, table), body);
  }
  std::optional<host::Transaction> punch(const std::string& time) {
    return host::objects<host::Transaction>(conn()).first(
        {{"punch_time", Value(host::strptime(time))}, {"terminal_sn", Value(std::string(kAttSn))}});
  }
  std::optional<host::Transaction> event(const std::string& time) {
    return host::objects<host::Transaction>(conn()).first(
        {{"punch_time", Value(host::strptime(time))}, {"terminal_sn", Value(std::string(kSn))}});
  }
  std::optional<host::TerminalLog> operation(const std::string& object) {
    return host::objects<host::TerminalLog>(conn()).first({{"action_time", Value(host::strptime(object))}});
  }
  host::Terminal device(const std::string& sn) {
    return host::objects<host::Terminal>(conn()).get({{"sn", Value(sn)}});
  }
  std::optional<std::string> parameter(const std::string& sn, const std::string& name) {
    auto row = host::objects<host::TerminalParameter>(conn()).first(
        {{"terminal_id", Value(device(sn).id)}, {"param_name", Value(name)}});
    if (!row) return std::nullopt;
    return row->param_value;
  }
};

// A text of exactly `bytes` bytes in a script of three-byte characters,
// filled up with ASCII.
std::string text_of(size_t bytes, std::string_view unit = "名") {
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  out.append(bytes - out.size(), 'x');
  return out;
}

// One device-filled field on one path: the body that carries `value` in
// it (record `n` of the table, beside another record that must be stored),
// where the field is read back, and what the path answers and prints.
struct Field {
  std::string what;
  const host::ModelMeta& meta;
  std::string column;
  std::function<support::HttpResponse(WidthsFixture&, const std::string& value, int n)> send;
  // The field as stored for record n; none when the record is not stored.
  std::function<std::optional<std::string>(WidthsFixture&, int n)> stored;
  // Whether the other record of the body sent for record n is stored.
  std::function<bool(WidthsFixture&, int n)> other_stored;
  std::string answer;
  std::string console;  // what the refusal's console line holds
  std::string unit = "名";
};

// The time of record n of a table: one table a month.
std::string at(int month, int n) { return fmt::format("2024-{:02}-01 {:02}:{:02}:00", month, 8 + n / 60, n % 60); }

std::string attlog_line(int n, const std::string& state, const std::string& work_code, const std::string& crc) {
  return fmt::format("101\t{}\t{}\t1\t{}\t0\t0\t255\t255\t{}\n", at(1, n), state, work_code, crc);
}
std::string other_punch(int n) { return fmt::format("101\t{}\t0\t1\t0\n", at(2, n)); }

std::string user_line(int n, std::string_view key, const std::string& value) {
  std::map<std::string, std::string> items{
      {"Name", "Ana"}, {"Passwd", "1234"}, {"Card", "123"}, {"Grp", "1"}, {"TZ", "0000000000000000"}};
  items[std::string(key)] = value;
  return fmt::format("USER PIN={}\tName={}\tPri=0\tPasswd={}\tCard={}\tGrp={}\tTZ={}\tVerify=0\n", 2000 + n,
                     items["Name"], items["Passwd"], items["Card"], items["Grp"], items["TZ"]);
}

std::string oplog_line(int n, int field, const std::string& value) {
  std::vector<std::string> f{"4", "0", at(3, n), "5", "6", "7", "8"};
  f[static_cast<size_t>(field)] = value;
  return fmt::format("OPLOG {}\t{}\t{}\t{}\t{}\t{}\t{}\n", f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
}

std::string acc_user(int n, std::string_view key, const std::string& value) {
  std::map<std::string, std::string> items{{"name", "Ana"}, {"password", "1234"}, {"cardno", "123"}, {"group", "1"}};
  items[std::string(key)] = value;
  return fmt::format("user pin={}\tname={}\tpassword={}\tcardno={}\tgroup={}\tprivilege=0\tverify=0\n", 3000 + n,
                     items["name"], items["password"], items["cardno"], items["group"]);
}

std::string acc_event(int n, std::string_view key, const std::string& value) {
  std::map<std::string, std::string> items{{"cardno", "0"}, {"eventaddr", "1"}, {"inoutstatus", "0"}, {"event", "0"}};
  items[std::string(key)] = value;
  return fmt::format("time={}\tpin=101\tcardno={}\teventaddr={}\tinoutstatus={}\tevent={}\r\n", at(4, n),
                     items["cardno"], items["eventaddr"], items["inoutstatus"], items["event"]);
}

std::vector<Field> fields() {
  using host::Employee;
  using F = WidthsFixture;
  const std::string sn(kAttSn);
  std::vector<Field> out;
  // ATTLOG: every punch line a row; a refused line is acknowledged.
  auto attlog = [&](const char* what, const char* column, int pos) {
    out.push_back({what, host::Transaction::meta(), column,
                   [pos](F& f, const std::string& v, int n) {
                     return f.cdata("ATTLOG", attlog_line(n, pos == 2 ? v : "0", pos == 4 ? v : "0", pos == 9 ? v : "") +
                                                  other_punch(n));
                   },
                   [column = std::string(column)](F& f, int n) -> std::optional<std::string> {
                     auto p = f.punch(at(1, n));
                     if (!p) return std::nullopt;
                     return host::text(*host::get_field(*p, column));
                   },
                   [](F& f, int n) { return f.punch(at(2, n)).has_value(); }, "OK:2\n",
                   "[*]ATTLOG line of " + sn + " refused"});
  };
  attlog("ATTLOG punch state", "punch_state", 2);
  attlog("ATTLOG work code", "work_code", 4);
  attlog("ATTLOG check value", "crc", 9);

  // OPERLOG USER lines: the person's columns.
  auto user = [&](const char* what, const char* key, const char* column) {
    out.push_back({what, Employee::meta(), column,
                   [key](F& f, const std::string& v, int n) {
                     return f.cdata("OPERLOG", user_line(n, key, v) + user_line(n + 500, "Name", "Other"));
                   },
                   [column = std::string(column)](F& f, int n) -> std::optional<std::string> {
                     auto e = f.employee(std::to_string(2000 + n));
                     if (!e) return std::nullopt;
                     return host::text(*host::get_field(*e, column));
                   },
                   [](F& f, int n) {
                     auto e = f.employee(std::to_string(2500 + n));
                     return e && e->first_name == "Other";
                   },
                   "OK:2\n", "[*]USER line 1 of " + sn + " refused: " + std::string(column)});
  };
  user("USER name", "Name", "first_name");
  user("USER password", "Passwd", "device_password");
  user("USER card", "Card", "card_no");
  user("USER group", "Grp", "acc_group");
  user("USER time zone", "TZ", "acc_timezone");

  // OPERLOG OPLOG lines: one operation record each.
  auto oplog = [&](const char* what, const char* column, int field) {
    out.push_back({what, host::TerminalLog::meta(), column,
                   [field](F& f, const std::string& v, int n) {
                     return f.cdata("OPERLOG", oplog_line(n, field, v) + oplog_line(n + 300, 0, "4"));
                   },
                   [column = std::string(column)](F& f, int n) -> std::optional<std::string> {
                     auto r = f.operation(at(3, n));
                     if (!r) return std::nullopt;
                     return host::text(*host::get_field(*r, column));
                   },
                   [](F& f, int n) { return f.operation(at(3, n + 300)).has_value(); },
                   "OK:2\n", "[*]OPLOG line 1 of " + sn + " refused: " + std::string(column)});
  };
  oplog("OPLOG operation", "action_name", 0);
  oplog("OPLOG administrator", "admin", 1);
  oplog("OPLOG object", "object", 3);
  oplog("OPLOG first parameter", "param1", 4);
  oplog("OPLOG third parameter", "param3", 6);

  // Work codes.
  auto workcode = [&](const char* what, const char* column, bool code) {
    out.push_back({what, host::TerminalWorkCode::meta(), column,
                   [code](F& f, const std::string& v, int n) {
                     return f.cdata("WORKCODE", fmt::format("WORKCODE Code={}\tName={}\nWORKCODE Code=other{}\tName=x\n",
                                                            code ? v : "c" + std::to_string(n), code ? "n" : v, n));
                   },
                   [code](F& f, int n) -> std::optional<std::string> {
                     auto rows = host::objects<host::TerminalWorkCode>(f.conn())
                                     .filter({{code ? "alias" : "code", Value(code ? "n" : "c" + std::to_string(n))}});
                     if (rows.empty()) return std::nullopt;
                     return code ? rows.back().code : rows.back().alias;
                   },
                   [](F& f, int n) {
                     return host::objects<host::TerminalWorkCode>(f.conn()).exists(
                         {{"code", Value("other" + std::to_string(n))}});
                   },
                   "OK\n", "[*]WORKCODE line of " + sn + " refused: " + std::string(column)});
  };
  workcode("WORKCODE code", "code", true);
  workcode("WORKCODE name", "alias", false);

  // Error reports.
  auto error = [&](const char* what, const char* column) {
    out.push_back(
        {what, host::ErrorCommandLog::meta(), column,
         [column = std::string(column)](F& f, const std::string& v, int n) {
           const std::string code = column == "error_code" ? v : "-1";
           const std::string origin = column == "data_origin" ? v : "cmd";
           const std::string additional = host::b64encode(column == "additional" ? v : "x");
           return f.cdata("ERRORLOG",
                          fmt::format("ERRORLOG ErrCode={}\tErrMsg=m\tDataOrigin={}\tCmdId={}\tAdditional={}\n"
                                      "ERRORLOG ErrCode=-1\tErrMsg=m\tDataOrigin=cmd\tCmdId={}\tAdditional=\n",
                                      code, origin, n, additional, n + 500));
         },
         [column = std::string(column)](F& f, int n) -> std::optional<std::string> {
           auto r = host::objects<host::ErrorCommandLog>(f.conn()).first({{"cmd", Value(std::to_string(n))}});
           if (!r) return std::nullopt;
           return host::text(*host::get_field(*r, column));
         },
         [](F& f, int n) {
           return host::objects<host::ErrorCommandLog>(f.conn()).exists({{"cmd", Value(std::to_string(n + 500))}});
         },
         "OK:0\n", "[*]Error report of " + sn + " refused: " + std::string(column)});
  };
  error("ERRORLOG code", "error_code");
  error("ERRORLOG origin", "data_origin");
  error("ERRORLOG detail", "additional");

  // GPS fixes.
  auto fix = [&](const char* what, const char* column) {
    out.push_back({what, host::TerminalLocation::meta(), column,
                   [column = std::string(column)](F& f, const std::string& v, int n) {
                     return f.cdata("LOCATION_INFO",
                                    fmt::format("Time={}\tLatitude={}\tLongitude={}\n"
                                                "Time={}\tLatitude=1.5\tLongitude=2.5\n",
                                                at(5, n), column == "latitude" ? v : "1.0",
                                                column == "longitude" ? v : "2.0", at(6, n)));
                   },
                   [column = std::string(column)](F& f, int n) -> std::optional<std::string> {
                     auto r = host::objects<host::TerminalLocation>(f.conn())
                                  .first({{"gps_time", Value(host::strptime(at(5, n)))}});
                     if (!r) return std::nullopt;
                     return host::text(*host::get_field(*r, column));
                   },
                   [](F& f, int n) {
                     return host::objects<host::TerminalLocation>(f.conn())
                         .exists({{"gps_time", Value(host::strptime(at(6, n)))}});
                   },
                   "OK", "[*]GPS fix of " + sn + " refused: " + std::string(column), "1"});
  };
  fix("GPS latitude", "latitude");
  fix("GPS longitude", "longitude");

  // Device information: an item past the width of what it fills is skipped
  // alone. Each case reports as a new device, whose every item gets a row.
  auto info = [&](const char* what, const host::ModelMeta& meta, const char* column, const char* item) {
    out.push_back({what, meta, column,
                   [item](F& f, const std::string& v, int n) {
                     const std::string sn = fmt::format("INF{:07}", n);
                     f.add_device(sn);
                     return f.cdata("options", fmt::format("{}={},Other=1", item, v), sn);
                   },
                   [item, column = std::string(column), &meta](F& f, int n) -> std::optional<std::string> {
                     const std::string sn = fmt::format("INF{:07}", n);
                     if (&meta == &host::TerminalParameter::meta()) return f.parameter(sn, item);
                     return host::text(*host::get_field(f.device(sn), column));
                   },
                   [](F& f, int n) { return f.parameter(fmt::format("INF{:07}", n), "Other") == "1"; }, "OK\n",
                   &meta == &host::TerminalParameter::meta()
                       ? fmt::format("reported {} of", item)
                       : fmt::format("reported {} too long for {}", item, column),
                   // Versions are numbers and dots.
                   std::string(column).ends_with("_ver") ? "1" : "名"});
  };
  info("device name", host::Terminal::meta(), "terminal_name", "~DeviceName");
  info("fingerprint version", host::Terminal::meta(), "fp_alg_ver", "FPVersion");
  info("platform", host::Terminal::meta(), "platform", "~Platform");
  info("machine type", host::Terminal::meta(), "style", "MachineType");
  info("option value", host::TerminalParameter::meta(), "param_value", "SomeOption");

  // Access-control user table, and the name extension.
  auto acc = [&](const char* what, const char* key, const char* column) {
    out.push_back({what, Employee::meta(), column,
                   [key](F& f, const std::string& v, int n) {
                     return f.upload("user", acc_user(n, key, v) + acc_user(n + 500, "name", "Other"), "2");
                   },
                   [column = std::string(column)](F& f, int n) -> std::optional<std::string> {
                     auto e = f.employee(std::to_string(3000 + n));
                     if (!e) return std::nullopt;
                     return host::text(*host::get_field(*e, column));
                   },
                   [](F& f, int n) {
                     auto e = f.employee(std::to_string(3500 + n));
                     return e && e->first_name == "Other";
                   },
                   "user=2", "saveAccTableData user record 1 skipped: " + std::string(column)});
  };
  acc("access user name", "name", "first_name");
  acc("access user password", "password", "device_password");
  acc("access user card", "cardno", "card_no");
  acc("access user group", "group", "acc_group");
  auto ext = [&](const char* what, const char* key, const char* column) {
    out.push_back({what, Employee::meta(), column,
                   [key = std::string(key)](F& f, const std::string& v, int n) {
                     f.add_employee(std::to_string(4000 + n));
                     f.add_employee(std::to_string(4500 + n));
                     return f.upload("extuser",
                                     fmt::format("extuser pin={}\tfirstname={}\tlastname={}\n"
                                                 "extuser pin={}\tfirstname=Other\tlastname=O\n",
                                                 4000 + n, key == "firstname" ? v : "", key == "lastname" ? v : "",
                                                 4500 + n),
                                     "2");
                   },
                   [column = std::string(column)](F& f, int n) -> std::optional<std::string> {
                     return host::text(*host::get_field(*f.employee(std::to_string(4000 + n)), column));
                   },
                   [](F& f, int n) { return f.employee(std::to_string(4500 + n))->first_name == "Other"; }, "extuser=2",
                   "saveAccTableData extuser record 1 skipped: " + std::string(column)});
  };
  ext("access first name", "firstname", "first_name");
  ext("access last name", "lastname", "last_name");

  // Access events.
  auto ev = [&](const char* what, const char* key, const char* column) {
    out.push_back({what, host::Transaction::meta(), column,
                   [key](F& f, const std::string& v, int n) {
                     return f.upload("transaction", acc_event(n, key, v) + acc_event(n + 300, "cardno", "0"), "2");
                   },
                   [column = std::string(column)](F& f, int n) -> std::optional<std::string> {
                     auto p = f.event(at(4, n));
                     if (!p) return std::nullopt;
                     return host::text(*host::get_field(*p, column));
                   },
                   [](F& f, int n) { return f.event(at(4, n + 300)).has_value(); },
                   "transaction=2", "transaction record 1 skipped: " + std::string(column)});
  };
  ev("access event card", "cardno", "card_no");
  ev("access event door", "eventaddr", "event_point");
  ev("access event state", "inoutstatus", "punch_state");
  return out;
}

}  // namespace

// Each field on its path: exactly at its width stored as sent, one byte
// past it refused alone, with the path's answer and a console line, while
// the other record of the body is stored.
TEST(Widths, EveryPathRefusesARecordPastAWidthAlone) {
  WidthsFixture f;
  f.add_employee("101");
  int n = 0;
  for (const Field& field : fields()) {
    SCOPED_TRACE(field.what);
    const size_t width = host::width_of(field.meta, field.column);
    ASSERT_GT(width, 0u) << field.column;

    const std::string fits = text_of(width, field.unit);
    ++n;
    auto r = field.send(f, fits, n);
    EXPECT_EQ(r.body, field.answer);
    EXPECT_EQ(field.stored(f, n), fits);
    EXPECT_TRUE(field.other_stored(f, n));

    const std::string past = text_of(width + 1, field.unit);
    ++n;
    std::string out = console_of([&] { r = field.send(f, past, n); });
    EXPECT_EQ(r.body, field.answer);
    EXPECT_NE(field.stored(f, n), past);
    EXPECT_NE(out.find(field.console), std::string::npos) << out;
    EXPECT_TRUE(field.other_stored(f, n));
  }
}

namespace {

// A record refused for its content on a path that creates the person it
// names: the body holds it (PIN `refused`) before a good record of another
// new person (PIN `taken`), whose own row `stored` finds.
struct PersonPath {
  std::string what;
  std::function<support::HttpResponse(WidthsFixture&, int refused, int taken)> send;
  std::function<bool(WidthsFixture&, const host::Employee&)> stored;
  std::string answer;
};

std::string user_record(int pin, std::string_view name, std::string_view card) {
  return fmt::format("USER PIN={}\tName={}\tPri=0\tPasswd=1\tCard={}\tGrp=1\tTZ=0000000000000000\tVerify=0\n", pin,
                     name, card);
}
std::string fp_record(int pin, std::string_view tmp) {
  return fmt::format("FP PIN={}\tFID=0\tSize={}\tValid=1\tTMP={}\n", pin, tmp.size(), tmp);
}
std::string face_record(int pin, std::string_view valid) {
  return fmt::format("FACE PIN={}\tFID=0\tSIZE=5\tVALID={}\tTMP=faceA\n", pin, valid);
}
std::string biodata_record(int pin, std::string_view major_ver) {
  return fmt::format("BIODATA PIN={}\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=2\tMajorVer={}\tMinorVer=0\tTmp=faceB\n",
                     pin, major_ver);
}
std::string access_user_record(int pin, std::string_view name, std::string_view password) {
  return fmt::format("user pin={}\tname={}\tpassword={}\tcardno=0\tgroup=1\tprivilege=0\tverify=0\n", pin, name,
                     password);
}
std::string access_event_record(int pin, int minute, std::string_view card) {
  return fmt::format("time=2024-07-01 08:{:02}:00\tpin={}\tcardno={}\teventaddr=1\tinoutstatus=0\tevent=0\r\n", minute,
                     pin, card);
}

std::vector<PersonPath> person_paths() {
  using F = WidthsFixture;
  const size_t template_bytes = 16384;  // [users] max_template_bytes by default
  auto named = [](const char* name) {
    return [name = std::string(name)](F&, const host::Employee& e) { return e.first_name == name; };
  };
  auto has_templates = [](F& f, const host::Employee& e) { return f.templates(e).size() == 1; };
  return {
      {"OPERLOG USER name", [](F& f, int r, int t) {
         return f.cdata("OPERLOG", user_record(r, text_of(257), "") + user_record(t, "Other", ""));
       }, named("Other"), "OK:2\n"},
      {"OPERLOG USER card", [](F& f, int r, int t) {
         return f.cdata("OPERLOG", user_record(r, "Ana", text_of(65)) + user_record(t, "Other", "123"));
       }, named("Other"), "OK:2\n"},
      {"OPERLOG FP template", [=](F& f, int r, int t) {
         return f.cdata("OPERLOG", fp_record(r, std::string(template_bytes + 1, 'A')) + fp_record(t, "QUJDRA=="));
       }, has_templates, "OK:2\n"},
      {"OPERLOG FACE valid", [](F& f, int r, int t) {
         return f.cdata("OPERLOG", face_record(r, std::string(17, '1')) + face_record(t, "1"));
       }, has_templates, "OK:2\n"},
      {"OPERLOG BIODATA version", [](F& f, int r, int t) {
         return f.cdata("OPERLOG", biodata_record(r, std::string(17, '5')) + biodata_record(t, "5"));
       }, has_templates, "OK:2\n"},
      {"access user password", [](F& f, int r, int t) {
         return f.upload("user", access_user_record(r, "Ana", text_of(65)) + access_user_record(t, "Other", "1"), "2");
       }, named("Other"), "user=2"},
      {"access event card", [](F& f, int r, int t) {
         return f.upload("transaction", access_event_record(r, r % 60, text_of(65)) +
                                            access_event_record(t, t % 60, "0"), "2");
       }, [](F& f, const host::Employee& e) {
         return host::objects<host::Transaction>(f.conn()).exists(
             {{"emp_id", Value(e.id)}, {"terminal_sn", Value(std::string(AccessFixture::kSn))}});
       }, "transaction=2"},
  };
}

int64_t memberships(WidthsFixture& f) { return host::objects<host::EmployeeArea>(f.conn()).count(); }

}  // namespace

// With employee upload on, a record refused for its content leaves no
// person behind (no employee row, no area membership), while the good
// record after it in the same body is stored with the person it creates.
TEST(Widths, ARefusedRecordCreatesNoPerson) {
  WidthsFixture f;
  int pin = 6000;
  for (const PersonPath& path : person_paths()) {
    SCOPED_TRACE(path.what);
    const int refused = ++pin, taken = ++pin;
    const int64_t people = f.employees(), members = memberships(f);
    const std::string console = console_of([&] { EXPECT_EQ(path.send(f, refused, taken).body, path.answer); });
    EXPECT_FALSE(f.employee(std::to_string(refused))) << console;
    const auto person = f.employee(std::to_string(taken));
    ASSERT_TRUE(person) << console;
    EXPECT_TRUE(path.stored(f, *person));
    EXPECT_EQ(f.employees(), people + 1);
    EXPECT_EQ(memberships(f), members + 1);
    EXPECT_TRUE(host::objects<host::EmployeeArea>(f.conn()).exists(
        {{"employee_id", Value(person->id)}, {"area_id", Value(f.ordinary_area())}}));
  }
}

namespace {

// The bytes of text a row of the table holds, all its text columns together.
template <class T>
size_t text_bytes(const T& row) {
  size_t n = 0;
  row.visit([&](const char*, const auto& member) {
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) n += member.size();
  });
  return n;
}

size_t upload_log_bytes(WidthsFixture& f) {
  size_t n = 0;
  for (auto& row : host::objects<host::TerminalUploadLog>(f.conn()).filter()) n += text_bytes(row);
  return n;
}

constexpr size_t kLarge = 300'000;

}  // namespace

// A report of six items of 300 KB would have made the device's row 1.8 MB
// (48 MB at 8 MB an item): each item is skipped alone, and the report's
// other items are stored.
TEST(Widths, AReportCannotGrowTheDeviceRow) {
  WidthsFixture f;
  const std::string sn = "ROW0000001";
  f.add_device(sn);
  const std::string large(kLarge, 'v');
  std::string report;
  for (const char* item : {"FPVersion", "~DeviceName", "~Platform", "MachineType", "SomeOption"})
    report += std::string(item) + "=" + large + ",";
  report += "MultiBioVersion=0:" + large + ":" + large + ",Other=1";
  EXPECT_EQ(f.cdata("options", report, sn).body, "OK\n");
  const host::Terminal row = f.device(sn);
  EXPECT_LT(text_bytes(row), 4096u);
  EXPECT_EQ(f.parameter(sn, "Other"), "1");
  EXPECT_EQ(f.parameter(sn, "SomeOption"), std::nullopt);
  const auto cached = f.cached(sn);
  ASSERT_TRUE(cached);
  EXPECT_LT(text_bytes(*cached), 4096u);
  for (auto& [name, value] : cached->options) EXPECT_LE(value.size(), 1024u) << name;
}

// Values of 300 KB on every field of a person, from USER lines and the
// access user and name tables, would have made one person's row megabytes
// long: each record is refused alone and the row (made by a first good
// record) stays small.
TEST(Widths, UploadsCannotGrowAPersonsRow) {
  WidthsFixture f;
  const std::string large(kLarge, 'p');
  std::string lines = user_line(1, "Name", "Ana");
  for (const char* key : {"Name", "Passwd", "Card", "Grp", "TZ"}) lines += user_line(1, key, large);
  EXPECT_EQ(f.cdata("OPERLOG", lines).body, "OK:6\n");
  std::string records = acc_user(1, "name", "Ana");
  for (const char* key : {"name", "password", "cardno", "group"}) records += acc_user(1, key, large);
  f.upload("user", records, "5");
  f.add_employee("4001");
  f.upload("extuser", "extuser pin=4001\tfirstname=" + large + "\tlastname=" + large + "\n");
  for (const char* pin : {"2001", "3001", "4001"}) {
    SCOPED_TRACE(pin);
    auto e = f.employee(pin);
    ASSERT_TRUE(e);
    EXPECT_LT(text_bytes(*e), 1024u);
  }
}

// A fingerprint version the FP lines cannot read used to go, whole, into
// the failure text of every such line and so into the upload log: the
// report of it is skipped, and a version stored before the width (a row
// already holding one) gives failure texts cut to the upload log's width.
TEST(Widths, AFingerprintVersionCannotAmplifyTheUploadLog) {
  WidthsFixture f;
  f.add_employee("101");
  const std::string version(kLarge, 'v');
  EXPECT_EQ(f.cdata("options", "FPVersion=" + version).body, "OK\n");
  EXPECT_NE(f.device(std::string(kAttSn)).fp_alg_ver, version);

  std::string lines;
  for (int finger = 0; finger < 10; ++finger)
    lines += fmt::format("FP PIN=101\tFID={}\tSize=8\tValid=1\tTMP=QUJDRA==\n", finger);
  EXPECT_EQ(f.cdata("OPERLOG", lines).body, "OK:10\n");
  EXPECT_EQ(f.templates(*f.employee("101")).size(), 10u);

  // A row stored with such a version before: every line fails, each logged
  // with a text of at most the column's width.
  f.conn().exec("UPDATE vantic_terminal SET fp_alg_ver = :p1 WHERE sn = :p2", {Value(version), Value(std::string(kAttSn))});
  f.host().devices().erase(kAttSn);
  const size_t before = upload_log_bytes(f);
  EXPECT_EQ(f.cdata("OPERLOG", lines).body, "OK:10\n");
  const size_t logged = upload_log_bytes(f) - before;
  EXPECT_GT(logged, 0u);
  EXPECT_LE(logged, 10 * (host::width_of(host::TerminalUploadLog::meta(), "content") +
                          host::width_of(host::TerminalUploadLog::meta(), "event")));
}

namespace {

// A model whose text columns the test declares, or leaves out.
struct Row {
  int64_t id = 0;
  std::string code;
  std::string name;
  template <class F> void visit(F&& f) const {
    f("id", id);
    f("code", code);
    f("name", name);
  }
};

}  // namespace

// The declaration itself: every text column of every model has a width, or
// is one of the few no device fills; a model with a text column left out
// fails its first use, naming it.
TEST(Widths, EveryTextColumnDeclaresAWidth) {
  std::set<std::string> unbounded;
  for (const host::ModelMeta* meta : host::all_models())
    for (const host::FieldMeta& f : meta->fields)
      if (f.is_text && f.width.bytes == 0) unbounded.insert(meta->db_table + "." + f.column);
  EXPECT_EQ(unbounded, (std::set<std::string>{
                           "base_sysparam.param_name", "base_sysparam.param_value", "cloud_company.company_code",
                           "cloud_company.company_name", "cloud_company.host", "personnel_area.area_code",
                           "personnel_area.area_name", "vantic_biodata.bio_tmp", "vantic_terminalcommand.content",
                           "visitors_visitor.company_id", "visitors_visitor.first_name", "visitors_visitor.last_name",
                           "visitors_visitor.visitor_code"}));

  try {
    host::detail::make_meta<Row>("t", {}, {{"code", host::refused_past(8)}});
    ADD_FAILURE() << "a text column without a width was taken";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("t.name"), std::string::npos) << e.what();
  }
  EXPECT_THROW(host::detail::make_meta<Row>("t", {}, {{"code", host::refused_past(8)}, {"name", host::kNotFromDevices},
                                                     {"id", host::refused_past(8)}}),
               std::logic_error);
}

// A cut never splits a character; a refusal names the column.
TEST(Widths, CutsKeepWholeCharactersAndRefusalsNameTheColumn) {
  const host::ModelMeta& log = host::TerminalUploadLog::meta();
  const size_t width = host::width_of(log, "content");
  auto cut = [&](const std::string& sent) { return host::text(host::fit_width(log, "content", Value(sent))); };
  // A character of 2, 3 or 4 bytes that starts `into` bytes before the
  // width: the cut keeps it when it fits whole, else ends before it.
  for (const std::string character : {"é", "名", "😀"}) {
    for (size_t into = 0; into <= character.size(); ++into) {
      SCOPED_TRACE(character + " starting " + std::to_string(into) + " bytes before the width");
      const std::string before(width - into, 'a');
      const std::string kept = cut(before + character + "tail");
      EXPECT_EQ(kept, into == character.size() ? before + character : before);
      EXPECT_NO_THROW(host::decode_utf8(kept));
    }
  }
  // Bytes that are not UTF-8 are cut at the width, not emptied.
  EXPECT_EQ(cut(std::string(width + 8, '\x80')), std::string(width, '\x80'));
  const host::ModelMeta& person = host::Employee::meta();
  EXPECT_EQ(host::fit_width(person, "first_name", Value(text_of(256))), Value(text_of(256)));
  try {
    host::fit_width(person, "first_name", Value(text_of(257)));
    ADD_FAILURE() << "no refusal";
  } catch (const host::PastBound& e) {
    EXPECT_EQ(std::string(e.what()), "first_name of 257 bytes is longer than its width in personnel_employee (256)");
  }
}

// Values real devices send are stored as sent.
TEST(Widths, WhatDevicesSendIsStoredAsSent) {
  WidthsFixture f;
  const std::string sn = "REAL000001";
  f.add_device(sn);
  EXPECT_EQ(f.cdata("options",
                    "FWVersion=Ver 8.0.4.2-20230115,~DeviceName=Главный вход — 正門 الباب الرئيسي,"
                    "~Platform=ZX_TFT_PLAT,MachineType=101,FPVersion=12.0.1.2,PushVersion=3.1.2,Other=1",
                    sn)
                .body,
            "OK\n");
  const host::Terminal d = f.device(sn);
  EXPECT_EQ(d.fw_ver, "Ver 8.0.4.2-20230115");
  EXPECT_EQ(d.terminal_name, "Главный вход — 正門 الباب الرئيسي");
  EXPECT_EQ(d.platform, "ZX_TFT_PLAT");
  EXPECT_EQ(d.style, "101");
  EXPECT_EQ(d.fp_alg_ver, "12.0.1.2");

  EXPECT_EQ(f.cdata("OPERLOG",
                    "USER PIN=7001\tName=Иван&Петров\tPri=0\tPasswd=12345678\tCard=4294967295\tGrp=1\t"
                    "TZ=0001000200030000\tVerify=0\n"
                    "USER PIN=7002\tName=山田 太郎\tPri=0\tPasswd=\tCard=[E1B2C3D4]\tGrp=12\tTZ=0000000000000001\tVerify=0\n")
                .body,
            "OK:2\n");
  auto ivan = f.employee("7001");
  ASSERT_TRUE(ivan);
  EXPECT_EQ(ivan->first_name, "Иван");
  EXPECT_EQ(ivan->last_name, "Петров");
  EXPECT_EQ(ivan->device_password, "12345678");
  EXPECT_EQ(ivan->card_no, "4294967295");
  EXPECT_EQ(ivan->acc_timezone, "0001000200030000");
  auto yamada = f.employee("7002");
  ASSERT_TRUE(yamada);
  EXPECT_EQ(yamada->first_name, "山田 太郎");
  EXPECT_EQ(yamada->acc_group, "12");
}

namespace {

// The README's table of widths as the declaration gives it: one line per
// bounded text column, by table.
std::string widths_table() {
  std::string out = "| table | column | bytes | past the width |\n| --- | --- | --- | --- |\n";
  for (const host::ModelMeta* meta : host::all_models())
    for (const host::FieldMeta& f : meta->fields)
      if (f.is_text && f.width.bytes > 0)
        out += fmt::format("| `{}` | `{}` | {} | {} |\n", meta->db_table, f.column, f.width.bytes,
                           f.width.past == host::Past::refuse ? "refused" : "cut");
  return out;
}

}  // namespace

// The README lists every width as declared.
TEST(Widths, TheReadmeListsTheDeclaredWidths) {
  std::ifstream in(std::string(TERMGATE_SOURCE_DIR) + "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string table = widths_table();
  EXPECT_NE(readme.find(table), std::string::npos) << "the README's table of widths should read:\n" << table;
}
