/*
 * Exercises gate::clear_area_device_cache, which takes an employee or a list of employee ids,
 * finds their areas, removes each area's count keys and "no_sync_data_" key for each device in
 * that area, and caches the area's device serials under "area_devices_<id>". A later call reads
 * that stored list instead of querying for devices. A given employee replaces the id list, and the
 * call does nothing when the module's new-sync flag is off.
 */
#include <gtest/gtest.h>

#include "support/gate_fixture.h"

using host::Value;
using support::GateFixture;

namespace {

// Returns the id filled in by the insert, after linking the employee to each listed area.
int64_t add_employee(GateFixture& f, const std::string& pin, std::vector<int64_t> areas) {
  host::Employee e;
  e.emp_code = pin;
  host::objects<host::Employee>(f.conn()).insert(e);
  for (auto a : areas) host::add_employee_area(f.conn(), e.id, a);
  return e.id;
}

// The interval key has no unit prefix, but the six counts do; unit "X1" and area 7 give
// "X1_area_fp_count_7".
void fill_area_keys(GateFixture& f, const std::string& unit, int64_t area) {
  auto id = std::to_string(area);
  f.host().cache().set("area_caculation_interval_" + id, Value(1));
  for (auto piece : {"_area_employee_count_", "_area_resign_count_", "_area_fp_count_", "_area_face_count_",
                     "_area_vlface_count_", "_area_palm_count_"})
    f.host().cache().set(unit + piece + id, Value(1));
}

// False only when all seven keys of the area are gone.
bool any_area_key(GateFixture& f, const std::string& unit, int64_t area) {
  auto id = std::to_string(area);
  bool any = f.host().cache().get("area_caculation_interval_" + id).has_value();
  for (auto piece : {"_area_employee_count_", "_area_resign_count_", "_area_fp_count_", "_area_face_count_",
                     "_area_vlface_count_", "_area_palm_count_"})
    any = any || f.host().cache().get(unit + piece + id).has_value();
  return any;
}

}  // namespace

TEST(AreaCache, ClearsTheAreasOfTheChangedEmployees) {
  GateFixture f("UNIT = \"X1\"\n");
  int64_t a7 = f.add_area("A7");
  int64_t other = f.add_area("other");
  f.add_device("A1", a7);
  f.add_device("B2", a7);
  f.add_device("C3", other);
  int64_t e1 = add_employee(f, "1", {a7});
  int64_t e2 = add_employee(f, "2", {a7});
  for (auto a : {a7, other}) fill_area_keys(f, "X1", a);
  for (auto sn : {"A1", "B2", "C3"}) f.host().cache().set(std::string("no_sync_data_") + sn, Value(1));

  // e1 appears twice, but area a7 is cleared once and lists only its own devices, A1 and B2.
  std::vector<int64_t> ids{e1, e2, e1};
  gate::clear_area_device_cache(f.m(), nullptr, &ids);
  EXPECT_FALSE(any_area_key(f, "X1", a7));
  EXPECT_TRUE(any_area_key(f, "X1", other));
  EXPECT_FALSE(f.host().cache().get("no_sync_data_A1"));
  EXPECT_FALSE(f.host().cache().get("no_sync_data_B2"));
  EXPECT_TRUE(f.host().cache().get("no_sync_data_C3"));
  auto listed = f.host().cache().get("area_devices_" + std::to_string(a7));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Value(host::List{Value("A1"), Value("B2")}));

  // The cached list is used as stored, without asking the database.
  fill_area_keys(f, "X1", a7);
  auto before = f.conn().statements();
  gate::clear_area_device_cache(f.m(), nullptr, &ids);
  // The second call makes a single statement, to find the area ids; the device serials come from
  // the cached list.
  EXPECT_EQ(f.conn().statements(), before + 1);  // the area ids only
  EXPECT_FALSE(any_area_key(f, "X1", a7));
}

TEST(AreaCache, EmployeeWinsOverListAndEmptyCasesDoNothing) {
  GateFixture f;
  int64_t a = f.add_area("A");
  int64_t b = f.add_area("B");
  host::Employee emp;
  emp.emp_code = "10";
  host::objects<host::Employee>(f.conn()).insert(emp);
  host::add_employee_area(f.conn(), emp.id, a);
  int64_t in_b = add_employee(f, "11", {b});
  for (auto x : {a, b}) fill_area_keys(f, "tg", x);

  std::vector<int64_t> empty;
  auto before = f.conn().statements();
  gate::clear_area_device_cache(f.m(), nullptr, nullptr);
  gate::clear_area_device_cache(f.m(), nullptr, &empty);
  // A null list and an empty list both return before running any statement.
  EXPECT_EQ(f.conn().statements(), before);

  std::vector<int64_t> only_b{in_b};
  // The employee is used and the list ignored, so only area a, the employee's area, is cleared.
  gate::clear_area_device_cache(f.m(), &emp, &only_b);
  EXPECT_FALSE(any_area_key(f, "tg", a));
  EXPECT_TRUE(any_area_key(f, "tg", b));

  // An employee in no area: nothing touched; an area without devices
  // stores an empty list.
  int64_t nowhere = add_employee(f, "12", {});
  std::vector<int64_t> n{nowhere};
  gate::clear_area_device_cache(f.m(), nullptr, &n);
  EXPECT_TRUE(any_area_key(f, "tg", b));
  gate::clear_area_device_cache(f.m(), nullptr, &only_b);
  // Area b has no devices, so the stored list is empty; the Value() default makes a missing key
  // fail this check.
  EXPECT_EQ(f.host().cache().get("area_devices_" + std::to_string(b), Value()), Value(host::List{}));
}

TEST(AreaCache, OffWithoutTheSynchroniser) {
  GateFixture f;
  // The local copy turns the flag off without changing the fixture's module.
  gate::Module off = f.m();
  off.g_use_new_sync = false;
  int64_t a = f.add_area("A");
  int64_t e = add_employee(f, "1", {a});
  fill_area_keys(f, "tg", a);
  std::vector<int64_t> ids{e};
  gate::clear_area_device_cache(off, nullptr, &ids);
  EXPECT_TRUE(any_area_key(f, "tg", a));
}
