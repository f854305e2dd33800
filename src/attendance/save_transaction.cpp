// An attendance upload (table ATTLOG): every line a punch row, duplicates
// recognised by the punch tables' unique keys, then the device's stamp.
#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "attendance/attendance.h"
#include "attendance/detail.h"
#include "attendance/fast_store.h"
#include "host/console.h"
#include "host/files.h"
#include "host/host.h"
#include "host/sql.h"
#include "host/visitors.h"

namespace attendance {

using namespace host;

namespace {

using detail::debug_on;

// Rows per commit: the write lock is held for one group at most, so other
// uploads do not wait out their busy time-out behind a large body.
constexpr size_t kRowsPerCommit = 500;

// The stamp of an upload that reached no punch.
const DateTime kNoPunchTime = DateTime::make(2000, 1, 1);

std::string dict_text(const ColumnDict& d) {
  std::string out = "{";
  for (auto& [k, v] : d) out += fmt::format("{}{}: {}", out.size() > 1 ? ", " : "", k, text(v));
  return out + "}";
}

bool force_verify_type(const Settings& settings) {
  const Value v = settings.get("FORCE_VERIFY_TYPE", Value(0));
  return truth(v) && to_int(v, 0) != -1;
}

// A punch that names nobody goes to the Unregister table.
bool is_unregistered(const ColumnDict& d, const Settings& settings) {
  if (truth(d.get("emp_id", Value()))) return false;
  const std::string emp_code = text(d.get("emp_code", Value("")));
  return emp_code == "0" || emp_code.empty() || force_verify_type(settings);
}

// The failure of one line's insert, sorted: a lock and any other failure are
// errors of the upload, a duplicate is a punch stored before.
struct Failures {
  const gate::Module& m;
  const Terminal& device;
  std::vector<std::string> error_lines;
  // The lock failure of this body, once one line waited the busy time-out
  // for it: the lines after it fail the same way without waiting again.
  std::optional<std::string> lock_error;

  void record(std::string_view line, const ColumnDict& d, const std::string& error) {
    if (debug_on(m.host.settings))
      console_line(mask_secrets(fmt::format("linetolog= {} {}", error, dict_text(d))));
    if (text(d.get("emp_code", Value(""))) == m.g_test_code) detail::test_pin_trace(m, device, "777 ", error);
    if (error.find("database is locked") != std::string::npos) {
      if (!lock_error) lock_error = error;
      error_lines.push_back(fmt::format("{} locked", line));
      m.host.files.appendFile(fmt::format("TABLELOCK(cdata):{};{}", error, line), device.sn);
      return;
    }
    if (isDBDuplicate(error)) return;
    error_lines.emplace_back(line);
    m.host.files.appendFile(fmt::format("ERROR(cdata):{};{}", error, line), device.sn);
    saveDevLog(m, device.id, 1, 1, cut_chars(fmt::format("{} {}", cut_chars(line, 30), error), 80), "Transaction");
  }
};

// The inserts of one upload, grouped into transactions. A row counts as
// stored only once its group is committed; a group that fails to commit
// hands its rows to the failure sorting. A caller's open transaction is the
// caller's to commit.
class PunchWriter {
 public:
  PunchWriter(Connection& conn, Failures& failures, size_t rows_per_commit)
      : conn_(conn), failures_(failures), owns_(!conn.in_transaction()), rows_per_commit_(rows_per_commit) {}

  // Inserts one row (its statement built from `d`) into the group, taking
  // `d` over once it is in; throws the database's failure (a lock when the
  // group cannot begin).
  void insert(const std::string& sql, const Params& params, std::string_view line, ColumnDict& d) {
    if (owns_ && !conn_.in_transaction()) conn_.begin();
    customSqlEx(conn_, sql, params);
    pending_.push_back({line, std::move(d)});
    if (pending_.size() >= rows_per_commit_) commit();
  }

  void commit() {
    if (!owns_ || !conn_.in_transaction()) {
      pending_.clear();
      return;
    }
    try {
      conn_.commit();
    } catch (const DatabaseError& e) {
      try {
        conn_.rollback();
      } catch (const DatabaseError&) {
        // The database ended the transaction itself.
      }
      auto lost = std::move(pending_);
      pending_.clear();
      for (auto& row : lost) failures_.record(row.line, row.d, e.what());
    }
    pending_.clear();
  }

