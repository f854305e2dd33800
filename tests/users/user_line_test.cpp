/*
 * Tests for users::lineToUser, which turns one device upload line into a log text and, when an
 * employee was changed, that employee. Each test builds a UsersFixture from a settings string,
 * adds employees or companies, and feeds lines through the fixture's line helper or calls
 * lineToUser directly. It then checks the returned pair, the stored rows, the captured console
 * output and the monthly file of unmatched PINs. The tests cover record kinds, PIN formatting and
 * disabled PINs, NUL bytes, device areas, missing settings, item parsing, company-scoped lookup
 * and uploads that change nothing.
 */
#include <gtest/gtest.h>

#include "host/base/codec.h"
#include "host/base/datetime.h"
#include "users/fixture.h"

using host::Employee;
using users_test::UsersFixture;

namespace {

// Base64 content for the photo records; the cases only need some encoded content to be present.
const std::string kPhoto = host::b64encode("\x89PNG-bytes");

// Expected name of the unmatched-PIN file for a device serial and the current month. For example,
// "U0001" gives "emp_invalid_U0001_" plus the year and month plus ".txt".
std::string invalid_file_now(const std::string& sn) {
  return "emp_invalid_" + sn + "_" + host::strftime(host::DateTime::now(), "%Y%m") + ".txt";
}

}  // namespace

