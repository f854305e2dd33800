#include "host/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/console.h"
#include "host/errors.h"

namespace host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::seconds;

class Connection;

// Beast of this Boost speaks boost::string_view.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
bool iequal(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// What the connections share with the server: settings, callback, the
// io_context and the list of live connections that stop() walks.
class Hub {
 public:
  Hub(ServerConfig c, Server::Callback cb) : config(std::move(c)), callback(std::move(cb)) {}

  void add(const std::shared_ptr<Connection>& c);
  void remove(Connection* c) {
    std::lock_guard lock(mutex);
    live.erase(c);
    if (live.empty()) drained.notify_all();
  }
  std::vector<std::shared_ptr<Connection>> snapshot() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [_, weak] : live)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }
  // Waits until no connection is left, at most `limit`.
  bool wait_drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return drained.wait_for(lock, limit, [this] { return live.empty(); });
  }

  void do_accept();
  void on_accept(beast::error_code ec, tcp::socket socket);

  // Counts a new connection from `address`; false when a cap refuses it.
  bool admit(const std::string& address);
  void release(const std::string& address);

  const ServerConfig config;
  const Server::Callback callback;
  std::atomic<bool> stopping{false};

  // Declared before the io_context: connections destroyed with its pending
  // handlers still unregister here.
  std::mutex mutex;
  std::condition_variable drained;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
  // Open connections, in all and by client address (the caps).
  size_t open_connections = 0;
  std::unordered_map<std::string, size_t> per_address;
  size_t connection_cap = 0;  // max_connections, within the descriptor limit
  std::chrono::steady_clock::time_point last_refusal_report{};

  net::io_context ioc;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer accept_retry{acceptor.get_executor()};
  std::vector<std::thread> threads;

  std::mutex lifecycle;
  bool started = false;
  bool stopped = false;
  unsigned short port = 0;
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

