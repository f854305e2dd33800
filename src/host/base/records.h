#pragma once
// The two text forms devices send items in: record lines (TAB-separated
// key=value items after a record kind) and device-information text
// (one name=value per line).
#include <string_view>
#include <vector>

#include "host/base/ordered_dict.h"

namespace host {

// Every piece between separators, empty ones included ("" gives one piece).
// The pieces point into `text`.
std::vector<std::string_view> split(std::string_view text, std::string_view sep);
inline std::vector<std::string_view> split(std::string_view text, char sep) {
  return split(text, std::string_view(&sep, 1));
}

// A record line as a dictionary: items separated by TAB, each split at its
// first "="; items without "=" ignored; keys and values as sent; a later item
// wins; the key "Pin" read as "PIN". A leading record kind (a first blank
// before the first "=" and before the first TAB) is dropped with its blank.
TextDict lineToDict(std::string_view line);

// Device-information text as a dictionary: lines split at "\n", a trailing
// "\r" dropped, each split at its first "="; lines without "=" and empty
// lines skipped; a later line wins.
TextDict setValueDic(std::string_view text);

}  // namespace host
