// The "user" and "extuser" tables: who may deliver people, the merge of
// each record, the names of known employees.
#include "access/fixture.h"

using access_test::AccessFixture;
using access_test::Caller;
using host::Value;

namespace {

// Builds one "user" record with its fields separated by tabs and ending in a newline. `extra` is
// appended after verify, so a test can add fields there; the default adds nothing.
std::string user(const std::string& pin, const std::string& name, const std::string& extra = "") {
  return "user pin=" + pin + "\tname=" + name + "\tpassword=\tcardno=\tgroup=1\tprivilege=0\tverify=0" + extra + "\n";
}

// Builds one "extuser" record that carries only the PIN and the two names.
std::string ext(const std::string& pin, const std::string& first, const std::string& last) {
  return "extuser pin=" + pin + "\tfirstname=" + first + "\tlastname=" + last + "\n";
}

}  // namespace

TEST(AccUser, RecordsAreMergedOrSkippedOneByOne) {
  AccessFixture f;
  // 103 and 999 are left out on purpose, so their records find nobody; 102 gets no record in this
  // body.
  for (auto pin : {"101", "102", "104", "105", "106"}) f.add_employee(pin);
  const std::string body = user("101", "Ann") +
                           "user_without_blank\n" +                                    // 2: no blank
                           user("999", "Disabled") +                                   // 3: DISABLED_PINS
                           user("103", "Nobody") +                                     // 4: no employee
                           "user pin=104\tname=NoVerify\tpassword=\tcardno=\tgroup=1\tprivilege=0\n" +  // 5
                           "user pin=105\tname=BadPri\tpassword=\tcardno=\tgroup=1\tprivilege=x\tverify=0\n" +
                           user("106", "Dora");
  // The console names a skipped record by its place in the body, counting from 1, so the seven
  // records here are records 1 to 7. The answer counts all seven, skipped ones included.
  std::string console = access_test::console_of([&] { EXPECT_EQ(f.upload("user", body, "7").body, "user=7"); });

  EXPECT_EQ(f.employee("101")->first_name, "Ann");
  EXPECT_EQ(f.employee("106")->first_name, "Dora");
  // Record 5 lacks verify and is skipped, so 104 keeps the empty name it was added with.
  EXPECT_EQ(f.employee("104")->first_name, "");
  // The merge reads a privilege that is no number as 0 and goes on.
  EXPECT_EQ(f.employee("105")->first_name, "BadPri");
  // With the fixture's settings an unknown PIN creates no employee; the disabled PIN 999 creates
  // none either.
  EXPECT_FALSE(f.employee("103"));
  EXPECT_FALSE(f.employee("999"));
  EXPECT_NE(console.find("saveAccTableData user record 2 skipped: record without blank"), std::string::npos) << console;
  EXPECT_NE(console.find("saveAccTableData user record 3 skipped: disabled PIN 999"), std::string::npos);
  EXPECT_NE(console.find("saveAccData= employee 103 is missing"), std::string::npos);
  EXPECT_NE(console.find("saveAccTableData user record 5 skipped: missing field 'verify'"), std::string::npos);
}

// Both entry points, cdata and querydata, must behave the same way.
TEST(AccUser, UnformattablePinAnswersFormatPinAndStops) {
  for (Caller caller : {Caller::cdata, Caller::querydata}) {
    SCOPED_TRACE(access_test::caller_name(caller));
    AccessFixture f;
    f.add_employee("101");
    f.add_employee("102");
    // A PIN of 30 digits cannot be formatted. The upload then answers "formatPin" instead of a
    // count and stops, so 101 before it is merged and 102 after it is not.
    const std::string body = user("101", "Ann") + user(std::string(30, '7'), "Long") + user("102", "Ben");
    EXPECT_EQ(f.upload("user", body, "3", caller).body, "formatPin");
    EXPECT_EQ(f.employee("101")->first_name, "Ann");
    EXPECT_EQ(f.employee("102")->first_name, "");
  }
}

TEST(AccUser, CreationFlagAndCardSetting) {
  // enable_employee_upload lets the unknown PIN 201 be created, while enable_card_upload = 0 drops
  // its cardno 555.
  AccessFixture f("[comm]\nenable_employee_upload = 1\nenable_card_upload = 0\n");
  const std::string body = "user pin=201\tname=Eve\tpassword=\tcardno=555\tgroup=1\tprivilege=0\tverify=0\n";
  EXPECT_EQ(f.upload("user", body, "1").body, "user=1");
  auto e = f.employee("201");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first_name, "Eve");
  EXPECT_EQ(e->card_no, "");
}

// With enable_registration on, uploads change nobody until the device's panel carries
// is_registration true.
TEST(AccUser, RegistrationDevicesOnlyWhenTheSettingSaysSo) {
  AccessFixture f("[comm]\nenable_registration = 1\n");
  f.add_employee("101");
  f.add_employee("102");
  f.upload("user", user("101", "Ann"));
  f.upload("extuser", ext("102", "Ben", "Brown"));
  EXPECT_EQ(f.employee("101")->first_name, "");
  EXPECT_EQ(f.employee("102")->first_name, "");

  f.set_panel("is_registration", Value(true));
  f.upload("user", user("101", "Ann"));
  f.upload("extuser", ext("102", "Ben", "Brown"));
  EXPECT_EQ(f.employee("101")->first_name, "Ann");
  EXPECT_EQ(f.employee("102")->last_name, "Brown");
}

