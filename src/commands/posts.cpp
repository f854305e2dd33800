// The command-result body: several results one per line with "&" between
// their items, one result with one item per line, or one device-information
// result whose option lines follow its first line.
#include "commands/commands.h"
#include "host/base/errors.h"
#include "host/base/records.h"

namespace commands {

namespace {

constexpr std::string_view kInfoMarker = "CMD=INFO";

// A result's items, and where the value of its Content item begins in the
// text read (none without one).
struct ReadResult {
  ResultRecord record;
  std::optional<size_t> content_at;
};

// The pieces of `data` between separators, read one at a time: lines by the
// body splitter (a CR before a line end is no part of the piece), items of a
// line at every `split_by`.
class Pieces {
 public:
  Pieces(std::string_view data, std::string_view split_by) : data_(data), split_by_(split_by) {}
  std::optional<std::string_view> next() {
    if (split_by_ == "\n") return host::next_line(data_, pos_);
    if (pos_ > data_.size()) return std::nullopt;
    const size_t end = std::min(data_.find(split_by_, pos_), data_.size());
    const std::string_view piece = data_.substr(pos_, end - pos_);
    pos_ = end + split_by_.size();
    return piece;
  }
  // Where a piece's separator stands; npos when none follows it.
  size_t separator_after(std::string_view piece) const {
    return data_.find(split_by_, static_cast<size_t>(piece.data() - data_.data()));
  }

 private:
  std::string_view data_, split_by_;
  size_t pos_ = 0;
};

ReadResult read_items(std::string_view data, std::string_view split_by) {
  ReadResult out;
  ResultRecord& record = out.record;
  Pieces pieces(data, split_by);
  while (const auto next = pieces.next()) {
    const std::string_view piece = *next;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const size_t separator = pieces.separator_after(piece);
    if (name == "Content") {
      if (eq == std::string_view::npos) throw host::ValueError("result item Content without a value");
      // The content runs to the end as posted, separators and all: file
      // bytes and option lines hold them. A last piece gets its separator.
      const size_t at = static_cast<size_t>(piece.data() - data.data()) + eq + 1;
      std::string value(data.substr(at));
      if (separator == std::string_view::npos) value += split_by;
      record.set("Content", std::move(value));
      out.content_at = at;
      return out;
    }
    if (piece.find(kInfoMarker) != std::string_view::npos) {
      record.set("CMD", "INFO");
      record.set("Content",
                 std::string(separator == std::string_view::npos ? "" : data.substr(separator + split_by.size())));
      return out;
    }
    if (eq != std::string_view::npos) record.set(name, std::string(piece.substr(eq + 1)));
  }
  return out;
}

// One result read from `text`; none when it cannot be read and `unreadable`
// takes it.
std::optional<ReadResult> read_result(std::string_view text, std::string_view split_by,
                                      const UnreadableResult& unreadable) {
  try {
    return read_items(text, split_by);
  } catch (const host::ValueError& e) {
    if (!unreadable) throw;
    unreadable(text, e);
    return std::nullopt;
  }
}

}  // namespace

ResultRecord parseAPost(std::string_view data, std::string_view split_by) {
  return read_items(data, split_by).record;
}

ResultReader::ResultReader(std::string_view data, UnreadableResult unreadable)
    : data_(data), unreadable_(std::move(unreadable)) {
  // The first line decides the shape: no "&", one result of one item per
  // line; a piece "CMD=INFO", one information result; else one per line.
  size_t after_first = 0;
  const std::string_view first = host::next_line(data, after_first).value_or("");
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
  content_at_.reset();
  if (pos_ > data_.size()) return false;
  std::string_view text;  // what the result is read from, inside data_
  std::string_view split_by = "&";
  switch (shape_) {
    case Shape::one_item_per_line:
      text = data_;
      split_by = "\n";
      pos_ = data_.size() + 1;
      break;
    case Shape::information: {
      size_t first_end = 0;
      text = host::next_line(data_, first_end).value_or("");
      pos_ = data_.size() + 1;
      break;
    }
    case Shape::one_per_line:
      while (text.empty()) {
        const auto line = host::next_line(data_, pos_);
        if (!line) return false;
        text = *line;
      }
      break;
  }
  auto read = read_result(text, split_by, unreadable_);
  result.reset();
  if (!read) return true;
  result = std::move(read->record);
  if (shape_ == Shape::information) {
    // Its Content is the option lines after its first line, no item.
    const size_t line_end = data_.find('\n');
    result->set("CMD", "INFO");
    result->set("Content", std::string(line_end == std::string_view::npos ? "" : data_.substr(line_end + 1)));
    return true;
  }
  if (read->content_at) content_at_ = static_cast<size_t>(text.data() - data_.data()) + *read->content_at;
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
