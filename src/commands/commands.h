#pragma once
// The command channel: the poll that hands a device its queued commands, and
// the endpoint where it posts their results, with the follow-ups those
// results call for.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gate/module.h"
#include "host/base/errors.h"
#include "host/base/ordered_dict.h"
#include "host/devices/commands.h"
#include "host/net/http.h"
#include "host/store/models.h"

namespace commands {

// ------------------------------------------------------------------ the poll

// {URL_PREFIX}/getrequest: device figures (INFO, MCDU), then the pending
// commands as "C:{id}:{text}" lines, or "OK" when there is none; "ERROR"
// when anything fails. GB18030 for a device of language 83.
host::Response getreq(const gate::Module& m, host::Request& request);

// Queues the clock command, its date-time and time zone filled when sent.
inline constexpr std::string_view kClockTemplate = "SET OPTIONS DateTime=%s,MachineTZ=%s";
void SyncACTime(const gate::Module& m, const host::Terminal& device);

// What the delivery put into a poll's answer.
struct Delivery {
  std::string answer;
  int64_t lines = 0;
};
// Fetches the device's pending commands, fills their placeholders, appends
// their lines within the batch limits and marks them sent. The batch is
// claimed in one write transaction, so two polls of the device at the same
// moment never both take a command. A command whose filling fails or finds
// no data is closed unsent. May reset the device's stamps (the CHECK
// commands). A database failure throws: nothing is handed out.
Delivery deliver(const gate::Module& m, host::Terminal& device);

// Marks the device's commands `acmds` sent now (mark_commands_sent). A
// failure throws DatabaseError.
void updateTransTime(const gate::Module& m, const host::Terminal& device, const std::vector<int64_t>& acmds);
// Closes one command unsent (-1100, both times now). Never fails.
void updatecmdRet(const gate::Module& m, const host::Terminal& device, const host::PendingCommand& cmd);

// ------------------------------------------------------------------ results

// One posted result: item name -> text, as posted.
using ResultRecord = host::TextDict;

// Told of a result that cannot be read (its text and why); it is left out.
using UnreadableResult = std::function<void(std::string_view text, const host::ValueError& why)>;
// A result body as records, in posted order. A result with an item
// "Content" without "=" cannot be read: it is handed to `unreadable` and the
// others are read on; without `unreadable` it throws ValueError. Empty only
// when every result of the body is unreadable. A CR that ends a line is part
// of its line end, not of its last item (a Content value keeps it).
std::vector<ResultRecord> parsePosts(std::string_view data, const UnreadableResult& unreadable = {});
// One result whose items are separated by `split`.
ResultRecord parseAPost(std::string_view data, std::string_view split);

// The results of a body as parsePosts reads them, one at a time, each read
// only when asked for: a long body is read in pieces, between its reader's
// pauses.
class ResultReader {
 public:
  ResultReader(std::string_view data, UnreadableResult unreadable = {});
  // Reads the next result into `result`: its record, or none when it cannot
  // be read (it went to `unreadable`). False once there is none left.
  bool next(std::optional<ResultRecord>& result);
  // Where the value of the last result's Content item begins in the data;
  // none when it has no Content item (an information result's option lines
  // are none).
  std::optional<size_t> content_at() const { return content_at_; }

