#pragma once
// The device command queue: rows of vantic_terminalcommand.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class Connection;
enum class Durability;
struct DateTime;
class Host;
class Settings;
struct Terminal;

// Commands fetched for one poll. A device keeps the lines of a poll until it
// has run them all and posts every result in one body; fifty results stay a
// body of a few kilobytes.
inline constexpr int64_t MAX_CMD_BATCH_SIZE = 50;
// Characters of a poll answer after which no further command is added (the
// line that crosses it still goes out whole). 16384 characters stay within
// 64 KiB in any encoding the devices read (at most four bytes a character),
// a receive buffer even small panels can be expected to have.
inline constexpr int64_t MAX_CMD_DATA_SIZE = 16384;
// Stored command texts after which a batch ends: the device restarts or
// wipes its data, and lines after them in the same answer would be lost or
// run against data being wiped.
inline constexpr std::array<std::string_view, 2> CMD_BREAKPOINTS{"REBOOT", "CLEAR DATA"};

// A sent command without a result goes out again after this many seconds
// ([comm] command_resend_delay; by default long enough for a firmware
// transfer to finish before the same transfer is offered again).
int64_t command_resend_delay(const Settings& settings);

// Queues a command for the device: a new pending row (no return value yet)
// with the text as given and the current local time as commit time. The new
// command's id. A failure throws DatabaseError.
int64_t saveCmd(Connection& conn, int64_t terminal_id, std::string_view content);

// One command waiting for a device.
struct PendingCommand {
  int64_t id = 0;
  std::string content;  // as stored, placeholders unfilled
  bool transfer = false;  // sent before (its transfer time is set)
};

// The device's pending commands in id order, at most `size`, of ids above
// `after_id`: no return value yet, and never sent or last sent before
// `resend_before` (the resend delay ago, when not given). One indexed query;
// a failure throws DatabaseError.
std::vector<PendingCommand> deviceCmd(Host& host, const Terminal& device, int64_t size, int64_t after_id = 0);
std::vector<PendingCommand> deviceCmd(Host& host, const Terminal& device, int64_t size, int64_t after_id,
                                      const DateTime& resend_before);
// Now less the resend delay.
DateTime resend_before(const Settings& settings);

// Marks the device's commands `ids` as sent now: their last send time, and
// the transfer time of those never sent before (the first send stays). A
// failure throws DatabaseError.
void mark_commands_sent(Connection& conn, int64_t terminal_id, const std::vector<int64_t>& ids);
// As mark_commands_sent, if every one of `ids` is still pending as deviceCmd
// with `resend_before` finds them, else none of them: true when marked. One
// statement, committed (to `durability`) when it returns, as
// Connection::exec_committed.
bool claim_pending_commands(Connection& conn, int64_t terminal_id, const std::vector<int64_t>& ids,
                            const DateTime& resend_before, Durability durability);

}  // namespace host
