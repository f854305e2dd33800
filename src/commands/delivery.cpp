// Command delivery: the device's pending commands as "C:" lines, their
// placeholders filled at the moment of sending.
#include <fmt/format.h>

#include <algorithm>

#include "commands/commands.h"
#include "deviceinfo/deviceinfo.h"
#include "host/base/text.h"
#include "host/devices/command_data.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/db.h"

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

struct Batch {
  Delivery out;
  std::vector<int64_t> acmds;
  size_t answer_chars = 0;
  std::string fill_error;  // of the last command found unsendable
};

enum class Taken { more, last, unsendable };

// One command into the batch; `last` when the batch ends with it,
// `unsendable` (nothing added) when its data is missing or it cannot be filled.
Taken take(const gate::Module& m, Terminal& device, const PendingCommand& cmd, std::string_view line_end, Batch& b) {
  std::optional<std::string> text;
  b.fill_error.clear();
  try {
    text = fill(m, device, cmd.content);
  } catch (const std::exception& e) {
    // One command that cannot be filled must not hold up the device's
    // channel: it is closed like one whose data is missing.
    b.fill_error = e.what();
  }
  if (!text) return Taken::unsendable;
  if (!text->empty()) {
    std::string line = fmt::format("C:{}:{}{}", cmd.id, *text, line_end);
    b.answer_chars += char_count(line);
    b.out.answer += line;
    ++b.out.lines;
  }
  b.acmds.push_back(cmd.id);
  if (is_break_point(cmd.content)) return Taken::last;
  return b.answer_chars <= static_cast<size_t>(MAX_CMD_DATA_SIZE) ? Taken::more : Taken::last;
}

// The batch of one poll from `pending` (the first `asked` pending commands)
// on. Most batches end after a few commands (at a break point or the size
// limit): further rows are read only while it goes on, up to the batch size.
// An unsendable command is closed when `close_unsendable`; otherwise the
// batch is given up (none).
std::optional<Batch> gather(const gate::Module& m, Terminal& device, std::vector<PendingCommand> pending,
                            int64_t asked, const DateTime& resend_before, bool close_unsendable) {
  const bool push_panel = device.product_type == 5 || device.product_type == 25;
  const std::string_view line_end = push_panel ? "\r\n\r\n" : "\n";
  Batch b;
  int64_t read = 0;
  for (;;) {
    read += static_cast<int64_t>(pending.size());
    for (const auto& cmd : pending) {
      switch (take(m, device, cmd, line_end, b)) {
        case Taken::more: break;
        case Taken::last: return b;
        case Taken::unsendable:
          if (!close_unsendable) return std::nullopt;
          if (!b.fill_error.empty())
            console_line(fmt::format("[*]Command {} of {} closed unsent: {}", cmd.id, device.sn, b.fill_error));
          updatecmdRet(m, device, cmd);
          break;
      }
    }
    // Fewer than asked: none left after these.
    if (static_cast<int64_t>(pending.size()) < asked || read >= MAX_CMD_BATCH_SIZE) return b;
    asked = MAX_CMD_BATCH_SIZE - read;
    pending = deviceCmd(m.host, device, asked, pending.back().id, resend_before);
  }
}

// The batch built from the commands read without the write lock, kept only
// if every one of them is still pending when it is marked sent; none (and
// the device's stamps as they were) when another poll took one meanwhile or
// one must be closed. A claim lost in a power cut only sends the commands
// again, as the resend delay does for any command without a result: it
// waits for the commit, not for the disk.
std::optional<Delivery> claim_read(const gate::Module& m, Terminal& device, std::vector<PendingCommand> first,
                                   const DateTime& resend_before) {
  const auto stamps = std::tuple(device.log_stamp, device.op_log_stamp, device.capture_stamp);
  auto b = gather(m, device, std::move(first), kFirstChunk, resend_before, false);
  if (b && claim_pending_commands(m.host.conn(), device.id, b->acmds, resend_before, Durability::committed))
    return std::move(b->out);
  std::tie(device.log_stamp, device.op_log_stamp, device.capture_stamp) = stamps;
  return std::nullopt;
}

// The batch chosen again, filled and marked under the write lock: a poll at
// the same moment waits, then finds the commands taken.
Delivery claim_batch(const gate::Module& m, Terminal& device) {
  const DateTime before = resend_before(m.host.settings);
  auto b = gather(m, device, deviceCmd(m.host, device, kFirstChunk, 0, before), kFirstChunk, before, true);
  updateTransTime(m, device, b->acmds);
  return std::move(b->out);
}

}  // namespace

Delivery deliver(const gate::Module& m, Terminal& device) {
  // Most polls find nothing to send: that look takes no write lock.
  const DateTime before = resend_before(m.host.settings);
  auto first = deviceCmd(m.host, device, kFirstChunk, 0, before);
  if (first.empty()) return {};
  std::optional<Delivery> out = claim_read(m, device, std::move(first), before);
  if (!out) out = in_write_transaction(m.host.conn(), [&] { return claim_batch(m, device); });
  // The rest of the poll writes nothing: it runs off the writer, the answer
  // waiting for the commit only (as the claim above).
  if (!m.host.conn().in_transaction()) m.host.conn().writes_done(Durability::committed);
  return std::move(*out);
}

}  // namespace commands
