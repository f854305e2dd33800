#include "host/net/server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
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

#include "host/base/errors.h"
#include "host/net/console.h"
#include "host/net/fibers.h"

namespace host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

class Connection;
class Loop;

// Beast of this Boost speaks boost::string_view.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
bool iequal(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// How often each loop looks for connections past their deadline: the
// time-outs are kept to within this.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Beyond the header limit, the unparsed bytes a connection may hold: one
// chunk's size line with its extensions, or the trailer of a chunked body.
// Body bytes go into the body as they are parsed, under the body limit.
constexpr size_t kFramingAllowance = 4096;
// Reads of a lingering connection at one turn of its loop.
constexpr int kDrainReads = 16;

// Spare readers a loop keeps for its next requests; more are freed.
constexpr size_t kSpareReaders = 64;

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

  const ServerConfig config;
  const Server::Callback callback;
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

bool contains_token(std::string_view list, std::string_view token) {
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequal(item, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// "Accept-Language" -> "HTTP_ACCEPT_LANGUAGE"; the two body headers keep
// their bare gateway names.
std::string meta_name(std::string_view header) {
  if (iequal(header, "Content-Type")) return "CONTENT_TYPE";
  if (iequal(header, "Content-Length")) return "CONTENT_LENGTH";
  std::string out = "HTTP_";
  for (char c : header) out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

std::string peer_address(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

Response plain(int status, std::string_view text) {
  Response r = head_response();
  r.status = status;
  r.write(text);
  return r;
}

// 1xx, 204 and 304 answers carry no body and no length.
bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Appends the status line and header of `response` to `out`; the body
// length and the connection's fate are the server's. Returns whether the
// connection stays open (a handler may ask to close it).
bool write_head(std::string& out, Response& response, unsigned version, bool keep_alive) {
  auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, response.status,
                 sv(reason));
  for (auto& [name, value] : response.headers) {
    // The length and framing are the server's: it sends the real count.
    if (iequal(name, "Content-Length") || iequal(name, "Transfer-Encoding")) continue;
    if (iequal(name, "Connection")) {
      if (contains_token(value, "close")) keep_alive = false;
      continue;
    }
    // A line break in a value would let it forge headers of its own.
    std::string_view v = value;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    out.append(name).append(": ");
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  }
  if (has_body(response.status))
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", response.body.size());
  // HTTP/1.0 closes unless told otherwise, HTTP/1.1 stays open.
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
  return keep_alive;
}

// One client connection, on one loop for its whole life. It waits for its
// next request without a buffer, reads the request with a reader borrowed
// from the loop, runs the request callback on a fiber and writes the
// answer. The loop's sweep closes it once its deadline has passed.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Loop& loop, tcp::socket socket, Seat seat)
      : loop_(loop), hub_(loop.hub), seat_(std::move(seat)), socket_(std::move(socket)),
        deadline_(Clock::now() + read_timeout()) {
    next_ = loop_.first;
    if (next_) next_->prev_ = this;
    loop_.first = this;
  }
  ~Connection() {
    (prev_ ? prev_->next_ : loop_.first) = next_;
    if (next_) next_->prev_ = prev_;
  }

  void start() {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return close();
    wait_request();
  }

  // stop(): a connection waiting for a request (or lingering) closes now;
  // one with a request in flight finishes it and then closes.
  bool idle() const { return state_ == State::waiting || state_ == State::lingering; }
  bool expired(Clock::time_point now) const { return deadline_ <= now; }
  Connection* next() const { return next_; }

  void close() {
    beast::error_code ignored;
    socket_.close(ignored);
    state_ = State::closed;
    deadline_ = kNoDeadline;
  }

 private:
  enum class State { waiting, reading, handling, writing, lingering, closed };

  Clock::duration read_timeout() const { return seconds(hub_.config.read_timeout_seconds); }

  // Waits for the first byte of the next request under the idle time-out
  // (the read time-out, from the accept, for the first request), holding no
  // buffer meanwhile.
  void wait_request() {
    if (hub_.stopping) return close();
    if (reader_ && reader_->buffer.size() > 0) return next_pipelined();
    if (reader_) loop_.give_back(std::move(reader_));
    state_ = State::waiting;
    if (!first_) deadline_ = Clock::now() + seconds(hub_.config.idle_timeout_seconds);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      // Closed by the sweep or by stop().
      if (ec || self->state_ == State::closed) return self->close();
      // The first request's deadline runs from the accept.
      if (!self->first_) self->deadline_ = Clock::now() + self->read_timeout();
      self->reader_ = self->loop_.take_reader();
      self->begin_request();
    });
  }

  // A pipelined request has arrived already. It starts from the loop, once
  // the fiber that answered the one before has ended: started from that
  // fiber, each request would run on a fiber inside the one before, and a
  // client that pipelines thousands would hold a stack for each.
  void next_pipelined() {
    state_ = State::reading;
    deadline_ = Clock::now() + read_timeout();
    net::post(loop_.ioc, [self = shared_from_this()] {
      if (self->state_ == State::closed) return;
      if (self->hub_.stopping) return self->close();
      self->begin_request();
    });
  }

  void begin_request() {
    state_ = State::reading;
    auto& parser = reader_->parser.emplace();
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(hub_.config.max_header_bytes, UINT32_MAX)));
    parser.body_limit(hub_.config.max_body_bytes);
    parser.eager(true);
    reader_->header_seen = false;
    read_request();
  }

  // Parses what has arrived and reads on until the request is complete; when
  // the socket has nothing more for now, waits for it and comes back here.
  void read_request() {
    Reader& r = *reader_;
    auto& parser = *r.parser;
    for (;;) {
      beast::error_code ec;
      if (r.buffer.size() > 0) {
        r.buffer.consume(parser.put(r.buffer.data(), ec));
        if (ec && ec != http::error::need_more) return on_read_error(ec);
        if (parser.is_done()) return dispatch();
        if (parser.is_header_done() && !r.header_seen) {
          r.header_seen = true;
          if (expects_continue()) return send_continue();
        }
      }
      const size_t room = beast::read_size(r.buffer, 65536);
      if (room == 0) return on_read_error(http::error::buffer_overflow);
      const size_t n = socket_.read_some(r.buffer.prepare(room), ec);
      if (ec == net::error::would_block) {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code wait_ec) {
          if (wait_ec || self->state_ == State::closed) return self->close();
          self->read_request();
        });
        return;
      }
      if (ec == net::error::eof) {
        // The client went away mid-request: nobody to answer.
        if (!parser.got_some()) return close();
        ec = {};
        parser.put_eof(ec);
        if (ec) return on_read_error(ec);
        return dispatch();
      }
      if (ec) return close();  // reset, or closed by the sweep
      r.buffer.commit(n);
    }
  }

  // A client that asks to be told before it sends its body (curl does for
  // large bodies) would otherwise wait a second or more.
  bool expects_continue() {
    auto& msg = reader_->parser->get();
    return msg.version() == 11 && beast::iequals(msg[http::field::expect], "100-continue");
  }
  void send_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec || self->state_ == State::closed) return self->close();
                       self->read_request();
                     });
  }

  void on_read_error(beast::error_code ec) {
    if (ec == http::error::body_limit) return send_error(413, "Payload Too Large");
    if (ec == http::error::header_limit) return send_error(431, "Request Header Fields Too Large");
    // More unparsed bytes than a header or a chunk's framing may take: a
    // chunk extension or trailer that never ends.
    if (ec == http::error::buffer_overflow) {
      if (reader_->parser->is_header_done()) return send_error(413, "Payload Too Large");
      return send_error(431, "Request Header Fields Too Large");
    }
    if (ec == http::error::partial_message || ec.category() != make_error_code(http::error::bad_target).category())
      return close();
    send_error(400, "Bad Request");
  }

  Request make_request(http::request<http::string_body>& msg) {
    Request r;
    r.method = std::string(sv(msg.method_string()));
    r.set_target(sv(msg.target()));
    for (const auto& field : msg) {
      std::string_view name = sv(field.name_string());
      std::string_view value = sv(field.value());
      // As the gateway servers do: "X_Forwarded_For" would otherwise pose as
      // "X-Forwarded-For", which decides the device's address.
      if (name.find('_') != name.npos) continue;
      std::string key = meta_name(name);
      if (auto* existing = r.meta.find(key))
        existing->append(",").append(value);
      else
        r.meta.set(key, std::string(value));
    }
    r.meta.set("REMOTE_ADDR", seat_.address());
    r.body = std::move(msg.body());
    return r;
  }

  // Hands the request to the callback on a fiber of this loop. The fiber
  // may wait (for the database) and resume later through the loop's post,
  // so nothing here assumes it has finished: the connection reads nothing
  // more until the answer is sent, and stays alive through `self`.
  void dispatch() {
    auto& msg = reader_->parser->get();
    const unsigned version = msg.version();
    const bool keep_alive = msg.keep_alive();
    Request request = make_request(msg);
    reader_->parser.reset();
    // A pipelined request keeps its bytes; otherwise the reader goes back.
    if (reader_->buffer.size() == 0) loop_.give_back(std::move(reader_));
    state_ = State::handling;
    deadline_ = kNoDeadline;  // stop() bounds a handler, not the sweep
    try {
      fibers::spawn(loop_.post, [self = shared_from_this(), request = std::move(request), version, keep_alive]() mutable {
        const bool head = request.method == "HEAD";
        Response response = self->respond(request);
        self->send(std::move(response), version, keep_alive && !self->hub_.stopping, head);
      });
    } catch (const std::bad_alloc&) {
      // Out of memory maps or memory: the client may try again later.
      loop_.report_no_stack(seat_.address());
      send(plain(503, "Service Unavailable"), version, false, false);
    }
  }

  Response respond(Request& request) {
    try {
      return hub_.callback(request);
    } catch (const std::exception& e) {
      console_report(e, fmt::format("request {} {}", request.method, request.path));
    } catch (...) {
      console_error(fmt::format("request {} {}: unknown failure", request.method, request.path));
    }
    return plain(500, "Server Error");
  }

  void send_error(int status, std::string_view text) {
    auto& parser = *reader_->parser;
    unsigned version = parser.got_some() && parser.is_header_done() ? parser.get().version() : 11;
    loop_.give_back(std::move(reader_));
    send(plain(status, text), version, false, false);
  }

  // Writes the answer at once if the socket takes it (the usual case),
  // else keeps what is left and writes it under the read time-out.
  void send(Response response, unsigned version, bool keep_alive, bool head) {
    if (state_ == State::closed) return;
    if (response.status < 100 || response.status > 999) {
      console_error(fmt::format("handler answered with status {}; sent 500", response.status));
      response = plain(500, "Server Error");
    }
    std::string& out = loop_.head_scratch;
    out.clear();
    keep_alive = write_head(out, response, version, keep_alive);
    std::string_view body;
    if (has_body(response.status) && !head) body = response.body;

    beast::error_code ec;
    const std::array<net::const_buffer, 2> both{net::buffer(out), net::buffer(body.data(), body.size())};
    size_t sent = socket_.write_some(both, ec);
    if (ec == net::error::would_block) {
      ec = {};
      sent = 0;
    }
    if (ec) return close();
    if (sent == out.size() + body.size()) return after_send(keep_alive);

    if (sent < out.size()) {
      unsent_.assign(out, sent);
      unsent_.append(body);
    } else {
      unsent_.assign(body.substr(sent - out.size()));
    }
    state_ = State::writing;
    deadline_ = Clock::now() + read_timeout();
    net::async_write(socket_, net::buffer(unsent_), [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
      std::string().swap(self->unsent_);
      if (ec || self->state_ == State::closed) return self->close();
      self->after_send(keep_alive);
    });
  }

  void after_send(bool keep_alive) {
    if (!keep_alive) return linger_close();
    first_ = false;
    wait_request();
  }

  // Closes after an answer without reading more: the send side first, then
  // whatever the client still sends (a refused body) is read and dropped for
  // a moment, so the close does not reset the connection before the client
  // has read the answer.
  void linger_close() {
    if (reader_) loop_.give_back(std::move(reader_));
    state_ = State::lingering;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    deadline_ = Clock::now() + (hub_.stopping ? std::chrono::milliseconds(250) : std::chrono::milliseconds(2000));
    drain();
  }
  void drain() {
    // A few reads at a time: a client that keeps sending must not hold the
    // loop (and its sweep, which ends the linger) in here.
    for (int reads = 0; reads < kDrainReads; ++reads) {
      beast::error_code ec;
      socket_.read_some(net::buffer(loop_.drain_scratch), ec);
      if (ec == net::error::would_block) break;
      if (ec) return close();
    }
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ == State::closed) return self->close();
      self->drain();
    });
  }

  Loop& loop_;
  Hub& hub_;
  Seat seat_;
  tcp::socket socket_;
  Connection* prev_ = nullptr;  // the loop's list
  Connection* next_ = nullptr;
  Clock::time_point deadline_;
  std::unique_ptr<Reader> reader_;  // only while a request arrives
  std::string unsent_;              // an answer the socket did not take at once
  State state_ = State::waiting;
  bool first_ = true;  // no request answered yet on this connection
};

