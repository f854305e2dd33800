/*
 * Two byte-level edits of text: substring replacement, and removal of control characters.
 */
#include "host/text.h"

namespace host {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position, endlessly.
  if (from.empty()) return;
  // Searching on from pos + to.size() skips inserted text: "a" to "aa" on "aa" gives "aaaa", not
  // an endless loop.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

std::string strip_control_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080..U+009F (NEL among them) are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace host
