// The command-result body: several results one per line with "&" between
// their items, one result with one item per line, or one device-information
// result whose option lines follow its first line.
#include "commands/commands.h"
#include "host/base/errors.h"
#include "host/base/records.h"

namespace commands {

namespace {

constexpr std::string_view kInfoMarker = "CMD=INFO";
constexpr std::string_view kContentItem = "Content=";

// A result's items, and where the value of its Content item begins in the
// text read (none without one).
struct ReadResult {
  ResultRecord record;
  std::optional<size_t> content_at;
};

// The pieces of `data`, read one at a time: its lines as the body splitter
// reads them (a CR before a line end is no part of a piece), or its items
// at every "&".
class Pieces {
 public:
  Pieces(std::string_view data, Split split) : data_(data), split_(split) {}
  std::optional<std::string_view> next() {
    if (split_ == Split::lines) {
      auto line = host::next_line(data_, pos_);
      separated_ = line && data_[pos_ - 1] == '\n';
      return line;
    }
    if (pos_ > data_.size()) return std::nullopt;
    const size_t end = std::min(data_.find('&', pos_), data_.size());
    const std::string_view piece = data_.substr(pos_, end - pos_);
    separated_ = end < data_.size();
    pos_ = end + 1;
    return piece;
  }
  // The separator's text; whether one follows the last piece, and the data
  // after it.
  std::string_view separator() const { return split_ == Split::lines ? "\n" : "&"; }
  bool separated() const { return separated_; }
  std::string_view rest() const { return separated_ ? data_.substr(pos_) : std::string_view(); }

 private:
  std::string_view data_;
  Split split_;
  size_t pos_ = 0;
  bool separated_ = false;
};

ReadResult read_items(std::string_view data, Split split) {
  ReadResult out;
  ResultRecord& record = out.record;
  Pieces pieces(data, split);
  while (const auto next = pieces.next()) {
    const std::string_view piece = *next;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    if (name == "Content") {
      if (eq == std::string_view::npos) throw host::ValueError("result item Content without a value");
      // The content runs to the end as posted, separators and all: file
      // bytes and option lines hold them. A last piece gets its separator.
      const size_t at = static_cast<size_t>(piece.data() - data.data()) + eq + 1;
      std::string value(data.substr(at));
      if (!pieces.separated()) value += pieces.separator();
      record.set("Content", std::move(value));
      out.content_at = at;
      return out;
    }
    // Only the result's own CMD item makes it an information result, never
    // the marker's text inside another item.
    if (piece.starts_with(kInfoMarker)) {
      record.set("CMD", "INFO");
      record.set("Content", std::string(pieces.rest()));
      return out;
    }
    if (eq != std::string_view::npos) record.set(name, std::string(piece.substr(eq + 1)));
  }
  return out;
}

// One result read from `text`; none when it cannot be read and `unreadable`
// takes it.
std::optional<ReadResult> read_result(std::string_view text, Split split, const UnreadableResult& unreadable) {
  try {
    return read_items(text, split);
  } catch (const host::ValueError& e) {
    if (!unreadable) throw;
    unreadable(text, e);
    return std::nullopt;
  }
}

}  // namespace

ResultRecord parseAPost(std::string_view data, Split split) { return read_items(data, split).record; }

ResultReader::ResultReader(std::string_view data, UnreadableResult unreadable)
    : data_(data), unreadable_(std::move(unreadable)) {
  // The first line decides the shape: no "&", one result of one item per
  // line; a piece "CMD=INFO" before any Content item, one information
  // result; else one per line.
  const std::string_view first = host::next_line(data, after_first_line_).value_or("");
  if (first.find('&') == std::string_view::npos) {
    shape_ = Shape::one_item_per_line;
    return;
  }
  Pieces pieces(first, Split::items);
  while (const auto piece = pieces.next()) {
    // What follows a Content item is its value: a file's text is no marker.
    if (piece->starts_with(kContentItem)) break;
    if (*piece == kInfoMarker) {
      shape_ = Shape::information;
      return;
    }
  }
  shape_ = Shape::one_per_line;
}

bool ResultReader::next(std::optional<ResultRecord>& result) {
  content_at_.reset();
  if (pos_ > data_.size()) return false;
  std::string_view text;  // what the result is read from, inside data_
  Split split = Split::items;
  switch (shape_) {
    case Shape::one_item_per_line:
      text = data_;
      split = Split::lines;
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
  auto read = read_result(text, split, unreadable_);
  result.reset();
  if (!read) return true;
  result = std::move(read->record);
  if (shape_ == Shape::information) {
    // Its Content is the option lines after its first line, no item.
    result->set("CMD", "INFO");
    result->set("Content", std::string(data_.substr(after_first_line_)));
    return true;
  }
  if (read->content_at) content_at_ = static_cast<size_t>(text.data() - data_.data()) + *read->content_at;
  return true;
}

std::optional<ResultReader::FileStart> ResultReader::file_start() const {
  if (content_at_) return FileStart{*content_at_, *content_at_};
  if (shape_ == Shape::one_per_line && pos_ <= data_.size() && data_.substr(pos_).starts_with(kContentItem))
    return FileStart{pos_, pos_ + kContentItem.size()};
  return std::nullopt;
}

bool ResultReader::at_end() const { return pos_ >= data_.size(); }

std::vector<ResultRecord> parsePosts(std::string_view data, const UnreadableResult& unreadable) {
  std::vector<ResultRecord> out;
  ResultReader reader(data, unreadable);
  for (std::optional<ResultRecord> result; reader.next(result);)
    if (result) out.push_back(std::move(*result));
  return out;
}

}  // namespace commands