// Runs `ioc` until it is stopped or out of work. Nothing should throw out
// of a connection step; if one does, the thread reports it and goes on.
void run_loop(net::io_context& ioc) {
  for (;;) {
    try {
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
  const int fd = socket.release(move_ec);
  tcp::socket moved(target->ioc);
  if (!move_ec) moved.assign(protocol, fd, move_ec);
  if (!move_ec) {
    net::post(target->ioc, [target, moved = std::move(moved), seat = std::move(seat)]() mutable {
      target->adopt(std::move(moved), std::move(seat));
    });
  } else if (fd >= 0 && !moved.is_open()) {
    ::close(fd);
  }
  accept();
}

void Loop::adopt(tcp::socket socket, Seat seat) {
  if (hub.stopping) return;
  std::make_shared<Connection>(*this, std::move(socket), std::move(seat))->start();
}

void Loop::sweep() {
  const auto now = Clock::now();
  for (Connection* c = first; c; c = c->next())
    if (c->expired(now)) c->close();
  sweep_timer.expires_after(kSweepInterval);
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (!ec) sweep();
  });
}

void Loop::close_idle() {
  for (Connection* c = first; c; c = c->next())
    if (c->idle()) c->close();
}

void Loop::close_all() {
  for (Connection* c = first; c; c = c->next()) c->close();
}

