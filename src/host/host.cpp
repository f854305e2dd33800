#include "host/host.h"

#include "host/errors.h"

namespace host {

namespace {

Database::Config database_config(const Settings& s) {
  Database::Config c;
  c.path = s.get_text_in("database", "path", c.path);
  c.busy_timeout_ms = static_cast<int>(s.get_int_in("database", "busy_timeout_ms", c.busy_timeout_ms));
  c.full_sync = truth(s.get_in("database", "full_sync", Value(true)));
  return c;
}

}  // namespace

Host::Host(Settings s, MemoryCache::Clock clock)
    : settings(std::move(s)),
      caches(settings, std::move(clock)),
      files(settings.get_text_in("files", "logs", "./data/logs")),
      db(database_config(settings)) {
  db.migrate();
}

Cache* Host::cmd_cache() {
  if (!settings.table("CACHES").contains("cmd")) return nullptr;
  if (Cache* cmd = caches.named("cmd")) return cmd;
  throw KeyError("the settings name a cache cmd that the host did not build");
}

bool Host::offers_visitor() const { return truth(settings.get_in("visitors", "enabled", Value(false))); }

}  // namespace host
