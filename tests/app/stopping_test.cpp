// Stopping the real binary: SIGTERM ends it within its stop time-out
// whatever its clients do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "host/store/models.h"
#include "support/http_client.h"
#include "support/termgate_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Settings under which an upload waits long for a held write lock, and the
// server tells when a request reaches the upload handler: the event after
// which the upload is in flight, whatever the machine's load.
const std::pair<std::string, std::string> kDebugAndLongWait = {
    "\nDEBUG = 0\n([\\s\\S]*)\nbusy_timeout_ms = 5000\n", "\nDEBUG = 2\n$1\nbusy_timeout_ms = 60000\n"};
const std::regex kUploadInFlight("cdata request is coming TGX");

// A client that pipelined polls and then stopped reading holds its
// connection in the middle of an answer: at SIGTERM the server closes it
// once the grace for requests in flight is over (5 s), and ends.
TEST(Stopping, SigtermEndsTheServerWhileAPipeliningClientStopsReading) {
  support::OperatorFolder site;
  site.add_device("TGX0000000002");
  support::Termgate server(site.dir, {"--config", "termgate.toml"});
  const std::string port = server.wait_for(support::kListening);
  ASSERT_FALSE(port.empty()) << server.out() << server.err();

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A small window: the answers back up after a few dozen.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(std::stoi(port)));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string polls;
  for (int i = 0; i < 1000; ++i) polls += "GET /vantic/getrequest?SN=TGX0000000002 HTTP/1.1\r\nHost: a\r\n\r\n";
  // Polls until the server takes no more: its answers fill every buffer on
  // the way back, and then its requests every buffer on the way there.
  // Nothing is read.
  size_t sent = 0;
  bool stalled = false;
  for (auto until = Clock::now() + 60s; !stalled && Clock::now() < until;) {
    const size_t at = sent % polls.size();
    const ssize_t n = ::send(fd, polls.data() + at, polls.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    stalled = ::poll(&p, 1, 1000) == 0;
  }
  ASSERT_TRUE(stalled) << sent << " bytes of polls taken";

  const auto signalled = Clock::now();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(30s), 0) << server.err();
  const auto took = Clock::now() - signalled;
  RecordProperty("polls_bytes_taken", std::to_string(sent));
  RecordProperty("stop_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 10s) << "the stop time-out";
  EXPECT_NE(server.out().find("termgate stopped"), std::string::npos) << server.out();
  EXPECT_EQ(server.err().find("still busy"), std::string::npos) << server.err();
  ::close(fd);
}

// SIGHUP (a closing terminal, a log rotation's kill -HUP) stops the server
// as SIGTERM does: a request in flight is answered, the database closed.
TEST(Stopping, SighupStopsAsSigtermDoes) {
  support::OperatorFolder site(kDebugAndLongWait.first, kDebugAndLongWait.second);
  site.add_device("TGX0000000004");
  const std::string db_path = (site.dir / "data" / "termgate.db").string();
  support::Termgate server(site.dir, {"--config", "termgate.toml"});
  const std::string port = server.wait_for(support::kListening);
  ASSERT_FALSE(port.empty()) << server.out() << server.err();
  support::HttpClient client(static_cast<unsigned short>(std::stoi(port)));
  ASSERT_EQ(client.get("/vantic/getrequest", "SN=TGX0000000004").body, "OK");

  // An upload in flight, waiting for a write lock held for a moment.
  auto holder = std::make_unique<host::Connection>(db_path, 100);
  holder->begin();
  holder->exec("UPDATE vantic_terminal SET alias = alias WHERE sn = :p1", {host::Value("TGX0000000004")});
  client.send_raw(support::HttpClient::serialize(
      {"POST", "/vantic/cdata", "SN=TGX0000000004&table=ATTLOG&Stamp=9", {}, "77\t2024-03-01 08:00:00\t0\t1\t0\t0\n"}));
  ASSERT_FALSE(server.wait_for(kUploadInFlight).empty()) << server.out();
  server.signal(SIGHUP);
  ASSERT_FALSE(server.wait_for(std::regex("termgate stopping \\(SIGHUP\\)")).empty()) << server.out();
  holder->rollback();
  holder.reset();

  EXPECT_EQ(client.read_response().body, "OK:1\n");
  EXPECT_EQ(server.wait_exit(30s), 0) << server.err();
  EXPECT_NE(server.out().find("termgate stopping (SIGHUP)"), std::string::npos) << server.out();
  EXPECT_TRUE(server.out().ends_with("termgate stopped\n")) << server.out();
  host::Connection check(db_path, 1000);
  EXPECT_EQ(host::objects<host::Transaction>(check).count(), 1);
}

// A request that outlasts the stop time-out (an upload waiting for a write
// lock that another program holds far longer) does not hold the stop: the
// server ends at the time-out, says so in its last line and its status,
// leaves the upload unanswered and unstored, and the next start opens the
// database as it was.
TEST(Stopping, SigtermEndsTheServerAtItsStopTimeOutWhileARequestWaits) {
  support::OperatorFolder site(kDebugAndLongWait.first, kDebugAndLongWait.second);
  site.add_device("TGX0000000003");
  const std::string db_path = (site.dir / "data" / "termgate.db").string();
  std::optional<support::Termgate> server;
  server.emplace(site.dir, std::vector<std::string>{"--config", "termgate.toml"});
  std::string port = server->wait_for(support::kListening);
  ASSERT_FALSE(port.empty()) << server->out() << server->err();
  support::HttpClient client(static_cast<unsigned short>(std::stoi(port)));
  ASSERT_EQ(client.get("/vantic/getrequest", "SN=TGX0000000003").body, "OK");  // its first contact writes

  // An operator's shell takes the write lock.
  auto holder = std::make_unique<host::Connection>(db_path, 100);
  holder->begin();
  holder->exec("UPDATE vantic_terminal SET alias = alias WHERE sn = :p1", {host::Value("TGX0000000003")});
  client.send_raw(support::HttpClient::serialize(
      {"POST", "/vantic/cdata", "SN=TGX0000000003&table=ATTLOG&Stamp=9", {}, "77\t2024-03-01 08:00:00\t0\t1\t0\t0\n"}));
  ASSERT_FALSE(server->wait_for(kUploadInFlight).empty()) << server->out();

  const auto signalled = Clock::now();
  server->signal(SIGTERM);
  // The status tells a service manager that the database was left unclosed.
  EXPECT_EQ(server->wait_exit(30s), 3) << server->err();
  const auto took = Clock::now() - signalled;
  RecordProperty("stop_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 12s) << "the stop time-out is 10 s";
  EXPECT_NE(server->err().find("server: stopped with 1 connections still busy after 10 s"), std::string::npos)
      << server->err();
  EXPECT_TRUE(server->out().ends_with("termgate stopped without closing the database: requests were still running "
                                      "after 10 s; it is recovered at the next start\n"))
      << server->out();
  EXPECT_TRUE(client.peer_closed(1s));  // closed at the grace, unanswered
  holder->rollback();
  holder.reset();

  server.emplace(site.dir, std::vector<std::string>{"--config", "termgate.toml"});
  port = server->wait_for(support::kListening);
  ASSERT_FALSE(port.empty()) << server->out() << server->err();
  support::HttpClient again(static_cast<unsigned short>(std::stoi(port)));
  EXPECT_EQ(again.get("/vantic/getrequest", "SN=TGX0000000003").body, "OK");
  host::Connection check(db_path, 1000);
  EXPECT_EQ(host::objects<host::Transaction>(check).count(), 0);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->err();
}

}  // namespace
