/*
 * Tests save_user, which merges one user record sent by the device, as a TextDict of fields, into
 * the stored employee and into the caller's Employee object. Each case starts from a stored person
 * and runs the local merge helper, which counts the writes and reloads the row. The checks cover
 * the stored columns, whether the device became the enrolling device, and the result. A change
 * costs one UPDATE of only the changed columns and drops the employee's cache entries; an
 * unchanged record writes nothing and returns no employee. The fixture's TOML text switches the
 * region, the forced verify type, the edition and the debug output.
 */
#include <gtest/gtest.h>

#include "users/fixture.h"

using host::DateTime;
using host::Employee;
using host::TextDict;
using users_test::count_statements;
using users_test::UsersFixture;

namespace {

// What one merge produced: the result pair, the row reloaded by id, and the writes the call cost.
struct Merged {
  users::LineResult result;
  Employee stored;  // the row after the merge
  uint64_t writes;
};

Merged merge(UsersFixture& f, Employee& emp, const TextDict& flds, bool update_card = true,
             bool upload_name = true) {
  Merged out;
  // Only the save_user call is counted, so the reload below adds nothing to writes.
  out.writes = count_statements(f.conn(), [&] {
                 // emp is passed by reference, and save_user writes the merged values into it as
                 // well.
                 out.result = users::save_user(f.m(), f.dev, emp.emp_code, emp, flds, update_card, upload_name);
               }).writes;
  out.stored = f.employee(emp.id);
  return out;
}

// Stores employee code 1 with the given names and returns the inserted object, whose id the merge
// reloads by.
Employee stored_person(UsersFixture& f, std::string first = "F", std::string last = "L") {
  Employee e;
  e.emp_code = "1";
  e.first_name = std::move(first);
  e.last_name = std::move(last);
  host::objects<Employee>(f.conn()).insert(e);
  return e;
}

}  // namespace

TEST(SaveUser, NameRules) {
  struct Case {
    std::string name, sent;
    bool japan, upload_name;
    std::string first, last;
  } cases[] = {
      {"first name alone is unchanged", "F", false, true, "F", "L"},
      {"first&last is unchanged", "F&L", false, true, "F", "L"},
      {"last first is unchanged in every region", "L F", true, true, "F", "L"},
      {"& splits into first and last", "A&B&C", false, true, "A", "B"},
      {"empty first piece", "&B", false, true, "", "B"},
      {"empty last piece", "A&", false, true, "A", ""},
      {"japan: family name first", "Yamada Taro", true, true, "Taro", "Yamada"},
      {"japan: two blanks give an empty first name", "Yamada  Taro", true, true, "", "Yamada"},
      {"japan: one word is the first name", "Taro", true, true, "Taro", "L"},
      {"elsewhere a blank stays in the first name", "Yamada Taro", false, true, "Yamada Taro", "L"},
      {"surrounding white space dropped", "  Zed \r", false, true, "Zed", "L"},
      {"0 leaves the name", "0", false, true, "F", "L"},
      {"white space only leaves the name", "   ", false, true, "F", "L"},
      {"names not taken from this device", "Zed", false, false, "F", "L"},
  };
  // A&B&C keeps only its first two pieces, A and B. In the japan region Yamada Taro splits at the
  // blank with the family name first, so two blanks leave an empty first name. A 0 or white space
  // alone leaves the stored name.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f(c.japan ? "REGION = \"japan\"" : "");
    Employee emp = stored_person(f);
    // With upload_name false the sent Name is ignored.
    auto m = merge(f, emp, {{"Name", c.sent}, {"Passwd", ""}}, true, c.upload_name);
    EXPECT_EQ(m.stored.first_name, c.first);
    EXPECT_EQ(m.stored.last_name, c.last);
    const bool changed = c.first != "F" || c.last != "L";
    // A change costs exactly one write and returns the employee; an unchanged name writes nothing.
    EXPECT_EQ(m.writes, changed ? 1u : 0u);
    EXPECT_EQ(m.result.second.has_value(), changed);
    // A name change makes this device the user's enrolling device.
    EXPECT_EQ(m.stored.enroll_sn, changed ? "U0001" : "");
  }
}

