// The command-result body: several results one per line with "&" between
// their items, one result with one item per line, or one device-information
// result whose option lines follow its first line.
#include "commands/commands.h"
#include "host/base/errors.h"
#include "host/base/records.h"

namespace commands {

namespace {

constexpr std::string_view kInfoMarker = "CMD=INFO";

// A line without its line end: a CR before the "\n" (or the body's end)
// belongs to the line end, as devices that end lines with CR LF send it.
std::string_view without_cr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

std::string join(const std::vector<std::string_view>& pieces, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out += sep;
    out += pieces[i];
  }
  return out;
}

// One result read from `text`; none when it cannot be read and `unreadable`
// takes it.
std::optional<ResultRecord> read_result(std::string_view text, std::string_view split_by,
                                        const UnreadableResult& unreadable) {
  try {
    return parseAPost(text, split_by);
  } catch (const host::ValueError& e) {
    if (!unreadable) throw;
    unreadable(text, e);
    return std::nullopt;
  }
}

}  // namespace

ResultRecord parseAPost(std::string_view data, std::string_view split_by) {
  ResultRecord record;
  const auto pieces = host::split(data, split_by);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = split_by == "\n" ? without_cr(pieces[i]) : pieces[i];
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    if (name == "Content") {
      if (eq == std::string_view::npos) throw host::ValueError("result item Content without a value");
      // The content runs to the end as posted, separators and all: file
      // bytes and option lines hold them.
      std::string value(pieces[i].substr(eq + 1));
      value += split_by;
      value += join(pieces, i + 1, split_by);
      record.set("Content", std::move(value));
      return record;
    }
    if (piece.find(kInfoMarker) != std::string_view::npos) {
      record.set("CMD", "INFO");
      record.set("Content", join(pieces, i + 1, split_by));
      return record;
    }
    if (eq != std::string_view::npos) record.set(name, std::string(piece.substr(eq + 1)));
  }
  return record;
}

ResultReader::ResultReader(std::string_view data, UnreadableResult unreadable)
    : data_(data), unreadable_(std::move(unreadable)) {
  // The first line decides the shape: no "&", one result of one item per
  // line; a piece "CMD=INFO", one information result; else one per line.
  const std::string_view first = without_cr(data.substr(0, data.find('\n')));
  if (first.find('&') == std::string_view::npos) {
    shape_ = Shape::one_item_per_line;
    return;
  }
  for (size_t start = 0; start <= first.size();) {
    const size_t end = std::min(first.find('&', start), first.size());
    if (first.substr(start, end - start) == kInfoMarker) {
      shape_ = Shape::information;
      return;
    }
    start = end + 1;
  }
  shape_ = Shape::one_per_line;
}

bool ResultReader::next(std::optional<ResultRecord>& result) {
  if (pos_ > data_.size()) return false;
  switch (shape_) {
    case Shape::one_item_per_line:
      pos_ = data_.size() + 1;
      result = read_result(data_, "\n", unreadable_);
      return true;
    case Shape::information: {
      pos_ = data_.size() + 1;
      const size_t line_end = data_.find('\n');
      result = read_result(without_cr(data_.substr(0, line_end)), "&", unreadable_);
      if (result) {
        result->set("CMD", "INFO");
        result->set("Content", std::string(line_end == std::string_view::npos ? "" : data_.substr(line_end + 1)));
      }
      return true;
    }
    case Shape::one_per_line:
      break;
  }
  std::string_view line;
  while (line.empty()) {
    if (pos_ > data_.size()) return false;
    const size_t end = std::min(data_.find('\n', pos_), data_.size());
    line = without_cr(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
  }
  result = read_result(line, "&", unreadable_);
  return true;
}

std::vector<ResultRecord> parsePosts(std::string_view data, const UnreadableResult& unreadable) {
  std::vector<ResultRecord> out;
  ResultReader reader(data, unreadable);
  for (std::optional<ResultRecord> result; reader.next(result);)
    if (result) out.push_back(std::move(*result));
  return out;
}

}  // namespace commands
