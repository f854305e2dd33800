#pragma once
// The two text forms devices send items in: record lines (TAB-separated
// key=value items after a record kind) and device-information text
// (one name=value per line).
#include <cstddef>
#include <iterator>
#include <optional>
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

// The one line splitter for device bodies, on text or raw bytes alike. The
// line from `pos`, without its line end, and `pos` moved past that end;
// nullopt once the body is done ("" holds no line, "a\n" one line "a").
// Lines end at LF; a CR right before an LF, or at the very end of the body,
// belongs to the line end (devices end lines in CR LF or LF); a CR elsewhere
// stays in its line.
std::optional<std::string_view> next_line(std::string_view text, size_t& pos);

// The lines of a body as next_line reads them, for a range-for; a loop may
// stop early and nothing past it is read.
class BodyLines {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(std::string_view text) : text_(text) { ++*this; }
    std::string_view operator*() const { return *line_; }
    iterator& operator++() {
      line_ = next_line(text_, pos_);
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !line_; }

   private:
    std::string_view text_;
    size_t pos_ = 0;
    std::optional<std::string_view> line_;
  };

  explicit BodyLines(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};
inline BodyLines body_lines(std::string_view text) { return BodyLines(text); }

// A record line as a dictionary: items separated by TAB, each split at its
// first "="; items without "=" ignored; keys and values as sent; a later item
// wins; the key "Pin" read as "PIN". A leading record kind (a first blank
// before the first "=" and before the first TAB) is dropped with its blank.
TextDict lineToDict(std::string_view line);

// Device-information text as a dictionary: body lines, each split at its
// first "="; lines without "=" and empty lines skipped; a later line wins.
TextDict setValueDic(std::string_view text);

}  // namespace host
