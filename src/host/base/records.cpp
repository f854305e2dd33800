/*
 * Splits device text into separator-delimited views and lines, and builds key=value dictionaries
 * from record lines and from device-information text.
 */
#include "host/base/records.h"

namespace host {

std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t pos = text.find(sep); pos != std::string_view::npos; pos = text.find(sep, start)) {
    out.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.push_back(text.substr(start));
  return out;
}

std::optional<std::string_view> next_line(std::string_view text, size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const size_t lf = text.find('\n', pos);
  const size_t end = lf == std::string_view::npos ? text.size() : lf;
  std::string_view line = text.substr(pos, end - pos);
  // Only a CR at the line's end is stripped, so "a\r\nb" gives "a" and then "b", and a CR mid-line
  // stays.
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos = lf == std::string_view::npos ? text.size() : lf + 1;
  return line;
}

TextDict lineToDict(std::string_view line) {
  size_t blank = line.find(' ');
  // find returns npos when there is no "=" or TAB, so a blank then always counts as coming first:
  // "ATTLOG PIN=1" loses "ATTLOG ", while "Name=a b" keeps its blank because its "=" comes first.
  if (blank != std::string_view::npos && blank < line.find('=') && blank < line.find('\t'))
    line.remove_prefix(blank + 1);
  TextDict out;
  for (auto item : split(line, '\t')) {
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    out.set(key == "Pin" ? std::string_view("PIN") : key, std::string(item.substr(eq + 1)));
  }
  return out;
}

TextDict setValueDic(std::string_view text) {
  TextDict out;
  for (auto line : body_lines(text)) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.set(line.substr(0, eq), std::string(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace host
