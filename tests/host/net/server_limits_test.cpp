// What a hostile or broken client can make the server hold: bytes per
// connection, connections in all and per client address, and what slow
// clients cost the devices being served. The real server on loopback; other
// loopback addresses (127.0.0.2, ...) stand for other clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process_status.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::ServerFixture;

// A raw connection from `source` to the server, or -1.
int connect_from(const std::string& source, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whatever the server sends on `fd` until it closes or `wait` passes.
// `closed` tells whether it closed.
std::string read_until_closed(int fd, std::chrono::milliseconds wait, bool& closed) {
  std::string got;
  closed = false;
  const auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends `head`, then `filler` again and again until the server answers or
// `limit` bytes went out. The answer's status line, "" without one.
std::string flood(unsigned short port, const std::string& head, const std::string& filler, size_t limit) {
  int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return "";
  std::string answer;
  size_t sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0 ? head.size() : limit;
  while (sent < limit && answer.empty()) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    if (p.revents & POLLIN) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.assign(buf, static_cast<size_t>(n));
    } else if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<size_t>(n);
    } else {
      break;
    }
  }
  if (answer.empty()) {
    bool closed;
    answer = read_until_closed(fd, 2s, closed);
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// A chunk extension, a trailer or a header that never ends is refused once
// it passes the limits: the server holds a few KiB of it, not all of it.
TEST(ServerLimits, EndlessFramingIsRefusedWithinTheLimits) {
  ServerFixture f;
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, head, filler, status;
  } cases[] = {
      {"chunk extension", "POST /vantic/cdata?SN=FLOOD001 HTTP/1.1\r\nHost: a\r\n" + chunked + "1;ext=",
       std::string(65536, 'a'), "HTTP/1.1 413 Payload Too Large"},
      {"trailer on an unknown path", "POST /nowhere HTTP/1.1\r\nHost: a\r\n" + chunked + "1\r\nx\r\n0\r\nX-Trailer: ",
       std::string(65536, 'b'), "HTTP/1.1 413 Payload Too Large"},
      {"many trailer fields", "POST /vantic/cdata HTTP/1.1\r\nHost: a\r\n" + chunked + "0\r\n", [] {
         std::string s;
         while (s.size() < 65536) s += "X-T: 1\r\n";
         return s;
       }(), "HTTP/1.1 413 Payload Too Large"},
      {"header", "GET /vantic/cdata HTTP/1.1\r\nX-Long: ", std::string(65536, 'c'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = support::resident_kib();
    const auto started = Clock::now();
    EXPECT_EQ(flood(f.port(), c.head, c.filler, 64u << 20), c.status);
    EXPECT_LT(Clock::now() - started, 10s);
    // Holding what was sent would take 64 MiB and more.
    if (support::kResidentSetCounts) {
      EXPECT_LT(support::resident_kib() - before, 16 * 1024);
    }
  }

  // Within the limits, extensions and trailers are read as before.
  support::HttpRequest req{"POST", "/vantic/cdata", "SN=NOPE0001&table=ATTLOG", {{"Transfer-Encoding", "chunked"}},
                           "3;name=value\r\nabc\r\n0\r\nX-Checksum: 1\r\n\r\n"};
  auto res = f.client().request(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "OK\n");
}

TEST(ServerLimits, ConnectionCapsRefuseAtAccept) {
  host::ServerConfig config = ServerFixture::loopback_config();
  config.max_connections = 5;
  config.max_connections_per_address = 2;
  config.uncapped_addresses = {"127.0.0.9"};
  ServerFixture f("", config);
  auto served = [&](int fd) {
    const std::string req = "GET /vantic/ping HTTP/1.1\r\nHost: a\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0) return false;
    bool closed;
    return read_until_closed(fd, 300ms, closed).rfind("HTTP/1.1 ", 0) == 0;
  };
  auto refused = [&](int fd) {
    bool closed;
    return read_until_closed(fd, 2s, closed).empty() && closed;
  };

  std::vector<int> open;
  for (int i = 0; i < 2; ++i) open.push_back(connect_from("127.0.0.2", f.port()));
  for (int fd : open) EXPECT_TRUE(served(fd));
  // A third from that address is closed at once; others are still served.
  int third = connect_from("127.0.0.2", f.port());
  EXPECT_TRUE(refused(third));
  ::close(third);
  EXPECT_EQ(f.get("cdata", "SN=NOPE0001").status, 200);  // the fixture's client: 127.0.0.1

  // An uncapped address may open more than two, up to the total of five.
  for (int i = 0; i < 2; ++i) open.push_back(connect_from("127.0.0.9", f.port()));
  for (size_t i = 2; i < open.size(); ++i) EXPECT_TRUE(served(open[i]));
  int over_total = connect_from("127.0.0.3", f.port());
  EXPECT_TRUE(refused(over_total));
  ::close(over_total);

  // A closed connection frees its place.
  ::close(open[0]);
  open.erase(open.begin());
  bool admitted = false;
  for (auto until = Clock::now() + 5s; !admitted && Clock::now() < until;) {
    int fd = connect_from("127.0.0.2", f.port());
    admitted = served(fd);
    if (admitted)
      open.push_back(fd);
    else
      ::close(fd);
  }
  EXPECT_TRUE(admitted);
  for (int fd : open) ::close(fd);
}

// Slow clients hold no worker: while 1,000 connections send their header a
// byte a second, a device's poll is answered as fast as without them.
TEST(ServerLimits, TricklingConnectionsDoNotDelayAPoll) {
  constexpr int kSlow = 1000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 2 * kSlow + 300)
    GTEST_SKIP() << "descriptor limit " << files.rlim_cur << " is too low for " << kSlow << " connections";

  host::ServerConfig config = ServerFixture::loopback_config();
  config.max_connections_per_address = 2 * kSlow;
  ServerFixture f("", config);
  f.add_device("POLL0001");
  auto poll_ms = [&] {
    const auto t0 = Clock::now();
    auto r = f.get("getrequest", "SN=POLL0001");
    EXPECT_EQ(r.body, "OK");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto median_of_polls = [&](int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      ms.push_back(poll_ms());
      std::this_thread::sleep_for(50ms);
    }
    std::sort(ms.begin(), ms.end());
    return std::make_pair(ms[ms.size() / 2], ms.back());
  };
  median_of_polls(3);  // warm: the device is cached
  const auto [quiet, quiet_max] = median_of_polls(20);

  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = connect_from("127.0.0.2", f.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    slow.push_back(fd);
  }
  const std::string header = "GET /vantic/getrequest?SN=SLOW0001 HTTP/1.1\r\nHost: slow\r\n";
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // One byte a second on every connection, spread over the second.
    for (size_t byte = 0; !done && byte < header.size(); ++byte)
      for (int fd : slow) {
        if (done) break;
        ::send(fd, &header[byte], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(1ms);
      }
  });
  std::this_thread::sleep_for(1s);
  const auto [busy, busy_max] = median_of_polls(20);
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);

  RecordProperty("quiet_median_ms", std::to_string(quiet));
  RecordProperty("trickle_median_ms", std::to_string(busy));
  EXPECT_LT(busy, quiet + 5.0) << "quiet median " << quiet << " ms (max " << quiet_max << "), with " << kSlow
                               << " trickling connections " << busy << " ms (max " << busy_max << ")";
  EXPECT_LT(busy_max, 1000.0);
}

