#pragma once
// The module object: built once at start from the host, read-only afterwards.
// Every handler and operation reaches the host and the module values through it.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace host {
class Host;
}

namespace gate {

struct Module {
  host::Host& host;

  // PIN of the test employee whose punches are traced into files.
  std::string g_test_code{};
  // The host offers the area-cache synchroniser: per-area invalidation is on.
  bool g_use_new_sync = false;
  // The host offers the visitor module.
  bool g_support_chronoledge_visitor = false;
  // The attendance recalculation after a stored punch stays off.
  bool g_should_caculation_range = false;
  // Folder of the raw-punch archive, "" when the archive is off.
  std::string g_transactions_path{};
  // A dotted-quad IPv4 address, nothing before or after.
  std::regex ip4_re{};
  int64_t sqlCount = 0;
  std::vector<std::string> attEventlist{};
  // Local time minus UTC, in seconds, read once at start.
  int64_t server_time_delta = 0;
  // The settings have CLOUD_VERSION: the multi-company edition.
  bool cloud_version = false;

  bool is_ip4(const std::string& text) const { return std::regex_match(text, ip4_re); }
};

// Builds the module from the host. Throws only when a required host service
// is missing; the optional features and the archive folder never fail it.
Module load_module(host::Host& host);

}  // namespace gate
