// Command delivery: the device's pending commands as "C:" lines, their
// placeholders filled at the moment of sending.
#include <fmt/format.h>

#include <algorithm>

#include "commands/commands.h"
#include "deviceinfo/deviceinfo.h"
#include "host/command_data.h"
#include "host/console.h"
#include "host/db.h"
#include "host/host.h"
#include "host/text.h"

namespace commands {

using namespace host;

namespace {

constexpr int64_t kClosedUnsent = -1100;

constexpr std::string_view kBioData = "xq_bio_data_";
constexpr size_t kBioDataPlaceholder = 25;  // the prefix and 13 key characters
constexpr std::string_view kBioSize = "xq_bio_size";
constexpr std::string_view kBioPhoto = "XQ_BIO_PHOTO_PIN";
constexpr std::string_view kPersonnelPhoto = "XQ_PERSONNEL_PHOTO_PIN";
constexpr std::string_view kClockMarker = "SET OPTIONS DateTime=";

// Found after the first character: a marker at the very start is no marker.
bool stands_inside(std::string_view text, std::string_view marker) {
  const size_t pos = text.find(marker);
  return pos != std::string_view::npos && pos > 0;
}

// The text after the first "{marker}=", up to a second one.
std::string marker_argument(std::string_view text, std::string_view marker) {
  const std::string with_eq = std::string(marker) + "=";
  const size_t pos = text.find(with_eq);
  if (pos == std::string_view::npos) throw ValueError(fmt::format("{} without its '='", marker));
  std::string_view rest = text.substr(pos + with_eq.size());
  return std::string(rest.substr(0, rest.find(with_eq)));
}

// The stored text's "%s" slots take the values in order ("%%" is a percent
// sign); any other conversion, or a count other than the values', fails.
std::string fill_slots(std::string_view text, const std::vector<std::string>& values) {
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const char conv = i + 1 < text.size() ? text[i + 1] : '\0';
    ++i;
    if (conv == '%') {
      out.push_back('%');
    } else if (conv == 's' && used < values.size()) {
      out += values[used++];
    } else if (conv == 's') {
      throw ValueError("not enough arguments for format string");
    } else {
      throw ValueError("unsupported format character in a command text");
    }
  }
  if (used != values.size()) throw ValueError("not all arguments converted during string formatting");
  return out;
}

// The text to send, or none when the placeholder's data is missing. A
// failure throws.
std::optional<std::string> fill(const gate::Module& m, Terminal& device, std::string text) {
  if (stands_inside(text, kBioData)) {
    const std::string placeholder = text.substr(text.find(kBioData), kBioDataPlaceholder);
    const std::string_view keys = std::string_view(placeholder).substr(kBioData.size());
    const size_t first_cut = keys.find('_');
    if (first_cut == std::string_view::npos) throw ValueError("template placeholder without '_' in its keys");
    const std::string_view row_key = keys.substr(0, first_cut);
    std::string_view index_key = keys.substr(first_cut + 1);
    index_key = index_key.substr(0, index_key.find('_'));
    auto data = getCacheBioData(m.host, row_key, index_key);
    if (!data) return std::nullopt;
    replace_all(text, kBioSize, std::to_string(char_count(*data)));
    replace_all(text, placeholder, *data);
    return text;
  }
  if (stands_inside(text, kBioPhoto)) return getBiophoto(m.host, marker_argument(text, kBioPhoto));
  if (stands_inside(text, kPersonnelPhoto)) return get_personnel_photo(m.host, marker_argument(text, kPersonnelPhoto));
  if (text.find(kClockMarker) != std::string::npos) {
    const auto device_time = OldEncodeTime(strftime(DateTime::utcnow()));
    return fill_slots(text, {std::to_string(device_time), deviceinfo::makeTZAdj(device.terminal_tz)});
  }
  // The CHECK forms make the device upload again from the stamps' start.
  if (text == "CHECK ALL") {
    device.log_stamp = "0";
    device.op_log_stamp = "0";
    device.capture_stamp = "0";
    return "CHECK";
  }
  if (text == "CHECK OP") {
    device.op_log_stamp = "0";
    return "CHECK";
  }
  if (text == "CHECK LOG") {
    device.log_stamp = "0";
    return "CHECK";
  }
  return text;
}

bool is_break_point(std::string_view content) {
  return std::find(CMD_BREAKPOINTS.begin(), CMD_BREAKPOINTS.end(), content) != CMD_BREAKPOINTS.end();
}

}  // namespace

