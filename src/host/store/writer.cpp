#include "host/store/writer.h"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace host {

namespace {

// A transaction takes the writes that wait, one after another, until none
// waits or its members have written kGroupRows rows or worked the config's
// group_work: every commit writes each page it changed once, so the more
// requests share one, the fewer pages per row reach the log and the
// checkpoint. Bounded so that a backlog is committed, and told, in pieces.
// (Closing a group 5 ms after its start, its members' own work included,
// committed 1.6-1.9 uploads per group while some 30 waited.)
constexpr int64_t kGroupRows = 20000;
constexpr size_t kGroupTickets = 512;
// With none waiting while the log of the group before is still being synced,
// a commit would only wait for the next sync: the group waits this long for
// more writes meanwhile.
constexpr auto kSyncWait = std::chrono::milliseconds(5);
// The journal is copied back into the file by the checkpoint thread once it
// holds this many bytes. A checkpoint's sync of the file delays the syncs of
// commits meanwhile; fewer, larger checkpoints also copy a page written many
// times only once.
constexpr int64_t kCheckpointBytes = 16 << 20;
// How long the writer's copy of the rest of the log waits for readers of
// older pages.
constexpr int kRestartWaitMs = 100;

}  // namespace

Writer::Writer(const DatabaseConfig& config)
    : durable_(config.full_sync),
      busy_timeout_ms_(config.busy_timeout_ms),
      group_work_(config.group_work),
      conn_(config.path, config.busy_timeout_ms, false),
      checkpoint_conn_(config.path, config.busy_timeout_ms, config.full_sync),
      log_path_(std::string(sqlite3_db_filename(conn_.db(), "main")) + "-wal") {
  for_schema_steps(false);
  // Checkpoints run on their own thread, never inside a request. A file
  // made before keeps its page size.
  const int64_t page_size =
      std::max<int64_t>(512, to_int(conn_.query_one("PRAGMA page_size", {})->at("page_size")));
  checkpoint_pages_ = static_cast<int>(std::max<int64_t>(1, kCheckpointBytes / page_size));
  // Each copy by the writer pauses the writes for some 30-100 ms whatever
  // the log's length (mostly waiting for the disk): a longer log pauses
  // them less often. At 128 MB, under sustained writes, the pauses took
  // 13-22% of the time.
  restart_pages_ = static_cast<int>(std::max<int64_t>(checkpoint_pages_, config.log_restart_bytes / page_size));
  restart_at_ = restart_pages_;
  sqlite3_wal_hook(conn_.db(), &Writer::on_wal, this);
  thread_ = named_thread("tg-writer", [this] { run(); });
  checkpointer_ = named_thread("tg-checkpoint", [this] { checkpoints(); });
  // Requests that wait for the disk are told after the sync; those that
  // wait for the commit only, at once, by a thread of their own.
  committer_ = named_thread("tg-commit", [this] { tell(committed_, committed_wanted_, durable_); });
  teller_ = named_thread("tg-tell", [this] { tell(tell_, tell_wanted_, false); });
}

void Writer::for_schema_steps(bool steps) {
  // Requests: every write of every request passes here, and the pages it
  // walks stay in this cache; a request's savepoint keeps the pages it
  // changes first in a journal of its own, in memory, not in a file.
  // Steps: SQLite's sorter holds up to the cache's size in memory and
  // writes the rest to temporary files, but only where those are files
  // (SQLITE_TMPDIR, else TMPDIR, else /var/tmp or /tmp): in memory it
  // holds a sort whole. The smaller cache bounds the sorter too. (SQLite
  // dialect.)
  conn_.control(steps ? "PRAGMA cache_size = -8192" : "PRAGMA cache_size = -32768");
  conn_.control(steps ? "PRAGMA temp_store = FILE" : "PRAGMA temp_store = MEMORY");
}

Writer::~Writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_all();
  checkpoint_wanted_.notify_all();
  thread_.join();
  checkpointer_.join();
  // The groups the writer committed last are still told.
  {
    std::lock_guard lock(mutex_);
    writer_done_ = true;
  }
  committed_wanted_.notify_all();
  tell_wanted_.notify_all();
  committer_.join();
  teller_.join();
}

