// The command-result endpoint: a device posts what its commands returned.
#include <fmt/format.h>

#include <unordered_map>

#include "commands/commands.h"
#include "deviceinfo/deviceinfo.h"
#include "gate/gate.h"
#include "host/base/errors.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/db.h"

namespace commands {

using namespace host;

namespace {

// A PutFile result above this many bytes is a firmware transfer.
constexpr int64_t kFirmwareTransferBytes = 102400;
constexpr double kEnrolResultSeconds = 5;

// The return-value mapping: a result of an id seen before replaces its
// value and keeps its place, found by key.
class ReturnMapping {
 public:
  void set(int64_t id, const std::string& ret) {
    const auto [place, fresh] = places_.try_emplace(id, values_.size());
    if (fresh)
      values_.emplace_back(id, ret);
    else
      values_[place->second].second = ret;
  }
  const ReturnValues& values() const { return values_; }

 private:
  ReturnValues values_;
  std::unordered_map<int64_t, size_t> places_;
};

// A count check as posted: its window and the device's punch count, read
// before they reach a query or a command.
struct CountCheck {
  std::string start_text, end_text;
  DateTime start, end;
  int64_t device_count;
};

std::optional<CountCheck> read_count_check(const ResultRecord& record) {
  const auto* start_text = record.find("StartTime");
  const auto* end_text = record.find("EndTime");
  if (!start_text || !end_text) return std::nullopt;
  const auto device_count = parse_int(record.get("AttlogSum", record.get("AttlogCount", "0")));
  if (!device_count) return std::nullopt;
  try {
    return CountCheck{*start_text, *end_text, strptime(*start_text), strptime(*end_text), *device_count};
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// The device's punch count of a window against the server's; a shortfall
// queues the window's re-upload.
void reconcile(const gate::Module& m, const Terminal& device, const CountCheck& check) {
  auto& conn = m.host.conn();
  const Where window{{"terminal_sn", Value(device.sn)},
                     {"punch_time__range", Value(List{Value(check.start), Value(check.end)})}};
  const int64_t server_count = objects<Transaction>(conn).count(window) + objects<Unregister>(conn).count(window);

  int64_t flag = 0;
  if (server_count < check.device_count) {
    saveCmd(conn, device.id,
            fmt::format("DATA QUERY ATTLOG StartTime={}\tEndTime={}", strftime(check.start), strftime(check.end)));
    flag = -1;
  }
  TransactionProofCmd proof;
  proof.terminal_id = device.id;
  proof.action_time = DateTime::now();
  proof.start_time = check.start_text;
  proof.end_time = check.end_text;
  proof.terminal_count = check.device_count;
  proof.server_count = server_count;
  proof.flag = flag;
  objects<TransactionProofCmd>(conn).insert(proof);
}

// What a device sent that cannot be read; anything else is the server's.
bool device_input_error(const std::exception& e) {
  return dynamic_cast<const ValueError*>(&e) || dynamic_cast<const KeyError*>(&e) ||
         dynamic_cast<const EncodingError*>(&e);
}

// The follow-up of a result of a command that asks for no file; false when
// the result is refused alone, so that it is not recorded (the command is
// sent again after the resend delay).
bool follow_up(const gate::Module& m, Terminal& device, int64_t id, int64_t ret, const ResultRecord& record) {
  const std::string& cmd = record.at("CMD");
  const bool debug = m.host.settings.debug() != 0;
  auto& conn = m.host.conn();

  if (cmd == "INFO") {
    const std::string& content = record.at("Content");
    if (debug) console_line("vantic/devicecmd=INFO= " + mask_secrets(content));
    deviceinfo::saveDevInfo(m, device, content, "DEVCMD");
  } else if (cmd == "PutFile" && ret > kFirmwareTransferBytes) {
    // Marked and followed up together: a resent result finds the mark and
    // queues no second restart; a failed follow-up leaves no mark.
    in_write_transaction(conn, [&] {
      if (first_result(m, device, id, 0)) checkUpgradeFW(m, device, id, record.at("Return"));
    });
  } else if (cmd == "VERIFY SUM") {
    const auto check = read_count_check(record);
    // A device that could not count answers an error code without a window:
    // recorded as it is.
    if (!check && ret < 0) return true;
    if (!check) {
      refused_line("its StartTime, EndTime or count cannot be read", shown(record));
      return false;
    }
    in_write_transaction(conn, [&] {
      if (first_result(m, device, id, ret)) reconcile(m, device, *check);
    });
  } else if (cmd.find("ENROLL_") != std::string::npos) {
    Map published;
    for (const auto& [k, v] : record) published.set(k, Value(v));
    m.host.cache().set("enrolling_result_" + device.sn, Value(std::move(published)), kEnrolResultSeconds);
  }
  return true;
}

struct Answered {
  int64_t id;
  AnsweredCommand command;
};

// The device's command that a result answers. None when it answers none of
// them, told whatever DEBUG says: the command the device meant stays
// unanswered and is sent again after every resend delay.
std::optional<Answered> answered(const gate::Module& m, const Terminal& device, const ResultRecord& record) {
  const auto* id_text = record.find("ID");
  if (!id_text) {
    refused_line("it has no ID", shown(record));
    return std::nullopt;
  }
  const std::optional<int64_t> id = parse_int(*id_text);
  if (!id) {
    refused_line("its ID is not an integer", shown(record));
    return std::nullopt;
  }
  // A result counts only for the posting device's own commands.
  const auto command = *id == -1 ? std::nullopt : answered_command(m, device, *id);
  if (!command) {
    refused_line("its ID is no command of this device", shown(record));
    return std::nullopt;
  }
  return Answered{*id, *command};
}

// One result of a command of the device: recorded with its follow-up, or
// refused alone.
void take_result(const gate::Module& m, Terminal& device, const Answered& answered, const ResultRecord& record,
                 const PostedFile& file, ReturnMapping& rets) {
  const auto* ret_text = record.find("Return");
  const auto ret = ret_text ? parse_int(*ret_text) : std::nullopt;
  if (!ret) return refused_line("its Return is not an integer", shown(record));
  if (!record.find("CMD")) return refused_line("it has no CMD", shown(record));
  try {
    // A file command keeps its first result: it is recorded here, with its
    // file, or refused.
    if (answered.command.asks_for_file)
      file_command_result(m, device, file, answered.id, *ret, record);
    else if (follow_up(m, device, answered.id, *ret, record))
      rets.set(answered.id, *ret_text);
  } catch (const Error& e) {
    // What the device sent that a follow-up cannot read refuses its result alone.
    if (!device_input_error(e)) throw;
    refused_line(e.what(), shown(record));
  }
}

// A result may bring a file unless it answers a command of the device that
// asks for none.
bool may_bring_file(const gate::Module& m, const Terminal& device, const ResultRecord& record) {
  const auto* id_text = record.find("ID");
  const auto id = id_text ? parse_int(*id_text) : std::nullopt;
  const auto command = id ? answered_command(m, device, *id) : std::nullopt;
  return !command || command->asks_for_file;
}

// The results of a post and the file it brings, if any: the results are
// the body up to `text_end`, the file its bytes from `file_at` on. The
// file's start is found in the bytes as posted, by the rules the results
// are read by (the separators are the same bytes in every encoding a device
// uses), so that the file is never read as text.
struct PostParts {
  size_t text_end;
  std::optional<size_t> file_at;
};

PostParts post_parts(const gate::Module& m, const Terminal& device, std::string_view body, WriterPacing& pacing) {
  const size_t mark = byte_order_mark_size(body);
  // What cannot be read is told when the text is read.
  ResultReader results(body.substr(mark), [](std::string_view, const ValueError&) {});
  for (std::optional<ResultRecord> read; results.next(read);) {
    pacing.before_write();
    const auto start = read ? results.file_start() : std::nullopt;
    if (start && may_bring_file(m, device, *read)) return {mark + start->text_end, mark + start->file_at};
  }
  return {body.size(), std::nullopt};
}

std::string post_results(const gate::Module& m, Request& request, Terminal& device) {
  if (m.host.settings.debug() > 1) console_line("vantic devicecmd= " + mask_secrets(request.body));
  const std::string_view body = request.body;
  // A post of many results is read and followed up a few at a time, giving
  // the writer and the worker back between them.
  WriterPacing pacing(m.host.conn());
  const PostParts parts = post_parts(m, device, body, pacing);
  const std::string text = device_text(device, body.substr(0, parts.text_end));
  const PostedFile file{parts.file_at ? std::optional(body.substr(*parts.file_at)) : std::nullopt};
  // A result that cannot be read is refused alone; the others of the post
  // are recorded.
  ResultReader results(text, [](std::string_view result, const ValueError& e) {
    refused_line(e.what(), mask_secrets(result));
  });

  ReturnMapping rets;
  for (std::optional<ResultRecord> read; results.next(read);) {
    pacing.before_write();
    if (!read) continue;
    // The file is the result's that ends the text.
    const bool brings_file = file.bytes && results.at_end();
    if (brings_file) read->set("Content", std::string(*file.bytes));
    if (read->empty()) continue;
    if (const auto command = answered(m, device, *read))
      take_result(m, device, *command, *read, brings_file ? file : PostedFile{}, rets);
  }
  if (!rets.values().empty()) updateCmds(m, device, rets.values());
  device.state = TERMINAL_NORMAL;
  return "OK";
}

}  // namespace

void refused_line(std::string_view why, std::string_view result) {
  skipped_record_line(fmt::format("[*]devpost= result skipped, {}: {}", why, result));
}

std::string shown(const ResultRecord& record) {
  std::string out = "{";
  for (const auto& [k, v] : record) out += fmt::format("{}'{}': '{}'", out.size() > 1 ? ", " : "", k, v);
  return mask_secrets(out + "}");
}

Response devpost(const gate::Module& m, Request& request) {
  try {
    return gate::device_frame(m, request,
                              [&](Terminal& device) { return gate::Answer{post_results(m, request, device)}; });
  } catch (const std::exception& e) {
    // A server failure reaches the host, which answers 500: the device posts
    // its results again. What was done before the failure stays.
    if (!device_input_error(e)) throw;
    // A post that cannot be read is answered "OK": sent again, it would fail
    // again. The device is not cached.
    if (m.host.settings.debug() != 0) {
      console_report(e, "devpost");
      console_line(fmt::format("devpost== {}", e.what()));
    }
    Response response = head_response();
    gate::responseStr(response, "OK");
    return response;
  }
}

}  // namespace commands
