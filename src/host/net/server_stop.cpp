#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/net/console.h"
#include "host/net/server_parts.h"

namespace host {

namespace serving {

void Hub::leave_running() {
  size_t busy;
  {
    std::lock_guard lock(mutex);
    busy = open_connections;
  }
  console_error(fmt::format("server: stopped with {} connections still busy after {} s; their requests go unanswered",
                            busy, config.stop_timeout_seconds));
  for (auto& loop : loops) {
    loop->ioc.stop();
    loop->thread.detach();
  }
  left_running = true;
}

}  // namespace serving

using namespace serving;

Server::~Server() {
  if (stop()) return;
  // Its threads still run requests: kept, not freed under them.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::unique_ptr<Impl>>;
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::move(impl_));
}

bool Server::stop() {
  Hub& hub = *impl_;
  std::lock_guard lock(hub.lifecycle);
  if (!hub.started || hub.stopped) {
    hub.stopped = true;
    return !hub.left_running;
  }
  const auto timeout = Clock::now() + seconds(hub.config.stop_timeout_seconds);
  hub.stopped = true;
  hub.stopping = true;
  // No new connections: the accepting thread ends once its socket is closed.
  net::post(hub.accept_ioc, [&hub] {
    beast::error_code ignored;
    hub.acceptor.close(ignored);
    hub.accept_retry.cancel();
  });
  hub.accept_thread.join();
  // Posted, not awaited: a loop busy in a handler runs it when that ends.
  for (auto& loop : hub.loops) net::post(loop->ioc, [l = loop.get()] { l->close_idle(); });
  if (!hub.wait_drained(std::min(Clock::now() + seconds(hub.config.stop_grace_seconds), timeout))) {
    for (auto& loop : hub.loops) net::post(loop->ioc, [l = loop.get()] { l->close_all(); });
    // A request waiting for the database writer is resumed on its loop,
    // so the loops run until the last one has ended or the stop time-out;
    // the writer answers every wait within its busy time-out.
    for (auto next = std::min(Clock::now() + seconds(5), timeout); !hub.wait_drained(next);
         next = std::min(next + seconds(5), timeout)) {
      if (next < timeout) {
        console_line("server: stopping, waiting for requests in flight");
        continue;
      }
      hub.leave_running();
      return false;
    }
  }
  for (auto& loop : hub.loops) loop->ioc.stop();
  for (auto& loop : hub.loops) loop->thread.join();
  hub.loops.clear();
  return true;
}

}  // namespace host
