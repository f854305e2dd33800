/*
 * Tests three areas: how PINs are normalised, how objByPIN finds or creates employees, and how
 * visitors are looked up and their visits written. The fixture builds companies, areas, devices
 * and employees in a test host's database. Counters keep every code unique within a test. The
 * multi-company subclass only changes the host's settings. The visitor test writes a punch and
 * reads back the monthly visit file.
 */
#include "host/people/personnel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "host/base/errors.h"
#include "host/host.h"
#include "host/people/visitors.h"
#include "support/test_host.h"

namespace {

using namespace host;

// Blanks at both ends are trimmed, while inner blanks, case and leading zeros stay. Empty and
// all-blank PINs are refused, as are PINs longer than 24 characters and PINs with control
// characters such as CR, TAB or DEL.
TEST(FormatPin, StoredFormAndRefusals) {
  struct Case {
    std::string_view pin;
    std::optional<std::string> formatted;
  } cases[] = {
      {"123", "123"},
      {" 123  ", "123"},
      {"0123", "0123"},  // leading zeros are part of the PIN
      {"A12b", "A12b"},
      {"1 2", "1 2"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {std::string_view("123456789012345678901234"), "123456789012345678901234"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1234567890123456789012345", std::nullopt},
      {"12\r", std::nullopt},
      {"1\t2", std::nullopt},
      {"1\x7f", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pin);
    if (c.formatted) {
      EXPECT_EQ(formatPIN(c.pin), *c.formatted);
      EXPECT_EQ(formatPIN(formatPIN(c.pin)), *c.formatted);  // idempotent
    } else {
      EXPECT_THROW(formatPIN(c.pin), ValueError);
    }
  }
  // Length counts characters, not bytes.
  std::string long_chars;
  // Each character here is two bytes, so the string has twice kMaxPinLength bytes and is still
  // accepted.
  for (size_t i = 0; i < kMaxPinLength; ++i) long_chars += "\xC3\xA9";
  EXPECT_EQ(formatPIN(long_chars), long_chars);
}

class ObjByPinTest : public ::testing::Test {
 protected:
  // The TOML text becomes the test host's settings; an empty text leaves the defaults.
  explicit ObjByPinTest(std::string_view toml = "") : t_(toml) {}
  Host& host() { return t_.host(); }
  Connection& conn() { return host().conn(); }
  // Each call inserts a company coded c1, c2 and so on, and returns the id it received on insert.
  int64_t company() {
    Company c;
    c.company_code = "c" + std::to_string(++companies_);
    objects<Company>(conn()).insert(c);
    return c.id;
  }
  Employee employee(std::string code, std::optional<int64_t> company = {}) {
    Employee e;
    e.emp_code = std::move(code);
    e.company_id = company;
    objects<Employee>(conn()).insert(e);
    return e;
  }
  // Each device gets its own new area. The area code joins the current company count with the new
  // device count, so it never repeats within a test.
  Terminal device(std::optional<int64_t> company = {}) {
    Area a;
    a.area_code = "a" + std::to_string(companies_) + "-" + std::to_string(++devices_);
    objects<Area>(conn()).insert(a);
    Terminal d;
    d.sn = "D" + std::to_string(devices_);
    d.area_id = a.id;
    d.company_id = company;
    objects<Terminal>(conn()).insert(d);
    return d;
  }

  support::TestHost t_;
  int companies_ = 0, devices_ = 0;
};

// In the default settings the company is no condition. Here c + 1 names no company, yet the
// employee in company c is still found.
TEST_F(ObjByPinTest, SingleCompanyEditionIgnoresTheCompany) {
  const int64_t c = company();
  auto seven = employee("7", c);
  ObjByPinArgs args;
  args.company_id = c + 1;
  EXPECT_EQ(objByPIN(host(), "7", args)->id, seven.id);
  EXPECT_FALSE(objByPIN(host(), "8"));
  // Without a terminal in the arguments, a PIN that is not found is never created.
  EXPECT_EQ(objects<Employee>(conn()).count(), 1);  // no device: nothing created
}

// Given a terminal and the device's employee record, a missing PIN is created. It takes the PIN as
// its code, the device's company and the sent first name. It gets the device's area, and its card
// stays empty because update_card is false.
TEST_F(ObjByPinTest, CreatesForADevice) {
  auto dev = device(company());
  Employee sent;
  sent.first_name = "Ann";
  sent.card_no = "42";
  ObjByPinArgs args;
  args.terminal = &dev;
  args.employeeofdevice = &sent;
  args.update_card = false;
  auto created = objByPIN(host(), "9", args);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->emp_code, "9");
  EXPECT_EQ(created->company_id, dev.company_id);
  EXPECT_EQ(created->first_name, "Ann");
  EXPECT_EQ(created->card_no, "");
  EXPECT_EQ(employee_area_ids(conn(), created->id), std::vector<int64_t>{*dev.area_id});
  // Found, not created, the next time.
  EXPECT_EQ(objByPIN(host(), "9", args)->id, created->id);
  EXPECT_EQ(objects<Employee>(conn()).count(), 1);
}

class MultiCompanyObjByPinTest : public ObjByPinTest {
 protected:
  // With CLOUD_VERSION set to false, the company id passed in becomes part of the lookup.
  MultiCompanyObjByPinTest() : ObjByPinTest("CLOUD_VERSION = false\n") {}
};

TEST_F(MultiCompanyObjByPinTest, TheCompanyIsAConditionEvenWhenFalse) {
  const int64_t a = company(), b = company();
  auto in_a = employee("7", a);
  auto without = employee("7");
  ObjByPinArgs args;
  args.company_id = a;
  EXPECT_EQ(objByPIN(host(), "7", args)->id, in_a.id);
  // No company id matches only the employee whose company is unset, not the one in company a.
  args.company_id = std::nullopt;
  EXPECT_EQ(objByPIN(host(), "7", args)->id, without.id);
  args.company_id = b;
  // Company b has no employee coded 7, so nothing is returned and nothing is created.
  EXPECT_FALSE(objByPIN(host(), "7", args));
}

TEST(Visitors, LookupAndVisitRecord) {
  support::TestHost t;
  auto& conn = t.host().conn();
  Visitor v;
  v.visitor_code = "555";
  v.company_id = "3";
  objects<Visitor>(conn).insert(v);
  // A company text must match exactly, so an empty text does not match "3", while nullopt drops
  // the company condition.
  EXPECT_TRUE(visitor_exists(conn, "555", std::string("3")));
  EXPECT_FALSE(visitor_exists(conn, "555", std::string("")));
  EXPECT_TRUE(visitor_exists(conn, "555", std::nullopt));  // no company condition
  EXPECT_FALSE(visitor_exists(conn, "556", std::nullopt));

  Terminal dev;
  dev.sn = "V1";
  ColumnDict d{{"emp_code", Value("555")},
               {"punch_time", Value(DateTime::make(2024, 3, 5, 7, 0, 1))},
               {"punch_state", Value("1")}};
  // The visit is appended to a file named after the device and the current month, not the punch's
  // month.
  process_transaction2visitor(t.host(), dev, "555\t2024-03-05 07:00:01\t1\t15\r", d);
  std::ifstream in(t.host().files.path_of("visits_V1_" + strftime(DateTime::now(), "%Y%m") + ".txt"));
  std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the first 19 characters the record holds the dict's code, time and state. Then comes the
  // raw line, with its trailing CR replaced by a newline.
  EXPECT_EQ(record.substr(19), "\t555\t2024-03-05 07:00:01\t1\t555\t2024-03-05 07:00:01\t1\t15\n");
}

}  // namespace
