/*
 * Tests host's DateTime: field checks in make, conversion to and from epoch seconds, plus_seconds,
 * the UTC and local clocks, strftime and strptime text, and the device time code read and written
 * by OldEncodeTime and OldDecodeTime. Only years 1 to 9999 are accepted. Every value out of range,
 * every malformed text and every overflowing step throws ValueError instead of wrapping or
 * clamping.
 */
#include "host/base/datetime.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cstdlib>
#include <ctime>

#include "host/base/errors.h"

namespace host {
namespace {

// The cases follow the Gregorian leap rules (2000 is a leap year, 1900 is not), day counts per
// month, microseconds 0 to 999999, and years 1 to 9999.
TEST(DateTimeMake, ValidatesFields) {
  const struct {
    int y, mo, d, h, mi, s, us;
    bool valid;
  } cases[] = {
      {2024, 2, 29, 0, 0, 0, 0, true},
      {2000, 2, 29, 0, 0, 0, 0, true},   // divisible by 400
      {1900, 2, 29, 0, 0, 0, 0, false},  // divisible by 100 only
      {2023, 2, 29, 0, 0, 0, 0, false},
      {2024, 2, 30, 0, 0, 0, 0, false},
      {2024, 4, 31, 0, 0, 0, 0, false},
      {2024, 12, 31, 23, 59, 59, 999999, true},
      {2024, 13, 1, 0, 0, 0, 0, false},
      {2024, 0, 1, 0, 0, 0, 0, false},
      {2024, 1, 0, 0, 0, 0, 0, false},
      {2024, 1, 1, 24, 0, 0, 0, false},
      {2024, 1, 1, -1, 0, 0, 0, false},
      {2024, 1, 1, 0, 60, 0, 0, false},
      {2024, 1, 1, 0, 0, 60, 0, false},
      {2024, 1, 1, 0, 0, 0, 1000000, false},
      {2024, 1, 1, 0, 0, 0, -1, false},
      {1, 1, 1, 0, 0, 0, 0, true},
      {9999, 12, 31, 0, 0, 0, 0, true},
      {0, 1, 1, 0, 0, 0, 0, false},
      {10000, 1, 1, 0, 0, 0, 0, false},
  };
  for (auto& c : cases) {
    if (c.valid) {
      EXPECT_EQ(DateTime::make(c.y, c.mo, c.d, c.h, c.mi, c.s, c.us), (DateTime{c.y, c.mo, c.d, c.h, c.mi, c.s, c.us}));
    } else {
      EXPECT_THROW(DateTime::make(c.y, c.mo, c.d, c.h, c.mi, c.s, c.us), ValueError)
          << c.y << '-' << c.mo << '-' << c.d << ' ' << c.h << ':' << c.mi << ':' << c.s << '.' << c.us;
    }
  }
}

TEST(DateTimeEpoch, SecondsBothWays) {
  const struct {
    DateTime t;
    int64_t seconds;
  } cases[] = {
      {{1970, 1, 1}, 0},
      {{1969, 12, 31, 23, 59, 59}, -1},
      {{2000, 1, 1}, 946684800},
      {{2000, 3, 1}, 951868800},
      {{2024, 3, 15, 8, 30, 0}, 1710491400},
      {{2038, 1, 19, 3, 14, 8}, 2147483648},
      {{1, 1, 1}, -62135596800},
      {{9999, 12, 31, 23, 59, 59}, 253402300799},
  };
  // Each pair is checked in both directions; 2147483648 lies past the 32-bit signed range, so
  // seconds must be held in 64 bits.
  for (auto& c : cases) {
    EXPECT_EQ(c.t.epoch_seconds(), c.seconds) << text_form(c.t);
    EXPECT_EQ(DateTime::from_epoch_seconds(c.seconds), c.t) << c.seconds;
  }
  // The second argument fills in the microsecond field.
  EXPECT_EQ(DateTime::from_epoch_seconds(0, 250), (DateTime{1970, 1, 1, 0, 0, 0, 250}));
  // Per the table, 253402300800 is one second past 9999-12-31 23:59:59 and -62135596801 is one
  // second before 0001-01-01.
  EXPECT_THROW(DateTime::from_epoch_seconds(253402300800), ValueError);
  EXPECT_THROW(DateTime::from_epoch_seconds(-62135596801), ValueError);
  EXPECT_THROW(DateTime::from_epoch_seconds(INT64_MIN), ValueError);
  EXPECT_THROW(DateTime::from_epoch_seconds(INT64_MAX), ValueError);
}

TEST(DateTimeEpoch, PlusSecondsKeepsMicroseconds) {
  const struct {
    DateTime from;
    int64_t seconds;
    DateTime expected;
  } cases[] = {
      {{2024, 2, 28, 23, 59, 59, 123}, 1, {2024, 2, 29, 0, 0, 0, 123}},
      {{2023, 2, 28, 23, 59, 59, 7}, 1, {2023, 3, 1, 0, 0, 0, 7}},
      {{2024, 12, 31, 23, 0, 0, 999999}, 3600, {2025, 1, 1, 0, 0, 0, 999999}},
      {{2024, 3, 1, 0, 0, 0, 1}, -1, {2024, 2, 29, 23, 59, 59, 1}},
      {{2024, 3, 15, 8, 30, 0}, -86400 * 366, {2023, 3, 15, 8, 30, 0}},
      {{2024, 3, 15, 8, 30, 0}, 0, {2024, 3, 15, 8, 30, 0}},
  };
  for (auto& c : cases) EXPECT_EQ(c.from.plus_seconds(c.seconds), c.expected) << text_form(c.from) << " + " << c.seconds;
  EXPECT_THROW((DateTime{9999, 12, 31, 23, 59, 59}.plus_seconds(1)), ValueError);
  // A huge step must be caught before the addition can overflow, not wrap into a valid-looking
  // date.
  EXPECT_THROW((DateTime{2024, 1, 1}.plus_seconds(INT64_MAX)), ValueError);
}

TEST(DateTimeClock, UtcAndLocalClocks) {
  // The clock the server reads; time() may run a few milliseconds behind it.
  auto clock_seconds = [] {
    using namespace std::chrono;
    return static_cast<int64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  };
  // Reading the clock before and after brackets utcnow in whole seconds.
  const int64_t before = clock_seconds();
  const DateTime utc = DateTime::utcnow();
  const DateTime local = DateTime::now();
  const int64_t after = clock_seconds();
  EXPECT_GE(utc.epoch_seconds(), before);
  EXPECT_LE(utc.epoch_seconds(), after);
  EXPECT_GE(utc.microsecond, 0);
  EXPECT_LE(utc.microsecond, 999999);
  // Local time differs from UTC by the zone offset: whole quarter hours, under a day.
  const int64_t offset = local.epoch_seconds() - utc.epoch_seconds();
  EXPECT_LT(std::llabs(offset), 86400);
  // This rounds the offset to the nearest multiple of 900; for example, 3601 becomes
  // (3601+450)/900*900 = 3600, and -19799 becomes -20249/900*900 = -19800 because division
  // truncates toward zero. The slack of 2 allows the two clock reads to fall in different seconds.
  const int64_t rounded = (offset + (offset < 0 ? -450 : 450)) / 900 * 900;
  EXPECT_LE(std::llabs(offset - rounded), 2) << offset;
}

// text_form adds six microsecond digits only when they are nonzero, and pads the year to four
// digits; %% is a literal percent sign, while %a and a trailing lone % throw.
TEST(DateTimeText, FormatAndTextForm) {
  const DateTime t{2024, 3, 5, 8, 3, 9};
  EXPECT_EQ(text_form(t), "2024-03-05 08:03:09");
  EXPECT_EQ(text_form(DateTime{2024, 3, 5, 8, 3, 9, 42}), "2024-03-05 08:03:09.000042");
  EXPECT_EQ(text_form(DateTime{5, 1, 1}), "0005-01-01 00:00:00");
  EXPECT_EQ(strftime(t), "2024-03-05 08:03:09");
  EXPECT_EQ(strftime(t, "%Y%m%d%H%M%S"), "20240305080309");
  EXPECT_EQ(strftime(t, "%d/%m/%Y 100%% %%Y"), "05/03/2024 100% %Y");
  EXPECT_EQ(strftime(DateTime{5, 1, 1}, "%Y"), "0005");
  EXPECT_THROW(strftime(t, "%a"), ValueError);
  EXPECT_THROW(strftime(t, "%Y%"), ValueError);
}

TEST(DateTimeText, StrptimeAccepts) {
  const struct {
    const char* text;
    const char* format;
    DateTime expected;
  } cases[] = {
      {"2024-03-15 08:30:00", "%Y-%m-%d %H:%M:%S", {2024, 3, 15, 8, 30, 0}},
      {"2024-3-5 8:3:0", "%Y-%m-%d %H:%M:%S", {2024, 3, 5, 8, 3, 0}},
      {"2024-02-29 23:59:59", "%Y-%m-%d %H:%M:%S", {2024, 2, 29, 23, 59, 59}},
      {"20240315083000", "%Y%m%d%H%M%S", {2024, 3, 15, 8, 30, 0}},
      {"2024-03-15", "%Y-%m-%d", {2024, 3, 15}},
      {"08:30", "%H:%M", {1900, 1, 1, 8, 30}},
      {"100% 2024", "100%% %Y", {2024, 1, 1}},
      // Two digits are tried first, then one, as far as the rest still matches.
      {"110", "%m%d", {1900, 1, 10}},
      {"1231", "%m%d", {1900, 12, 31}},
  };
  // Fields missing from the format default to 1900-01-01 00:00:00. In "110" with %m%d, taking "11"
  // as the month would leave day "0", which is invalid, so the month falls back to "1" and the day
  // becomes "10".
  for (auto& c : cases) EXPECT_EQ(strptime(c.text, c.format), c.expected) << c.text;
}

TEST(DateTimeText, StrptimeRejects) {
  const char* cases[] = {
      "",
      "2024-03-15",
      "2024-03-15 08:30",
      "2024-03-15 08:30:00 ",
      " 2024-03-15 08:30:00",
      "2024-03-15 08:30:00.5",
      "24-03-15 08:30:00",
      "02024-03-15 08:30:00",
      "2024-003-15 08:30:00",
      "2024/03/15 08:30:00",
      "2024-03-15T08:30:00",
      "2024-02-30 00:00:00",
      "2023-02-29 00:00:00",
      "2024-13-01 00:00:00",
      "2024-00-01 00:00:00",
      "2024-03-15 24:00:00",
      "2024-03-15 08:60:00",
      "2024-03-15 08:30:60",
      "2024-03-15 +8:30:00",
      "0000-01-01 00:00:00",
      "abcd-03-15 08:30:00",
      "2024-03-15 08:30:0\xd9\xa1",
  };
  // Called without a format, strptime needs the full date and time: a four-digit year, at most two
  // digits for every other field, no blanks around the text, no fraction, no sign and no other
  // separators.
  for (const char* s : cases) EXPECT_THROW(strptime(s), ValueError) << s;
  EXPECT_THROW(strptime("2024", "%Y %a"), ValueError);
}

// The device code treats every month as 31 days, counted from 2000-01-01: (((year-2000)*12 +
// month-1)*31 + day-1)*86400 + seconds of the day. For example, 2000-02-01 gives 31*86400 =
// 2678400, and 2001-01-01 gives 12*31*86400 = 32140800.
TEST(DateTimeDeviceTime, EncodeAndDecode) {
  const struct {
    const char* text;
    int64_t t;
  } cases[] = {
      {"2000-01-01 00:00:00", 0},
      {"2000-01-01 00:00:59", 59},
      {"2000-01-01 23:59:59", 86399},
      {"2000-01-31 00:00:00", 30 * 86400},
      {"2000-02-01 00:00:00", 2678400},
      {"2001-01-01 00:00:00", 32140800},
      {"2024-03-15 08:30:00", 777976200},
      {"2024-02-29 12:00:00", ((24 * 12 + 1) * 31 + 28) * 86400LL + 12 * 3600},
  };
  for (auto& c : cases) {
    const DateTime t = strptime(c.text);
    EXPECT_EQ(OldEncodeTime(t), c.t) << c.text;
    EXPECT_EQ(OldEncodeTime(c.text), c.t) << c.text;
    EXPECT_EQ(OldDecodeTime(c.t), t) << c.t;
  }
}

TEST(DateTimeDeviceTime, RoundTripsOverYears) {
  // A step of three days plus 3671 seconds shifts the time of day on each pass; values before 2000
  // are skipped because the code starts there.
  for (DateTime t{1999, 12, 31, 23, 0, 0}; t.year < 2030; t = t.plus_seconds(86400 * 3 + 3671)) {
    if (t.year < 2000) continue;
    ASSERT_EQ(OldDecodeTime(OldEncodeTime(t)), t) << text_form(t);
  }
}

TEST(DateTimeDeviceTime, Rejects) {
  // Codes of days such as April 31 fit the 31-day scheme but are not real dates, so decoding them
  // must throw; 2100 is not a leap year, and -1 falls before the origin.
  const auto day_code = [](int year, int month, int day) {
    return (((year - 2000) * 12LL + (month - 1)) * 31 + (day - 1)) * 86400;
  };
  const int64_t codes[] = {
      -1,
      day_code(2024, 4, 31),  // the 31-day months can express these
      day_code(2024, 2, 30),
      day_code(2023, 2, 29),
      day_code(2100, 2, 29),
      INT64_MAX,
  };
  for (int64_t t : codes) EXPECT_THROW(OldDecodeTime(t), ValueError) << t;

  // Encoding from text accepts only the full date-and-time form.
  const char* texts[] = {"2024-03-15", "2024-03-15T08:30:00", "garbage", ""};
  for (const char* s : texts) EXPECT_THROW(OldEncodeTime(s), ValueError) << s;
}

}  // namespace
}  // namespace host
