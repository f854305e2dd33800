#pragma once
// host/base: the values and texts every other folder uses (the dynamic
// value, dates, codecs, JSON, records, errors, constants); includes no other
// folder.
//
// The dynamic value the host passes around where the protocol is loosely
// typed: settings entries, cache entries, column dictionaries, query rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/base/datetime.h"
#include "host/base/ordered_dict.h"

namespace host {

struct None {
  bool operator==(const None&) const = default;
};

class Value;
using List = std::vector<Value>;
using Map = OrderedDict<Value>;

class Value {
 public:
  using Variant = std::variant<None, bool, int64_t, double, std::string, DateTime, List, Map>;

  Value() = default;
  Value(None) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned u) : v_(int64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(DateTime t) : v_(t) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_none() const { return std::holds_alternative<None>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_datetime() const { return std::holds_alternative<DateTime>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }
  bool is_map() const { return std::holds_alternative<Map>(v_); }

  // Exact accessors: throw ValueError when the value holds another type.
  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;
  const std::string& as_text() const;
  const DateTime& as_datetime() const;
  const List& as_list() const;
  const Map& as_map() const;
  List& as_list();
  Map& as_map();

  const Variant& variant() const { return v_; }
  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

// Truth: no value, zero, false and empty (text, list, map) are unset; the
// text "0" is set.
bool truth(const Value& v);

// The text form used where a value is printed or formatted: no value prints
// as "None", booleans as "True"/"False", date-times as text_form().
std::string text(const Value& v);

// Integer conversion: integers as they are, booleans as 0/1, texts through
// parse_int, doubles truncated toward zero. Anything else throws ValueError.
int64_t to_int(const Value& v);
// Same with a fallback instead of the failure.
int64_t to_int(const Value& v, int64_t fallback);
// The whole part of a number, or none when it is not a number or does not
// fit into 64 bits (1e300): such a number reads as unreadable, never as a
// wrapped-around integer.
std::optional<int64_t> whole_part(double d);

// The one integer reader: optional surrounding white space (blank, TAB, CR,
// LF, VT, FF), an optional sign, then ASCII decimal digits only.
std::optional<int64_t> parse_int(std::string_view s);
// parse_int of a named field of a device's record; ValueError "<name> '<text>'
// is not an integer" when it reads as none.
int64_t integer_field(std::string_view value, std::string_view name);
// The one decimal-number reader: optional surrounding white space, sign,
// digits with an optional fraction and exponent ("1", "-2.00", "1e3", ".5").
std::optional<double> parse_decimal(std::string_view s);

// The first n characters (UTF-8 code points) of s; invalid bytes count one each.
std::string cut_chars(std::string_view s, size_t n);
// Number of characters (UTF-8 code points) in s.
size_t char_count(std::string_view s);

}  // namespace host