  // On a failure that ends the upload: keep what was inserted, say nothing.
  void commit_quietly() noexcept {
    try {
      if (owns_ && conn_.in_transaction()) conn_.commit();
    } catch (...) {
      try {
        conn_.rollback();
      } catch (...) {
      }
    }
    pending_.clear();
  }

 private:
  struct Row {
    std::string_view line;
    ColumnDict d;
  };
  Connection& conn_;
  Failures& failures_;
  const bool owns_;
  const size_t rows_per_commit_;
  std::vector<Row> pending_;
};

void archive_body(const gate::Module& m, const Terminal& device, std::string_view rawData) {
  if (m.g_transactions_path.empty()) return;
  try {
    check_file_name(device.sn);
    saveLogToFile((std::filesystem::path(m.g_transactions_path) / (device.sn + ".txt")).string(), rawData);
  } catch (...) {
    // The archive is a convenience; the punches are stored without it.
  }
}

void visitor_hook(const gate::Module& m, const Terminal& device, std::string_view line, const ColumnDict& d) {
  if (!m.g_support_chronoledge_visitor) return;
  const std::string emp_code = text(d.get("emp_code", Value("")));
  if (emp_code.empty()) return;
  std::optional<std::string> company;
  if (const Value* c = d.find("company_id")) company = text(*c);
  if (visitor_exists(m.host.conn(), emp_code, company)) process_transaction2visitor(m.host, device, line, d);
}

// Batch mode: the collected punches in one transaction; rows already stored
// are skipped. A failure undoes the batch and reaches the caller.
void bulk_insert(Connection& conn, const std::vector<ColumnDict>& batch_logs) {
  if (batch_logs.empty()) return;
  const bool owns = !conn.in_transaction();
  if (owns) conn.begin();
  try {
    for (auto& d : batch_logs) {
      auto [sql, params] = getSQL_insert_new(Transaction::meta().db_table, d);
      customSqlEx(conn, sql + " ON CONFLICT DO NOTHING", params);
    }
    if (owns) conn.commit();
  } catch (...) {
    if (owns) {
      try {
        conn.rollback();
      } catch (const DatabaseError&) {
      }
    }
    throw;
  }
}

std::string new_log_stamp(const Request* request, const DateTime& max_log_punch_time) {
  if (request) {
    if (auto stamp = request->param("Stamp"); stamp && !stamp->empty()) return *stamp;
  }
  return std::to_string(OldEncodeTime(max_log_punch_time));
}

// What the line loop of one upload leaves behind.
struct LinePass {
  int64_t okc = 0;            // non-empty lines taken up
  int64_t format_errors = 0;  // lines that could not be read (the loop ends there)
  DateTime max_log_punch_time = kNoPunchTime;
  std::vector<ColumnDict> batch_logs;
  std::vector<std::string> error_lines;  // lines whose insert failed
};

// Parses and stores every line of an attendance body, sorting the failures.
// Rows are committed in groups of `rows_per_commit`.
LinePass store_lines(const gate::Module& m, Terminal& device, std::string_view rawData, bool batch_mode,
                     size_t rows_per_commit) {
  auto& host = m.host;
  auto& conn = host.conn();
  LinePass pass;
  Failures failures{m, device, {}, {}};
  PunchWriter writer(conn, failures, rows_per_commit);
  detail::UploadMemo memo;

  archive_body(m, device, rawData);
  try {
    detail::prefetch_employees(m, device, rawData, memo);
  } catch (const DatabaseError&) {
    // Each line looks its employee up itself then.
  }

  // The body is read whole before anything is stored: reading needs no
  // write lock, so the writer is held for the inserts alone.
  struct Punch {
    std::string_view line;
    ColumnDict d;
    bool unregistered;
    std::pair<std::string, Params> insert;  // none in batch mode
    std::string refused;                    // why its statement could not be built
  };
  std::vector<Punch> punches;
  try {
    size_t start = 0;
    while (start <= rawData.size()) {
      const size_t end = std::min(rawData.find('\n', start), rawData.size());
      const std::string_view line = rawData.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;

      ++pass.okc;
      std::optional<ColumnDict> punch;
      try {
        punch = detail::line_to_log(m, device, line, &memo);
      } catch (const std::exception& e) {
        console_line(mask_secrets(fmt::format("[*]Line to log error: {}", e.what())));
        ++pass.format_errors;
        host.files.tempFile(fmt::format("logs_exception_{}.txt", device.sn),
                            fmt::format("{} {} {}", strftime(DateTime::now()), line, e.what()));
        // The device resends from its stamp, which stays: the rest of the body comes again.
        break;
      }
      if (!punch || punch->empty()) {
        host.files.tempFile(fmt::format("logs_invalid_{}_{}.txt", device.sn, strftime(DateTime::now(), "%Y%m")),
                            line);
        continue;
      }
      const Value punch_time = punch->get("punch_time", Value());
      const bool unregistered = is_unregistered(*punch, host.settings);
      Punch p{line, std::move(*punch), unregistered, {}, {}};
      // A row the statement cannot take fails as its insert would: that line only.
      if (!batch_mode || unregistered) {
        try {
          p.insert = getSQL_insert_new(unregistered ? Unregister::meta().db_table : Transaction::meta().db_table, p.d);
        } catch (const std::exception& e) {
          p.refused = e.what();
        }
      }
      punches.push_back(std::move(p));
      // Failed lines count too: the stamp does not move while any line failed.
      if (punch_time.is_datetime() && punch_time.as_datetime() > pass.max_log_punch_time)
        pass.max_log_punch_time = punch_time.as_datetime();
    }

    for (auto& p : punches) {
      visitor_hook(m, device, p.line, p.d);
      if (batch_mode && !p.unregistered) {
        pass.batch_logs.push_back(std::move(p.d));
        continue;
      }
      try {
        if (failures.lock_error) throw DatabaseError(*failures.lock_error);
        if (!p.refused.empty()) throw ValueError(p.refused);
        writer.insert(p.insert.first, p.insert.second, p.line, p.d);
      } catch (const std::exception& e) {
        failures.record(p.line, p.d, e.what());
      }
    }
    writer.commit();
  } catch (...) {
    writer.commit_quietly();
    throw;
  }
  pass.error_lines = std::move(failures.error_lines);
  return pass;
}

void write_failed_lines(const gate::Module& m, const Terminal& device, const std::vector<std::string>& error_lines) {
  if (error_lines.empty()) return;
  std::string joined = error_lines.front();
  for (size_t i = 1; i < error_lines.size(); ++i) joined += "\n" + error_lines[i];
  m.host.files.tempFile(fmt::format("lines_db_{}_{}.txt", device.sn, strftime(DateTime::now(), "%Y%m%d")), joined);
}

}  // namespace

SaveCounts save_transaction(const gate::Module& m, Terminal& device, std::string_view rawData,
                            const Request* request, bool /*new_record: punches never create employees*/,
                            bool batch_mode) {
  auto& host = m.host;
  auto& conn = host.conn();
  LinePass pass = store_lines(m, device, rawData, batch_mode, kRowsPerCommit);
  SaveCounts counts;
  counts.okc = pass.okc;

  // Before the stamp, so the stamp never passes punches that are not stored.
  if (batch_mode) bulk_insert(conn, pass.batch_logs);

  const std::string stamp = new_log_stamp(request, pass.max_log_punch_time);
  counts.total_error = static_cast<int64_t>(pass.error_lines.size()) + pass.format_errors;
  if (counts.total_error == 0) keep_log_stamp(conn, device, stamp);
  host.cache().set(fmt::format("{}_logstamp_", text(host.settings.get("UNIT"))), Value(text_form(DateTime::now())),
                   300);
  write_failed_lines(m, device, pass.error_lines);
  return counts;
}

void keep_log_stamp(Connection& conn, Terminal& device, std::string_view stamp) {
  if (stamp == device.log_stamp || !parse_int(stamp)) return;
  device.log_stamp = std::string(stamp);
  objects<Terminal>(conn).update({{"id", device.id}}, {{"log_stamp", device.log_stamp}});
}

std::pair<int64_t, int64_t> save_attlog_to_cache(const gate::Module& m, Terminal& device, std::string_view body) {
  // Committed in the same groups as the normal route: a large body neither
  // holds the write lock for long nor keeps all its rows pending in memory.
  LinePass pass = store_lines(m, device, body, false, kRowsPerCommit);
  write_failed_lines(m, device, pass.error_lines);
  int64_t failed = static_cast<int64_t>(pass.error_lines.size()) + pass.format_errors;
  return {failed, pass.okc - failed};
}

}  // namespace attendance