// Writes bytes on a thread of its own, on a descriptor of its own for a
// connection a client reads on, each send waiting at most 30 s.
class RawSender {
 public:
  RawSender(int fd, std::string_view bytes) : fd_(::dup(fd)) {
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this, bytes]() mutable {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failure_ = std::string("send: ") + (n < 0 ? std::strerror(errno) : "nothing sent");
          return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    });
  }
  ~RawSender() {
    stop();
    ::close(fd_);
  }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;

  // Waits until all is sent, or the sending failed; why it failed.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return failure_;
  }
  // Shuts the connection down, which ends a send still waiting, then as
  // finish().
  std::string stop() {
    if (thread_.joinable()) ::shutdown(fd_, SHUT_RDWR);
    return finish();
  }

 private:
  const int fd_;
  std::string failure_;
  std::thread thread_;
};

// A client that pipelines has one request served at a time: 20,000 polls
// written in one go, far ahead of their answers, are all answered, in
// order, and the server's memory does not grow with their number (each used
// to run inside the one before, holding a stack: some 13 KiB a poll).
TEST(ServerLimits, PipelinedPollsAreServedOneAfterAnother) {
  // A sanitized build checks the order only, on fewer: under the thread
  // sanitizer 20,000 requests would take gigabytes of its own.
  constexpr int kRequests = support::kResidentSetCounts ? 20000 : 2000;
  constexpr int kDevices = 20;
  ServerFixture f;
  auto serial = [](int d) { return "PIPE" + std::to_string(1000 + d); };
  auto marker = [](int d) { return "MARK" + std::to_string(1000 + d); };
  for (int d = 0; d < kDevices; ++d) {
    f.add_device(serial(d));
    f.add_device(marker(d));
  }

  // Polls, and every thousandth an option request of a device that does not
  // poll (its first options queue a command), whose answer names the device:
  // the answers' order shows.
  auto poll = [&](int i) { return "/vantic/getrequest?SN=" + serial(i % kDevices); };
  auto options = [&](int i) { return "/vantic/cdata?SN=" + marker(i / 1000) + "&options=all&pushver=2.4.1"; };
  // Each device's first contact writes, and a request that waits for the
  // writer lets the server's stack unwind: the pipelined ones only read.
  for (int i = 0; i < kRequests; i += 1000) {
    f.client().get(poll(i));
    f.client().get(options(i));
  }
  std::string requests;
  std::vector<std::string> expected;
  for (int i = 0; i < kRequests; ++i) {
    const bool marks = i % 1000 == 0;
    requests += "GET " + (marks ? options(i) : poll(i)) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    expected.push_back(marks ? "GET OPTION FROM: " + marker(i / 1000) + "\n" : "OK");
  }

  // The requests are written on a thread of their own while this one reads
  // the answers: the client stays far ahead of what has been answered
  // whatever its socket buffers hold, and neither side waits for the other.
  // The writer sends on a descriptor of its own for the connection, with a
  // time-out; once the reading ends, the connection is shut down, which ends
  // a send still waiting, and the writer is joined: a failing run fails.
  support::HttpClient client(f.port(), "127.0.0.1", 30s);
  client.connect();
  const long before = support::resident_kib();
  const bool peak_known = support::reset_peak_resident();
  RawSender sender(client.descriptor(), requests);
  int answered = 0;
  std::string first_wrong;
  try {
    for (; answered < kRequests; ++answered) {
      const auto answer = client.read_response();
      const std::string& want = expected[answered];
      const bool right = answer.status == 200 && (want == "OK" ? answer.body == "OK" : answer.body.rfind(want, 0) == 0);
      if (!right && first_wrong.empty())
        first_wrong = fmt::format("answer {}: {} {:.40}, not {}", answered, answer.status, answer.body, want);
    }
  } catch (const std::exception& e) {
    first_wrong = fmt::format("answer {}: {}", answered, e.what());
  }
  // Every request was answered, so every one was sent; otherwise the sender
  // may wait for room that never comes.
  EXPECT_EQ(first_wrong.empty() ? sender.finish() : sender.stop(), "");
  EXPECT_EQ(first_wrong, "");
  if (!first_wrong.empty()) return;
  if (support::kResidentSetCounts && peak_known) {
    const long rise = support::peak_resident_kib() - before;
    RecordProperty("peak_rise_kib", std::to_string(rise));
    EXPECT_LT(rise, 64 * 1024) << "peak rose by " << rise / 1024 << " MiB over " << kRequests << " pipelined requests";
  }
  // The connection goes on as any other.
  EXPECT_EQ(client.get("/vantic/getrequest", "SN=" + serial(0)).body, "OK");
}

}  // namespace