// One client connection. All its steps run on its own strand, one at a
// time; the request callback runs inside the read completion, so a worker
// thread is held only while a handler runs.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Hub& hub, tcp::socket socket, std::string address)
      : hub_(hub), remote_addr_(std::move(address)), stream_(std::move(socket)),
        buffer_(hub.config.max_header_bytes + kFramingAllowance) {}
  ~Connection() {
    hub_.remove(this);
    hub_.release(remote_addr_);
  }

  void start() {
    hub_.add(shared_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->wait_request(); });
  }

  // stop(): a connection waiting for a request (or lingering) closes now;
  // one with a request in flight finishes it and then closes.
  void stop_gracefully() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_ || self->lingering_) self->stream_.close();
    });
  }
  void force_close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->stream_.close(); });
  }

 private:
  seconds read_timeout() const { return seconds(hub_.config.read_timeout_seconds); }

  // Waits for the first byte of the next request under the idle time-out
  // (the read time-out for the first request of the connection), then reads
  // the request under the read time-out.
  void wait_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(hub_.config.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(hub_.config.max_body_bytes);
    if (hub_.stopping) return stream_.close();
    if (buffer_.size() > 0) {  // a pipelined request already arrived
      stream_.expires_after(read_timeout());
      return read_header();
    }
    idle_ = true;
    stream_.expires_after(first_ ? read_timeout() : seconds(hub_.config.idle_timeout_seconds));
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->idle_ = false;
      // End of stream, time-out, reset, or closed by stop().
      if (ec) return self->stream_.close();
      self->buffer_.commit(n);
      // The first request's deadline runs from the accept.
      if (!self->first_) self->stream_.expires_after(self->read_timeout());
      self->read_header();
    });
  }

  void read_header() {
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->on_read_error(ec);
      self->on_header();
    });
  }

  void on_header() {
    auto& msg = parser_->get();
    // A client that asks to be told before it sends its body (curl does for
    // large bodies) would otherwise wait a second or more.
    if (!parser_->is_done() && msg.version() == 11 && beast::iequals(msg[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->stream_.close();
                                self->read_body();
                              });
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->on_read_error(ec);
      self->stream_.expires_never();
      self->handle();
    });
  }

  void on_read_error(beast::error_code ec) {
    if (ec == http::error::body_limit) return send_error(413, "Payload Too Large");
    if (ec == http::error::header_limit) return send_error(431, "Request Header Fields Too Large");
    // More unparsed bytes than a header or a chunk's framing may take: a
    // chunk extension or trailer that never ends.
    if (ec == http::error::buffer_overflow) {
      if (parser_ && parser_->is_header_done()) return send_error(413, "Payload Too Large");
      return send_error(431, "Request Header Fields Too Large");
    }
    // The client went away mid-request, or took too long: nobody to answer.
    if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
        ec.category() != make_error_code(http::error::bad_target).category())
      return stream_.close();
    send_error(400, "Bad Request");
  }

  Request make_request() {
    auto& msg = parser_->get();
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
    r.meta.set("REMOTE_ADDR", remote_addr_);
    r.body = std::move(msg.body());
    return r;
  }

  void handle() {
    auto& msg = parser_->get();
    unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    Request request = make_request();
    bool head = request.method == "HEAD";
    parser_.reset();
    Response response;
    try {
      // Decided before any routing: no handler sees a method it cannot know.
      if (!is_known_method(request.method)) {
        response = plain(405, "Method Not Allowed");
        response.set_header("Allow", kKnownMethods);
      } else
        response = hub_.callback(request);
    } catch (const std::exception& e) {
      console_report(e, fmt::format("request {} {}", request.method, request.path));
      response = plain(500, "Server Error");
    } catch (...) {
      console_error(fmt::format("request {} {}: unknown failure", request.method, request.path));
      response = plain(500, "Server Error");
    }
    send(std::move(response), version, keep_alive && !hub_.stopping, head);
  }

  void send_error(int status, std::string_view text) {
    unsigned version = parser_ && parser_->got_some() && parser_->is_header_done() ? parser_->get().version() : 11;
    parser_.reset();
    send(plain(status, text), version, false, false);
  }

  void send(Response response, unsigned version, bool keep_alive, bool head) {
    if (response.status < 100 || response.status > 999) {
      console_error(fmt::format("handler answered with status {}; sent 500", response.status));
      response = plain(500, "Server Error");
    }
    res_ = {};
    res_.version(version);
    res_.result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) {
      // The length and framing are the server's: it sends the real count.
      if (iequal(name, "Content-Length") || iequal(name, "Transfer-Encoding")) continue;
      if (iequal(name, "Connection")) {
        if (contains_token(value, "close")) keep_alive = false;
        continue;
      }
      // A line break in a value would let it forge headers of its own.
      std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
      res_.insert(beast::string_view(name.data(), name.size()), value);
    }
    int status = response.status;
    if (status >= 200 && status != 204 && status != 304) {
      res_.content_length(response.body.size());
      if (!head) res_.body() = std::move(response.body);
    }
    res_.keep_alive(keep_alive);
    stream_.expires_after(read_timeout());
    http::async_write(stream_, res_, [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
      if (ec && ec != http::error::end_of_stream) return self->stream_.close();
      if (!keep_alive) return self->linger_close();
      self->res_ = {};
      self->first_ = false;
      self->wait_request();
    });
  }

  // Closes after an answer without reading more: the send side first, then
  // whatever the client still sends (a refused body) is read and dropped for
  // a moment, so the close does not reset the connection before the client
  // has read the answer.
  void linger_close() {
    lingering_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return stream_.close();
    stream_.expires_after(hub_.stopping ? std::chrono::milliseconds(250) : std::chrono::milliseconds(2000));
    drain();
  }
  void drain() {
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->stream_.close();
      self->drain();
    });
  }

  // Beyond the header limit, the unparsed bytes a connection may hold: one
  // chunk's size line with its extensions, or the trailer of a chunked body.
  // Body bytes go into the body as they are parsed, under the body limit.
  static constexpr size_t kFramingAllowance = 4096;

  Hub& hub_;
  std::string remote_addr_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // bounded: see kFramingAllowance
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::array<char, 4096> drain_;
  bool first_ = true;      // no request answered yet on this connection
  bool idle_ = false;      // waiting for the first byte of a request
  bool lingering_ = false;  // answered the last request, closing
};

