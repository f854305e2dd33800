#include "host/store/sqlite.h"

#include <signal.h>

#include <algorithm>
#include <thread>

namespace host {

namespace {

// The first steps short: most locks go within milliseconds. Never longer
// than this, so that a pending stop ends the wait at once.
constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25};

int on_busy(void* wait, int tries) { return static_cast<LockWait*>(wait)->wait_more(tries) ? 1 : 0; }

}  // namespace

bool stop_signal_pending() {
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&waiting, sig) == 1) return true;
  return false;
}

void LockWait::attach(sqlite3* handle) { sqlite3_busy_handler(handle, &on_busy, this); }

bool LockWait::wait_more(int tries) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (tries == 0) since = retry_since.value_or(now);
  if (stop_signal_pending()) return false;
  const auto left = milliseconds(timeout_ms) - duration_cast<milliseconds>(now - since);
  if (left <= milliseconds(0)) return false;
  constexpr int kLast = static_cast<int>(std::size(kSteps)) - 1;
  std::this_thread::sleep_for(std::min(left, milliseconds(kSteps[std::min(tries, kLast)])));
  return true;
}

}  // namespace host
