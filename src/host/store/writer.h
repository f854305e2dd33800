#pragma once
// The writer: the one write connection, which runs the writes of many
// requests in one transaction at a time, and the threads that sync the log,
// tell the requests and copy the log into the file. Only the store's own
// sources include this file.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/net/fibers.h"
#include "host/store/db.h"
#include "host/store/sqlite.h"

namespace host {

// One request's (or one statement's) turn with the write connection.
struct Ticket {
  fibers::Waiter granted;
  fibers::Waiter committed;
  bool failed = false;  // set before a wake, read after it
  std::string error;
  bool on_disk = true;  // told only once the log that holds it is synced
};

// What the running fiber (or thread) holds of a writer. Contexts of
// several databases stack up (a tool that copies from one to another).
struct WriteContext {
  Writer* writer = nullptr;        // none: a RequestScope's, until its first write
  std::unique_ptr<Ticket> ticket;  // while it holds the write connection
  bool request = false;            // a RequestScope's, else one statement's or transaction's
  int depth = 0;                   // open begin()s
  // Open RecordUnits whose savepoint waits for their first write.
  int pending_records = 0;
  // Its writes are undone alone when it fails; a lone statement's are by
  // SQLite itself.
  bool savepoint = true;
  // SQLite ended the writer's transaction while this context held it: it
  // writes nothing more.
  bool rolled_back = false;
  WriteContext* outer = nullptr;
  // A RequestScope's: what runs once its writes are committed.
  std::vector<std::function<void()>> after_commit;
  bool failed = false;
  // A RequestScope's: it answers as a failure itself (answered_as_failure).
  bool answered_failure = false;
};

inline constexpr const char* kRolledBack = "the write transaction was rolled back after a failure";

class Writer {
 public:
  // The write connection's commits do not wait for the disk: the commit
  // thread syncs the log once for every group committed meanwhile, while
  // the next group runs, and only then tells the group's requests.
  // Checkpoints still sync the log before they copy it into the file.
  Writer(const DatabaseConfig& config);

  ~Writer();

  Connection::Impl& conn();

  // The write connection's settings for requests, or for the schema steps
  // (while no one else writes), which sort whole tables: there sorts beyond
  // a bound spill to temporary files, so a large file is upgraded in
  // bounded memory.
  void for_schema_steps(bool steps);

  // Waits (a fiber suspends) until the write connection is this context's,
  // inside the writer's open transaction, then opens the context's savepoint
  // (if it has one).
  void acquire(WriteContext& c);

  // Ends the context's savepoint (kept or rolled back), gives the write
  // connection back and waits until its transaction is committed (to
  // `durability`).
  void release(WriteContext& c, bool keep, Durability durability = Durability::on_disk);

  // Whether the transaction the context's writes went to is gone. SQLite
  // ends the whole transaction itself after a full disk or an I/O error (or
  // a trigger's RAISE(ROLLBACK)): what the group wrote is lost, and a
  // statement now would run on its own, committed outside any group. The
  // context then writes nothing more. Asked by the holder only.
  bool lost(WriteContext& c);

  // The write connection for the holder's next statement; DatabaseError
  // once its transaction is gone.
  Connection::Impl& held(WriteContext& c);

 private:
  void give_back(WriteContext& c);

  template <class Body>
  static std::thread named_thread(const char* name, Body body);

  // Called on the writer's thread after each commit.
  static int on_wal(void* self, sqlite3*, const char*, int pages);

  void fail_all(std::vector<Ticket*>& tickets, bool granted, const std::string& error);

  void run();

  // While writes keep coming, a passive checkpoint never copies the whole
  // log, and SQLite starts the log anew only after one has: the log would
  // grow without end (hundreds of MB a minute), and every commit would
  // extend the file. Between two groups the writer copies what is left,
  // waiting briefly for readers of older pages; the next transaction then
  // writes the log from its start again. If readers stay, it tries again
  // once the log has grown by another checkpoint's worth. One checkpoint at
  // a time: no passive one starts from now on, and one under way is let
  // finish while the groups go on, for another checkpoint's worth of log
  // at most; the copy waits for the first turn after it. Called and returns
  // with `lock` held.
  void restart_log(std::unique_lock<std::mutex>& lock);

  // Tells the requests of committed groups on `waiting`; with `sync`, once
  // the log that holds them is on the disk.
  void tell(std::vector<Ticket*>& waiting, std::condition_variable& wanted, bool sync);

  // Syncs the write-ahead log (and, the first time, its folder, which may
  // have just got the file); an error text when that failed. Opened anew
  // for each sync, so it is always the file SQLite now writes.
  std::string sync_log();

  void checkpoints();

  const bool durable_;
  const int busy_timeout_ms_;
  const std::chrono::milliseconds group_work_;
  Connection::Impl conn_;
  Connection::Impl checkpoint_conn_;
  const std::string log_path_;
  int checkpoint_pages_ = 0;
  int restart_pages_ = 0;
  // The writer thread's: pages in the log after the last commit, and the
  // count at which the writer copies the rest itself.
  int log_pages_ = 0;
  int restart_at_ = 0;
  bool folder_synced_ = false;  // the commit thread's
  std::mutex mutex_;
  std::condition_variable wanted_, released_, checkpoint_wanted_, checkpoint_done_, committed_wanted_, tell_wanted_;
  std::deque<Ticket*> queue_;
  std::vector<Ticket*> committed_;  // committed, not yet synced and told
  std::vector<Ticket*> tell_;       // committed, to be told at once
  Ticket* holder_ = nullptr;
  bool stopping_ = false;
  bool writer_done_ = false;
  bool syncing_ = false;  // syncing the log
  bool checkpoint_due_ = false;
  bool checkpointing_ = false;  // a passive checkpoint is under way
  bool restarting_ = false;     // the writer copies the rest of the log
  std::thread thread_, checkpointer_, committer_, teller_;
};

}  // namespace host
