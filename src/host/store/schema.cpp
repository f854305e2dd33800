#include "host/store/schema.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/base/errors.h"
#include "host/net/console.h"
#include "host/store/db.h"
#include "host/store/schema_steps.h"

namespace host {

namespace {

using schema::Step;
using schema::with_dialect;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void ensure_version_table(Connection& conn) {
  conn.exec("CREATE TABLE IF NOT EXISTS termgate_schema (version INTEGER NOT NULL)");
}

// The folder SQLite writes the steps' temporary files to, found as it finds
// it: the first of these that is a folder the process may write in.
std::string temporary_folder() {
  std::vector<const char*> candidates = {std::getenv("SQLITE_TMPDIR"), std::getenv("TMPDIR"), "/var/tmp",
                                         "/usr/tmp", "/tmp"};
  for (const char* dir : candidates) {
    struct stat st;
    if (dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0) return dir;
  }
  return ".";
}

// Free bytes of the disk holding `folder`, as this process may use them
// (root may use the part kept for it); none when it cannot be read.
std::optional<uint64_t> free_bytes(const std::string& folder) {
  struct statvfs st;
  if (statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(geteuid() == 0 ? st.f_bfree : st.f_bavail) * st.f_frsize;
}

std::string size_text(std::optional<uint64_t> bytes) {
  if (!bytes) return "an unknown amount";
  return fmt::format("{:.1f} MiB", static_cast<double>(*bytes) / (1 << 20));
}

// A disk left with less than this after a failed write is the one that
// filled: a write fails when what is left is less than its pages.
constexpr uint64_t kNearlyFull = 1 << 20;

// Where a failed step ran out of room. SQLite's message says a disk was
// full or failed, not whose: the file's own (its log takes the step's
// changes) or the temporary files' (the step's sorts). The log keeps what
// was written before the failure, while the temporary files are removed
// with it: the file's own disk still shows full afterwards, theirs no
// longer does.
std::string failure_place(const DatabaseError& e, const std::string& file) {
  const std::string temporary = temporary_folder();
  const std::string_view message = e.what();
  if (message.find("database or disk is full") == std::string_view::npos &&
      message.find("disk I/O error") == std::string_view::npos)
    return "its temporary files go to " + temporary;
  std::string folder = std::filesystem::path(file).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat own, theirs;
  const auto own_free = free_bytes(folder);
  if (stat(folder.c_str(), &own) == 0 && stat(temporary.c_str(), &theirs) == 0 && own.st_dev == theirs.st_dev)
    return fmt::format("the file and its temporary files ({}) share the disk of {}, with {} free", temporary, folder,
                       size_text(own_free));
  const std::string both = fmt::format("the disk of the file's folder {} has {} free, that of its temporary files "
                                       "({}) {} now that they are removed",
                                       folder, size_text(own_free), temporary, size_text(free_bytes(temporary)));
  if (own_free && *own_free < kNearlyFull) return "the file's own disk is full: " + both;
  return both;
}

}  // namespace

int64_t schema_version(Connection& conn) {
  // SQLite dialect: the catalogue table. (PostgreSQL: information_schema.tables.)
  auto exists = conn.query_one(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'termgate_schema'");
  if (!exists) return 0;
  auto row = conn.query_one("SELECT MAX(version) AS version FROM termgate_schema");
  if (!row) return 0;
  const Value& v = row->at("version");
  return v.is_none() ? 0 : to_int(v);
}

namespace {

void refuse_newer(int64_t version) {
  if (version > kSchemaVersion)
    throw DatabaseError("the database file has schema version " + std::to_string(version) +
                        ", newer than this program's " + std::to_string(kSchemaVersion));
}

}  // namespace

void migrate(Connection& conn) { migrate(conn, kSchemaVersion); }

void migrate(Connection& conn, int64_t version) {
  const int64_t found = schema_version(conn);
  refuse_newer(found);
  if (found >= version) return;
  ensure_version_table(conn);
  const auto began = std::chrono::steady_clock::now();
  const size_t last = static_cast<size_t>(std::min(version, kSchemaVersion));
  for (size_t step = 1; step <= last; ++step) {
    const auto step_began = std::chrono::steady_clock::now();
    const Step& s = schema::steps()[step - 1];
    int64_t removed = 0;
    DbTransaction tx(conn);
    // Read inside the write lock: another process may have migrated meanwhile.
    const int64_t current = schema_version(conn);
    refuse_newer(current);
    if (current >= static_cast<int64_t>(step)) continue;
    try {
      removed = s.work ? s.work(conn) : 0;
      for (const auto& sql : *s.statements) {
        const int64_t changed = conn.exec(with_dialect(sql));
        // The count of another statement is the last change's, not its own.
        if (sql.starts_with("DELETE")) removed += changed;
      }
      conn.exec("DELETE FROM termgate_schema");
      conn.exec("INSERT INTO termgate_schema (version) VALUES (" + placeholder(1) + ")",
                {static_cast<int64_t>(step)});
      tx.commit();
    } catch (const DatabaseError& e) {
      throw DatabaseError(
          fmt::format("schema step {} ({}) failed: {}; {}", step, s.what, e.what(), failure_place(e, conn.file())));
    }
    // An upgrade may keep a large file from being served for a while, and
    // may drop rows a file held twice: the operator sees both.
    if (found > 0)
      console_line(fmt::format("schema step {}: {}: {:.2f} s, {} duplicate rows removed", step, s.what,
                               seconds_since(step_began), removed));
    // After the last step too: a stop sent during it ends the start before
    // the server serves, as during any other.
    if (stop_signal_pending())
      throw StopRequested(fmt::format("stopped after schema step {} of {}: {}", step, last,
                                      step < last ? fmt::format("the next start goes on with step {}", step + 1)
                                                  : std::string("the upgrade is complete")));
  }
  if (found == 0)
    console_line(fmt::format("new database: schema version {} created in {:.2f} s", std::min(version, kSchemaVersion),
                             seconds_since(began)));
}

}  // namespace host
