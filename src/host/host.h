#pragma once
// host/: the host object and its caches, over the concern folders host/base,
// host/net, host/config, host/store and host/files (host/devices and
// host/people stand on it).
//
// The host: everything the handlers stand on (settings, caches, database,
// diagnostic files), built once at start and shared by every worker.
#include <string>

#include "host/cache.h"
#include "host/config/settings.h"
#include "host/files/files.h"
#include "host/store/db.h"

namespace host {

class Host {
 public:
  // Opens (and migrates) the database the settings name, builds the caches
  // and the diagnostic-file folder. `clock` drives cache expiry (tests).
  explicit Host(Settings settings, MemoryCache::Clock clock = {});

  Settings settings;
  Caches caches;
  Files files;
  Database db;

  Cache& cache() { return caches.default_cache(); }
  DeviceCache& devices() { return caches.devices(); }
  // The cache "cmd" when the settings' CACHES names it, else nullptr.
  // KeyError when the settings name it and it was never built.
  Cache* cmd_cache();
  // The calling worker's database connection.
  Connection& conn() { return db.conn(); }

  // URL_PREFIX without a trailing "/": the path the device endpoints are
  // served under.
  std::string url_prefix() const;

  // Optional features this host offers.
  bool offers_area_sync() const { return true; }
  bool offers_company_lookup() const { return true; }
  bool offers_visitor() const;
};

}  // namespace host