// Each case runs in a fresh fixture holding only employee "1" named Ann, so texts name Ann and the
// unmatched file starts empty. "employee" says whether a changed employee comes back: a user
// record matching Ann's stored values returns none. The BIODATA text is cut at 30 characters:
// "[BioData]" is 9, "VisibleLightFace" brings it to 25, "_1" to 27, the space to 28 and "An" to
// 30.
TEST(LineToUser, OutcomeOfEveryRecordKind) {
  struct Case {
    std::string name, line;
    std::optional<std::string> text;
    bool employee;
    std::string unmatched;  // what the unmatched-PIN file holds afterwards
  } cases[] = {
      {"operation record", "OPLOG 4\t0\t2024-01-02 03:04:05\t1\t2\t3\t4", "Operation Log", false, ""},
      {"user record changing nothing", "USER PIN=1\tName=Ann\tPasswd=\tGrp=1\tTZ=0000000000000000\tPri=0",
       "Employee Info_1 Ann", false, ""},
      {"user record changing the name", "USER PIN=1\tName=Bob\tPasswd=", "Employee Info_1 Bob", true, ""},
      {"fingerprint", "FP PIN=1\tFID=1\tSize=4\tValid=1\tTMP=AAAA", "Fingerprint_1 Ann", true, ""},
      {"face", "FACE PIN=1\tFID=0\tSIZE=3\tVALID=1\tTMP=abc", "Face_1 Ann", true, ""},
      {"finger vein answers as a face", "FVEIN PIN=1\tFID=3\tIndex=0\tValid=1\tSize=3\tTmp=abc", "Face_1 Ann", true,
       ""},
      {"multi-biometric, text cut to 30 characters",
       "BIODATA PIN=1\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=9\tMajorVer=5\tMinorVer=8\tTmp=abc",
       "[BioData]VisibleLightFace_1 An", true, ""},
      {"biometric photo", "BIOPHOTO PIN=1\tFileName=9_1.jpg\tType=9\tSize=10\tContent=" + kPhoto, "BioPhoto_1",
       true, ""},
      {"user photo of a PIN without employee", "USERPIC PIN=77\tFileName=77.jpg\tSize=10\tContent=" + kPhoto,
       "UserPic_77", false, ""},
      {"unknown kind", "XYZ PIN=1", "UNKNOWN", false, ""},
      {"kinds are case-sensitive", "user PIN=1\tPasswd=", "UNKNOWN", false, ""},
      {"unknown kind of an unknown PIN", "XYZ PIN=77", "user_77_not_exist", false, "77"},
      {"user record of an unknown PIN", "USER PIN=77\tPasswd=", "user_77_not_exist", false, "77"},
      {"formatted PIN in texts and file", "FP PIN= 78 \tFID=1\tTMP=AAAA", "user_78_not_exist", false, "78"},
      {"no PIN item", "USER Name=x\tPasswd=", "formatPin", false, ""},
      {"PIN that cannot be formatted", "FP PIN=\tFID=1\tTMP=AAAA", "formatPin", false, ""},
      {"disabled PIN, named as sent", "USER PIN= 999\tPasswd=", "DISABLED- 999", false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps one case's writes, such as Bob's rename, out of the next.
    UsersFixture f;
    const Employee ann = f.add_employee("1", "Ann");
    auto [text, emp] = f.line(c.line);
    EXPECT_EQ(text, c.text);
    ASSERT_EQ(emp.has_value(), c.employee);
    if (emp) {
      EXPECT_EQ(emp->id, ann.id);
    }
    // "U0001" is the fixture device's serial, as the console texts below also show; only unknown
    // PINs add to this file.
    EXPECT_EQ(f.log_file(invalid_file_now("U0001")), c.unmatched);
  }
}

// Device text never carries a NUL byte into the database: a PIN with one is
// refused, any other value loses it.
TEST(LineToUser, NulBytes) {
  using namespace std::string_literals;
  UsersFixture f;
  f.add_employee("1", "Ann");
  // A NUL inside the PIN makes it unformattable, so the record is refused before any lookup.
  EXPECT_EQ(f.line("USER PIN=1\0\tName=Bob\tPasswd="s).first, "formatPin");
  // NULs elsewhere are dropped: "B\0ob" is stored as "Bob" and a password of only "\0" becomes
  // empty.
  EXPECT_EQ(f.line("USER PIN=1\tName=B\0ob\tPasswd=\0"s).first, "Employee Info_1 Bob");
  auto stored = f.employee_by_code("1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first_name, "Bob");
  EXPECT_EQ(stored->device_password, "");
  // No employee exists under a code that keeps the NUL.
  EXPECT_FALSE(f.employee_by_code("1\0"s));
}

// A device with no area, or with the default area, prints one console line per record and returns
// neither text nor employee for every kind but OPLOG. This holds even for a bare "USER", which
// throws on a device with a proper area. The two cases use different operation times, and both
// operation records are stored.
TEST(LineToUser, DevicesWithoutProperAreaOnlyStoreOperationRecords) {
  UsersFixture f;
  host::Terminal no_area = f.dev;
  no_area.area_id.reset();
  host::Terminal default_area = f.dev;
  default_area.area_is_default = true;
  struct Case {
    host::Terminal* device;
    std::string console;
    std::string oplog_time;
  } cases[] = {{&no_area, "U0001 device.area is None\n", "2024-01-02 03:04:05"},
               {&default_area, "U0001 device.area.is_default\n", "2024-01-02 03:04:06"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.console);
    for (std::string line : {"USER PIN=5\tPasswd=", "FP PIN=5\tFID=1\tTMP=AAAA", "USER"}) {
      testing::internal::CaptureStdout();
      auto [text, emp] = users::lineToUser(f.m(), *c.device, line, true);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
      EXPECT_FALSE(text);
      EXPECT_FALSE(emp);
    }
    auto [text, emp] = users::lineToUser(f.m(), *c.device, "OPLOG 4\t0\t" + c.oplog_time + "\t1\t2\t3\t4", true);
    EXPECT_EQ(text, "Operation Log");
  }
  // new_record was on, yet no PIN was looked up: nobody was created.
  EXPECT_EQ(host::objects<Employee>(f.conn()).count(), 0);
  // One TerminalLog per device case, from the two OPLOG lines.
  EXPECT_EQ(host::objects<host::TerminalLog>(f.conn()).count(), 2);
  // A line without blank from a device with a proper area fails.
  EXPECT_THROW(f.line("USER"), host::ValueError);
  EXPECT_THROW(f.line("OPLOG"), host::ValueError);
}

// Empty settings with DISABLED_PINS erased: every PIN-bearing record reports formatPin, while
// operation records are still logged.
TEST(LineToUser, WithoutDisabledPinsSettingEveryRecordButOperationsIsRefused) {
  UsersFixture f("");
  f.host().settings.erase("DISABLED_PINS");  // an operator's file may drop it
  f.add_employee("1", "Ann");
  EXPECT_EQ(f.line("USER PIN=1\tPasswd=").first, "formatPin");
  EXPECT_EQ(f.line("FP PIN=1\tFID=1\tTMP=AAAA").first, "formatPin");
  EXPECT_EQ(f.line("OPLOG 4\t0\t2024-01-02 03:04:05\t1\t2\t3\t4").first, "Operation Log");
}

TEST(LineToUser, ItemsAreReadAsSent) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  f.add_employee("2", "Bo");
  // "Pin" reads as "PIN"; of two PIN items the later wins; a value keeps
  // every "=" after the first; items without "=" change nothing; the CR
  // ending the line stays in the last value.
  auto [text, emp] = f.line("USER PIN=2\tPin=1\t\tstray\tName=A=B\tPasswd=\tGrp=2\r");
  EXPECT_EQ(text, "Employee Info_1 A=B");
  ASSERT_TRUE(emp);
  const Employee stored = f.employee(ann.id);
  EXPECT_EQ(stored.first_name, "A=B");
  // The trailing CR stays in the last value, here the group.
  EXPECT_EQ(stored.acc_group, "2\r");
  // The earlier "PIN=2" item was overridden, so employee 2 is untouched.
  EXPECT_EQ(f.employee_by_code("2")->first_name, "Bo");
}

// Covers both editions, with CLOUD_VERSION set or not, and both new_record values. In the cloud
// case an employee is created only from a USER record, under the device's company, and the name is
// split at "&" into first and last name.
TEST(LineToUser, LookupArgumentsByEditionAndNewRecordFlag) {
  struct Case {
    std::string name;
    bool cloud, new_record;
    std::string line;
    bool created, changed;
  } cases[] = {
      {"single-company, may create: any kind creates", false, true, "FP PIN=55\tFID=1\tTMP=AAAA", true, true},
      {"single-company, may not create", false, false, "USER PIN=55\tName=Zed\tPasswd=", false, false},
      // Created from the record itself: the merge then finds nothing to change.
      {"multi-company, may create: a user record creates", true, true, "USER PIN=55\tName=Zed&Lee\tPasswd=", true,
       false},
      {"multi-company, may create: a template does not", true, true, "FP PIN=55\tFID=1\tTMP=AAAA", false, false},
      {"multi-company, may not create", true, false, "USER PIN=55\tName=Zed\tPasswd=", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f(c.cloud ? "DISABLED_PINS = []\nCLOUD_VERSION = 1\n" : "DISABLED_PINS = []\n");
    host::Company co;
    co.company_code = "C1";
    // The device must point to a stored company so a cloud-created employee gets its id.
    host::objects<host::Company>(f.conn()).insert(co);
    f.dev.company_id = co.id;
    auto [text, emp] = f.line(c.line, c.new_record);
    auto created = f.employee_by_code("55");
    EXPECT_EQ(created.has_value(), c.created);
    EXPECT_EQ(emp.has_value(), c.changed);
    if (!c.created) {
      // Whenever no employee was created or found, the text reports the PIN as missing.
      EXPECT_EQ(text, "user_55_not_exist");
    }
    if (created && c.cloud) {
      EXPECT_EQ(created->company_id, co.id);
      EXPECT_EQ(created->first_name, "Zed");
      EXPECT_EQ(created->last_name, "Lee");
    }
  }
}

// In the cloud edition the lookup is limited to the device's company, so the same PIN under
// another company is not found.
TEST(LineToUser, MultiCompanyFindsOnlyTheDevicesCompany) {
  UsersFixture f("DISABLED_PINS = []\nCLOUD_VERSION = 1\n");
  const int64_t mine = f.add_company("A"), other = f.add_company("B");
  f.dev.company_id = mine;
  f.add_employee("1", "Theirs", other);
  EXPECT_EQ(f.line("FP PIN=1\tFID=1\tTMP=AAAA").first, "user_1_not_exist");
  f.add_employee("1", "Mine", mine);
  EXPECT_EQ(f.line("FP PIN=1\tFID=1\tTMP=AAAA").first, "Fingerprint_1 Mine");
}

TEST(LineToUser, UnmatchedPinsGoToTheMonthlyFile) {
  // DEBUG makes each unmatched PIN print a console line.
  UsersFixture f("DISABLED_PINS = []\nDEBUG = 1\n");
  testing::internal::CaptureStdout();
  f.line("FP PIN=77\tFID=1\tTMP=AAAA");
  f.line("USER PIN=0078\tPasswd=");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "linetouser--not emp= None\nlinetouser--not emp= None\n");
  EXPECT_EQ(users::emp_invalid_file(f.dev), invalid_file_now("U0001"));
  // The PINs one after the other, no line break added.
  EXPECT_EQ(f.log_file(invalid_file_now("U0001")), "770078");
}

// The fixture adds no employee here, so with new_record on the first pass creates PIN 1 and every
// line reports a change. Feeding the same lines again must issue no write statements and return no
// employee, including for lines ending in CR.
TEST(LineToUser, AnUnchangedUploadWritesNothing) {
  UsersFixture f;
  const std::string body[] = {
      "USER PIN=1\tName=Ann&Lee\tPri=14\tPasswd=12\tCard=[0102000000]\tGrp=2\tTZ=0001000000000000\tVerify=1"
      "\tStartDatetime=20240101\tEndDatetime=20241231",
      "FP PIN=1\tFID=6\tSize=4\tValid=1\tTMP=AAAA\r",
      "FACE PIN=1\tFID=0\tSIZE=4\tVALID=1\tTMP=BBBB\r",
      "FVEIN PIN=1\tFID=3\tIndex=0\tValid=1\tSize=4\tTmp=CCCC",
      "BIODATA PIN=1\tNo=0\tIndex=0\tValid=1\tType=9\tMajorVer=5\tMinorVer=8\tTmp=DDDD",
  };
  for (auto& line : body) EXPECT_TRUE(f.line(line, true).second) << line;
  for (auto& line : body) {
    users::LineResult r;
    auto cost = users_test::count_statements(f.conn(), [&] { r = f.line(line, true); });
    EXPECT_EQ(cost.writes, 0u) << line;
    EXPECT_FALSE(r.second) << line;
  }
}
