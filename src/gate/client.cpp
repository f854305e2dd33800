// The client address and the access-control device test.
#include "gate/gate.h"
#include "host/host.h"
#include "host/net/http.h"
#include "host/net/console.h"

namespace gate {

namespace {

// Used when the request carries no usable address at all.
constexpr std::string_view kFallbackAddress = "10.0.0.1";

bool is_trusted_proxy(const Module& m, const std::string& peer) {
  const host::Value proxies = m.host.settings.get_in("server", "trusted_proxies");
  if (!proxies.is_list()) return false;
  for (auto& p : proxies.as_list())
    if (p.is_text() && p.as_text() == peer) return true;
  return false;
}

}  // namespace

std::string get_real_ip(const Module& m, const Request& request) {
  const std::string* peer = request.meta.find("REMOTE_ADDR");
  // Only a proxy we trust may speak for the client; anyone else could name
  // any address in the header. What it names is stored and shown as the
  // device's address, so a first item that is no address counts as no header.
  if (peer && is_trusted_proxy(m, *peer)) {
    std::string forwarded = request.get_meta("HTTP_X_FORWARDED_FOR");
    size_t start = 0;
    while (start <= forwarded.size()) {
      size_t comma = forwarded.find(',', start);
      if (comma == std::string::npos) comma = forwarded.size();
      if (comma > start) {
        std::string first = forwarded.substr(start, comma - start);  // not trimmed
        if (host::is_ip_address(first)) return first;
        break;
      }
      start = comma + 1;
    }
  }
  if (peer) return *peer;
  return std::string(kFallbackAddress);
}

bool is_ac_device(const Request& request) {
  if (request.get_meta("HTTP_ACCEPT") != "application/push") return false;
  host::console_line("Access control device.");
  return true;
}

}  // namespace gate