std::unique_ptr<Reader> Loop::take_reader() {
  if (spare_readers.empty()) return std::make_unique<Reader>(hub.config.max_header_bytes + kFramingAllowance);
  auto reader = std::move(spare_readers.back());
  spare_readers.pop_back();
  return reader;
}

void Loop::give_back(std::unique_ptr<Reader> reader) {
  if (spare_readers.size() >= kSpareReaders) return;
  reader->buffer.clear();
  reader->parser.reset();
  spare_readers.push_back(std::move(reader));
}

void Loop::report_no_stack(const std::string& address) {
  const auto now = Clock::now();
  if (now - last_no_stack_report < seconds(10)) return;
  last_no_stack_report = now;
  console_error(fmt::format("server: no stack for a request from {}; answered 503 and closed the connection", address));
}

Loop* Hub::admit(const std::string& address) {
  std::lock_guard lock(mutex);
  const bool capped = std::find(config.uncapped_addresses.begin(), config.uncapped_addresses.end(), address) ==
                      config.uncapped_addresses.end();
  size_t& mine = per_address[address];
  if (open_connections < connection_cap && (!capped || mine < config.max_connections_per_address)) {
    ++open_connections;
    ++mine;
    Loop* target = loops[next_loop].get();
    for (size_t i = 1; i < loops.size(); ++i) {
      Loop* other = loops[(next_loop + i) % loops.size()].get();
      if (other->connections < target->connections) target = other;
    }
    next_loop = (next_loop + 1) % loops.size();
    ++target->connections;
    return target;
  }
  if (mine == 0) per_address.erase(address);
  auto now = Clock::now();
  if (now - last_refusal_report >= seconds(10)) {
    last_refusal_report = now;
    console_line(fmt::format("server: connection from {} refused: {} open (cap {}), {} from that address (cap {})",
                             address, open_connections, connection_cap, mine, config.max_connections_per_address));
  }
  return nullptr;
}

