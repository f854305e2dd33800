#include "host/commands.h"

#include "host/db.h"
#include "host/models.h"

namespace host {

int64_t saveCmd(Connection& conn, int64_t terminal_id, std::string_view content) {
  TerminalCommand cmd;
  cmd.terminal_id = terminal_id;
  cmd.content = std::string(content);
  cmd.commit_time = DateTime::now();
  objects<TerminalCommand>(conn).insert(cmd);
  return cmd.id;
}

}  // namespace host
