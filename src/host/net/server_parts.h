#pragma once
// The HTTP server's parts, shared by its files alone: server.cpp starts the
// server, accepts connections and keeps the caps; server_connection.cpp
// serves one connection's requests; server_stop.cpp stops the server.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
// An assertion in this Beast version's HTTP parser is wrong for a final
// chunk that arrives split across reads ("0\r\n", "\r", "\n"): a checked
// build aborts on a valid request, while the code after it reads that case
// right. Fixed in later versions. Boost's assertions are off for the HTTP
// headers alone; Asio's, Beast core's, the intrusive containers' and our
// own stay on.
#define BOOST_DISABLE_ASSERTS
#include <boost/assert.hpp>
#include <boost/beast/http.hpp>
#undef BOOST_DISABLE_ASSERTS
#include <boost/assert.hpp>

#include "host/net/fibers.h"
#include "host/net/server.h"

namespace host::serving {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

class Connection;
class Loop;

// Beyond the header limit, the unparsed bytes a connection may hold: one
// chunk's size line with its extensions, or the trailer of a chunked body.
// Body bytes go into the body as they are parsed, under the body limit.
constexpr size_t kFramingAllowance = 4096;

// What a connection needs while a request arrives, and only then: an idle
// connection holds none, so thousands of kept-alive devices cost little.
struct Reader {
  explicit Reader(size_t max_bytes) : buffer(max_bytes) {}
  beast::flat_buffer buffer;  // bounded: see kFramingAllowance
  std::optional<http::request_parser<http::string_body>> parser;
  bool header_seen = false;  // the header was looked at for "Expect"
};

// What the server shares with its loops: settings, callback, the caps.
class Hub {
 public:
  Hub(ServerConfig c, Server::Callback cb) : config(std::move(c)), callback(std::move(cb)) {}

  // Counts a new connection from `address` and picks the loop it will live
  // on, the one with the fewest connections; null when a cap refuses it.
  Loop* admit(const std::string& address);
  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  void release(const std::string& address, Loop& loop);
  // Waits until no connection is left, at most until `until`.
  bool wait_drained(Clock::time_point until) {
    std::unique_lock lock(mutex);
    return drained.wait_until(lock, until, [this] { return open_connections == 0; });
  }

  // At the stop time-out: the loops are left to the requests they still
  // run, each ending once its thread is out of its handler.
  void leave_running();

  // A console line about a request from `address` refused for its size
  // (`why` names the limit), at most one a minute per address.
  void tell_size_refusal(const std::string& address, int status, std::string_view why);

  const ServerConfig config;
  Server::Callback callback;  // set before the loops start, then only read
  std::atomic<bool> stopping{false};

  // Declared before the loops: connections destroyed with their loop still
  // give back their place here.
  std::mutex mutex;
  std::condition_variable drained;
  // Open connections, in all and by client address (the caps).
  size_t open_connections = 0;
  std::unordered_map<std::string, size_t> per_address;
  size_t connection_cap = 0;  // max_connections, within the descriptor limit
  Clock::time_point last_refusal_report{};

  // When each client address was last told of a request refused for its
  // size. A client picks the addresses it comes from, so at most
  // kSizeToldAddresses are kept: past them, entries over a minute old go,
  // and while none has, a new address is not told.
  static constexpr size_t kSizeToldAddresses = 1024;
  std::mutex size_told_mutex;
  std::unordered_map<std::string, Clock::time_point> size_told;

  tcp protocol = tcp::v4();
  std::vector<std::unique_ptr<Loop>> loops;
  size_t next_loop = 0;  // under mutex: where a tie goes, in turn

  // The accepting thread: it only accepts and hands each connection to a
  // loop, so a loop busy in a handler never delays a new connection.
  net::io_context accept_ioc{1};
  tcp::acceptor acceptor{accept_ioc};
  net::steady_timer accept_retry{accept_ioc};
  std::thread accept_thread;

  std::mutex lifecycle;
  bool listening = false;
  bool started = false;
  bool stopped = false;
  bool left_running = false;  // stop() timed out with requests in flight
  unsigned short port = 0;
};

// An admitted connection's place under the caps, given back when it goes.
class Seat {
 public:
  Seat(Hub& hub, Loop& loop, std::string address) : hub_(&hub), loop_(&loop), address_(std::move(address)) {}
  Seat(Seat&& other) noexcept
      : hub_(std::exchange(other.hub_, nullptr)), loop_(other.loop_), address_(std::move(other.address_)) {}
  Seat& operator=(Seat&&) = delete;
  ~Seat() {
    if (hub_) hub_->release(address_, *loop_);
  }
  const std::string& address() const { return address_; }

 private:
  Hub* hub_;
  Loop* loop_;
  std::string address_;
};

// One event loop: its own io_context run by one thread, and the connections
// it was handed. Everything of a connection happens on its loop's thread.
class Loop {
 public:
  explicit Loop(Hub& h) : hub(h), post([this](std::function<void()> f) { net::post(ioc, std::move(f)); }) {}

  void start();
  void adopt(tcp::socket socket, Seat seat);
  void sweep();
  void close_idle();
  void close_all();

  std::unique_ptr<Reader> take_reader();
  void give_back(std::unique_ptr<Reader> reader);
  // A console line, at most one every 10 s per loop.
  void report_no_stack(const std::string& address);

  Hub& hub;
  size_t connections = 0;  // under hub.mutex: where the next one goes
  const fibers::Post post;

  // The loop's connections, for the sweep and stop(); loop thread only.
  Connection* first = nullptr;
  std::vector<std::unique_ptr<Reader>> spare_readers;
  std::string head_scratch;            // a response head being written
  std::array<char, 4096> drain_scratch;  // bytes read only to be dropped
  Clock::time_point last_no_stack_report{};

  // Last: its pending handlers hold connections, destroyed with it.
  net::io_context ioc{1};
  net::steady_timer sweep_timer{ioc};
  std::thread thread;
};

// Runs `ioc` until it is stopped or out of work.
void run_loop(net::io_context& ioc);

}  // namespace host::serving

namespace host {

struct Server::Impl : serving::Hub {
  using Hub::Hub;
};

}  // namespace host
