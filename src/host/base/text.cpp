#include "host/base/text.h"

#include "host/base/codec.h"

#include <algorithm>

#include <array>
#include <utility>

namespace host {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  // Built in one pass: replacing in place moves the whole tail on every hit.
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (; pos != std::string::npos; pos = text.find(from, done)) {
    out.append(text, done, pos - done);
    out.append(to);
    done = pos + from.size();
  }
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

std::string replace_each(std::string_view text, std::span<const Replacement> pairs) {
  std::array<bool, 256> starts{};
  for (const Replacement& r : pairs)
    if (!r.first.empty()) starts[static_cast<unsigned char>(r.first.front())] = true;
  // Walks the text: `plain` gets each run without a match, `hit` each match.
  auto walk = [&](auto&& plain, auto&& hit) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t at = pos;
      while (at < text.size() && !starts[static_cast<unsigned char>(text[at])]) ++at;
      const Replacement* found = nullptr;
      for (const Replacement& r : pairs) {
        if (at < text.size() && !r.first.empty() && text.compare(at, r.first.size(), r.first) == 0) {
          found = &r;
          break;
        }
      }
      const size_t run_end = found || at == text.size() ? at : at + 1;
      plain(text.substr(pos, run_end - pos));
      if (found) hit(*found);
      pos = found ? at + found->first.size() : run_end;
    }
  };
  // Sized first, so the result is allocated once.
  size_t size = 0;
  walk([&](std::string_view run) { size += run.size(); }, [&](const Replacement& r) { size += r.second.size(); });
  std::string out;
  out.reserve(size);
  walk([&](std::string_view run) { out.append(run); }, [&](const Replacement& r) { out.append(r.second); });
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  // Back to the start of the character the limit falls in: three bytes at
  // the most, so text that is not UTF-8 is cut at the limit, never emptied.
  while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  if ((static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) end = limit;
  return text.substr(0, end);
}

std::string cut_line(std::string_view line, size_t limit) {
  if (line.size() <= limit) return std::string(line);
  std::string out(utf8_prefix(line, limit));
  out.append(kCutMarker);
  return out;
}

bool is_control_char(char32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

namespace {

// One character of text: its length in bytes and whether it is a control
// character. A byte that starts no valid UTF-8 character is one character,
// read as Latin-1.
struct TextChar {
  size_t length;
  bool control;
};

TextChar char_at(std::string_view s, size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return {1, is_control_char(c)};
  if (const auto utf8 = read_utf8(s, pos)) return {utf8->length, is_control_char(utf8->code)};
  return {1, is_control_char(c)};
}

}  // namespace

bool has_control_chars(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const TextChar c = char_at(s, i);
    if (c.control) return true;
    i += c.length;
  }
  return false;
}

std::string replace_control_chars(std::string_view s, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const TextChar c = char_at(s, i);
    if (c.control)
      out.append(with);
    else
      out.append(s.substr(i, c.length));
    i += c.length;
  }
  return out;
}

std::string strip_control_chars(std::string_view s) { return replace_control_chars(s, ""); }

std::string printable(std::string_view s) { return replace_control_chars(decode_utf8_or_latin1(s), "?"); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace host
