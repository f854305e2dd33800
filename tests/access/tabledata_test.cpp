// The table upload frame through both callers: table names and answers,
// counts, bodies that fail before anything is stored, server failures.
#include "access/fixture.h"

using access_test::AccessFixture;
using access_test::Caller;
using host::Value;

namespace {

// One complete user line, used wherever only a storable body is needed.
const std::string kUser = "user pin=101\tname=Ann\tpassword=\tcardno=\tgroup=1\tprivilege=0\tverify=0\n";

}  // namespace

// Each name and count with the answer both callers give. The name is echoed as sent, followed by
// "=" and the count read as an integer; facev7 and any spelling of errorlog are answered "OK". For
// example, "007" gives 7, an empty count gives 0, and "%2012%20" decodes to " 12 " and gives 12.
TEST(AccTableData, AnswersOfEveryTableName) {
  struct Case {
    std::string table, count, answer;
  } cases[] = {
      {"user", "007", "user=7"},        {"user", "", "user=0"},
      {"user", "-3", "user=-3"},        {"User", "5", "User=5"},
      {"extuser", "2", "extuser=2"},    {"transaction", "20", "transaction=20"},
      {"templatev10", "1", "templatev10=1"},
      {"fvtemplate", "1", "fvtemplate=1"},
      {"facev7", "9", "OK"},            {"userpic", "1", "userpic=1"},
      {"biophoto", "1", "biophoto=1"},  {"ATTPHOTO", "1", "ATTPHOTO=1"},
      {"errorlog", "3", "OK"},          {"ERRORLOG", "3", "OK"},
      {"ErrorLog", "3", "OK"},          {"biodata", "4", "biodata=4"},
      {"BIODATA", "4", "BIODATA=4"},    {"", "3", "=3"},
      {"nosuch", "%2012%20", "nosuch=12"},
      // A control character in the name never reaches the answer.
      {"us%0D%0Aer", "1", "user=1"},
  };
  for (Caller caller : {Caller::cdata, Caller::querydata}) {
    // One fixture per caller, shared by its cases. Each case sends an empty body, so only the
    // answers matter.
    AccessFixture f;
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(access_test::caller_name(caller)) + " " + c.table + " count '" + c.count + "'");
      auto r = f.upload(c.table, "", c.count, caller);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.answer);
      // Content-Length must equal the answer's length in bytes.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.answer.size()));
    }
  }
}

// "User" is answered like "user" but stores nothing. Only the exact lower-case name creates the
// employee, and the request leaves the device cached.
TEST(AccTableData, OnlyTheExactNameStoresAndTheDeviceIsCached) {
  AccessFixture f("[comm]\nenable_employee_upload = 1\n");
  EXPECT_EQ(f.upload("User", kUser, "1").body, "User=1");
  EXPECT_EQ(f.employees(), 0);
  EXPECT_EQ(f.upload("user", kUser, "1").body, "user=1");
  EXPECT_EQ(f.employee("101")->first_name, "Ann");
  ASSERT_TRUE(f.cached(std::string(AccessFixture::kSn)));
}

// A count that is not a number fails the request before any line is stored.
TEST(AccTableData, BadCountFailsBeforeAnythingIsStored) {
  struct Case {
    std::string what, count, body;
  } cases[] = {
      {"letters", "abc", kUser},
      {"empty count", "%20", kUser},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccessFixture f("[comm]\nenable_employee_upload = 1\n");
    // cdata answers "ERROR\n" itself, while querydata lets the failure become a 500.
    EXPECT_EQ(f.upload("user", c.body, c.count, Caller::cdata).body, "ERROR\n");
    // The query-data endpoint lets the failure reach the host.
    auto q = f.upload("user", c.body, c.count, Caller::querydata);
    EXPECT_EQ(q.status, 500);
    EXPECT_EQ(f.employees(), 0);
  }
}

TEST(AccTableData, ADatabaseFailureIsNotAnsweredAsSuccess) {
  for (Caller caller : {Caller::cdata, Caller::querydata}) {
    SCOPED_TRACE(access_test::caller_name(caller));
    AccessFixture f;
    for (auto pin : {"101", "102", "103"}) f.add_employee(pin);
    // The trigger makes inserting PIN 102's event fail with a database error, partway through the
    // body.
    f.conn().exec(
        "CREATE TRIGGER refuse_102 BEFORE INSERT ON vantic_transaction WHEN NEW.emp_code = '102' "
        "BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END");
    std::string body;
    for (auto pin : {"101", "102", "103"})
      body += std::string("transaction pin=") + pin + "\ttime=2024-03-15 08:00:00\tevent=0\r\n";

    std::string console = access_test::console_of([&] {
      auto r = f.upload("transaction", body, "3", caller);
      if (caller == Caller::cdata) EXPECT_EQ(r.body, "ERROR\n");
      else EXPECT_EQ(r.status, 500);
    });
    EXPECT_NE(console.find("disk refused the row"), std::string::npos) << console;
    // What came before the failure is committed; the device sends the table
    // again, and the resent events are not stored twice.
    EXPECT_EQ(f.punches(), 1);
    f.conn().exec("DROP TRIGGER refuse_102");
    // Once the trigger is dropped, the resent body adds only the two missing events. PIN 101's
    // event is already stored, so the total is 3.
    EXPECT_EQ(f.upload("transaction", body, "3", caller).status, 200);
    EXPECT_EQ(f.punches(), 3);
  }
}

// With DEBUG = 1 the body is printed under "saveAccTableData user", with the password value
// hidden.
TEST(AccTableData, DebugOnePrintsTheBodyWithPasswordsMasked) {
  AccessFixture f("DEBUG = 1\n");
  std::string console = access_test::console_of([&] {
    f.upload("user", "user pin=101\tname=Ann\tpassword=Secret77\tcardno=\tgroup=1\tprivilege=0\tverify=0\n");
  });
  EXPECT_NE(console.find("saveAccTableData user"), std::string::npos) << console;
  EXPECT_EQ(console.find("Secret77"), std::string::npos) << console;
}
