#pragma once
// host/net: the transport and what it runs on (fibers, the console, HTTP,
// the URL table, the instance lock); includes host/base only.
//
// The HTTP server the terminals talk to. Each worker thread runs an event
// loop of its own; a connection lives on the loop that took it, which reads
// its requests, runs the request callback (the URL table's dispatch) for
// each on a request fiber and sends the answer. A handler that blocks holds
// its loop, so each loop runs at most one blocking handler at a time; all
// socket I/O is asynchronous with time-outs, so a slow or silent client
// holds no loop.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/net/http.h"

namespace host {

struct ServerConfig {
  std::string address = "0.0.0.0";
  unsigned short port = 0;  // 0: any free port; Server::port() tells which
  unsigned threads = 0;     // worker threads (event loops); 0: one per core
  size_t max_header_bytes = 8 * 1024;
  size_t max_body_bytes = 8 * 1024 * 1024;
  // Connections open at once, in all and from one client address. One over
  // either cap is closed as soon as it is accepted. The total is lowered to
  // what the process may open (its descriptor limit, less a reserve).
  size_t max_connections = 8192;
  size_t max_connections_per_address = 256;
  // Peers the per-address cap does not count: a reverse proxy brings every
  // device through its one address.
  std::vector<std::string> uncapped_addresses;
  // A request, header and body, must arrive within this many seconds of its
  // first byte (of the connection, for a new connection); a response must be
  // taken by the client within it too.
  int read_timeout_seconds = 30;
  // A kept-alive connection may wait this long for its next request.
  int idle_timeout_seconds = 60;
  // stop() lets requests in flight finish and be answered for up to
  // stop_grace_seconds, then closes every connection; requests still
  // running stop_timeout_seconds after stop() began are left behind.
  int stop_grace_seconds = 5;
  int stop_timeout_seconds = 10;
};

class Server {
 public:
  using Callback = std::function<Response(Request&)>;

  Server(ServerConfig config, Callback callback);
  // The callback comes with start(callback): a server may listen before
  // what it serves is ready.
  explicit Server(ServerConfig config);
  ~Server();  // stops; what stop() left behind stays until the process ends
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; connections wait in the backlog until start().
  // Throws host::Error when the address cannot be bound.
  void listen();
  // Listens (unless listen() did) and starts the worker threads; returns
  // once serving. Throws host::Error when the address cannot be bound.
  void start();
  void start(Callback callback);
  // Stops accepting, lets requests in flight finish (up to the grace time),
  // closes the connections and joins the threads. Idempotent. Must not be
  // called from a handler. False when requests were still running at the
  // stop time-out: their threads are left to them, unjoined, so what the
  // handlers use (the database) must stay as it is until the process ends.
  bool stop();

  // The bound port, once started.
  unsigned short port() const;
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
