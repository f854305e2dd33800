// An attendance upload (table ATTLOG): every line a punch row, duplicates
// recognised by the punch tables' unique keys, then the device's stamp.
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "attendance/attendance.h"
#include "attendance/detail.h"
#include "attendance/fast_store.h"
#include "host/base/records.h"
#include "host/devices/stamps.h"
#include "host/files/files.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/visitors.h"
#include "host/store/sql.h"

namespace attendance {

using namespace host;

namespace {

using detail::debug_on;

// Lines per piece: a body is read, parsed and stored a piece at a time, each
// piece committed before the next is read. The writer is held for one
// piece's inserts at most (and for no more than the store's pacing turn:
// a piece whose inserts take longer is committed in parts), and what a
// piece parses is all that is in memory.
constexpr size_t kLinesPerPiece = 500;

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
  // Why the first of them failed.
  std::string first_error;
  // The lock failure of this body, once one line waited the busy time-out
  // for it: the lines after it fail the same way without waiting again.
  std::optional<std::string> lock_error;

  void record(std::string_view line, const ColumnDict& d, const std::string& error) {
    if (debug_on(m.host.settings))
      skipped_record_line(mask_secrets(fmt::format("linetolog= {} {}", error, dict_text(d))));
    if (text(d.get("emp_code", Value(""))) == m.g_test_code) detail::test_pin_trace(m, device, "777 ", error);
    if (isDBDuplicate(error)) return;
    if (first_error.empty()) first_error = error;
    if (error.find("database is locked") != std::string::npos) {
      if (!lock_error) lock_error = error;
      error_lines.push_back(fmt::format("{} locked", line));
      m.host.files.appendFile(fmt::format("TABLELOCK(cdata):{};{}", error, line), device.sn);
      return;
    }
    error_lines.emplace_back(line);
    m.host.files.appendFile(fmt::format("ERROR(cdata):{};{}", error, line), device.sn);
    saveDevLog(m, device.id, 1, 1, log_text(line, error), "Transaction");
  }

  // A line past a width is refused for its content: told, and not counted
  // among the failed lines, which the device would send again and again.
  void refuse(std::string_view line, const std::string& error) {
    skipped_record_line(mask_secrets(fmt::format("[*]ATTLOG line of {} refused: {}", device.sn, error)));
    saveDevLog(m, device.id, 1, 1, log_text(line, error), "Transaction");
  }

  static std::string log_text(std::string_view line, std::string_view error) {
    return cut_chars(fmt::format("{} {}", cut_chars(line, 30), error), 80);
  }
};

// The inserts of one upload, a piece at a time. A piece's rows count as
// stored only once they are committed; a piece that fails to commit hands
// its rows to the failure sorting. A caller's open transaction is the
// caller's to commit.
class PunchWriter {
 public:
  PunchWriter(Connection& conn, Failures& failures)
      : conn_(conn), failures_(failures), owns_(!conn.in_transaction()), pacing_(conn, kLinesPerPiece) {}

  // Inserts one row (its statement built from `d`) into the piece, taking
  // `d` over once it is in; throws the database's failure (a lock when the
  // piece cannot begin). Once the rows so far have held the writer for a
  // pacing turn, they are committed before this one, as at a piece's end;
  // never after the last row, which goes with the caller's next writes.
  void insert(const std::string& sql, const Params& params, std::string_view line, ColumnDict& d) {
    paced([&] { return pacing_.before_write(); });
    if (owns_ && !conn_.in_transaction()) conn_.begin();
    customSqlEx(conn_, sql, params);
    pending_.push_back({line, std::move(d)});
  }

  // Ends the piece's transaction. Within a request its rows are committed
  // with the request's next commit (give_back(), or the request's end).
  void end_piece() {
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
      lost(e);
    }
  }

  // Commits what the request wrote so far and gives the writer back, so the
  // next piece is read without holding it and other requests write meanwhile.
  void give_back() {
    paced([&] {
      pacing_.end_turn();
      return true;
    });
  }

