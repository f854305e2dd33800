/*
 * Calendar arithmetic for a zone-free DateTime of years 1 to 9999. Values convert to and from
 * seconds since 1970 through day counts, and every constructor here ends in DateTime::make, which
 * checks each field. The current time comes from the system clock, with the local offset cached
 * per thread. A subset of strftime/strptime directives (Y, m, d, H, M, S and %%) prints and parses
 * text, parsing by backtracking. OldEncodeTime and OldDecodeTime pack a date into seconds of a
 * calendar starting in 2000 whose months all have 31 days.
 */
#include "host/base/datetime.h"

#include <fmt/core.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "host/base/errors.h"

namespace host {

namespace {

constexpr int kMinYear = 1, kMaxYear = 9999;

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date; eras of 400 years
// repeat exactly, so the count is done within one era.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March so the leap day falls at the end of the year: 2000-02-29 becomes
  // year 1999, day 365.
  y -= m <= 2;
  // Floor division, so a year before 0 still leaves yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365], from March 1
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01: era 4, yoe 369, doy
  // 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// Inverse of days_from_civil, working in the same March-based eras; z = 0 gives 1970-01-01.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The three corrections remove the leap days at 4-, 100- and 400-year boundaries before dividing
  // by 365, which keeps yoe within 0..399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds toward minus infinity: floor_div(-1, 900) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

DateTime from_clock(bool local) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  // Floor division keeps micro in 0..999999 before 1970: micros = -1 gives secs -1 and micro
  // 999999.
  const time_t secs = static_cast<time_t>(floor_div(micros, 1'000'000));
  const int micro = static_cast<int>(micros - int64_t{secs} * 1'000'000);
  if (!local) return DateTime::from_epoch_seconds(secs, micro);
  // The C library's local time takes a process-wide lock, and every request
  // asks for it several times. A zone's offset changes only at its
  // transitions, which fall on quarter hours: each thread keeps the offset
  // of the current quarter hour, under the TZ setting it was read with.
  struct Offset {
    int64_t quarter = INT64_MIN;
    std::string tz;
    bool tz_set = false;
    long seconds = 0;
  };
  thread_local Offset offset;
  const char* tz = std::getenv("TZ");
  const int64_t quarter = floor_div(secs, 900);
  // The offset is read again when the quarter hour changes or TZ appears, disappears or changes
  // its text.
  if (offset.quarter != quarter || offset.tz_set != (tz != nullptr) || (tz && offset.tz != tz)) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    // tm_gmtoff is seconds east of UTC, so adding it to secs gives the local wall clock.
    offset = {quarter, tz ? tz : "", tz != nullptr, tm.tm_gmtoff};
  }
  return DateTime::from_epoch_seconds(secs + offset.seconds, micro);
}

// How one directive of the supported subset reads and prints.
struct Field {
  // A member pointer lets strftime and match share the one table.
  int DateTime::*member;
  int min_digits, max_digits;
  int lowest, highest;
};

bool field_for(char directive, Field& f) {
  switch (directive) {
    // The year takes exactly four digits; the other fields take one or two.
    case 'Y': f = {&DateTime::year, 4, 4, kMinYear, kMaxYear}; return true;
    case 'm': f = {&DateTime::month, 1, 2, 1, 12}; return true;
    case 'd': f = {&DateTime::day, 1, 2, 1, 31}; return true;
    case 'H': f = {&DateTime::hour, 1, 2, 0, 23}; return true;
    case 'M': f = {&DateTime::minute, 1, 2, 0, 59}; return true;
    case 'S': f = {&DateTime::second, 1, 2, 0, 59}; return true;
    default: return false;
  }
}

// Matches text against format from the given positions. Fields of one or two
// digits try two first and fall back to one, so "%m%d" reads "110" as
// January 10.
bool match(std::string_view text, size_t ti, std::string_view format, size_t fi, DateTime& out) {
  while (fi < format.size()) {
    const char fc = format[fi];
    if (fc != '%') {
      if (ti >= text.size() || text[ti] != fc) return false;
      ++ti, ++fi;
      continue;
    }
    if (fi + 1 >= format.size()) throw ValueError("stray % at the end of the date-time format");
    const char directive = format[fi + 1];
    if (directive == '%') {
      if (ti >= text.size() || text[ti] != '%') return false;
      ++ti, fi += 2;
      continue;
    }
    Field f;
    if (!field_for(directive, f))
      throw ValueError(fmt::format("unsupported directive %{} in date-time format", directive));
    // Each field is range-checked here, but day against month length waits for DateTime::make, so
    // "02-31" matches and is refused later.
    for (int digits = f.max_digits; digits >= f.min_digits; --digits) {
      if (ti + static_cast<size_t>(digits) > text.size()) continue;
      int n = 0;
      bool ok = true;
      for (int k = 0; k < digits && ok; ++k) {
        const char c = text[ti + static_cast<size_t>(k)];
        ok = c >= '0' && c <= '9';
        n = n * 10 + (c - '0');
      }
      if (!ok || n < f.lowest || n > f.highest) continue;
      // Restoring on failure leaves no field from a rejected branch behind.
      DateTime saved = out;
      out.*f.member = n;
      if (match(text, ti + static_cast<size_t>(digits), format, fi + 2, out)) return true;
      out = saved;
    }
    return false;
  }
  // The text must be used up; trailing characters make the match fail.
  return ti == text.size();
}

}  // namespace

