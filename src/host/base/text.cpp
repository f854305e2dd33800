#include "host/base/text.h"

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

size_t control_char_size(std::string_view s, size_t i) {
  const auto byte = [&s](size_t at) { return at < s.size() ? static_cast<unsigned char>(s[at]) : 0; };
  const unsigned char c = byte(i);
  if (c < 0x20 || c == 0x7f) return 1;
  // U+0080..U+009F (NEL among them) are 0xC2 0x80..0x9F in UTF-8.
  if (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) return 2;
  // U+2028 and U+2029 are 0xE2 0x80 0xA8 and 0xE2 0x80 0xA9.
  if (c == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) return 3;
  return 0;
}

bool has_control_chars(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (control_char_size(s, i) > 0) return true;
  return false;
}

std::string replace_control_chars(std::string_view s, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (const size_t n = control_char_size(s, i)) {
      out.append(with);
      i += n - 1;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string strip_control_chars(std::string_view s) { return replace_control_chars(s, ""); }

std::string printable(std::string_view s) { return replace_control_chars(s, "?"); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace host