TEST(SaveUser, PasswordRules) {
  struct Case {
    std::string name, stored, sent, after;
    bool statement, enrolls;
  } cases[] = {
      // Each record also changes the group, which alone does not enrol.
      {"adopted when the server has none", "", "123", "123", true, true},
      {"never replaces a stored one, still enrols", "555", "123", "555", true, true},
      {"\"none\" is never adopted, still enrols", "", "None", "", true, true},
      {"0 over a stored one changes nothing", "555", "0", "555", true, false},
      {"0 over 0 writes the empty text", "0", "0", "", true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f;
    Employee emp = stored_person(f);
    emp.device_password = c.stored;
    host::objects<Employee>(f.conn()).save(emp);
    auto m = merge(f, emp, {{"Name", "F"}, {"Passwd", c.sent}, {"Grp", "2"}});
    // A sent password is adopted only over an empty one, and 0 over a stored 0 is saved as the
    // empty text.
    EXPECT_EQ(m.stored.device_password, c.after);
    EXPECT_EQ(m.stored.enroll_sn, c.enrolls ? "U0001" : "");
    EXPECT_EQ(m.stored.update_time.has_value(), c.enrolls);
  }
  // "0" over an empty password writes it again, without enrolling.
  UsersFixture f;
  Employee emp = stored_person(f);
  auto m = merge(f, emp, {{"Name", "F"}, {"Passwd", "0"}});
  EXPECT_EQ(m.writes, 1u);
  EXPECT_TRUE(m.result.second);
  EXPECT_EQ(m.stored.enroll_sn, "");
}

TEST(SaveUser, CardRules) {
  struct Case {
    std::string name, sent;
    bool update_card;
    std::string after;
  } cases[] = {
      {"plain number", "00123", true, "00123"},
      {"bracketed number", "[0102000000]", true, "513"},
      {"not from this device", "00123", false, "777"},
      {"0 is no card", "0", true, "777"},
      {"empty brackets", "[]", true, "777"},
      {"none in any case", "NoNe", true, "777"},
      {"bracketed zero", "[0000000000]", true, "777"},
      {"bad bracketed text", "[zz020000" "00]", true, "777"},
  };
  // Only a plain number, or a bracketed text that reads as a nonzero card, replaces 777;
  // everything else in the table keeps it, as does update_card false.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f;
    Employee emp = stored_person(f);
    emp.card_no = "777";
    host::objects<Employee>(f.conn()).save(emp);
    auto m = merge(f, emp, {{"Name", "F"}, {"Passwd", ""}, {"Card", c.sent}}, c.update_card);
    EXPECT_EQ(m.stored.card_no, c.after);
    // Writes happen only when the card changed.
    EXPECT_EQ(m.writes, c.after != "777" ? 1u : 0u);
  }
}