DateTime DateTime::make(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  if (year < kMinYear || year > kMaxYear) throw ValueError(fmt::format("year {} is out of range", year));
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  // Uses the month's length, so February 29 passes only in leap years.
  if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
  return DateTime{year, month, day, hour, minute, second, microsecond};
}

DateTime DateTime::now() { return from_clock(true); }
DateTime DateTime::utcnow() { return from_clock(false); }

int64_t DateTime::epoch_seconds() const {
  // The microsecond is left out of the count.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

DateTime DateTime::from_epoch_seconds(int64_t s, int microsecond) {
  // Beyond this many days either way no year of the calendar is reachable;
  // the bound keeps the arithmetic below from overflowing.
  constexpr int64_t kDayLimit = 10'000LL * 366;
  // Floor division keeps rest in 0..86399: s = -1 gives days -1 and rest 86399, which is
  // 1969-12-31 23:59:59.
  const int64_t days = floor_div(s, 86400);
  if (days < -kDayLimit || days > kDayLimit) throw ValueError("date-time is out of range");
  const int64_t rest = s - days * 86400;
  const Civil c = civil_from_days(days);
  if (c.year < kMinYear || c.year > kMaxYear) throw ValueError("date-time is out of range");
  return make(static_cast<int>(c.year), c.month, c.day, static_cast<int>(rest / 3600),
              static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60), microsecond);
}

DateTime DateTime::plus_seconds(int64_t s) const {
  const int64_t base = epoch_seconds();
  // Checked before adding, so base + s cannot overflow int64.
  if ((s > 0 && base > INT64_MAX - s) || (s < 0 && base < INT64_MIN - s))
    throw ValueError("date-time is out of range");
  return from_epoch_seconds(base + s, microsecond);
}

std::string strftime(const DateTime& t, std::string_view format) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (++i >= format.size()) throw ValueError("stray % at the end of the date-time format");
    const char directive = format[i];
    if (directive == '%') {
      out += '%';
      continue;
    }
    Field f;
    if (!field_for(directive, f))
      throw ValueError(fmt::format("unsupported directive %{} in date-time format", directive));
    // Pads to the field's largest width: month 3 prints as "03", year 5 as "0005".
    out += fmt::format("{:0{}d}", t.*f.member, f.max_digits);
  }
  return out;
}

DateTime strptime(std::string_view text, std::string_view format) {
  // No microsecond is passed to make below, so parsed text never carries one.
  DateTime t{1900, 1, 1};  // fields the format leaves out
  if (!match(text, 0, format, 0, t))
    throw ValueError(fmt::format("time data '{}' does not match format '{}'", text, format));
  return DateTime::make(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string text_form(const DateTime& t) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                                t.minute, t.second);
  // The fraction appears only when nonzero, always as six digits.
  if (t.microsecond != 0) out += fmt::format(".{:06d}", t.microsecond);
  return out;
}

int64_t OldEncodeTime(const DateTime& t) {
  // Each year is 12 * 31 days and each month 31 days, so 2000-02-01 00:00:00 packs to 2678400.
  return ((((int64_t{t.year} - 2000) * 12 + (t.month - 1)) * 31 + (t.day - 1)) * 24 + t.hour) * 3600 +
         t.minute * 60 + t.second;
}

int64_t OldEncodeTime(std::string_view text) { return OldEncodeTime(strptime(text)); }

DateTime OldDecodeTime(int64_t t) {
  if (t < 0) throw ValueError(fmt::format("device time {} is negative", t));
  // 32140800 is 12 * 31 * 86400, the seconds in one packed year; 2678400 below is 31 * 86400, one
  // packed month.
  const int64_t year = t / 32140800 + 2000;
  if (year > kMaxYear) throw ValueError(fmt::format("device time {} is out of range", t));
  try {
    return DateTime::make(static_cast<int>(year), static_cast<int>(t / 2678400 % 12 + 1),
                          static_cast<int>(t / 86400 % 31 + 1), static_cast<int>(t / 3600 % 24),
                          static_cast<int>(t / 60 % 60), static_cast<int>(t % 60));
  } catch (const ValueError&) {
    // The 31-day months can express dates the calendar does not have.
    throw ValueError(fmt::format("device time {} is not a real date", t));
  }
}

}  // namespace host