// Calls saveAccTableData directly, without the gate. Each pass sets the area to none, or to the
// default area with area_is_default set.
TEST(AccUser, DeviceInNoOrTheDefaultAreaChangesNobody) {
  AccessFixture f;
  f.add_employee("101");
  // The gate refuses such devices; the table store refuses them by itself too.
  host::Terminal device = host::load_device(f.conn(), std::string(AccessFixture::kSn));
  for (std::optional<int64_t> area : {std::optional<int64_t>(), std::optional<int64_t>(f.default_area_id())}) {
    device.area_id = area;
    device.area_is_default = area.has_value();
    for (std::string table : {"user", "extuser", "templatev10", "facev7", "biodata", "userpic", "biophoto"}) {
      SCOPED_TRACE(table);
      auto request = f.request("SN=ACP0000001&count=1&tablename=" + table, "POST");
      request.body = table == "extuser" ? ext("101", "Ann", "A") : user("101", "Ann");
      // Every table still acknowledges its one record, as "<table>=1" or "OK" for facev7, even
      // though nothing is stored.
      const std::string expected = table == "facev7" ? "OK" : table + "=1";
      EXPECT_EQ(access_control::saveAccTableData(f.m(), request, device), expected);
    }
  }
  EXPECT_EQ(f.employee("101")->first_name, "");
}

TEST(AccExtUser, NamesOfKnownEmployees) {
  AccessFixture f;
  f.add_employee("0042", "Old", "Name");
  f.add_employee("0043", "Keep", "Same");
  f.add_employee("999", "Dis", "Abled");
  // " 0042 " matches 0042 only because the PIN is formatted first. The empty first name of 0043
  // leaves "Keep" in place. 5555 needs no names because no employee has that PIN.
  const std::string body = ext(" 0042 ", "New", "Family") +  // formatted before the match
                           ext("0043", "", "Other") +            // only the family name
                           "extuser pin=5555\n" +                // nobody: the names are not needed
                           ext("999", "X", "Y");                 // disabled
  // All four records are counted, though the disabled 999 keeps "Dis" and "Abled".
  EXPECT_EQ(f.upload("extuser", body, "4").body, "extuser=4");
  EXPECT_EQ(f.employee("0042")->first_name, "New");
  EXPECT_EQ(f.employee("0042")->last_name, "Family");
  EXPECT_EQ(f.employee("0043")->first_name, "Keep");
  EXPECT_EQ(f.employee("0043")->last_name, "Other");
  EXPECT_EQ(f.employee("999")->first_name, "Dis");
}

// With enable_name_upload = 0 the record is still acknowledged, but the stored names stay as they
// were.
TEST(AccExtUser, NameUploadOff) {
  AccessFixture f("[comm]\nenable_name_upload = 0\n");
  f.add_employee("0042", "Old", "Name");
  EXPECT_EQ(f.upload("extuser", ext("0042", "New", "Family"), "1").body, "extuser=1");
  EXPECT_EQ(f.employee("0042")->first_name, "Old");
}

// Device text never carries a NUL byte into the database: names and
// templates lose it, a PIN with one is refused.
TEST(AccUser, NulBytes) {
  using namespace std::string_literals;
  AccessFixture f;
  f.add_employee("101");
  f.add_employee("102");
  // "A\0b\0" is stored as "Ab": each NUL is dropped from the name, not cut off at.
  EXPECT_EQ(f.upload("user", user("101", "A\0b\0"s)).body, "user=1");
  EXPECT_EQ(f.upload("extuser", ext("102", "C\0d"s, "\0Ef"s)).body, "extuser=1");
  // The template "AA\0AA" is stored as "AAAA".
  EXPECT_EQ(f.upload("templatev10", "templatev10 pin=101\tfingerid=6\tsize=4\tvalid=1\ttemplate=AA\0AA\n"s).body,
            "templatev10=1");
  struct Case {
    std::string sql, expected;
  } stored[] = {
      {"SELECT first_name AS v FROM personnel_employee WHERE emp_code = '101'", "Ab"},
      {"SELECT first_name AS v FROM personnel_employee WHERE emp_code = '102'", "Cd"},
      {"SELECT last_name AS v FROM personnel_employee WHERE emp_code = '102'", "Ef"},
      {"SELECT bio_tmp AS v FROM vantic_biodata", "AAAA"},
  };
  for (auto& c : stored) {
    SCOPED_TRACE(c.sql);
    auto row = f.conn().query_one(c.sql);
    ASSERT_TRUE(row);
    EXPECT_EQ(host::text(row->at("v")), c.expected);
    // SQLite counts what is stored, not what a C string shows.
    auto length = f.conn().query_one("SELECT length(v) AS n FROM (" + c.sql + ")");
    EXPECT_EQ(host::to_int(length->at("n")), static_cast<int64_t>(c.expected.size()));
  }

  // The PIN "10\03" holds a NUL and is refused with "formatPin" instead of being read as 103.
  EXPECT_EQ(f.upload("user", user("10\0"s "3", "Nul")).body, "formatPin");
  // The PIN "1\001" is acknowledged but stored nowhere; employees stays 2 and vantic_biodata keeps
  // its one row.
  EXPECT_EQ(f.upload("templatev10", "templatev10 pin=1\0" "01\tfingerid=7\tsize=4\tvalid=1\ttemplate=BBBB\n"s).body,
            "templatev10=1");
  EXPECT_EQ(f.employees(), 2);
  EXPECT_EQ(f.conn().query("SELECT id FROM vantic_biodata").size(), 1u);
}