void Hub::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mutex);
  live.emplace(c.get(), c);
}

void Hub::do_accept() {
  acceptor.async_accept(net::make_strand(ioc),
                        [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Hub::on_accept(beast::error_code ec, tcp::socket socket) {
  if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or memory: report, then try again shortly instead
    // of spinning.
    console_error(fmt::format("server: accept failed: {}", ec.message()));
    accept_retry.expires_after(std::chrono::milliseconds(100));
    accept_retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && acceptor.is_open()) do_accept();
    });
    return;
  }
  std::string address = peer_address(socket);
  if (!admit(address)) {
    // Refused at once, so the slot goes on serving the devices already in.
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    std::make_shared<Connection>(*this, std::move(socket), std::move(address))->start();
  }
  do_accept();
}

bool Hub::admit(const std::string& address) {
  std::lock_guard lock(mutex);
  const bool capped = std::find(config.uncapped_addresses.begin(), config.uncapped_addresses.end(), address) ==
                      config.uncapped_addresses.end();
  size_t& mine = per_address[address];
  if (open_connections < connection_cap && (!capped || mine < config.max_connections_per_address)) {
    ++open_connections;
    ++mine;
    return true;
  }
  if (mine == 0) per_address.erase(address);
  auto now = std::chrono::steady_clock::now();
  if (now - last_refusal_report >= seconds(10)) {
    last_refusal_report = now;
    console_line(fmt::format("server: connection from {} refused: {} open (cap {}), {} from that address (cap {})",
                             address, open_connections, connection_cap, mine, config.max_connections_per_address));
  }
  return false;
}

void Hub::release(const std::string& address) {
  std::lock_guard lock(mutex);
  --open_connections;
  if (auto it = per_address.find(address); it != per_address.end() && --it->second == 0) per_address.erase(it);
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

Server::~Server() { stop(); }

void Server::start() {
  Hub& hub = *impl_;
  std::lock_guard lock(hub.lifecycle);
  if (hub.started) throw Error("server: already started");
  try {
    tcp::endpoint endpoint(net::ip::make_address(hub.config.address), hub.config.port);
    hub.acceptor.open(endpoint.protocol());
    hub.acceptor.set_option(net::socket_base::reuse_address(true));
    hub.acceptor.bind(endpoint);
    hub.acceptor.listen(net::socket_base::max_listen_connections);
    hub.port = hub.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    beast::error_code ignored;
    hub.acceptor.close(ignored);
    throw Error(fmt::format("server: cannot listen on {}:{}: {}", hub.config.address, hub.config.port, e.what()));
  }
  hub.started = true;
  hub.connection_cap = descriptor_bounded_cap(hub.config.max_connections);
  hub.do_accept();
  unsigned n = hub.config.threads ? hub.config.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i)
    hub.threads.emplace_back([&hub] {
      for (;;) {
        try {
          hub.ioc.run();
          return;
        } catch (const std::exception& e) {
          // Nothing should throw out of a connection step; if one does, the
          // worker reports it and goes on serving.
          console_report(e, "server worker");
        } catch (...) {
          console_error("server worker: unknown failure");
        }
      }
    });
}

void Server::stop() {
  Hub& hub = *impl_;
  std::lock_guard lock(hub.lifecycle);
  if (!hub.started || hub.stopped) {
    hub.stopped = true;
    return;
  }
  hub.stopped = true;
  hub.stopping = true;
  net::post(hub.acceptor.get_executor(), [&hub] {
    beast::error_code ignored;
    hub.acceptor.close(ignored);
    hub.accept_retry.cancel();
  });
  for (auto& c : hub.snapshot()) c->stop_gracefully();
  if (!hub.wait_drained(seconds(hub.config.stop_grace_seconds))) {
    for (auto& c : hub.snapshot()) c->force_close();
    hub.wait_drained(std::chrono::milliseconds(500));
  }
  hub.ioc.stop();
  for (auto& t : hub.threads) t.join();
  hub.threads.clear();
}

unsigned short Server::port() const { return impl_->port; }

bool Server::running() const {
  std::lock_guard lock(impl_->lifecycle);
  return impl_->started && !impl_->stopped;
}

}  // namespace host
