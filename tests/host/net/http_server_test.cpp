// The HTTP server and URL table over real loopback HTTP.
#include "host/net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/net/fibers.h"
#include "host/net/urls.h"
#include "support/console_capture.h"
#include "support/http_client.h"

namespace {

using namespace std::chrono_literals;
using host::Request;
using host::Response;
using host::ServerConfig;
using host::UrlTable;
using support::HttpClient;
using support::HttpRequest;
using Items = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

ServerConfig test_config() {
  ServerConfig c;
  c.address = "127.0.0.1";
  c.port = 0;
  c.threads = 4;
  c.max_body_bytes = 1024;
  c.max_header_bytes = 2048;
  c.read_timeout_seconds = 1;
  c.idle_timeout_seconds = 1;
  c.stop_grace_seconds = 2;
  return c;
}

Items items(const host::TextDict& d) { return Items(d.begin(), d.end()); }

// A real server on a free loopback port with a URL table the test fills
// before start(). Every handler it offers records the last request.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServerConfig config = test_config()) {
    server_.emplace(config, [this](Request& r) { return table_.dispatch(r); });
    server_->start();
  }
  unsigned short port() const { return server_->port(); }

  // A handler that records the request and answers with its body.
  host::Handler echo(std::string name) {
    return [this, name](Request& r) {
      {
        std::lock_guard lock(mutex_);
        last_ = r;
        ran_.push_back(name);
      }
      Response res = host::head_response();
      res.write(r.body);
      return res;
    };
  }
  Request last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return std::exchange(ran_, {});
  }

  UrlTable table_{"/vantic"};
  std::optional<host::Server> server_;
  std::mutex mutex_;
  Request last_;
  std::vector<std::string> ran_;
};

// ---------------------------------------------------------------- query

struct QueryCase {
  std::string raw;
  Items expected;
};

TEST(ParseQuery, Table) {
  const std::vector<QueryCase> cases = {
      {"", {}},
      {"a=1&b=x+y%20z", {{"a", "1"}, {"b", "x y z"}}},
      {"SN=ABC&table=ATTLOG&Stamp=9999", {{"SN", "ABC"}, {"table", "ATTLOG"}, {"Stamp", "9999"}}},
      // The last value of a repeated key wins, at the key's first position.
      {"a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
      // An item without "=" is a key with the empty value.
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"plus=%2B&amp=%26&eq=k%3Dv", {{"plus", "+"}, {"amp", "&"}, {"eq", "k=v"}}},
      {"%E4%B8%AD=%E6%96%87", {{"\xE4\xB8\xAD", "\xE6\x96\x87"}}},
      // Invalid UTF-8 stays as the bytes sent.
      {"a=%FF%FEx&%C3=1", {{"a", "\xFF\xFEx"}, {"\xC3", "1"}}},
      // Invalid escapes stay as written.
      {"a=%zz%4&b=%&c=100%", {{"a", "%zz%4"}, {"b", "%"}, {"c", "100%"}}},
      // Only "&" separates items.
      {"a=1;b=2", {{"a", "1;b=2"}}},
  };
  for (const auto& c : cases) {
    Request r;
    r.parse_query(c.raw);
    EXPECT_EQ(items(r.query), c.expected) << "query: " << c.raw;
  }
}

TEST_F(ServerTest, QueryAndPathArriveDecoded) {
  table_.add("cdata", "cdata", echo("cdata"), true);
  start();
  HttpClient client(port());
  auto res = client.get("/vantic/%63data", "SN=AB%20C&table=ATTLOG&x=%FF&SN=Z+1");
  ASSERT_EQ(res.status, 200);
  Request r = last();
  EXPECT_EQ(r.path, "/vantic/cdata");
  EXPECT_EQ(items(r.query), (Items{{"SN", "Z 1"}, {"table", "ATTLOG"}, {"x", "\xFF"}}));
  EXPECT_EQ(r.get_meta("QUERY_STRING"), "SN=AB%20C&table=ATTLOG&x=%FF&SN=Z+1");
}

// ------------------------------------------------------- routing, forgery

