// Memory of idle keep-alive connections: the real server (trivial handler)
// in this process, N client connections in a child process, each of which
// sends one request, reads the answer and then stays open. Reports how much
// the server's resident set (VmRSS) grew per connection.
//
// The clients live in a child so that their sockets' memory is not counted;
// kernel socket buffers are not part of the resident set either, so the
// figure is what the server itself holds for each connection.
// See bench/README.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/server.h"
#include "host/urls.h"
#include "support/bench_support.h"
#include "support/process_status.h"

namespace {

struct Options {
  int connections = 10000;
  unsigned workers = 0;  // server loops; 0: one per core
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_idle_connections [--connections N] [--workers N]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--connections")
      o.connections = std::atoi(argv[++i]);
    else if (a == "--workers")
      o.workers = static_cast<unsigned>(std::atoi(argv[++i]));
    else
      usage();
  }
  if (o.connections < 1) usage();
  return o;
}

// Both processes hold one descriptor per connection, and some to spare.
bool raise_descriptor_limit(int connections) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t needed = static_cast<rlim_t>(connections) + 512;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool write_all(int fd, const void* data, size_t size) {
  return ::write(fd, data, size) == static_cast<ssize_t>(size);
}
bool read_all(int fd, void* data, size_t size) { return ::read(fd, data, size) == static_cast<ssize_t>(size); }

// One kept-alive request on a new connection to `port`; the open
// connection, or -1.
int served_connection(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  static const std::string request = "GET /vantic/ping HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  // The trivial answer ends with its body "OK".
  std::string answer;
  char buf[512];
  while (answer.find("\r\n\r\n") == std::string::npos || answer.size() < answer.find("\r\n\r\n") + 6) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  if (answer.rfind("HTTP/1.1 200", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The child: waits for the port, opens the connections, says how many are
// open, and holds them until told to go.
[[noreturn]] void run_clients(int connections, int from_parent, int to_parent) {
  unsigned short port = 0;
  if (!read_all(from_parent, &port, sizeof port)) std::_Exit(1);
  std::vector<int> open;
  open.reserve(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    int fd = served_connection(port);
    if (fd < 0) break;
    open.push_back(fd);
  }
  int count = static_cast<int>(open.size());
  write_all(to_parent, &count, sizeof count);
  char go;
  (void)read_all(from_parent, &go, 1);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!raise_descriptor_limit(o.connections)) {
    std::fprintf(stderr, "descriptor limit too low for %d connections (raise the hard limit)\n", o.connections);
    return 1;
  }
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  // Forked before the server starts any thread.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    run_clients(o.connections, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);

  host::UrlTable table("/vantic");
  support::add_trivial_ping(table);
  host::ServerConfig config;
  config.address = "127.0.0.1";
  config.threads = o.workers;
  config.max_connections = static_cast<size_t>(o.connections) + 64;
  config.uncapped_addresses = {"127.0.0.1"};  // every client comes from there
  config.idle_timeout_seconds = 600;
  host::Server server(config, [&table](host::Request& r) { return table.dispatch(r); });
  server.start();

  // A few connections served and closed first, so that what each loop keeps
  // for any number of connections (spare readers, scratch) is in `before`.
  for (int i = 0; i < 256; ++i) {
    int fd = served_connection(server.port());
    if (fd >= 0) ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = support::resident_kib();

  const unsigned short port = server.port();
  int opened = 0;
  if (!write_all(down[1], &port, sizeof port) || !read_all(up[0], &opened, sizeof opened)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = support::resident_kib();

  const char go = 1;
  write_all(down[1], &go, 1);
  ::waitpid(child, nullptr, 0);
  server.stop();

  if (opened < o.connections) {
    std::fprintf(stderr, "only %d of %d connections were served\n", opened, o.connections);
    if (opened == 0) return 1;
  }
  std::printf("server VmRSS: %ld KiB before, %ld KiB with %d idle connections\n", before, after, opened);
  std::printf("(clients in a child process, not counted; kernel socket buffers are not in VmRSS)\n");
  std::printf("idle keep-alive connection: %.1f KB each (%d connections)\n",
              static_cast<double>(after - before) * 1024.0 / 1000.0 / opened, opened);
  return 0;
}
