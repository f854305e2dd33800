/*
 * Checks how getEmployee looks up a PIN and creates a missing employee. It runs once with the
 * default configuration and once with CLOUD_VERSION = 0, which also passes on the company and the
 * sent user record.
 */
#include <gtest/gtest.h>

#include "attendance/fixture.h"
#include "host/base/errors.h"

namespace attendance_test {
namespace {

class GetEmployeeTest : public ::testing::Test, public AttendanceFixture {
 public:
  // The configuration text lets a subclass choose the edition before the fixture's host starts.
  explicit GetEmployeeTest(std::string_view toml = "") : AttendanceFixture(toml) {}
  int64_t employees() { return host::objects<host::Employee>(conn()).count(); }
};

TEST_F(GetEmployeeTest, SingleCompanyEditionPassesTheDeviceOnly) {
  const int64_t c = add_company("c");
  auto seven = add_employee("7", c);
  // The company is not passed on: the employee of another company is found.
  EXPECT_EQ(attendance::getEmployee(m(), " 7 ", nullptr, c + 1)->id, seven.id);
  EXPECT_FALSE(attendance::getEmployee(m(), "8"));
  EXPECT_EQ(employees(), 1);
  // With the device the host creates the employee; the sent record is not passed.
  host::Employee sent;
  sent.first_name = "Ann";
  auto created = attendance::getEmployee(m(), "8", &dev, std::nullopt, &sent);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->emp_code, "8");
  EXPECT_EQ(created->first_name, "");
  // An empty PIN is refused with ValueError, not answered with "not found".
  EXPECT_THROW(attendance::getEmployee(m(), ""), host::ValueError);
}

class MultiCompanyGetEmployeeTest : public GetEmployeeTest {
 public:
  MultiCompanyGetEmployeeTest() : GetEmployeeTest("CLOUD_VERSION = 0\n") {}
};

TEST_F(MultiCompanyGetEmployeeTest, CompanyAndUserRecordReachTheHost) {
  const int64_t a = add_company("a"), b = add_company("b");
  auto seven_a = add_employee("7", a);
  EXPECT_EQ(attendance::getEmployee(m(), "7", nullptr, a)->id, seven_a.id);
  // Company b has no employee 7, so the lookup in b finds nothing.
  EXPECT_FALSE(attendance::getEmployee(m(), "7", nullptr, b));
  dev.company_id = b;
  host::Employee sent;
  sent.first_name = "Ann";
  auto created = attendance::getEmployee(m(), "7", &dev, b, &sent);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->company_id, b);
  EXPECT_EQ(created->first_name, "Ann");
  // The final false leaves the name from the sent record unused even in this edition.
  auto unnamed = attendance::getEmployee(m(), "9", &dev, b, &sent, false);
  EXPECT_EQ(unnamed->first_name, "");
}

}  // namespace
}  // namespace attendance_test
