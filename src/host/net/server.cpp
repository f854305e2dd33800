/*
 * Accepts connections on one acceptor thread and hands each to one of several worker loops, each
 * running its own io_context. Hub::admit counts connections in all and per peer address under the
 * hub mutex, then picks the least-loaded loop. Hub::release undoes those counts and wakes waiters
 * on `drained` once none are left. The accepted descriptor is moved onto the chosen loop's
 * io_context and adopted there by a posted task. Server::listen may bind early; Server::start
 * needs a callback, listens if still needed, sizes the connection cap, starts the loops and only
 * then starts accepting.
 */
#include "host/net/server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <pthread.h>
#include <sys/resource.h>

#include "host/base/errors.h"
#include "host/net/console.h"
#include "host/net/server_parts.h"

namespace host {

namespace serving {

namespace {

std::string peer_address(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  // A client reaching a dual-stack socket over IPv4 shows as "::ffff:a.b.c.d"; unmapping it keeps
  // per-address counts and uncapped_addresses in plain IPv4 form.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

// The cap on connections, within what the process may open: raises the
// soft descriptor limit when the hard one allows, keeps a reserve for the
// database and files.
size_t descriptor_bounded_cap(size_t wanted) {
  constexpr rlim_t kReserve = 256;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted) + kReserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
  // With wanted 8192, needed is 8448. A soft limit of 1024 with a hard one of 4096 is raised to
  // 4096, still short, so the cap is 4096 - 256 = 3840. A limit of 300 that cannot rise is at most
  // twice the reserve, so the cap is half of it, 150.
  const size_t cap = limit.rlim_cur > 2 * kReserve ? static_cast<size_t>(limit.rlim_cur - kReserve)
                                                    : static_cast<size_t>(limit.rlim_cur / 2);
  console_line(fmt::format("server: at most {} connections (descriptor limit {})", cap, limit.rlim_cur));
  return cap;
}

}  // namespace

// Runs `ioc` until it is stopped or out of work. Nothing should throw out
// of a connection step; if one does, the thread reports it and goes on.
void run_loop(net::io_context& ioc) {
  for (;;) {
    try {
      // run() returns normally only when stopped or out of work; after an exception it is called
      // again, so the thread goes on serving.
      ioc.run();
      return;
    } catch (const std::exception& e) {
      console_report(e, "server worker");
    } catch (...) {
      console_error("server worker: unknown failure");
    }
  }
}

void Loop::start() {
  // The first sweep arms the sweep timer, which gives run() work before any connection arrives.
  sweep();
  thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "tg-loop");
    run_loop(ioc);
  });
}

void Hub::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Hub::on_accept(beast::error_code ec, tcp::socket socket) {
  // Closing the acceptor ends the accept chain here, without re-arming it.
  if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or memory: report, then try again shortly instead
    // of spinning.
    console_error(fmt::format("server: accept failed: {}", ec.message()));
    accept_retry.expires_after(std::chrono::milliseconds(100));
    accept_retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && acceptor.is_open()) accept();
    });
    return;
  }
  std::string address = peer_address(socket);
  Loop* target = admit(address);
  if (!target) {
    // Refused at once, so the slot goes on serving the devices already in.
    beast::error_code ignored;
    socket.close(ignored);
    return accept();
  }
  Seat seat(*this, *target, std::move(address));
  // Moved onto the loop's own io_context, where it stays.
  beast::error_code move_ec;
  // The descriptor leaves the accept io_context so that all its I/O runs on the loop's thread. If
  // assign fails, the released descriptor is closed here instead.
  const int fd = socket.release(move_ec);
  tcp::socket moved(target->ioc);
  if (!move_ec) moved.assign(protocol, fd, move_ec);
  if (!move_ec) {
    // Posted so that adopt, and the Connection's entry into the loop's list, run on the loop's own
    // thread.
    net::post(target->ioc, [target, moved = std::move(moved), seat = std::move(seat)]() mutable {
      target->adopt(std::move(moved), std::move(seat));
    });
  } else if (fd >= 0 && !moved.is_open()) {
    ::close(fd);
  }
  accept();
}