void updateTransTime(const gate::Module& m, const Terminal& device, const std::vector<int64_t>& acmds) {
  mark_commands_sent(m.host.conn(), device.id, acmds);
}

void updatecmdRet(const gate::Module& m, const Terminal& device, const PendingCommand& cmd) {
  try {
    const DateTime transfer_time = DateTime::now();
    const DateTime return_time = DateTime::now();
    objects<TerminalCommand>(m.host.conn())
        .update({{"id", Value(cmd.id)}, {"terminal_id", Value(device.id)}},
                {{"return_value", Value(kClosedUnsent)},
                 {"transfer_time", Value(transfer_time)},
                 {"return_time", Value(return_time)}});
  } catch (const std::exception& e) {
    console_line(fmt::format("[*]Update command return time error: {}", e.what()));
  }
}

namespace {

// Commands a poll reads first; more follow while the batch goes on.
constexpr int64_t kFirstChunk = 4;

// One command into the batch; false when the batch ends with it.
bool take(const gate::Module& m, Terminal& device, const PendingCommand& cmd, std::string_view line_end,
          Delivery& out, std::vector<int64_t>& acmds, size_t& answer_chars) {
  std::optional<std::string> text;
  try {
    text = fill(m, device, cmd.content);
  } catch (const std::exception& e) {
    // One command that cannot be filled must not hold up the device's
    // channel: it is closed like one whose data is missing.
    console_line(fmt::format("[*]Command {} of {} closed unsent: {}", cmd.id, device.sn, e.what()));
  }
  if (!text) {
    updatecmdRet(m, device, cmd);
    return true;
  }
  if (!text->empty()) {
    std::string line = fmt::format("C:{}:{}{}", cmd.id, *text, line_end);
    answer_chars += char_count(line);
    out.answer += line;
    ++out.lines;
  }
  acmds.push_back(cmd.id);
  if (is_break_point(cmd.content)) return false;
  return answer_chars <= static_cast<size_t>(MAX_CMD_DATA_SIZE);
}

// The batch of one poll, built and marked sent; runs under the write lock.
Delivery claim_batch(const gate::Module& m, Terminal& device) {
  Delivery out;
  const bool push_panel = device.product_type == 5 || device.product_type == 25;
  const std::string_view line_end = push_panel ? "\r\n\r\n" : "\n";
  std::vector<int64_t> acmds;
  size_t answer_chars = 0;
  // Most batches end after a few commands (at a break point or the size
  // limit): the rows are read a few at a time, up to the batch size.
  int64_t read = 0, after_id = 0;
  bool full = false;
  for (int64_t chunk = kFirstChunk; !full && read < MAX_CMD_BATCH_SIZE; chunk = MAX_CMD_BATCH_SIZE - read) {
    const auto pending = deviceCmd(m.host, device, chunk, after_id);
    read += static_cast<int64_t>(pending.size());
    if (static_cast<int64_t>(pending.size()) < chunk) full = true;  // none left after these
    for (const auto& cmd : pending) {
      after_id = cmd.id;
      if (!take(m, device, cmd, line_end, out, acmds, answer_chars)) {
        full = true;
        break;
      }
    }
  }
  updateTransTime(m, device, acmds);
  return out;
}

}  // namespace

Delivery deliver(const gate::Module& m, Terminal& device) {
  // Most polls find nothing to send: that look takes no write lock.
  if (deviceCmd(m.host, device, 1).empty()) return {};
  // Chosen again, filled and marked under the write lock: a poll at the
  // same moment waits, then finds the commands taken.
  return in_write_transaction(m.host.conn(), [&] { return claim_batch(m, device); });
}

}  // namespace commands