  // On a failure that ends the upload: keep what was inserted, say nothing.
  void end_quietly() noexcept {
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

  // Rows inserted and not yet committed with a group: the request's commit holds them.
  size_t pending() const { return pending_.size(); }

 private:
  // A pacing call: the rows it committed are stored, those of a commit that
  // failed go to the failure sorting.
  template <class Call>
  void paced(Call&& call) {
    try {
      if (call()) pending_.clear();
    } catch (const DatabaseError& e) {
      lost(e);
    }
  }

  void lost(const DatabaseError& e) {
    auto rows = std::move(pending_);
    pending_.clear();
    for (auto& row : rows) failures_.record(row.line, row.d, e.what());
  }

  struct Row {
    std::string_view line;
    ColumnDict d;
  };
  Connection& conn_;
  Failures& failures_;
  const bool owns_;
  std::vector<Row> pending_;
  WriterPacing pacing_;
};

void archive_body(const gate::Module& m, const Terminal& device, std::string_view rawData) {
  if (m.g_transactions_path.empty()) return;
  // Walked from the additional-files folder, as the upload area is, so a
  // link in place of the archive folder is refused too.
  const std::filesystem::path folder(m.g_transactions_path);
  try {
    check_file_name(device.sn);
    saveLogToFile({folder.parent_path(), folder.filename() / (device.sn + ".txt")}, rawData);
  } catch (const LinkRefused& e) {
    skipped_record_line(fmt::format("[*]Punch archive of {} not written: {}", device.sn, e.what()));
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
  std::string failure;                   // why the first of them failed
  size_t uncommitted = 0;                // rows left for the request's commit
};

// Where the `limit`-th non-empty line from `start` ends, past its line end
// (the end of the body when fewer follow), and how many non-empty lines that
// passed.
std::pair<size_t, size_t> after_lines(std::string_view rawData, size_t start, size_t limit) {
  size_t lines = 0;
  while (auto line = next_line(rawData, start))
    if (!line->empty() && ++lines == limit) return {start, lines};
  return {rawData.size(), lines};
}

// Where the piece that starts at `start` ends: past the line end of its
// kLinesPerPiece-th non-empty line, or at the end of the body.
size_t piece_end(std::string_view rawData, size_t start) {
  return after_lines(rawData, start, kLinesPerPiece).first;
}

// One punch of a piece, parsed, before it is stored.
struct Punch {
  std::string_view line;
  ColumnDict d;
  bool unregistered;
  std::pair<std::string, Params> insert;  // none in batch mode
  std::string refused;                    // why its statement could not be built
  bool past_bound = false;                // refused for a value past its width
};

// Parses the lines of one piece into `punches`; false when a line could not
// be read, which ends the body there.
bool read_piece(const gate::Module& m, const Terminal& device, std::string_view piece, bool batch_mode,
                detail::UploadMemo& memo, LinePass& pass, std::vector<Punch>& punches) {
  auto& host = m.host;
  memo.employees.clear();
  try {
    detail::prefetch_employees(m, device, piece, memo);
  } catch (const DatabaseError&) {
    // Each line looks its employee up itself then.
  }
  for (const std::string_view line : body_lines(piece)) {
    if (line.empty()) continue;

    ++pass.okc;
    std::optional<ColumnDict> punch;
    try {
      punch = detail::line_to_log(m, device, line, &memo);
    } catch (const std::exception& e) {
      skipped_record_line(mask_secrets(fmt::format("[*]Line to log error: {}", e.what())));
      ++pass.format_errors;
      host.files.tempFile(fmt::format("logs_exception_{}.txt", device.sn),
                          fmt::format("{} {} {}", strftime(DateTime::now()), line, e.what()));
      // The device resends from its stamp, which stays: the rest of the body comes again.
      return false;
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
      } catch (const PastBound& e) {
        p.refused = e.what();
        p.past_bound = true;
      } catch (const std::exception& e) {
        p.refused = e.what();
      }
    }
    punches.push_back(std::move(p));
    // Failed lines count too: the stamp does not move while any line failed.
    if (punch_time.is_datetime() && punch_time.as_datetime() > pass.max_log_punch_time)
      pass.max_log_punch_time = punch_time.as_datetime();
  }
  return true;
}

// Parses and stores every line of an attendance body, sorting the failures,
// a piece at a time: a piece is read with no write lock held, then its rows
// are written. Within a request each piece is committed before the next is
// read, except the last: the caller's writes after it (the stamp) are
// committed with it.
LinePass store_lines(const gate::Module& m, Terminal& device, std::string_view rawData, bool batch_mode) {
  auto& conn = m.host.conn();
  LinePass pass;
  Failures failures{m, device, {}, {}, {}};
  PunchWriter writer(conn, failures);
  detail::UploadMemo memo;
  std::vector<Punch> punches;

  archive_body(m, device, rawData);
  try {
    bool readable = true;
    for (size_t start = 0; readable && start < rawData.size();) {
      if (start > 0) writer.give_back();
      const size_t end = piece_end(rawData, start);
      punches.clear();
      readable = read_piece(m, device, rawData.substr(start, end - start), batch_mode, memo, pass, punches);
      start = end;

      // The lookups' upload-log rows go with the punches, after the read;
      // once one fails (a held lock), the rest would only wait for it again.
      if (!failures.lock_error)
        for (auto& content : memo.lookup_logs)
          if (saveDevLog(m, device.id, 1, 1, content, "Transaction")) break;
      memo.lookup_logs.clear();
      for (auto& p : punches) {
        visitor_hook(m, device, p.line, p.d);
        if (p.past_bound) {
          failures.refuse(p.line, p.refused);
          continue;
        }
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
      writer.end_piece();
    }
  } catch (...) {
    writer.end_quietly();
    throw;
  }
  pass.error_lines = std::move(failures.error_lines);
  pass.failure = std::move(failures.first_error);
  pass.uncommitted = writer.pending();
  return pass;
}

void write_failed_lines(const gate::Module& m, const Terminal& device, const std::vector<std::string>& error_lines) {
  if (error_lines.empty()) return;
  std::string joined = error_lines.front();
  for (size_t i = 1; i < error_lines.size(); ++i) joined += "\n" + error_lines[i];
  m.host.files.tempFile(fmt::format("lines_db_{}_{}.txt", device.sn, strftime(DateTime::now(), "%Y%m%d")), joined);
}

}  // namespace

int64_t punch_lines(std::string_view body) {
  return static_cast<int64_t>(after_lines(body, 0, SIZE_MAX).second);
}

SaveCounts save_transaction(const gate::Module& m, Terminal& device, std::string_view rawData,
                            const Request* request, bool /*new_record: punches never create employees*/,
                            bool batch_mode) {
  auto& host = m.host;
  auto& conn = host.conn();
  LinePass pass = store_lines(m, device, rawData, batch_mode);
  SaveCounts counts;
  counts.okc = pass.okc;
  counts.failure = std::move(pass.failure);

  // Before the stamp, so the stamp never passes punches that are not stored.
  if (batch_mode) bulk_insert(conn, pass.batch_logs);
  counts.uncommitted = static_cast<int64_t>(pass.uncommitted + pass.batch_logs.size());

  const std::string stamp = new_log_stamp(request, pass.max_log_punch_time);
  counts.total_error = static_cast<int64_t>(pass.error_lines.size()) + pass.format_errors;
  if (counts.total_error == 0) keep_log_stamp(conn, device, stamp);
  host.cache().set(fmt::format("{}_logstamp_", text(host.settings.get("UNIT"))), Value(text_form(DateTime::now())),
                   300);
  write_failed_lines(m, device, pass.error_lines);
  return counts;
}

void keep_log_stamp(Connection& conn, Terminal& device, std::string_view stamp) {
  if (stamp == device.log_stamp || !stamp_to_keep(device, "Stamp", stamp)) return;
  // The record in memory moves only once its row did.
  objects<Terminal>(conn).update({{"id", device.id}}, {{"log_stamp", Value(std::string(stamp))}});
  device.log_stamp = std::string(stamp);
}

CacheCounts save_attlog_to_cache(const gate::Module& m, Terminal& device, std::string_view body) {
  // Committed in the same groups as the normal route: a large body neither
  // holds the write lock for long nor keeps all its rows pending in memory.
  LinePass pass = store_lines(m, device, body, false);
  write_failed_lines(m, device, pass.error_lines);
  const int64_t failed = static_cast<int64_t>(pass.error_lines.size()) + pass.format_errors;
  return {failed, pass.okc - failed, std::move(pass.failure), static_cast<int64_t>(pass.uncommitted)};
}

}  // namespace attendance
