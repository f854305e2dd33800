// The command-result body: several results one per line with "&" between
// their items, one result with one item per line, or one device-information
// result whose option lines follow its first line.
#include "commands/commands.h"
#include "host/base/errors.h"
#include "host/base/records.h"

namespace commands {

namespace {

constexpr std::string_view kInfoMarker = "CMD=INFO";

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
    const std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    if (name == "Content") {
      if (eq == std::string_view::npos) throw host::ValueError("result item Content without a value");
      // The content runs to the end, separators and all: file bytes and
      // option lines hold them.
      std::string value(piece.substr(eq + 1));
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

std::vector<ResultRecord> parsePosts(std::string_view data, const UnreadableResult& unreadable) {
  std::vector<ResultRecord> out;
  const auto lines = host::split(data, "\n");
  const auto first = host::split(lines.front(), "&");
  if (first.size() == 1) {
    if (auto record = read_result(data, "\n", unreadable)) out.push_back(std::move(*record));
    return out;
  }

  for (auto piece : first) {
    if (piece != kInfoMarker) continue;
    if (auto record = read_result(lines.front(), "&", unreadable)) {
      record->set("CMD", "INFO");
      record->set("Content", join(lines, 1, "\n"));
      out.push_back(std::move(*record));
    }
    return out;
  }

  for (auto line : lines) {
    if (line.empty()) continue;
    if (auto record = read_result(line, "&", unreadable)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace commands
