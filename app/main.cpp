// termgate: the server that time-attendance terminals and access panels talk to.
//   termgate [--config FILE]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "app/routes.h"
#include "gate/module.h"
#include "host/base/errors.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/net/instance_lock.h"
#include "host/net/server.h"
#include "host/net/urls.h"

namespace {

// Exit statuses: 0 a clean stop, 1 a start refused (the message says why),
// 2 a wrong command line, 3 a stop that left the database unclosed.
constexpr int kStoppedUnclosed = 3;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

int usage(const char* why = nullptr) {
  if (why) std::fprintf(stderr, "termgate: %s\n", why);
  std::fprintf(stderr, "usage: termgate [--config FILE]\n");
  return 2;
}

host::ServerConfig server_config(const host::Settings& s) {
  host::ServerConfig c;
  c.address = s.get_text_in("server", "host");
  c.port = static_cast<unsigned short>(s.get_int_in("server", "port"));
  c.threads = static_cast<unsigned>(s.get_int_in("server", "workers"));
  c.max_header_bytes = static_cast<size_t>(s.get_int_in("server", "max_header_bytes"));
  c.max_body_bytes = static_cast<size_t>(s.get_int_in("server", "max_body_bytes"));
  c.read_timeout_seconds = static_cast<int>(s.get_int_in("server", "read_timeout"));
  c.idle_timeout_seconds = static_cast<int>(s.get_int_in("server", "idle_timeout"));
  c.max_connections = static_cast<size_t>(s.get_int_in("server", "max_connections"));
  c.max_connections_per_address = static_cast<size_t>(s.get_int_in("server", "max_connections_per_address"));
  // A proxy the gate believes brings many devices through one address.
  const host::Value proxies = s.get_in("server", "trusted_proxies");
  for (auto& p : proxies.as_list()) c.uncapped_addresses.push_back(host::text(p));
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> config_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc)
      config_path = argv[++i];
    else if (arg.starts_with("--config="))
      config_path = arg.substr(9);
    else
      return usage();
  }
  // --config="$CONF" with the variable unset: not a wish for the defaults.
  if (config_path && config_path->empty()) return usage("--config names no file");

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);

  try {
    // Read and checked while the stop signals still end the process at once:
    // nothing is open yet, and a file that keeps the start waiting must not
    // keep it from being stopped.
    auto settings = config_path ? host::Settings::from_file(*config_path) : host::Settings();
    host::check_settings(settings);
    // Blocked before any thread starts, so only sigwait sees them. SIGHUP (a
    // closing terminal, a log rotation's kill -HUP) stops as SIGTERM does:
    // there is nothing to reload.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // The port before any file: a start that cannot listen creates and
    // upgrades nothing. Devices that connect meanwhile wait in the backlog.
    host::Server server(server_config(settings));
    server.listen();
    // Before the database is opened or migrated: another server may hold it.
    host::InstanceLock lock(settings.get_text_in("database", "path"));
    host::Host h(std::move(settings));
    const gate::Module module = gate::load_module(h);

    host::UrlTable urls(h.url_prefix());
    app::add_routes(urls, module);

    // A stop sent since the database was opened ends the start before it
    // serves.
    if (host::stop_signal_pending()) throw host::StopRequested("stopped before serving");
    server.start(app::request_handler(urls));
    lock.serving();
    host::console_line(fmt::format("termgate listening on http://{}:{}{}/ with database {}",
                                   h.settings.get_text_in("server", "host"),
                                   server.port(), urls.prefix(), h.db.config().path));

    int sig = 0;
    sigwait(&stop_signals, &sig);
    host::console_line(fmt::format("termgate stopping ({})", signal_name(sig)));
    if (!server.stop()) {
      // Requests still running use the database: it is left as a crash
      // leaves it (SQLite recovers it at the next start), and their devices,
      // never answered, send them again. The status tells a service manager.
      host::console_line("termgate stopped without closing the database: requests were still running after 10 s; "
                         "it is recovered at the next start");
      std::_Exit(kStoppedUnclosed);
    }
    h.db.close_all();
    host::console_line("termgate stopped");
    return 0;
  } catch (const host::StopRequested& e) {
    host::console_line(fmt::format("termgate stopping: {}", e.what()));
    host::console_line("termgate stopped");
    return 0;
  } catch (const std::exception& e) {
    host::console_report(e, "start-up");
    return 1;
  }
}
