#pragma once
// Small edits of text that handlers share.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace host {

// Replaces every occurrence of `from` in `text`, left to right; replaced
// text is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Replaces every occurrence of each pair's `from` in one pass, left to
// right; where several match at one place the first pair wins, and replaced
// text is not searched again. One pass gives what the pairs applied one after
// the other give as long as no `from` overlaps another or a `to`.
using Replacement = std::pair<std::string_view, std::string_view>;
std::string replace_each(std::string_view text, std::span<const Replacement> pairs);

// A line bound for a console or a diagnostic file, which a device can make
// as long as a body: its first `limit` bytes (never cutting a UTF-8
// character) and kCutMarker when it was longer.
inline constexpr size_t kLineLimit = 1024;
// The longest start of `text` of at most `limit` bytes that cuts no UTF-8
// character.
std::string_view utf8_prefix(std::string_view text, size_t limit);
inline constexpr std::string_view kCutMarker = " [...cut]";
std::string cut_line(std::string_view line, size_t limit = kLineLimit);

// Whether s is one or more ASCII digits.
bool all_digits(std::string_view s);

// A control character: C0, DEL, C1 (U+0080..U+009F), or the line and
// paragraph separators U+2028 and U+2029. Each can end a line or drive a
// terminal.
bool is_control_char(char32_t code);
// Whether s holds a control character. In text a byte that starts no valid
// UTF-8 character is read as Latin-1, so a raw byte 0x80..0x9F is a C1
// control as much as its UTF-8 form.
bool has_control_chars(std::string_view s);

// s with each control character replaced by `with`; other bytes stay as
// they are.
std::string replace_control_chars(std::string_view s, std::string_view with);

// s without control characters, so that device text echoed into a line of
// an answer can never start another line.
std::string strip_control_chars(std::string_view s);

// s as valid UTF-8 with each control character shown as '?': device text in
// a console line or a message can neither end the line nor drive the
// operator's terminal. Bytes that are no UTF-8 are read as Latin-1.
std::string printable(std::string_view s);

}  // namespace host