struct RouteCase {
  std::string method;
  std::string path;
  int status;
  std::string body;  // expected answer
  std::string ran;   // handler that ran, "" for none
};

TEST_F(ServerTest, RoutingAndForgeryCheck) {
  table_.add("cdata", "cdata", echo("cdata"), true);
  table_.add("ping", "getping", echo("getping"), false);
  start();
  const std::vector<RouteCase> cases = {
      {"GET", "/vantic/ping", 200, "", "getping"},
      // Devices speak GET and POST; nothing else runs a handler.
      {"HEAD", "/vantic/ping", 405, "", ""},
      {"OPTIONS", "/vantic/ping", 405, "Method Not Allowed", ""},
      {"POST", "/vantic/ping", 403, "Forbidden", ""},
      {"PUT", "/vantic/ping", 403, "Forbidden", ""},
      {"PATCH", "/vantic/ping", 403, "Forbidden", ""},
      {"DELETE", "/vantic/ping", 403, "Forbidden", ""},
      {"POST", "/vantic/cdata", 200, "", "cdata"},
      {"PUT", "/vantic/cdata", 405, "Method Not Allowed", ""},
      {"HEAD", "/vantic/cdata", 405, "", ""},
      {"GET", "/vantic/cdata", 200, "", "cdata"},
      // One trailing slash is tolerated, two are not.
      {"GET", "/vantic/cdata/", 200, "", "cdata"},
      {"POST", "/vantic/ping/", 403, "Forbidden", ""},
      {"GET", "/vantic/cdata//", 404, "Not Found", ""},
      {"GET", "/vantic/unknown", 404, "Not Found", ""},
      {"POST", "/vantic/unknown", 404, "Not Found", ""},
      {"GET", "/cdata", 404, "Not Found", ""},
      {"GET", "/vantic/CDATA", 404, "Not Found", ""},
      {"GET", "/vantic", 404, "Not Found", ""},
      // An absolute-form target names the same path.
      {"GET", "http://127.0.0.1/vantic/ping", 200, "", "getping"},
      // Methods are case-sensitive; one the server does not know is refused
      // before any routing (no 404, no 403, no handler).
      {"get", "/vantic/cdata", 405, "Method Not Allowed", ""},
      {"Post", "/vantic/cdata", 405, "Method Not Allowed", ""},
      {"post", "/vantic/ping", 405, "Method Not Allowed", ""},
      {"get", "/vantic/unknown", 405, "Method Not Allowed", ""},
      {"BREW", "/vantic/cdata", 405, "Method Not Allowed", ""},
      {"FOO", "/vantic/ping", 405, "Method Not Allowed", ""},
  };
  HttpClient client(port());
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.path = c.path;
    auto res = client.request(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    // Every 405 names the methods that run the path's handler, whether the
    // method is unknown to the server or only to the path; an unknown path
    // serves none.
    if (c.status == 405) {
      const std::string allow = c.path.find("/unknown") != std::string::npos ? ""
                                : c.path.find("/ping") != std::string::npos  ? "GET"
                                                                             : "GET, POST";
      EXPECT_EQ(res.header("Allow"), allow) << c.method << " " << c.path;
    }
    std::vector<std::string> expected_ran;
    if (!c.ran.empty()) expected_ran.push_back(c.ran);
    EXPECT_EQ(ran(), expected_ran) << c.method << " " << c.path;
  }
  EXPECT_EQ(client.connects(), 1);
}

TEST_F(ServerTest, ThrowingHandlerAnswers500AndServingGoesOn) {
  table_.add("cdata", "cdata", [](Request&) -> Response { throw std::runtime_error("disk on fire"); }, true);
  table_.add("push", "push", [](Request&) -> Response { throw 42; }, true);
  table_.add("ping", "getping", echo("getping"), false);
  start();
  HttpClient client(port());
  for (std::string path : {"/vantic/cdata", "/vantic/push"}) {
    auto res = client.post(path, "", "x");
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(res.body, "Server Error") << path;
    auto next = client.get("/vantic/ping");
    EXPECT_EQ(next.status, 200) << "after " << path;
  }
  EXPECT_EQ(client.connects(), 1);
}

