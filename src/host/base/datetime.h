#pragma once
// Local date-times without zone, as the devices and the database see them.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;

  auto operator<=>(const DateTime&) const = default;

  // Throws ValueError when a field is out of range (Feb 30, hour 24, ...).
  static DateTime make(int year, int month, int day, int hour = 0, int minute = 0,
                       int second = 0, int microsecond = 0);
  static DateTime now();      // local clock
  static DateTime utcnow();   // UTC clock

  // Whole seconds since 1970-01-01 00:00:00 of the same (zone-less) calendar.
  int64_t epoch_seconds() const;
  static DateTime from_epoch_seconds(int64_t s, int microsecond = 0);
  DateTime plus_seconds(int64_t s) const;
};

// "%Y-%m-%d %H:%M:%S" and the strftime-like subset %Y %m %d %H %M %S %%.
std::string strftime(const DateTime& t, std::string_view format = "%Y-%m-%d %H:%M:%S");
// Parses exactly "%Y-%m-%d %H:%M:%S" (or the format given, same subset);
// throws ValueError on anything else.
DateTime strptime(std::string_view text, std::string_view format = "%Y-%m-%d %H:%M:%S");
// "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when the microseconds are not zero.
std::string text_form(const DateTime& t);

// The devices' integer time: seconds counted with 31-day months and 12-month
// years from 2000-01-01 00:00:00.
int64_t OldEncodeTime(const DateTime& t);
int64_t OldEncodeTime(std::string_view text);  // "%Y-%m-%d %H:%M:%S"
DateTime OldDecodeTime(int64_t t);

}  // namespace host
