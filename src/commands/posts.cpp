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

// A result's items, and where the value of its Content item begins in the
// text read (none without one).
struct ReadResult {
  ResultRecord record;
  std::optional<size_t> content_at;
};

ReadResult read_items(std::string_view data, std::string_view split_by) {
  ReadResult out;
  ResultRecord& record = out.record;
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
      out.content_at = static_cast<size_t>(pieces[i].data() - data.data()) + eq + 1;
      return out;
    }
    if (piece.find(kInfoMarker) != std::string_view::npos) {
      record.set("CMD", "INFO");
      record.set("Content", join(pieces, i + 1, split_by));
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
    case Shape::information:
      text = without_cr(data_.substr(0, data_.find('\n')));
      pos_ = data_.size() + 1;
      break;
    case Shape::one_per_line:
      while (text.empty()) {
        if (pos_ > data_.size()) return false;
        const size_t end = std::min(data_.find('\n', pos_), data_.size());
        text = without_cr(data_.substr(pos_, end - pos_));
        pos_ = end + 1;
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