// ------------------------------------------------------------ keep-alive

struct KeepAliveCase {
  std::string version;
  std::string connection;  // "" for no header
  bool stays_open;
};

TEST_F(ServerTest, KeepAliveFollowsVersionAndConnectionHeader) {
  table_.add("ping", "getping", echo("getping"), false);
  start();
  const std::vector<KeepAliveCase> cases = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " Connection: " + c.connection);
    HttpClient client(port());
    HttpRequest req;
    req.path = "/vantic/ping";
    req.version = c.version;
    if (!c.connection.empty()) req.headers.emplace_back("Connection", c.connection);
    int rounds = c.stays_open ? 3 : 1;
    for (int i = 0; i < rounds; ++i) {
      client.send_raw(HttpClient::serialize(req));
      auto res = client.read_response();
      ASSERT_EQ(res.status, 200);
      EXPECT_EQ(res.version, c.version);
    }
    EXPECT_EQ(client.peer_closed(c.stays_open ? 100ms : 2000ms), !c.stays_open);
    EXPECT_EQ(client.connects(), 1);
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  table_.add("cdata", "cdata", echo("cdata"), true);
  start();
  HttpClient client(port());
  HttpRequest a{"POST", "/vantic/cdata", "", {}, "first", "HTTP/1.1", true};
  HttpRequest b{"POST", "/vantic/cdata", "", {}, "second", "HTTP/1.1", true};
  client.send_raw(HttpClient::serialize(a) + HttpClient::serialize(b));
  EXPECT_EQ(client.read_response().body, "first");
  EXPECT_EQ(client.read_response().body, "second");
}

// ------------------------------------------------------------ limits

struct LimitCase {
  std::string name;
  std::string raw;  // the whole request as sent
  int status;
  std::string body;  // expected echo for 200
  bool closes;
};