TEST(SaveUser, GroupTimezonePrivilegeAndVerify) {
  struct Case {
    std::string name, toml;
    TextDict sent;
    std::string group, timezone;
    int64_t privilege, verify;
    bool enrolls;
  } cases[] = {
      {"missing group and time zone take their defaults", "", {{"Passwd", ""}, {"Pri", "2"}}, "1",
       "0000000000000000", 2, 3, false},
      {"missing privilege is 0", "", {{"Passwd", ""}, {"Grp", "5"}, {"TZ", "x"}}, "5", "x", 0, 3, true},
      {"privilege that is no integer is 0", "", {{"Passwd", ""}, {"Grp", "5"}, {"TZ", "x"}, {"Pri", "x"}}, "5", "x", 0,
       3, true},
      {"verify -1 is 0", "", {{"Passwd", ""}, {"Grp", "5"}, {"TZ", "x"}, {"Pri", "2"}, {"Verify", "-1"}}, "5", "x", 2,
       0, true},
      {"forced verify type", "FORCE_VERIFY_TYPE = 4",
       {{"Passwd", ""}, {"Grp", "5"}, {"TZ", "x"}, {"Pri", "2"}, {"Verify", "1"}}, "5", "x", 2, 4, true},
      {"forced verify type needs a Verify item", "FORCE_VERIFY_TYPE = 4",
       {{"Passwd", ""}, {"Grp", "5"}, {"TZ", "x"}, {"Pri", "2"}}, "5", "x", 2, 3, false},
      {"-1 forces nothing", "FORCE_VERIFY_TYPE = -1",
       {{"Passwd", ""}, {"Grp", "5"}, {"TZ", "x"}, {"Pri", "2"}, {"Verify", " 7 "}}, "5", "x", 2, 7, true},
  };
  // Missing Grp and TZ become 1 and sixteen zeros, replacing the stored 5 and x without enrolling.
  // A missing or non-integer Pri becomes 0, and Verify -1 becomes 0. FORCE_VERIFY_TYPE replaces a
  // sent Verify unless it is -1, and a padded Verify of 7 reads as 7.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f(c.toml);
    Employee emp = stored_person(f);
    emp.acc_group = "5";
    emp.acc_timezone = "x";
    emp.dev_privilege = 2;
    emp.verify_mode = 3;
    host::objects<Employee>(f.conn()).save(emp);
    TextDict sent = c.sent;
    // Name F equals the stored first name, so the name itself never causes a change here.
    sent.set("Name", "F");
    auto m = merge(f, emp, sent);
    EXPECT_EQ(m.stored.acc_group, c.group);
    EXPECT_EQ(m.stored.acc_timezone, c.timezone);
    EXPECT_EQ(m.stored.dev_privilege, c.privilege);
    EXPECT_EQ(m.stored.verify_mode, c.verify);
    // Enrolling follows a change of privilege or verify type; the forced-type case without Verify
    // changes nothing, so it does not enrol.
    EXPECT_EQ(m.stored.enroll_sn, c.enrolls ? "U0001" : "");
  }
}

TEST(SaveUser, ValidityPeriod) {
  const auto start = DateTime::make(2024, 1, 1), end = DateTime::make(2024, 12, 31);
  struct Case {
    std::string name;
    bool stored;
    TextDict sent;
    std::optional<DateTime> after_start, after_end;
  } cases[] = {
      {"same dates, dashed", true, {{"StartDatetime", "2024-01-01"}, {"EndDatetime", "2024-12-31"}}, start, end},
      {"same dates, compact", true, {{"StartDatetime", "20240101"}, {"EndDatetime", "20241231"}}, start, end},
      {"compact dates, nothing stored", false, {{"StartDatetime", "20240101"}, {"EndDatetime", "20241231"}}, start,
       end},
      {"dashed with time of day", false, {{"StartDatetime", "2024-01-01 08:00"}, {"EndDatetime", "2024-12-31 18:00"}},
       start, end},
      {"19000100 clears", true, {{"StartDatetime", "19000100"}, {"EndDatetime", "20241231"}}, {}, {}},
      {"0 clears", true, {{"StartDatetime", "0"}, {"EndDatetime", "0"}}, {}, {}},
      {"0 with nothing stored", false, {{"StartDatetime", "0"}, {"EndDatetime", "0"}}, {}, {}},
      {"one-digit month leaves the stored period", true, {{"StartDatetime", "2024-1-05"}, {"EndDatetime", "2024-12-31"}},
       start, end},
      {"dashed start, compact end leaves it", true, {{"StartDatetime", "2023-01-01"}, {"EndDatetime", "20241231"}},
       start, end},
      {"impossible date leaves it", true, {{"StartDatetime", "20240230"}, {"EndDatetime", "20241231"}}, start, end},
      {"only a start is not merged", true, {{"StartDatetime", "20250101"}}, start, end},
  };
  // Both dates are read in one form, either dashed with an optional time of day or compact. A
  // start of 19000100 clears the whole period even with a valid end, and 0 for both clears it too.
  // A one-digit month, mixed forms, an impossible date or a missing end leave the stored period.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f;
    Employee emp = stored_person(f);
    if (c.stored) {
      emp.validity_start = start;
      emp.validity_end = end;
      host::objects<Employee>(f.conn()).save(emp);
    }
    TextDict sent = c.sent;
    sent.set("Name", "F");
    sent.set("Passwd", "");
    auto m = merge(f, emp, sent);
    EXPECT_EQ(m.stored.validity_start, c.after_start);
    EXPECT_EQ(m.stored.validity_end, c.after_end);
    // Comparing the start alone is enough because in these cases start and end always change
    // together.
    const bool changed = m.stored.validity_start != (c.stored ? std::optional(start) : std::nullopt);
    EXPECT_EQ(m.writes, changed ? 1u : 0u);
  }
}

