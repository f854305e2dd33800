#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>

#include "host/net/console.h"
#include "host/net/server_parts.h"

namespace host::serving {

namespace {

// Beast of this Boost speaks boost::string_view.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
bool iequal(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// How often each loop looks for connections past their deadline: the
// time-outs are kept to within this.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Reads of a lingering connection at one turn of its loop.
constexpr int kDrainReads = 16;

// Spare readers a loop keeps for its next requests; more are freed.
constexpr size_t kSpareReaders = 64;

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

}  // namespace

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
    if (ec == http::error::body_limit)
      return refuse_size(413, fmt::format("its body is over [server] max_body_bytes ({} bytes)",
                                          hub_.config.max_body_bytes));
    if (ec == http::error::header_limit) return refuse_size(431, header_over());
    // More unparsed bytes than a header or a chunk's framing may take: a
    // chunk extension or trailer that never ends.
    if (ec == http::error::buffer_overflow) {
      if (reader_->parser->is_header_done())
        return refuse_size(413, fmt::format("its chunked framing is over {} bytes", kFramingAllowance));
      return refuse_size(431, header_over());
    }
    if (ec == http::error::partial_message || ec.category() != make_error_code(http::error::bad_target).category())
      return close();
    send_error(400, "Bad Request");
  }

  std::string header_over() const {
    return fmt::format("its header is over [server] max_header_bytes ({} bytes)", hub_.config.max_header_bytes);
  }
  // The client learns why from the status; the operator from the console.
  void refuse_size(int status, std::string_view why) {
    hub_.tell_size_refusal(seat_.address(), status, why);
    send_error(status, status == 413 ? "Payload Too Large" : "Request Header Fields Too Large");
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

}  // namespace host::serving
