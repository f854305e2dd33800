/*
 * Checks the reading of a single attendance line. It tests read_punch_time, normalVerify and
 * normalState alone, then lineToLog through the fixture. lineToLog turns a tab-separated line into
 * an ordered column map, looks up the employee, and adds optional position, mask and temperature
 * columns. A failed lookup leaves upload-log rows. Lines dropped before any lookup by the
 * invalid-record rule or by IGNORE_LOG come back empty. Further tests cover the trace file of the
 * test PIN and the company-bound lookup under CLOUD_VERSION = 1.
 */
#include <gtest/gtest.h>

#include "attendance/fixture.h"
#include "host/base/errors.h"
#include "host/people/personnel.h"

namespace attendance_test {
namespace {

using host::DateTime;
using host::Value;

// kTime and kPunch are the same moment, once as device text and once as the expected value.
constexpr std::string_view kTime = "2024-03-05 07:08:09";
const DateTime kPunch = DateTime::make(2024, 3, 5, 7, 8, 9);

// Joins the fields with TAB; an empty field still gets its separator, so {"", kTime} gives "\t"
// followed by the time.
std::string line_of(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (auto f : fields) {
    if (!first) out += '\t';
    out += f;
    first = false;
  }
  return out;
}

// Each case gives the text and the expected moment, or none where ValueError must be thrown. Only
// pieces out of place or out of range fail: "2024-3-5" shifts every later piece, and 2023-02-29
// fails because 2023 is not a leap year.
TEST(PunchTime, ReadByFixedPositions) {
  struct Case {
    std::string_view text;
    std::optional<DateTime> expected;
  } cases[] = {
      {"2024-03-05 07:08:09", kPunch},
      {"2024/03/05T07:08:09", kPunch},             // separators are never looked at
      {"2024-03-05 07:08:09.250+08:00", kPunch},   // anything after position 18 ignored
      {"2024-03-05 07:08:9", DateTime::make(2024, 3, 5, 7, 8, 9)},  // a one-digit last piece still reads
      {"2024-3-5 7:08:09", std::nullopt},
      {"2024-03-05 07:08", std::nullopt},  // empty seconds piece
      {"2024-13-05 07:08:09", std::nullopt},
      {"2023-02-29 07:08:09", std::nullopt},
      {"2024-03-05 24:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected)
      EXPECT_EQ(attendance::read_punch_time(c.text), *c.expected);
    else
      EXPECT_THROW(attendance::read_punch_time(c.text), host::ValueError);
  }
}

// Integer text from the lowest shown value up to 200 is kept, spaces and a trailing CR allowed, so
// "-1" stays -1. Values above 200, fractions, letters, empty text and a none value all give 1; a
// number Value passes as is.
TEST(NormalVerify, IntegersBelow201PassOtherwiseOne) {
  struct Case {
    Value in;
    int64_t out;
  } cases[] = {
      {"15", 15}, {"200", 200}, {"201", 1}, {"300", 1}, {"", 1},  {"F", 1},        {"-1", -1},
      {"0", 0},   {" 7 ", 7},   {"1.5", 1}, {Value(), 1}, {Value(4), 4}, {"7\r", 7},  // a CR line end
  };
  for (auto& c : cases) {
    SCOPED_TRACE(host::text(c.in));
    EXPECT_EQ(attendance::normalVerify(c.in), c.out);
  }
  // normalState hands the state back unchanged.
  EXPECT_EQ(attendance::normalState(Value("0")), Value("0"));
}

class LineToLogTest : public ::testing::Test, public AttendanceFixture {};

// The map's keys come in this fixed order, all fifteen present even when a value is empty.
TEST_F(LineToLogTest, FixedKeysInOrder) {
  auto emp = add_employee("7");
  auto d = parse(line_of({"7", kTime, "1", "15", "3"}));
  ASSERT_TRUE(d);
  const std::vector<std::string> keys = {"emp_code",    "punch_time", "punch_state", "verify_type",
                                         "terminal_sn", "terminal_alias", "area_alias", "work_code",
                                         "crc",         "upload_time", "purpose",    "emp_id",
                                         "terminal_id", "source",     "company_id"};
  EXPECT_EQ(d->keys(), keys);
  EXPECT_EQ(d->at("emp_code"), Value("7"));
  EXPECT_EQ(d->at("punch_time"), Value(kPunch));
  EXPECT_EQ(d->at("punch_state"), Value("1"));
  EXPECT_EQ(d->at("verify_type"), Value(15));
  EXPECT_EQ(d->at("terminal_sn"), Value(kSn));
  EXPECT_EQ(d->at("terminal_alias"), Value(dev.alias));
  // The area alias comes from the fixture's ordinary area.
  EXPECT_EQ(d->at("area_alias"), Value("Area office"));
  EXPECT_EQ(d->at("work_code"), Value("3"));
  EXPECT_EQ(d->at("crc"), Value(""));
  EXPECT_TRUE(d->at("upload_time").is_datetime());
  EXPECT_EQ(d->at("purpose"), Value(host::ATTENDANCE_TERMINAL));
  EXPECT_EQ(d->at("emp_id"), Value(emp.id));
  EXPECT_EQ(d->at("terminal_id"), Value(dev.id));
  EXPECT_EQ(d->at("source"), Value(1));
  EXPECT_EQ(d->at("company_id"), Value(""));  // a device without company
  // The employee was found, so no upload-log row was written.
  EXPECT_TRUE(upload_logs().empty());
}

// With four fields work_code is the integer 0, and from five fields on it is the fifth field as
// text. crc stays empty below ten fields and is otherwise the last field: with twelve fields it is
// "C12", not the tenth field "x".
TEST_F(LineToLogTest, WorkCodeAndCheckValueByFieldCount) {
  add_employee("7");
  struct Case {
    std::string line;
    Value work_code;
    Value crc;
  } cases[] = {
      {line_of({"7", kTime, "0", "1"}), Value(0), Value("")},
      {line_of({"7", kTime, "0", "1", "9"}), Value("9"), Value("")},
      {line_of({"7", kTime, "0", "1", "9", "0", "0", "0", "0"}), Value("9"), Value("")},
      {line_of({"7", kTime, "0", "1", "9", "0", "0", "0", "0", "C10"}), Value("9"), Value("C10")},
      {line_of({"7", kTime, "0", "1", "9", "0", "0", "0", "0", "x", "y", "C12"}), Value("9"), Value("C12")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto d = parse(c.line);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at("work_code"), c.work_code);
    EXPECT_EQ(d->at("crc"), c.crc);
  }
}

// These lines lack a time, have an incomplete time or a date in another layout, or carry a NUL in
// the PIN, and each throws before any lookup.
TEST_F(LineToLogTest, LinesThatCannotBeReadThrow) {
  EXPECT_THROW(parse("7"), host::ValueError);
  EXPECT_THROW(parse(line_of({"7", "2024-03-05 07:08"})), host::ValueError);
  EXPECT_THROW(parse(line_of({"7", "05/03/2024", "0", "1"})), host::ValueError);
  // A NUL byte in the PIN: no punch of a person "7<NUL>x" is ever stored.
  EXPECT_THROW(parse(line_of({std::string_view("7\0x", 3), kTime, "0", "1"})), host::ValueError);
  EXPECT_TRUE(upload_logs().empty());
  // Too few fields fail only after the lookup, whose rows stay.
  EXPECT_THROW(parse(line_of({"123", kTime, "0"})), host::ValueError);
  EXPECT_EQ(upload_logs().size(), 2u);
}

// Only the full combination drops the line. Each following line changes one part of it (verify
// type, work code, the 255 field or the field count) and is kept.
TEST_F(LineToLogTest, InvalidRecordRule) {
  // Reserved 255, verify type 3 and the PIN repeated as work code: ignored
  // before any lookup.
  EXPECT_FALSE(parse(line_of({"123", kTime, "0", "3", "123", "255"})));
  EXPECT_TRUE(upload_logs().empty());
  EXPECT_TRUE(parse(line_of({"123", kTime, "0", "1", "123", "255"})));
  EXPECT_TRUE(parse(line_of({"123", kTime, "0", "3", "124", "255"})));
  EXPECT_TRUE(parse(line_of({"123", kTime, "0", "3", "123", "254"})));
  EXPECT_TRUE(parse(line_of({"123", kTime, "0", "3", "123"})));  // five fields: no field 5
}

// After the time, a comma-separated tail gives longitude then latitude. One value is not enough
// and extra values are ignored. A longitude equal to -2 as a number means no position, whatever
// the latitude. The punch time is read in every case.
TEST_F(LineToLogTest, PositionTail) {
  add_employee("7");
  struct Case {
    std::string field1;
    std::optional<std::pair<std::string, std::string>> position;
  } cases[] = {
      {std::string(kTime) + ",113.250000,22.500000", std::pair{"113.250000", "22.500000"}},
      {std::string(kTime) + ",113.25", std::nullopt},
      {std::string(kTime) + ",113.25,22.5,99", std::pair{"113.25", "22.5"}},
      {std::string(kTime) + ",-2.00000,-2.00000", std::nullopt},
      {std::string(kTime) + ",-2,51.5", std::nullopt},
      {std::string(kTime) + ",-2.0,51.5", std::nullopt},
      // Read as a number: every way of writing -2 is "no position".
      {std::string(kTime) + ",-02.00,51.5", std::nullopt},
      {std::string(kTime) + ",-2.0e0,51.5", std::nullopt},
      {std::string(kTime) + ",-2.00 ,51.5", std::nullopt},
      {std::string(kTime) + ",-2.,51.5", std::nullopt},
      // A real longitude near -2 is a position.
      {std::string(kTime) + ",-2.001,51.5", std::pair{"-2.001", "51.5"}},
      {std::string(kTime) + ",-2.00,51.5x", std::nullopt},
      {std::string(kTime) + ",-20.5,1", std::pair{"-20.5", "1"}},
      {std::string(kTime), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.field1);
    auto d = parse(line_of({"7", c.field1, "0", "1"}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at("punch_time"), Value(kPunch));
    if (c.position) {
      EXPECT_EQ(d->at("longitude"), Value(c.position->first));
      EXPECT_EQ(d->at("latitude"), Value(c.position->second));
    } else {
      EXPECT_FALSE(d->contains("longitude"));
      EXPECT_FALSE(d->contains("latitude"));
    }
  }
}

// IGNORE_LOG is an age in days: at 30 a punch 31 days old is dropped and one 29 days old is kept.
// 0 turns the rule off, and a setting that is not a number makes every line throw.
TEST_F(LineToLogTest, AgeRule) {
  add_employee("7");
  auto days_ago = [](int days) {
    return host::strftime(DateTime::now().plus_seconds(-int64_t{days} * 86400));
  };
  host().settings.set("IGNORE_LOG", Value(30));
  // PIN 123 is unknown, yet no upload-log row appears, because the age rule runs before the
  // lookup.
  EXPECT_FALSE(parse(line_of({"123", days_ago(31), "0", "1"})));
  EXPECT_TRUE(upload_logs().empty());  // no lookup for an ignored punch
  EXPECT_TRUE(parse(line_of({"7", days_ago(29), "0", "1"})));
  host().settings.set("IGNORE_LOG", Value(0));
  EXPECT_TRUE(parse(line_of({"7", days_ago(3000), "0", "1"})));
  host().settings.set("IGNORE_LOG", Value("a month"));
  EXPECT_THROW(parse(line_of({"7", kTime, "0", "1"})), host::ValueError);
}

// An empty PIN and "0" skip the lookup altogether: no employee and no upload-log row.
TEST_F(LineToLogTest, PunchesWithoutPerson) {
  for (std::string_view pin : {"", "0"}) {
    auto d = parse(line_of({pin, kTime, "0", "1"}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at("emp_code"), Value(pin));
    EXPECT_EQ(d->at("emp_id"), Value());
  }
  EXPECT_TRUE(upload_logs().empty());
}

// An unknown PIN is kept with no employee and leaves two rows, "not found in db" first, each with
// one upload, one error and the event Transaction.
TEST_F(LineToLogTest, UnknownPinLeavesTwoUploadLogRows) {
  auto d = parse(line_of({"123", kTime, "0", "1"}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("emp_code"), Value("123"));
  EXPECT_EQ(d->at("emp_id"), Value());
  auto logs = upload_logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].content, "Pin=123 not found in db,punch time=2024-03-05 07:08:09");
  EXPECT_EQ(logs[1].content, "Pin=123 not found,punch time=2024-03-05 07:08:09");
  for (auto& l : logs) {
    EXPECT_EQ(l.terminal_id, dev.id);
    EXPECT_EQ(l.upload_count, 1);
    EXPECT_EQ(l.error_count, 1);
    EXPECT_EQ(l.event, "Transaction");
  }
}

// Employee 8 has status 100. Sent as " 8", it is not matched and the PIN stays as sent, while " 7"
// finds employee 7 and takes its stored code.
TEST_F(LineToLogTest, FoundEmployeeAndStatus100) {
  auto seven = add_employee("7");
  auto eight = add_employee("8", {}, 100);
  struct Case {
    std::string_view pin;
    Value emp_code;
    Value emp_id;
  } cases[] = {
      {"7", Value("7"), Value(seven.id)},
      {" 7", Value("7"), Value(seven.id)},  // the stored code wins
      {"8", Value("8"), Value(eight.id)},
      {" 8", Value(" 8"), Value()},  // status 100 and another code: the PIN as sent, no employee
      {"07", Value("07"), Value()},  // leading zeros make another PIN
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pin);
    auto d = parse(line_of({c.pin, kTime, "0", "1"}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at("emp_code"), c.emp_code);
    EXPECT_EQ(d->at("emp_id"), c.emp_id);
  }
}

// A control character or a PIN longer than kMaxPinLength makes the lookup fail. The line is still
// returned without an employee, and one row naming the reason is left.
TEST_F(LineToLogTest, LookupFailureLeavesOneRowAndGoesOn) {
  const std::string long_pin(host::kMaxPinLength + 1, '1');
  for (std::string pin : {std::string("1\x01"), long_pin}) {
    auto d = parse(line_of({pin, kTime, "0", "1"}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at("emp_code"), Value(pin));
    EXPECT_EQ(d->at("emp_id"), Value());
  }
  auto logs = upload_logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].content, "control character in PIN,punch time=2024-03-05 07:08:09");
  EXPECT_EQ(logs[1].content, "PIN longer than 24 characters,punch time=2024-03-05 07:08:09");
}

// The column holds the device's company id as text, not as a number.
TEST_F(LineToLogTest, CompanyColumnIsTheDeviceCompanyText) {
  dev.company_id = add_company("acme");
  auto d = parse(line_of({"0", kTime, "0", "1"}));
  EXPECT_EQ(d->at("company_id"), Value(std::to_string(*dev.company_id)));
}

// With both options on, field 7 gives mask_flag and field 8 gives temperature. The cases show
// which values and field counts leave each column out.
TEST_F(LineToLogTest, MaskFlagAndTemperature) {
  add_employee("7");
  dev.set_option("MaskDetectionFunOn", "1");
  dev.set_option("IRTempDetectionFunOn", "1");
  struct Case {
    std::string line;
    std::optional<std::string> mask, temperature;
  } cases[] = {
      {line_of({"7", kTime, "0", "1", "0", "0", "0", "1", "36.5"}), "1", "36.5"},
      {line_of({"7", kTime, "0", "1", "0", "0", "0", "255", "100"}), std::nullopt, std::nullopt},
      {line_of({"7", kTime, "0", "1", "0", "0", "0", "", "255"}), std::nullopt, std::nullopt},
      {line_of({"7", kTime, "0", "1", "0", "0", "0", "0", ""}), "0", std::nullopt},
      {line_of({"7", kTime, "0", "1", "0", "0", "0", "1", "abc"}), "1", std::nullopt},
      {line_of({"7", kTime, "0", "1", "0", "0", "0", "1", "99.9"}), "1", "99.9"},
      {line_of({"7", kTime, "0", "1", "0", "0", "0", "1"}), "1", std::nullopt},  // 8 fields: no temperature
      {line_of({"7", kTime, "0", "1", "0", "0", "1"}), std::nullopt, std::nullopt},  // 7 fields: neither
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.line);
    auto d = parse(c.line);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->contains("mask_flag"), c.mask.has_value());
    if (c.mask) {
      EXPECT_EQ(d->at("mask_flag"), Value(*c.mask));
    }
    EXPECT_EQ(d->contains("temperature"), c.temperature.has_value());
    if (c.temperature) {
      EXPECT_EQ(d->at("temperature"), Value(*c.temperature));
    }
  };
  for (auto& c : cases) check(c);

