/*
 * Parses device text into TextDicts: one line of tab-separated key=value items, or
 * newline-separated key=value lines. Both split with each_piece, which passes empty pieces and the
 * final piece after the last separator.
 */
#include "host/records.h"

namespace host {

namespace {

// Calls f(piece) for each piece of `text` between separators.
template <class F>
void each_piece(std::string_view text, char sep, F&& f) {
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    f(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return;
    start = pos + 1;
  }
}

}  // namespace

TextDict lineToDict(std::string_view line) {
  // Drops a leading word only when its blank comes before any "=" and tab: "USER PIN=1\tName=A"
  // becomes "PIN=1\tName=A".
  size_t blank = line.find(' ');
  if (blank != std::string_view::npos && blank < line.find('=') && blank < line.find('\t'))
    line.remove_prefix(blank + 1);
  TextDict out;
  each_piece(line, '\t', [&](std::string_view item) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = item.substr(0, eq);
    // Only the first "=" splits, so the value keeps any later "=".
    out.set(key == "Pin" ? std::string_view("PIN") : key, std::string(item.substr(eq + 1)));
  });
  return out;
}

TextDict setValueDic(std::string_view text) {
  TextDict out;
  each_piece(text, '\n', [&](std::string_view line) {
    // Drops one CR of a CRLF line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    out.set(line.substr(0, eq), std::string(line.substr(eq + 1)));
  });
  return out;
}

}  // namespace host