Connection::Impl& Writer::conn() { return conn_; }

void Writer::acquire(WriteContext& c) {
  if (c.rolled_back) throw DatabaseError(kRolledBack);
  auto ticket = std::make_unique<Ticket>();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(ticket.get());
  }
  wanted_.notify_all();
  ticket->granted.wait();
  if (ticket->failed) throw DatabaseError(ticket->error);
  c.writer = this;
  c.ticket = std::move(ticket);
  try {
    if (c.savepoint) conn_.control("SAVEPOINT request");
  } catch (...) {
    give_back(c);
    throw;
  }
}

void Writer::release(WriteContext& c, bool keep, Durability durability) {
  c.ticket->on_disk = durability == Durability::on_disk;
  std::string error;
  if (lost(c)) {
    error = kRolledBack;
  } else {
    try {
      if (c.savepoint && !keep) conn_.control("ROLLBACK TO request");
      if (c.savepoint) conn_.control("RELEASE request");
    } catch (const Error& e) {
      error = e.what();
    }
  }
  give_back(c);
  if (!error.empty()) throw DatabaseError(error);
}

bool Writer::lost(WriteContext& c) {
  if (!c.rolled_back && sqlite3_get_autocommit(conn_.db())) c.rolled_back = true;
  return c.rolled_back;
}

Connection::Impl& Writer::held(WriteContext& c) {
  if (lost(c)) throw DatabaseError(kRolledBack);
  return conn_;
}

void Writer::give_back(WriteContext& c) {
  auto ticket = std::move(c.ticket);
  c.depth = 0;
  {
    std::lock_guard lock(mutex_);
    holder_ = nullptr;
  }
  released_.notify_all();
  ticket->committed.wait();
  if (!ticket->failed) return;
  // What the context wrote is gone with its group: none of its after-commit
  // actions may run, even when the request carries on.
  c.failed = true;
  throw DatabaseError(ticket->error);
}

template <class Body>
std::thread Writer::named_thread(const char* name, Body body) {
  return std::thread([name, body] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
}

int Writer::on_wal(void* self, sqlite3*, const char*, int pages) {
  auto* w = static_cast<Writer*>(self);
  w->log_pages_ = pages;
  if (pages >= w->checkpoint_pages_) {
    std::lock_guard lock(w->mutex_);
    w->checkpoint_due_ = true;
    w->checkpoint_wanted_.notify_all();
  }
  return SQLITE_OK;
}

void Writer::fail_all(std::vector<Ticket*>& tickets, bool granted, const std::string& error) {
  for (Ticket* t : tickets) {
    t->failed = true;
    t->error = error;
    (granted ? t->committed : t->granted).wake();
  }
}

void Writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wanted_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    if (log_pages_ >= restart_at_) restart_log(lock);
    lock.unlock();
    std::string begin_error;
    try {
      conn_.control("BEGIN IMMEDIATE");
    } catch (const Error& e) {
      begin_error = e.what();
    }
    lock.lock();
    if (!begin_error.empty()) {
      // Everyone waiting now gets the failure and answers it; later
      // arrivals try again.
      std::vector<Ticket*> waiting(queue_.begin(), queue_.end());
      queue_.clear();
      lock.unlock();
      fail_all(waiting, false, begin_error);
      lock.lock();
      continue;
    }
    std::vector<Ticket*> group;
    bool group_on_disk = false;
    std::string group_error;
    const auto started = std::chrono::steady_clock::now();
    const int64_t rows_before = sqlite3_total_changes64(conn_.db());
    while (group.size() < kGroupTickets &&
           (group.empty() || (std::chrono::steady_clock::now() - started < group_work_ &&
                              sqlite3_total_changes64(conn_.db()) - rows_before < kGroupRows))) {
      if (queue_.empty()) {
        if (!group_on_disk) break;
        const auto until = std::min(started + group_work_, std::chrono::steady_clock::now() + kSyncWait);
        wanted_.wait_until(lock, until, [this] { return stopping_ || !queue_.empty() || !syncing_; });
        if (queue_.empty()) break;
      }
      Ticket* t = queue_.front();
      queue_.pop_front();
      holder_ = t;
      group.push_back(t);
      lock.unlock();
      // A request's fiber runs its writes right here, until it gives the
      // write connection back; a thread that waits is only told.
      t->granted.wake_here();
      lock.lock();
      released_.wait(lock, [this] { return holder_ == nullptr; });
      group_on_disk = group_on_disk || (durable_ && t->on_disk);
      // A full disk or an I/O failure ends the transaction in SQLite:
      // whatever the group wrote is gone.
      if (sqlite3_get_autocommit(conn_.db())) {
        group_error = kRolledBack;
        break;
      }
    }
    lock.unlock();
    if (group_error.empty()) {
      try {
        conn_.control("COMMIT");
      } catch (const Error& e) {
        group_error = e.what();
        try {
          conn_.control("ROLLBACK");
        } catch (const Error&) {
        }
      }
    }
    lock.lock();
    if (group_error.empty()) {
      for (Ticket* t : group) (durable_ && !t->on_disk ? tell_ : committed_).push_back(t);
      // Only a thread that has tickets to tell is woken.
      if (!committed_.empty()) committed_wanted_.notify_one();
      if (!tell_.empty()) tell_wanted_.notify_one();
    } else {
      lock.unlock();
      fail_all(group, true, group_error);
      lock.lock();
    }
  }
}

