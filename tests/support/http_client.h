#pragma once
// A tiny blocking HTTP/1.x client for tests and benchmarks: it talks to the
// real server over loopback with plain POSIX sockets (so it shares no code
// with the server it checks), keeps one connection alive across requests,
// and can also send raw bytes and watch the server close the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/checked_build.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::string query;  // raw, without "?"; sent as written
  HeaderList headers;
  std::string body;
  std::string version = "HTTP/1.1";
  // Adds "Content-Length: <body size>" unless the headers name a length or
  // a transfer coding already (or the body is empty on a GET/HEAD).
  bool auto_length = true;
};

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (iequal(k, name)) return v;
    return std::nullopt;
  }
  static bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  // Whether the server will close the connection after this response.
  bool closes() const {
    auto c = header("Connection");
    auto has = [&](std::string_view token) {
      if (!c) return false;
      std::string lower;
      for (char ch : *c) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      return lower.find(token) != std::string::npos;
    };
    if (has("close")) return true;
    if (version == "HTTP/1.0") return !has("keep-alive");
    return false;
  }
};

class HttpClient {
 public:
  // A checked build answers several times slower, more so on a loaded
  // machine: its clients wait longer before they call the server stuck.
  explicit HttpClient(unsigned short port, std::string host = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::seconds(kSanitized ? 60 : 5))
      : host_(std::move(host)), port_(port), timeout_(timeout) {}
  ~HttpClient() { close(); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request on the kept connection (opening one when there is
  // none) and reads the answer. When the answer says the server closes, the
  // client closes too; the next request opens a new connection.
  HttpResponse request(const HttpRequest& req) {
    send_raw(serialize(req));
    HttpResponse res = read_response(req.method == "HEAD");
    if (res.closes()) close();
    return res;
  }
  HttpResponse get(std::string path, std::string query = "", HeaderList headers = {}) {
    return request({"GET", std::move(path), std::move(query), std::move(headers), "", "HTTP/1.1", true});
  }
  HttpResponse post(std::string path, std::string query, std::string body, HeaderList headers = {}) {
    return request({"POST", std::move(path), std::move(query), std::move(headers), std::move(body), "HTTP/1.1", true});
  }

  static std::string serialize(const HttpRequest& req) {
    std::string out = req.method + " " + req.path;
    if (!req.query.empty()) out += "?" + req.query;
    out += " " + req.version + "\r\n";
    bool has_host = false, has_length = false;
    for (auto& [k, v] : req.headers) {
      has_host |= HttpResponse::iequal(k, "Host");
      has_length |= HttpResponse::iequal(k, "Content-Length") || HttpResponse::iequal(k, "Transfer-Encoding");
      out += k + ": " + v + "\r\n";
    }
    if (!has_host) out += "Host: 127.0.0.1\r\n";
    bool bodyless = req.body.empty() && (req.method == "GET" || req.method == "HEAD");
    if (req.auto_length && !has_length && !bodyless) out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    out += "\r\n";
    out += req.body;
    return out;
  }

  // Writes bytes as they are, opening a connection when there is none.
  void send_raw(std::string_view bytes) {
    if (fd_ < 0) connect();
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("send");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one response; `head` says it answers a HEAD request (no body).
  // An interim "100 Continue" is skipped unless `interim` asks for it.
  HttpResponse read_response(bool head = false, bool interim = false) {
    HttpResponse res;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) throw std::runtime_error("http_client: connection closed before a full header");
    std::string head_text = in_.substr(0, end);
    in_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    size_t sp1 = status_line.find(' ');
    size_t sp2 = status_line.find(' ', sp1 + 1);
    res.version = status_line.substr(0, sp1);
    res.status = std::stoi(status_line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1));
    if (sp2 != std::string::npos) res.reason = status_line.substr(sp2 + 1);
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      res.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (res.status == 100 && !interim) return read_response(head);
    if (head || res.status == 204 || res.status == 304 || res.status < 200) return res;
    if (auto te = res.header("Transfer-Encoding"))
      throw std::runtime_error("http_client: chunked responses are not supported");
    if (auto cl = res.header("Content-Length")) {
      size_t n = std::stoul(*cl);
      while (in_.size() < n)
        if (!fill()) throw std::runtime_error("http_client: connection closed inside the body");
      res.body = in_.substr(0, n);
      in_.erase(0, n);
    } else {
      while (fill()) {
      }
      res.body = std::move(in_);
      in_.clear();
      close();
    }
    return res;
  }

  // Waits up to `wait` for the server to close the connection: true when it
  // did (end of stream or reset), false when data came or time ran out.
  bool peer_closed(std::chrono::milliseconds wait) {
    if (fd_ < 0) throw std::logic_error("http_client: peer_closed without a connection");
    if (!in_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return false;
    }
    close();
    return true;
  }

  void connect() {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source_.empty()) {
      // Another loopback address (127.0.0.0/8) poses as another client.
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source_.c_str(), &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        fail("bind");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("http_client: bad host " + host_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    ++connects_;
  }
  // The address the next connections come from.
  void come_from(std::string address) { source_ = std::move(address); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
  }
  bool connected() const { return fd_ >= 0; }
  // The open connection's descriptor, -1 without one.
  int descriptor() const { return fd_; }
  // How many connections this client has opened so far.
  int connects() const { return connects_; }
  // Ends both directions of the open connection without closing it: a
  // send or a read blocked on another thread returns.
  void shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Reads more bytes into in_; false at end of stream.
  bool fill() {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) throw std::runtime_error("http_client: timed out waiting for the server");
    char buf[16384];
    ssize_t n;
    do n = ::recv(fd_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == ECONNRESET) return false;
    if (n < 0) fail("recv");
    if (n == 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  [[noreturn]] void fail(const char* what) {
    std::string msg = std::string("http_client: ") + what + ": " + std::strerror(errno);
    close();
    throw std::runtime_error(msg);
  }

  std::string host_;
  std::string source_;  // the local address to connect from; "" any
  unsigned short port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  int connects_ = 0;
  std::string in_;
};

}  // namespace support
