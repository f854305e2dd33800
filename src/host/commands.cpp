#include "host/commands.h"

#include "host/db.h"
#include "host/host.h"
#include "host/models.h"

namespace host {

int64_t command_resend_delay(const Settings& settings) {
  return settings.get_int_in("comm", "command_resend_delay", kDefaultCommandResendDelay);
}

int64_t saveCmd(Connection& conn, int64_t terminal_id, std::string_view content) {
  TerminalCommand cmd;
  cmd.terminal_id = terminal_id;
  cmd.content = std::string(content);
  cmd.commit_time = DateTime::now();
  objects<TerminalCommand>(conn).insert(cmd);
  return cmd.id;
}

std::vector<PendingCommand> deviceCmd(Host& host, const Terminal& device, int64_t size, int64_t after_id) {
  // terminal_id and "return_value IS NULL" seek the pending index, which
  // also yields the rows in id order: a poll reads only the device's
  // unanswered rows, and an idle device has none or few.
  // Send times are stored as text_form(), which sorts like the time. A row
  // sent before the last send was kept has only its transfer time.
  static const std::string sql = "SELECT id, content, transfer_time FROM " +
                                 quote_ident(TerminalCommand::meta().db_table) + " WHERE terminal_id = " +
                                 placeholder(1) + " AND return_value IS NULL AND id > " + placeholder(2) +
                                 " AND (transfer_time IS NULL OR COALESCE(last_send_time, transfer_time) < " +
                                 placeholder(3) + ") ORDER BY id LIMIT " + placeholder(4);
  const DateTime resend_before = DateTime::now().plus_seconds(-command_resend_delay(host.settings));
  std::vector<PendingCommand> out;
  for (auto& row : host.conn().query(sql, {Value(device.id), Value(after_id), Value(resend_before), Value(size)})) {
    PendingCommand cmd;
    cmd.id = to_int(row.at("id"));
    cmd.content = row.at("content").is_none() ? "" : text(row.at("content"));
    cmd.transfer = !row.at("transfer_time").is_none();
    out.push_back(std::move(cmd));
  }
  return out;
}

void mark_commands_sent(Connection& conn, int64_t terminal_id, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  const DateTime now = DateTime::now();
  Params params;
  params.reserve(ids.size() + 3);
  params.emplace_back(now);
  params.emplace_back(now);
  params.emplace_back(terminal_id);
  std::string in;
  for (int64_t id : ids) {
    params.emplace_back(id);
    in += (in.empty() ? "" : ", ") + placeholder(params.size());
  }
  conn.exec("UPDATE " + quote_ident(TerminalCommand::meta().db_table) + " SET last_send_time = " + placeholder(1) +
                ", transfer_time = COALESCE(transfer_time, " + placeholder(2) + ") WHERE terminal_id = " +
                placeholder(3) + " AND id IN (" + in + ")",
            params);
}

}  // namespace host
