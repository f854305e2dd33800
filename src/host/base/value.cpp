/*
 * Implements the dynamic Value's typed accessors, its conversions to truth, text and integers, and
 * the strict integer and decimal readers the rest of the host uses. Accessors go through one
 * template that throws ValueError naming both the wanted and the held type, while truth and text
 * dispatch with a visitor over every alternative of the variant. Text form prints doubles as the
 * shortest text that reads back the same, and quotes texts only when they sit inside a list or
 * map. parse_decimal checks the syntax by hand before from_chars, then uses below_one to read an
 * underflow as zero and refuse an overflow.
 */
#include "host/base/value.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "host/base/codec.h"
#include "host/base/errors.h"

namespace host {

namespace {

// The table is indexed by the variant's index(), so its order must match the alternatives of
// Value::Variant; a new alternative without a name here reads past the array.
const char* type_name(const Value& v) {
  static constexpr const char* names[] = {"None", "bool", "int", "double", "text", "datetime", "list", "map"};
  return names[v.variant().index()];
}

template <class T>
const T& exact(const Value& v, const char* expected) {
  // No conversion happens here: an int asked for as double throws just like a list would.
  if (auto* p = std::get_if<T>(&v.variant())) return *p;
  throw ValueError(fmt::format("expected {} value, got {}", expected, type_name(v)));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a decimal number with this mantissa ("12.5", ".05") and exponent
// ("-400", "+3", "") is below one in magnitude: tells an underflow from an
// overflow when the number has no double.
bool below_one(std::string_view mantissa, std::string_view exponent) {
  long long exp10 = 0;
  const bool exp_negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.remove_prefix(1);
  // An empty exponent leaves zero. The clamp at 1e9 keeps a very long exponent from overflowing
  // and still dwarfs any mantissa place, so the sign of the sum stays right.
  for (char c : exponent) exp10 = std::min(exp10 * 10 + (c - '0'), 1'000'000'000LL);
  if (exp_negative) exp10 = -exp10;

  const size_t dot = mantissa.find('.');
  const size_t int_len = dot == std::string_view::npos ? mantissa.size() : dot;
  for (size_t k = 0; k < mantissa.size(); ++k) {
    if (mantissa[k] == '.' || mantissa[k] == '0') continue;
    // Decimal place of the first significant digit: 0 for units, -1 for tenths.
    const long long place = k < int_len ? static_cast<long long>(int_len - k) - 1
                                        : -static_cast<long long>(k - int_len);
    // Example: mantissa "12.5" with exponent "-400": '1' is at place 1, 1 - 400 < 0, below one.
    // Mantissa ".05" with no exponent: '5' is at place -2, below one.
    return exp10 + place < 0;
  }
  // A mantissa of zeros only ("0.000e999") counts as below one, so it reads as zero.
  return true;
}

// Shortest text that reads back as the same double; fixed notation for
// decimal exponents -4..15, scientific with a two-digit exponent otherwise.
std::string double_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that round-trip; the rest of the
  // function only moves the decimal point.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)xx

  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  // A dot follows the first digit only when there is a fraction; digits collects all digits
  // without it. Example: 1234.5 gives "1.2345e+03", digits "12345", exponent 3, point 4, printed
  // "1234.5".
  if (e > 1) digits.append(s.substr(2, e - 2));
  const int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  const int point = exponent + 1;  // digits before the decimal point

  // point > 16 is exponent 16 and up, point < -3 is exponent below -4. Example: 1e16 prints
  // "1e+16", 0.0001 (point -3) prints "0.0001".
  if (point > 16 || point < -3) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (point <= 0) {
    // Example: 0.001234 has digits "1234" and point -2, giving "0." + "00" + "1234".
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // Whole values get ".0": zero reads "0e+00", digits "0", point 1, printed "0.0"; 1e15 prints
    // as 1 with fifteen zeros and ".0".
    out.append(digits).append(static_cast<size_t>(point) - digits.size(), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<size_t>(point)).append(".").append(digits, static_cast<size_t>(point));
  }
  return out;
}

// A text inside a list or map prints quoted, as the console shows containers.
std::string quoted(std::string_view s) {
  // Single quotes unless the text holds a single quote and no double one: it's prints as "it's".
  const char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

// Only texts are quoted; a nested list or map goes back through text(), whose container visitors
// call item_text again.
std::string item_text(const Value& v) { return v.is_text() ? quoted(v.as_text()) : text(v); }

}  // namespace

bool Value::as_bool() const { return exact<bool>(*this, "bool"); }
int64_t Value::as_int() const { return exact<int64_t>(*this, "int"); }
double Value::as_double() const { return exact<double>(*this, "double"); }
const std::string& Value::as_text() const { return exact<std::string>(*this, "text"); }
const DateTime& Value::as_datetime() const { return exact<DateTime>(*this, "datetime"); }
const List& Value::as_list() const { return exact<List>(*this, "list"); }
const Map& Value::as_map() const { return exact<Map>(*this, "map"); }
// Reuses the const lookup so the type check and its error stay in one place; here *this is
// non-const, so the reference names a mutable element.
List& Value::as_list() { return const_cast<List&>(exact<List>(*this, "list")); }
Map& Value::as_map() { return const_cast<Map&>(exact<Map>(*this, "map")); }

bool truth(const Value& v) {
  struct {
    bool operator()(None) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(int64_t i) const { return i != 0; }
    // NaN compares unequal to 0.0, so a NaN value is true.
    bool operator()(double d) const { return d != 0.0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const DateTime&) const { return true; }
    bool operator()(const List& l) const { return !l.empty(); }
    bool operator()(const Map& m) const { return !m.empty(); }
  } visitor;
  return std::visit(visitor, v.variant());
}

std::string text(const Value& v) {
  struct {
    std::string operator()(None) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return double_text(d); }
    // A text prints bare at the top level; map keys are always quoted.
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const DateTime& t) const { return text_form(t); }
    std::string operator()(const List& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        out += item_text(l[i]);
      }
      return out + "]";
    }
    std::string operator()(const Map& m) const {
      std::string out = "{";
      bool first = true;
      for (auto& [k, item] : m) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": " + item_text(item);
      }
      return out + "}";
    }
  } visitor;
  return std::visit(visitor, v.variant());
}

