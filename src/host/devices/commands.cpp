#include "host/devices/commands.h"

#include "host/host.h"
#include "host/store/db.h"
#include "host/store/models.h"

namespace host {

int64_t command_resend_delay(const Settings& settings) {
  return settings.get_int_in("comm", "command_resend_delay");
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

// The statement that marks the device's commands `ids` sent now: the last
// send time, and the transfer time of those never sent before. With
// `resend_before`, it marks them only if every one is still pending, else
// none: the count it checks is taken before any row is changed. Bound as
// text, formatted here rather than under the write lock.
std::pair<std::string, Params> mark_sent(int64_t terminal_id, const std::vector<int64_t>& ids,
                                         const DateTime* resend_before) {
  const Value now(text_form(DateTime::now()));
  Params params{now, now, Value(terminal_id)};
  params.reserve(ids.size() + 5);
  std::string where = "terminal_id = " + placeholder(3);
  if (resend_before) {
    params.emplace_back(text_form(*resend_before));
    where += " AND " + pending_condition(placeholder(params.size()));
  }
  std::string in;
  for (int64_t id : ids) {
    params.emplace_back(id);
    in += (in.empty() ? "" : ", ") + placeholder(params.size());
  }
  where += " AND id IN (" + in + ")";
  const std::string table = quote_ident(TerminalCommand::meta().db_table);
  std::string sql = "UPDATE " + table + " SET last_send_time = " + placeholder(1) +
                    ", transfer_time = COALESCE(transfer_time, " + placeholder(2) + ") WHERE " + where;
  if (resend_before) {
    params.emplace_back(static_cast<int64_t>(ids.size()));
    sql += " AND (SELECT COUNT(*) FROM " + table + " WHERE " + where + ") = " + placeholder(params.size());
  }
  return {std::move(sql), std::move(params)};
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
  if (ids.empty()) return;
  const auto [sql, params] = mark_sent(terminal_id, ids, nullptr);
  conn.exec(sql, params);
}

bool claim_pending_commands(Connection& conn, int64_t terminal_id, const std::vector<int64_t>& ids,
                            const DateTime& resend_before, Durability durability) {
  if (ids.empty()) return true;
  const auto [sql, params] = mark_sent(terminal_id, ids, &resend_before);
  return conn.exec_committed(sql, params, durability) == static_cast<int64_t>(ids.size());
}

}  // namespace host