Loop* Hub::admit(const std::string& address) {
  std::lock_guard lock(mutex);
  // An uncapped address still counts toward the total cap.
  const bool capped = std::find(config.uncapped_addresses.begin(), config.uncapped_addresses.end(), address) ==
                      config.uncapped_addresses.end();
  size_t& mine = per_address[address];
  if (open_connections < connection_cap && (!capped || mine < config.max_connections_per_address)) {
    ++open_connections;
    ++mine;
    // Only a strictly smaller count replaces the starting loop, so ties go round-robin. With
    // counts 2, 2, 2 and next_loop 1, loop 1 is chosen and next_loop becomes 2.
    Loop* target = loops[next_loop].get();
    for (size_t i = 1; i < loops.size(); ++i) {
      Loop* other = loops[(next_loop + i) % loops.size()].get();
      if (other->connections < target->connections) target = other;
    }
    next_loop = (next_loop + 1) % loops.size();
    ++target->connections;
    return target;
  }
  // operator[] above made an entry for a new address; erasing it at zero keeps refused addresses
  // from growing the map.
  if (mine == 0) per_address.erase(address);
  auto now = Clock::now();
  // One refusal report per ten seconds across all addresses, so a flood does not fill the console.
  if (now - last_refusal_report >= seconds(10)) {
    last_refusal_report = now;
    console_line(fmt::format("server: connection from {} refused: {} open (cap {}), {} from that address (cap {})",
                             address, open_connections, connection_cap, mine, config.max_connections_per_address));
  }
  return nullptr;
}

void Hub::tell_size_refusal(const std::string& address, int status, std::string_view why) {
  constexpr auto kOnceEvery = seconds(60);
  const auto now = Clock::now();
  {
    std::lock_guard lock(size_told_mutex);
    // Each address is told at most once a minute. When the table is full, stale entries are
    // pruned; if it is still full, the report is dropped.
    if (auto it = size_told.find(address); it != size_told.end()) {
      if (now - it->second < kOnceEvery) return;
      it->second = now;
    } else {
      if (size_told.size() >= kSizeToldAddresses)
        std::erase_if(size_told, [&](const auto& entry) { return now - entry.second >= kOnceEvery; });
      if (size_told.size() >= kSizeToldAddresses) return;
      size_told.emplace(address, now);
    }
  }
  console_line(fmt::format("server: a request from {} refused ({}): {}", address, status, why));
}

void Hub::release(const std::string& address, Loop& loop) {
  std::lock_guard lock(mutex);
  --loop.connections;
  if (auto it = per_address.find(address); it != per_address.end() && --it->second == 0) per_address.erase(it);
  if (--open_connections == 0) drained.notify_all();
}

}  // namespace serving

using namespace serving;

Server::Server(ServerConfig config, Callback callback)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(callback))) {}

Server::Server(ServerConfig config) : Server(std::move(config), Callback{}) {}

namespace serving {

namespace {

void listen(Hub& hub) {
  // After an earlier listen(), start() reuses the bound acceptor.
  if (hub.listening) return;
  try {
    tcp::endpoint endpoint(net::ip::make_address(hub.config.address), hub.config.port);
    hub.acceptor.open(endpoint.protocol());
    hub.acceptor.set_option(net::socket_base::reuse_address(true));
    hub.acceptor.bind(endpoint);
    hub.acceptor.listen(net::socket_base::max_listen_connections);
    hub.port = hub.acceptor.local_endpoint().port();
    hub.protocol = endpoint.protocol();
  } catch (const std::exception& e) {
    beast::error_code ignored;
    // Closing the acceptor lets a later listen() start again from scratch.
    hub.acceptor.close(ignored);
    throw Error(fmt::format("server: cannot listen on {}:{}: {}", hub.config.address, hub.config.port, e.what()));
  }
  hub.listening = true;
}

}  // namespace

}  // namespace serving

void Server::listen() {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->started) throw Error("server: already started");
  serving::listen(*impl_);
}

void Server::start(Callback callback) {
  {
    std::lock_guard lock(impl_->lifecycle);
    if (impl_->started) throw Error("server: already started");
    impl_->callback = std::move(callback);
  }
  start();
}

void Server::start() {
  Hub& hub = *impl_;
  std::lock_guard lock(hub.lifecycle);
  if (hub.started) throw Error("server: already started");
  if (!hub.callback) throw Error("server: started without a callback");
  // hardware_concurrency() may report 0, hence at least one loop.
  const unsigned n = hub.config.threads ? hub.config.threads : std::max(1u, std::thread::hardware_concurrency());
  serving::listen(hub);
  // A failed listen above throws before this line, leaving started false so start may be tried
  // again.
  hub.started = true;
  hub.connection_cap = descriptor_bounded_cap(hub.config.max_connections);
  // All loops exist before any starts, and accepting comes last, because admit indexes `loops` and
  // needs it non-empty.
  for (unsigned i = 0; i < n; ++i) hub.loops.push_back(std::make_unique<Loop>(hub));
  for (auto& loop : hub.loops) loop->start();
  hub.accept();
  hub.accept_thread = std::thread([&hub] { run_loop(hub.accept_ioc); });
}

unsigned short Server::port() const { return impl_->port; }

bool Server::running() const {
  std::lock_guard lock(impl_->lifecycle);
  return impl_->started && !impl_->stopped;
}

}  // namespace host