void Hub::release(const std::string& address, Loop& loop) {
  std::lock_guard lock(mutex);
  --loop.connections;
  if (auto it = per_address.find(address); it != per_address.end() && --it->second == 0) per_address.erase(it);
  if (--open_connections == 0) drained.notify_all();
}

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
  const size_t cap = limit.rlim_cur > 2 * kReserve ? static_cast<size_t>(limit.rlim_cur - kReserve)
                                                    : static_cast<size_t>(limit.rlim_cur / 2);
  console_line(fmt::format("server: at most {} connections (descriptor limit {})", cap, limit.rlim_cur));
  return cap;
}

}  // namespace

struct Server::Impl : Hub {
  using Hub::Hub;
};

Server::Server(ServerConfig config, Callback callback)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(callback))) {}

Server::~Server() {
  if (stop()) return;
  // Its threads still run requests: kept, not freed under them.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::unique_ptr<Impl>>;
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::move(impl_));
}

void Server::start() {
  Hub& hub = *impl_;
  std::lock_guard lock(hub.lifecycle);
  if (hub.started) throw Error("server: already started");
  const unsigned n = hub.config.threads ? hub.config.threads : std::max(1u, std::thread::hardware_concurrency());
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
    hub.acceptor.close(ignored);
    throw Error(fmt::format("server: cannot listen on {}:{}: {}", hub.config.address, hub.config.port, e.what()));
  }
  hub.started = true;
  hub.connection_cap = descriptor_bounded_cap(hub.config.max_connections);
  for (unsigned i = 0; i < n; ++i) hub.loops.push_back(std::make_unique<Loop>(hub));
  for (auto& loop : hub.loops) loop->start();
  hub.accept();
  hub.accept_thread = std::thread([&hub] { run_loop(hub.accept_ioc); });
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

unsigned short Server::port() const { return impl_->port; }

bool Server::running() const {
  std::lock_guard lock(impl_->lifecycle);
  return impl_->started && !impl_->stopped;
}

}  // namespace host