TEST(SaveUser, OneUpdateOfTheChangedColumnsOnly) {
  // DEBUG = 2 prints the UPDATE statement together with its values.
  UsersFixture f("DEBUG = 2");
  Employee emp = stored_person(f);
  // Another request changes a column this record does not touch.
  host::objects<Employee>(f.conn()).update({{"id", emp.id}}, {{"last_name", "Other"}});
  testing::internal::CaptureStdout();
  auto m = merge(f, emp, {{"Name", "F"}, {"Passwd", ""}, {"Pri", "14"}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.writes, 1u);
  EXPECT_EQ(m.stored.dev_privilege, 14);
  // last_name survives because the UPDATE sets only dev_privilege, enroll_sn and update_time, not
  // the whole row.
  EXPECT_EQ(m.stored.last_name, "Other");
  EXPECT_NE(out.find("linetoUser--customSqlEx UPDATE \"personnel_employee\" SET \"dev_privilege\" = :p1, "
                     "\"enroll_sn\" = :p2, \"update_time\" = :p3 WHERE \"id\" = :p4 [14, U0001, "),
            std::string::npos)
      << out;
  // The caller's object carries the merged values.
  EXPECT_EQ(emp.dev_privilege, 14);
  EXPECT_EQ(emp.enroll_sn, "U0001");
  ASSERT_TRUE(m.result.second);
  // The result carries the merged employee.
  EXPECT_EQ(m.result.second->dev_privilege, 14);
}

TEST(SaveUser, CacheEntriesDroppedAfterAChangeInBothEditions) {
  struct Case {
    std::string toml, pin_key;
  } cases[] = {{"", "tg_vantic_emp_PIN_1"}, {"CLOUD_VERSION = 1", "tg_vantic_emp_PIN_1_company_None"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.toml);
    UsersFixture f(c.toml);
    Employee emp = stored_person(f);
    const std::string id_key = "tg_vantic_emp_" + std::to_string(emp.id);
    auto fill = [&] {
      f.host().cache().set(c.pin_key, host::Value(1));
      f.host().cache().set(id_key, host::Value(1));
    };
    fill();
    // An unchanged record leaves both cache entries in place but still stamps the device's
    // upload_time.
    auto unchanged = merge(f, emp, {{"Name", "F"}, {"Passwd", ""}});
    EXPECT_FALSE(unchanged.result.second);
    EXPECT_TRUE(f.cached(c.pin_key));
    EXPECT_TRUE(f.cached(id_key));
    EXPECT_TRUE(f.dev.upload_time);

    // Changing the first name drops both entries.
    merge(f, emp, {{"Name", "G"}, {"Passwd", ""}});
    EXPECT_FALSE(f.cached(c.pin_key));
    EXPECT_FALSE(f.cached(id_key));
  }
}

TEST(SaveUser, MultiCompanyMessageComesFromARepeatedLookup) {
  UsersFixture f("CLOUD_VERSION = 1");
  host::Company co;
  co.company_code = "C";
  host::objects<host::Company>(f.conn()).insert(co);
  f.dev.company_id = co.id;
  Employee stored;
  stored.emp_code = "1";
  stored.first_name = "Stored";
  stored.company_id = co.id;
  host::objects<Employee>(f.conn()).insert(stored);

  Employee in_memory = stored;
  in_memory.first_name = "Memory";
  // With upload_name false neither merge changes the row. Without validity fields the message uses
  // the caller's in-memory name; with them the employee is looked up again and the stored name
  // appears.
  auto without = merge(f, in_memory, {{"Name", "x"}, {"Passwd", ""}}, true, false);
  EXPECT_EQ(without.result.first, "Employee Info_1 Memory");
  auto with = merge(f, in_memory, {{"Name", "x"}, {"Passwd", ""}, {"StartDatetime", "0"}}, true, false);
  EXPECT_EQ(with.result.first, "Employee Info_1 Stored");
  // The repeated lookup leaves the employee in its company.
  EXPECT_EQ(f.employee_by_code("1")->company_id, co.id);
}

TEST(SaveUser, FailuresReachTheCaller) {
  {
    SCOPED_TRACE("record without Passwd");
    UsersFixture f;
    Employee emp = stored_person(f);
    // Without Passwd the merge throws KeyError before it touches the caller's object, the row or
    // the device stamp.
    EXPECT_THROW(merge(f, emp, {{"Name", "G"}}), host::KeyError);
    EXPECT_EQ(emp.first_name, "F");
    EXPECT_EQ(f.employee(emp.id).first_name, "F");
    EXPECT_FALSE(f.dev.upload_time);
  }
  {
    SCOPED_TRACE("failing statement");
    UsersFixture f;
    Employee emp = stored_person(f);
    f.conn().exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON personnel_employee BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string id_key = "tg_vantic_emp_" + std::to_string(emp.id);
    f.host().cache().set(id_key, host::Value(1));
    // The refused UPDATE throws DatabaseError, so the cache entry stays and the device is not
    // stamped.
    EXPECT_THROW(merge(f, emp, {{"Name", "G"}, {"Passwd", ""}}), host::DatabaseError);
    EXPECT_TRUE(f.cached(id_key));
    EXPECT_FALSE(f.dev.upload_time);
    EXPECT_EQ(emp.first_name, "G");  // the caller's object is merged all the same
  }
}

TEST(SaveUser, MessageIsCutTo30Characters) {
  UsersFixture f;
  Employee emp = stored_person(f, std::string(20, 'n'));
  auto m = merge(f, emp, {{"Name", emp.first_name}, {"Passwd", ""}});
  // Employee Info_ (14) plus 1 and a blank (2) leaves 14 of the 20 n within 30 characters.
  EXPECT_EQ(m.result.first, "Employee Info_1 " + std::string(14, 'n'));
}

TEST(SaveUser, ConsoleLinesNeverShowThePassword) {
  // DEBUG = 3 prints the flags, the sent fields joined with ?, and the changed columns with their
  // values.
  UsersFixture f("DEBUG = 3");
  Employee emp = stored_person(f);
  testing::internal::CaptureStdout();
  // The unreadable dates do not stop the sent password from being stored.
  merge(f, emp, {{"Name", "G"}, {"Passwd", "s3cret"}, {"StartDatetime", "bad"}, {"EndDatetime", "bad"}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.employee(emp.id).device_password, "s3cret");
  EXPECT_NE(out.find("linetouser--upload_name= True"), std::string::npos) << out;
  EXPECT_NE(out.find("save_user= "), std::string::npos) << out;
  EXPECT_NE(out.find("data= Name=G?Passwd=******?"), std::string::npos) << out;
  EXPECT_NE(out.find("save_user== [first_name, device_password, enroll_sn, update_time] [G, ******, U0001"),
            std::string::npos)
      << out;
  // The password appears masked in both the field dump and the column values, and never in plain
  // text anywhere in the output.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}