namespace {

// Refused serial numbers: made-up ones that could never register cost no
// cache memory; plausible ones stay within the cache's byte bound and are
// freed once their time is up, by whatever request comes next.
TEST(ServerLimits, RefusedSerialNumbersHoldBoundedMemory) {
  // Under the thread sanitizer every request served costs memory of its
  // own: a checked build sends an eighth of the requests against an eighth
  // of the bound, which still fills it.
  constexpr int kScale = support::kSanitized ? 8 : 1;
  constexpr size_t kBound = (1 << 20) / kScale;
  constexpr int kLong = 5000 / kScale, kFake = 10000 / kScale;
  ServerFixture f(fmt::format("[CACHES.default]\nmax_bytes = {}\n", kBound));
  // The negative entries live with the device records.
  auto& cache = f.host().devices();
  const long before = support::resident_kib();
  for (int i = 0; i < kLong; ++i) {
    auto r = f.get("cdata", "SN=" + std::to_string(i) + std::string(7000, '.'));
    ASSERT_EQ(r.body, "UNKNOWN Device");
  }
  EXPECT_EQ(cache.size(), 0u);
  for (int i = 0; i < kFake; ++i) {
    auto r = f.get("cdata", "SN=FAKE" + std::string(50, '0') + std::to_string(100000 + i));
    ASSERT_EQ(r.body, "UNKNOWN Device");
  }
  EXPECT_LE(cache.bytes(), kBound);
  EXPECT_GT(cache.size(), static_cast<size_t>(kFake / 10));
  // Caching all of them, with the long ones, would take 70 MiB and more.
  if (support::kResidentSetCounts) {
    EXPECT_LT(support::resident_kib() - before, 24 * 1024);
  }

  f.test_host().advance(101);
  f.get("cdata", "SN=NOPE0001");
  EXPECT_EQ(cache.size(), 1u);  // the last one's own refusal
}

}  // namespace
