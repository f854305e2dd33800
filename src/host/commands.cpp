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

DateTime resend_before(const Settings& settings) {
  return DateTime::now().plus_seconds(-command_resend_delay(settings));
}

namespace {

// Rows of the device with no return value, never sent or last sent before
// the parameter `resend_before` names. Send times are stored as text_form(),
// which sorts like the time. A row sent before the last send was kept has
// only its transfer time.
std::string pending_condition(std::string_view resend_before) {
  return "return_value IS NULL AND (transfer_time IS NULL OR COALESCE(last_send_time, transfer_time) < " +
         std::string(resend_before) + ")";
}

int64_t mark_sent(Connection& conn, int64_t terminal_id, const std::vector<int64_t>& ids,
                  const DateTime* resend_before) {
  if (ids.empty()) return 0;
  // Bound as their text, formatted here rather than under the write lock.
  const Value now(text_form(DateTime::now()));
  Params params;
  params.reserve(ids.size() + 4);
  params.emplace_back(now);
  params.emplace_back(now);
  params.emplace_back(terminal_id);
  std::string in;
  for (int64_t id : ids) {
    params.emplace_back(id);
    in += (in.empty() ? "" : ", ") + placeholder(params.size());
  }
  std::string sql = "UPDATE " + quote_ident(TerminalCommand::meta().db_table) + " SET last_send_time = " +
                    placeholder(1) + ", transfer_time = COALESCE(transfer_time, " + placeholder(2) +
                    ") WHERE terminal_id = " + placeholder(3) + " AND id IN (" + in + ")";
  if (resend_before) {
    params.emplace_back(text_form(*resend_before));
    sql += " AND " + pending_condition(placeholder(params.size()));
  }
  return conn.exec(sql, params);
}

}  // namespace

std::vector<PendingCommand> deviceCmd(Host& host, const Terminal& device, int64_t size, int64_t after_id) {
  return deviceCmd(host, device, size, after_id, resend_before(host.settings));
}

std::vector<PendingCommand> deviceCmd(Host& host, const Terminal& device, int64_t size, int64_t after_id,
                                      const DateTime& resend_before) {
  // terminal_id seeks the pending index, which holds only the rows without
  // a result ("return_value IS NULL") and yields them in id order: a poll
  // reads only the device's unanswered rows, and an idle device has none
  // or few.
  static const std::string sql = "SELECT id, content, transfer_time FROM " +
                                 quote_ident(TerminalCommand::meta().db_table) + " WHERE terminal_id = " +
                                 placeholder(1) + " AND id > " + placeholder(2) + " AND " +
                                 pending_condition(placeholder(3)) + " ORDER BY id LIMIT " + placeholder(4);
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
  mark_sent(conn, terminal_id, ids, nullptr);
}

int64_t mark_pending_commands_sent(Connection& conn, int64_t terminal_id, const std::vector<int64_t>& ids,
                                   const DateTime& resend_before) {
  return mark_sent(conn, terminal_id, ids, &resend_before);
}

}  // namespace host