std::string post_with_length(const std::string& body, const std::string& extra = "") {
  return "POST /vantic/cdata HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string post_chunked(const std::string& body) {
  std::string out = "POST /vantic/cdata HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t i = 0; i < body.size(); i += 300) {
    std::string part = body.substr(i, 300);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(ServerTest, LimitsAndMalformedRequests) {
  table_.add("cdata", "cdata", echo("cdata"), true);
  start();  // body limit 1024, header limit 2048
  std::string at_limit(1024, 'a');
  at_limit[0] = '\0';
  at_limit[1023] = '\xFF';
  const std::vector<LimitCase> cases = {
      {"body at the limit", post_with_length(at_limit), 200, at_limit, false},
      {"body over the limit", post_with_length(std::string(1025, 'b')), 413, "", true},
      // A length far over the limit is refused before any body is sent.
      {"announced length only", "POST /vantic/cdata HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", 413,
       "", true},
      {"chunked at the limit", post_chunked(at_limit), 200, at_limit, false},
      {"chunked over the limit", post_chunked(std::string(1100, 'c')), 413, "", true},
      {"header over the limit", post_with_length("x", "X-Big: " + std::string(3000, 'h') + "\r\n"), 431, "", true},
      {"malformed request line", "GARBAGE\r\n\r\n", 400, "", true},
      {"malformed header", "GET /vantic/cdata HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "", true},
      {"bad content length", "POST /vantic/cdata HTTP/1.1\r\nContent-Length: x1\r\n\r\n", 400, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port());
    client.send_raw(c.raw);
    auto res = client.read_response();
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(client.peer_closed(c.closes ? 2000ms : 100ms), c.closes);
  }
}

// A request refused for its size is told on the console with the client's
// address and the limit, once a minute at most per address, whatever the
// refusal (413 or 431); another address is told on its own.
TEST_F(ServerTest, ARequestRefusedForItsSizeIsToldOnceAMinutePerAddress) {
  table_.add("cdata", "cdata", echo("cdata"), true);
  start();  // body limit 1024, header limit 2048
  const std::string over_body = post_with_length(std::string(1025, 'b'));
  const std::string over_header = post_with_length("x", "X-Big: " + std::string(3000, 'h') + "\r\n");
  struct Case {
    std::string from, raw;
    int status;
    std::string told;  // "": no line
  } cases[] = {
      {"127.0.0.1", over_body, 413,
       "server: a request from 127.0.0.1 refused (413): its body is over [server] max_body_bytes (1024 bytes)\n"},
      {"127.0.0.1", over_body, 413, ""},
      {"127.0.0.1", over_header, 431, ""},
      {"127.0.0.2", over_header, 431,
       "server: a request from 127.0.0.2 refused (431): its header is over [server] max_header_bytes (2048 bytes)\n"},
      {"127.0.0.2", over_body, 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + std::to_string(c.status));
    HttpClient client(port());
    client.come_from(c.from);
    const std::string out = support::stdout_of([&] {
      client.send_raw(c.raw);
      EXPECT_EQ(client.read_response().status, c.status);
    });
    EXPECT_EQ(out, c.told);
  }
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  table_.add("cdata", "cdata", echo("cdata"), true);
  start();
  HttpClient client(port());
  client.send_raw("POST /vantic/cdata HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.read_response(false, true).status, 100);
  client.send_raw("hello");
  auto res = client.read_response();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
}

// A chunked body whose framing arrives in pieces, each read on its own: the
// request is answered as if it had come whole. A final chunk split as
// "0\r\n", "\r", "\n" once made checked builds abort.
TEST_F(ServerTest, ChunkedFramingSplitAcrossReads) {
  table_.add("cdata", "cdata", echo("cdata"), true);
  start();  // read time-out 1 s: the pauses of one request stay below it
  const std::string head = "POST /vantic/cdata HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto bytes = [](std::string_view s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent after the head, a pause between
    std::chrono::milliseconds pause;
    std::string body;
  } cases[] = {
      {"empty body, final chunk split", {"0\r\n", "\r", "\n"}, 200ms, ""},
      {"final chunk split after a chunk", {"3\r\nabc\r\n0\r\n", "\r", "\n"}, 200ms, "abc"},
      {"trailer, then the end split", {"3\r\nabc\r\n0\r\n", "X-T: 1\r\n", "\r", "\n"}, 200ms, "abc"},
      {"every byte on its own", bytes("3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"), 20ms, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port());
    client.send_raw(head);
    for (const auto& piece : c.pieces) {
      std::this_thread::sleep_for(c.pause);
      client.send_raw(piece);
    }
    auto res = client.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    // The connection goes on with the next request.
    EXPECT_EQ(client.request(HttpRequest{"POST", "/vantic/cdata", "", {}, "next"}).body, "next");
  }
}

// ------------------------------------------------------- Content-Length

TEST_F(ServerTest, ContentLengthIsTheRealByteCount) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C\n";  // "Grüße, 世界\n": 16 bytes, 11 characters
  table_.add("ping", "getping",
             [&](Request&) {
               Response res = host::head_response();
               res.set_header("Content-Length", 11);  // characters, not bytes
               res.set_header("X-Kind", "text");
               res.write(text);
               return res;
             },
             false);
  start();
  HttpClient client(port());
  for (std::string method : {"GET", "GET"}) {
    SCOPED_TRACE(method);
    HttpRequest req;
    req.method = method;
    req.path = "/vantic/ping";
    auto res = client.request(req);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Length"), std::to_string(text.size()));
    EXPECT_EQ(res.body, text);
    EXPECT_EQ(res.header("X-Kind"), "text");
    EXPECT_EQ(res.header("Content-Type"), "text/plain");
    int lengths = 0;
    for (auto& [k, v] : res.headers) lengths += support::HttpResponse::iequal(k, "Content-Length");
    EXPECT_EQ(lengths, 1);
  }
  EXPECT_EQ(client.connects(), 1);
}

// An answer larger than the socket takes at once goes out in parts; the
// connection then serves its next request as usual.
TEST_F(ServerTest, LargeAnswerArrivesWholeAndTheConnectionGoesOn) {
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  table_.add("ping", "getping",
             [&](Request&) {
               Response res = host::head_response();
               res.write(big);
               return res;
             },
             false);
  table_.add("cdata", "cdata", echo("cdata"), true);
  // Sending 8 MiB takes longer than the fixture's second in a checked build.
  ServerConfig config = test_config();
  if (support::kSanitized) config.read_timeout_seconds = 30;
  start(config);
  HttpClient client(port());
  auto res = client.get("/vantic/ping");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), big.size());
  EXPECT_TRUE(res.body == big);
  EXPECT_EQ(client.post("/vantic/cdata", "", "next").body, "next");
  EXPECT_EQ(client.connects(), 1);
}

