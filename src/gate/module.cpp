#include "gate/module.h"

#include <filesystem>

#include "host/base/datetime.h"
#include "host/config/settings.h"
#include "host/host.h"

namespace gate {

namespace {

const std::vector<std::string> kAttEvents = {"0",  "1",  "2",  "3",  "14", "15",
                                             "16", "17", "18", "19", "21", "22",
                                             "23", "26", "32", "35", "203", "207"};

// The raw-punch archive is on when CONFIG_FILE's [SYS] SAVE_PUNCH is a
// non-zero integer. Any failure leaves it off, silently.
std::string prepare_transactions_path(const host::Settings& settings) {
  try {
    if (!settings.has("CONFIG_FILE")) return "";
    auto config_file = host::text(settings.get("CONFIG_FILE"));
    int64_t save_punch = host::read_config_int(config_file, "SYS", "SAVE_PUNCH", 0);
    if (save_punch == 0) return "";
    auto root = host::text(settings.get("ADDITION_FILE_ROOT"));
    auto path = (std::filesystem::path(root) / "transactions").string();
    if (!std::filesystem::exists(path)) std::filesystem::create_directories(path);
    return path;
  } catch (...) {
    return "";
  }
}

}  // namespace

Module load_module(host::Host& host) {
  Module m{.host = host};
  m.g_test_code = "46325031";
  m.g_use_new_sync = host.offers_area_sync();
  m.cloud_version = host.settings.has("CLOUD_VERSION");
  // The company lookup is required by the multi-company edition; this host
  // always offers it, so the check only guards a future host without it.
  if (m.cloud_version && !host.offers_company_lookup())
    throw host::KeyError("the multi-company edition needs the host's company lookup");
  m.g_should_caculation_range = false;
  m.g_support_chronoledge_visitor = host.offers_visitor();
  m.g_transactions_path = prepare_transactions_path(host.settings);
  m.ip4_re = std::regex(R"(^(25[0-5]|2[0-4]\d|[0-1]?\d?\d)(\.(25[0-5]|2[0-4]\d|[0-1]?\d?\d)){3}$)");
  m.sqlCount = 0;
  m.attEventlist = kAttEvents;
  auto local = host::DateTime::now();
  auto utc = host::DateTime::utcnow();
  m.server_time_delta = local.epoch_seconds() - utc.epoch_seconds();
  return m;
}

}  // namespace gate