  // Each option decides its own column; without the mask option neither is read.
  dev.set_option("IRTempDetectionFunOn", "0");
  check({cases[0].line, "1", std::nullopt});
  dev.set_option("MaskDetectionFunOn", "0");
  dev.set_option("IRTempDetectionFunOn", "1");
  check({cases[0].line, std::nullopt, "36.5"});
  dev.options.erase("MaskDetectionFunOn");
  check({cases[0].line, std::nullopt, std::nullopt});
}

// For the test PIN each stage writes a numbered text to abc_<serial>.txt. The 222 and 444 texts
// are the two upload-log messages of an unknown PIN.
TEST_F(LineToLogTest, TestPinTraces) {
  const std::string pin = m().g_test_code;
  const std::string line = line_of({pin, kTime, "0", "1"});
  parse(line);
  const std::string trace = log_file("abc_" + std::string(kSn) + ".txt");
  // Stage texts in order, each after its time stamp; no line breaks.
  size_t at = 0;
  for (std::string stage : {"000 " + line, "111 " + line,
                            "222 Pin=" + pin + " not found in db,punch time=2024-03-05 07:08:09",
                            "444 Pin=" + pin + " not found,punch time=2024-03-05 07:08:09"}) {
    // Searching from the end of the previous match makes the stages count only in this order.
    auto pos = trace.find(stage, at);
    ASSERT_NE(pos, std::string::npos) << stage << "\n in: " << trace;
    EXPECT_EQ(trace[pos - 1], ' ');
    at = pos + stage.size();
  }
  EXPECT_EQ(trace.find('\n'), std::string::npos);

  auto emp = add_employee(pin);
  parse(line);
  // Once the employee exists, stage 333 records the found employee id.
  EXPECT_NE(log_file("abc_" + std::string(kSn) + ".txt").find("333 " + std::to_string(emp.id)), std::string::npos);
}

class MultiCompanyLineTest : public ::testing::Test, public AttendanceFixture {
 public:
  // CLOUD_VERSION = 1 limits the lookup to the device's company.
  MultiCompanyLineTest() : AttendanceFixture("CLOUD_VERSION = 1\n") {}
};

TEST_F(MultiCompanyLineTest, LookupWithinTheDeviceCompany) {
  const int64_t a = add_company("a"), b = add_company("b");
  add_employee("7", a);
  auto seven_b = add_employee("7", b);
  auto seven_none = add_employee("7");
  dev.company_id = b;
  EXPECT_EQ(parse(line_of({"7", kTime, "0", "1"}))->at("emp_id"), Value(seven_b.id));
  dev.company_id.reset();
  // A device without a company finds the employee that has no company, not one of a or b.
  EXPECT_EQ(parse(line_of({"7", kTime, "0", "1"}))->at("emp_id"), Value(seven_none.id));
}

}  // namespace
}  // namespace attendance_test