// ------------------------------------------------------------ meta

TEST_F(ServerTest, HeadersArriveUnderGatewayNames) {
  table_.add("cdata", "cdata", echo("cdata"), true);
  start();
  HttpClient client(port());
  auto res = client.post("/vantic/cdata", "SN=1", "body",
                         {{"Accept", "application/push"},
                          {"X-Forwarded-For", "10.1.2.3, 10.0.0.1"},
                          {"Content-Type", "text/plain; charset=utf-8"},
                          {"User-Agent", "TestTerminal/2.4"},
                          {"X-Twice", "a"},
                          {"X-Twice", "b"},
                          {"X_Forwarded_For", "6.6.6.6"}});
  ASSERT_EQ(res.status, 200);
  Request r = last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "body");
  const Items expected = {
      {"HTTP_ACCEPT", "application/push"},
      {"HTTP_X_FORWARDED_FOR", "10.1.2.3, 10.0.0.1"},
      {"CONTENT_TYPE", "text/plain; charset=utf-8"},
      {"HTTP_USER_AGENT", "TestTerminal/2.4"},
      {"HTTP_X_TWICE", "a,b"},
      {"HTTP_HOST", "127.0.0.1"},
      {"CONTENT_LENGTH", "4"},
      {"REMOTE_ADDR", "127.0.0.1"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(r.get_meta(name, "<absent>"), value) << name;
  // A header spelled with "_" could pose as the real one; it is dropped.
  for (const auto& [name, value] : r.meta) EXPECT_NE(value, "6.6.6.6") << name;
}

// ------------------------------------------------- time-outs, workers

TEST_F(ServerTest, SilentClientIsDroppedAfterTheReadTimeoutWithoutBlockingOthers) {
  table_.add("ping", "getping", echo("getping"), false);
  ServerConfig config = test_config();
  config.threads = 1;  // one worker: a held worker would block everyone
  start(config);
  HttpClient silent(port());
  auto began = Clock::now();
  silent.send_raw("GET /vantic/ping HTTP/1.1\r\nHost: x\r\nAcc");
  HttpClient other(port());
  auto res = other.get("/vantic/ping");
  EXPECT_EQ(res.status, 200);
  // Answered while the silent client still holds its connection.
  EXPECT_FALSE(silent.peer_closed(0ms));
  EXPECT_TRUE(silent.peer_closed(3000ms));
  auto waited = Clock::now() - began;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2500ms);
  // A kept-alive connection that stays quiet goes after the idle time-out.
  HttpClient quiet(port());
  ASSERT_EQ(quiet.get("/vantic/ping").status, 200);
  auto idle_began = Clock::now();
  EXPECT_TRUE(quiet.peer_closed(3000ms));
  EXPECT_GE(Clock::now() - idle_began, 900ms);
}

TEST_F(ServerTest, HandlersRunConcurrentlyOnWorkerThreads) {
  // Each handler waits until all three are inside at once; on fewer workers
  // than requests they would give up and answer 503.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  table_.add("ping", "getping",
             [&](Request&) {
               std::unique_lock lock(m);
               ++inside;
               cv.notify_all();
               bool all = cv.wait_for(lock, 3s, [&] { return inside >= 3; });
               Response res = host::head_response();
               res.status = all ? 200 : 503;
               return res;
             },
             false);
  ServerConfig config = test_config();
  config.threads = 3;
  start(config);
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 3; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return HttpClient(port()).get("/vantic/ping").status; }));
  for (auto& a : answers) EXPECT_EQ(a.get(), 200);
}

