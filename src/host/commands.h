#pragma once
// The device command queue: rows of vantic_terminalcommand.
#include <cstdint>
#include <string_view>

namespace host {

class Connection;

// Queues a command for the device: a new pending row (no return value yet)
// with the text as given and the current local time as commit time. The new
// command's id. A failure throws DatabaseError.
int64_t saveCmd(Connection& conn, int64_t terminal_id, std::string_view content);

}  // namespace host