int64_t to_int(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v.variant())) return *i;
  if (auto* b = std::get_if<bool>(&v.variant())) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(&v.variant())) {
    // Truncated toward zero: 2.9 gives 2, -2.9 gives -2; NaN and values beyond 64 bits throw.
    if (auto n = whole_part(*d)) return *n;
    throw ValueError(fmt::format("cannot convert {} to int", double_text(*d)));
  }
  if (auto* s = std::get_if<std::string>(&v.variant())) {
    // Goes through the strict reader: "  42 " gives 42, "4.0" throws.
    if (auto n = parse_int(*s)) return *n;
    throw ValueError(fmt::format("invalid literal for int(): '{}'", *s));
  }
  throw ValueError(fmt::format("cannot convert {} to int", type_name(v)));
}

int64_t to_int(const Value& v, int64_t fallback) {
  try {
    return to_int(v);
  } catch (const ValueError&) {
    // Only ValueError falls back; any other exception still propagates.
    return fallback;
  }
}

std::optional<int64_t> whole_part(double d) {
  const double t = std::trunc(d);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (std::isnan(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

int64_t integer_field(std::string_view value, std::string_view name) {
  if (auto v = parse_int(value)) return *v;
  throw ValueError(fmt::format("{} '{}' is not an integer", name, value));
}

std::optional<int64_t> parse_int(std::string_view s) {
  s = strip(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign alone or an empty text after stripping reads as none.
  if (s.empty()) return std::nullopt;
  // All bytes are checked first, so a bad character is refused before the overflow check is ever
  // reached.
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  // Accumulated as a negative number: its range reaches INT64_MIN.
  int64_t n = 0;
  for (char c : s) {
    const int digit = c - '0';
    // Stops before n * 10 - digit would fall below INT64_MIN. Example: with n =
    // -922337203685477580, digit 8 gives the limit -922337203685477580, so n passes and becomes
    // INT64_MIN; digit 9 gives the limit -922337203685477579 and is refused.
    if (n < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    n = n * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive form, so "9223372036854775808" is accepted only with a minus sign.
    if (n == std::numeric_limits<int64_t>::min()) return std::nullopt;
    n = -n;
  }
  return n;
}

std::optional<double> parse_decimal(std::string_view s) {
  s = strip(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Checked by hand so that "inf", "nan", hex floats and a second sign are refused.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one mantissa digit: "." and "e5" are refused, while ".5" and "5." are read.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Trailing text of any kind, including a second sign or "inf", is refused.
  if (i != s.size()) return std::nullopt;

  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large has no finite value.
    const size_t e = std::min(mantissa_end + 1, s.size());
    if (!below_one(s.substr(0, mantissa_end), s.substr(e))) return std::nullopt;
    d = 0.0;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

// Stops after n characters or at the end, so an n larger than the text returns all of it; it walks
// the same way as char_count, so cut_chars(s, char_count(s)) is s.
std::string cut_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; count < n && pos < s.size(); ++count) {
    auto c = read_utf8(s, pos);
    pos += c ? c->length : 1;
  }
  return std::string(s.substr(0, pos));
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t pos = 0; pos < s.size(); ++count) {
    auto c = read_utf8(s, pos);
    pos += c ? c->length : 1;
  }
  return count;
}

}  // namespace host