 private:
  enum class Shape { one_item_per_line, information, one_per_line };
  std::string_view data_;
  UnreadableResult unreadable_;
  Shape shape_;
  size_t pos_ = 0;  // where the next line begins; past the end once done
  std::optional<size_t> content_at_;
};

// {URL_PREFIX}/devicecmd: results recorded with their follow-ups, answered
// "OK" once the device is served. A result that answers no command of the
// device (no ID, an ID that is no integer, -1 or another device's), that
// cannot be read (a Return that is no integer, no CMD, a count check
// without an error Return whose window or count is unreadable), whose
// follow-up cannot read what the device sent, or that comes after its file
// command's result, is refused alone with a console line and not recorded;
// the others of the post are. A Content item of a result that may bring a
// file (any but a result of a command that asks for none) starts that file:
// its bytes run to the body's end, and nothing after its start is read as a
// result. The body is read as every device body is (decode_device_text), a
// byte-order mark that starts it as no text; a server failure (a file that
// cannot be written among them) reaches the host (HTTP 500, the device not
// cached), and the device posts again. A firmware or count-check result sent again queues no
// second follow-up.
host::Response devpost(const gate::Module& m, host::Request& request);

// Command id -> the "Return" text as posted, in the order ids first came.
using ReturnValues = std::vector<std::pair<int64_t, std::string>>;

// Prints the line of a result refused alone: why, and the result as posted
// (`shown` gives a record's, its secrets masked).
void refused_line(std::string_view why, std::string_view result);
std::string shown(const ResultRecord& record);

// The device's command that a result answers, as far as the result needs it.
struct AnsweredCommand {
  bool asks_for_file;  // see is_file_word
};
// None when the device has no command of that id.
std::optional<AnsweredCommand> answered_command(const gate::Module& m, const host::Terminal& device, int64_t cmd_id);

// Records a return value and the time (whole seconds) on the device's own
// command. The id when a row was updated, else none.
std::optional<int64_t> updateCmd(const gate::Module& m, const host::Terminal& device, int64_t cmd_id, int64_t ret);
// Records a return value and the time like updateCmd, but only on a command
// of the device that has none yet: true when this call recorded it, false
// for a result recorded before (a resend) or another device's command.
bool first_result(const gate::Module& m, const host::Terminal& device, int64_t cmd_id, int64_t ret);
// Records every result: the non-zero ones one by one in order, then the
// successes together, a few hundred ids per statement; the writer is given
// back between pieces. A value that is no integer throws ValueError; a
// database failure is printed ("updateCmds==") and passed on.
void updateCmds(const gate::Module& m, const host::Terminal& device, const ReturnValues& rets);

// After a large PutFile result: a complete firmware transfer queues the move
// (for main.gz.tmp) and a restart, an incomplete one the transfer again.
void checkUpgradeFW(const gate::Module& m, const host::Terminal& device, int64_t id, std::string_view ret);

// The command words that ask for a file (GetFile, Shell); a result of one
// carries the file back when its Return is above 0.
bool is_file_word(std::string_view word);

// The bytes a result brings for a file: everything after its own Content
// item's "=" to the end of the body, as posted (the records hold decoded
// text); none without a Content item. `content_at` is where that value
// begins in `text`, the body decoded (ResultReader::content_at).
struct PostedFile {
  std::optional<std::string_view> bytes;
};
PostedFile posted_file(std::string_view body, std::string_view text, std::optional<size_t> content_at);

// A result of a command of the device that asks for a file. The command
// keeps one result: this one is recorded, with its file, in one write
// transaction committed at once, only while the command has none. Its file,
// when it brings one (Return above 0, bytes after its own Content item,
// whatever its CMD), is stored in the device's upload folder under a name
// made from its FILENAME (safe_file_name: every name gives one), written
// beside it and renamed over it; when the result is not committed the file is removed again. Once the
// command has its result, the same result sent again (same return value,
// its file there) changes nothing and is not refused; any other result
// changes nothing and is refused alone (console line). FileError when the
// file cannot be written (the server's failure, told on the console):
// nothing is recorded, so the result can be sent again.
void file_command_result(const gate::Module& m, const host::Terminal& device, const PostedFile& posted, int64_t id,
                         int64_t ret, const ResultRecord& data);

// ---------------------------------------------------------------- query data

// {URL_PREFIX}/querydata: what a device sends back when asked for table
// rows ("tabledata", answered as the table store answers), table counts
// ("count", copied into the device's counters) or its options ("options");
// "OK" otherwise. Failures reach the host (HTTP 500, the device not cached).
host::Response querydata(const gate::Module& m, host::Request& request);

}  // namespace commands