TEST_F(ServerTest, StopLetsRequestsInFlightFinish) {
  std::promise<void> entered;
  table_.add("ping", "getping",
             [&](Request&) {
               entered.set_value();
               std::this_thread::sleep_for(300ms);
               Response res = host::head_response();
               res.write("done");
               return res;
             },
             false);
  start();
  unsigned short p = port();
  HttpClient idle(p);  // a kept-alive connection with nothing in flight
  ASSERT_EQ(idle.get("/vantic/cdata").status, 404);
  auto answer = std::async(std::launch::async, [p] { return HttpClient(p).get("/vantic/ping"); });
  entered.get_future().wait();
  auto began = Clock::now();
  server_->stop();
  EXPECT_LT(Clock::now() - began, 1500ms);
  auto res = answer.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "done");
  EXPECT_FALSE(server_->running());
  EXPECT_TRUE(idle.peer_closed(100ms));
  EXPECT_THROW(HttpClient(p).get("/vantic/ping"), std::runtime_error);  // no longer listening
  server_->stop();  // twice is harmless
}

// A request that cannot get a stack is answered 503 and its connection
// closed, with the request pipelined behind it unread; the server goes on
// serving, and the connection is not left in flight for stop() to wait on.
TEST_F(ServerTest, RequestWithoutAStackIsAnswered503AndItsConnectionClosed) {
  table_.add("cdata", "cdata", echo("cdata"), true);
  start();
  HttpClient client(port());
  HttpRequest first{"POST", "/vantic/cdata", "", {}, "first", "HTTP/1.1", true};
  HttpRequest second{"POST", "/vantic/cdata", "", {}, "second", "HTTP/1.1", true};
  host::fibers::refuse_stacks(1);
  client.send_raw(HttpClient::serialize(first) + HttpClient::serialize(second));
  auto res = client.read_response();
  host::fibers::refuse_stacks(0);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "Service Unavailable");
  EXPECT_TRUE(res.closes());
  EXPECT_TRUE(client.peer_closed(1s));
  EXPECT_EQ(ran(), std::vector<std::string>{});

  EXPECT_EQ(HttpClient(port()).post("/vantic/cdata", "", "third").body, "third");
  const auto began = Clock::now();
  EXPECT_TRUE(server_->stop());
  EXPECT_LT(Clock::now() - began, 500ms);
}

// A request still running at the stop time-out is left behind: stop()
// returns at the time-out, saying so, even while the handler holds its
// loop's thread, and the handler goes on. Its state is its own: it outlives
// the test's server object.
TEST(Server, StopEndsAtItsTimeOutWhateverAHandlerDoes) {
  struct Held {
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> returned{false};
  };
  auto held = std::make_shared<Held>();
  auto released = held->release.get_future().share();
  ServerConfig config = test_config();
  config.stop_grace_seconds = 1;
  config.stop_timeout_seconds = 2;
  auto server = std::make_unique<host::Server>(config, [held, released](Request&) {
    held->entered.set_value();
    released.wait();
    held->returned = true;
    return host::head_response();
  });
  server->start();
  HttpClient client(server->port());
  client.send_raw("GET /vantic/ping HTTP/1.1\r\nHost: a\r\n\r\n");
  held->entered.get_future().wait();

  testing::internal::CaptureStderr();
  const auto began = Clock::now();
  EXPECT_FALSE(server->stop());
  const auto took = Clock::now() - began;
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
  EXPECT_NE(console.find("server: stopped with 1 connections still busy after 2 s"), std::string::npos) << console;
  EXPECT_FALSE(server->running());
  EXPECT_FALSE(server->stop());  // and again
  server.reset();

  held->release.set_value();
  for (auto until = Clock::now() + 5s; !held->returned && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(held->returned);
}

TEST(Server, StartFailsOnABusyPort) {
  auto ok = [](Request&) { return host::head_response(); };
  host::Server first(test_config(), ok);
  first.start();
  ServerConfig config = test_config();
  config.port = first.port();
  host::Server second(config, ok);
  EXPECT_THROW(second.start(), host::Error);
  host::Server never_started(test_config(), ok);
  never_started.stop();
}

}  // namespace