void Writer::restart_log(std::unique_lock<std::mutex>& lock) {
  restarting_ = true;
  if (checkpointing_) {
    // A checkpoint slower than the writes (a loaded machine, a slow disk)
    // would let the log grow without end: a checkpoint's worth past the
    // restart length, the groups wait for it.
    if (log_pages_ < restart_at_ + checkpoint_pages_) return;
    checkpoint_done_.wait(lock, [this] { return !checkpointing_; });
  }
  lock.unlock();
  conn_.lock_wait.timeout_ms = kRestartWaitMs;
  const int rc = sqlite3_wal_checkpoint_v2(conn_.db(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  conn_.lock_wait.timeout_ms = busy_timeout_ms_;
  restart_at_ = rc == SQLITE_OK ? restart_pages_ : log_pages_ + checkpoint_pages_;
  lock.lock();
  restarting_ = false;
  checkpoint_wanted_.notify_all();
}

void Writer::tell(std::vector<Ticket*>& waiting, std::condition_variable& wanted, bool sync) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wanted.wait(lock, [&] { return writer_done_ || !waiting.empty(); });
    if (waiting.empty()) return;
    std::vector<Ticket*> tickets;
    tickets.swap(waiting);
    if (sync) syncing_ = true;
    lock.unlock();
    std::string error;
    if (sync) {
      error = sync_log();
      // The next group may commit while these are told.
      {
        std::lock_guard done(mutex_);
        syncing_ = false;
      }
      wanted_.notify_all();
    }
    if (error.empty()) {
      for (Ticket* t : tickets) t->committed.wake();
    } else {
      fail_all(tickets, true, error);
    }
    lock.lock();
  }
}

std::string Writer::sync_log() {
  if (!folder_synced_) {
    const auto folder = std::filesystem::path(log_path_).parent_path();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
      const int err = errno;
      if (dir >= 0) ::close(dir);
      return "cannot sync the database folder: " + std::generic_category().message(err);
    }
    ::close(dir);
    folder_synced_ = true;
  }
  const int fd = ::open(log_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open the database log to sync it: " + std::generic_category().message(errno);
  const int rc = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return "cannot sync the database log: " + std::generic_category().message(err);
  return {};
}

void Writer::checkpoints() {
  std::unique_lock lock(mutex_);
  for (;;) {
    checkpoint_wanted_.wait(lock, [this] { return stopping_ || (checkpoint_due_ && !restarting_); });
    if (stopping_) return;
    checkpoint_due_ = false;
    checkpointing_ = true;
    lock.unlock();
    // Copies what no reader still needs; never waits for a lock.
    sqlite3_wal_checkpoint_v2(checkpoint_conn_.db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    checkpointing_ = false;
    checkpoint_done_.notify_all();
  }
}

}  // namespace host
