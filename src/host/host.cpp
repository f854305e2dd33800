#include "host/host.h"

#include <fmt/format.h>

#include "host/base/errors.h"
#include "host/files/photo_store.h"
#include "host/files/upload_area.h"
#include "host/net/console.h"
#include "host/net/urls.h"
#include "host/store/schema.h"

namespace host {

namespace {

Database::Config database_config(const Settings& s) {
  Database::Config c;
  c.path = s.get_text_in("database", "path", c.path);
  c.busy_timeout_ms = static_cast<int>(s.get_int_in("database", "busy_timeout_ms", c.busy_timeout_ms));
  c.full_sync = truth(s.get_in("database", "full_sync", Value(true)));
  return c;
}

// Builds of a schema version below this one may have named part files
// without the leading dot.
constexpr int64_t kSchemaOfDottedPartFiles = 8;

// A crash during a file write leaves its part file; no write is under way
// yet, so every one found is such a remnant. In the upload area a part file
// named the earlier way looks like a device's own file name, so that form
// is swept only on the start that upgrades a database of those builds: only
// they left such files, and none is made after it.
void remove_left_part_files(const Settings& s, int64_t schema_found) {
  const bool upgrading = schema_found > 0 && schema_found < kSchemaOfDottedPartFiles;
  const size_t removed = remove_photo_part_files(s) + remove_upload_part_files(s, upgrading);
  if (removed > 0) console_line(fmt::format("removed {} part files a stopped write left in the file stores", removed));
}

}  // namespace

Host::Host(Settings s, MemoryCache::Clock clock)
    : settings(std::move(s)),
      caches(settings, std::move(clock)),
      files(settings.get_text_in("files", "logs"), settings.get_int_in("files", "max_log_file_bytes")),
      db(database_config(settings)) {
  int64_t schema_found = 0;
  try {
    // A file of another program keeps its tables, and gets none of ours.
    if (auto table = foreign_table(db.config().path, db.config().busy_timeout_ms))
      throw DatabaseError(fmt::format("the file holds tables (such as {}) but no termgate schema version: it is "
                                      "not termgate's database; name a new file or termgate's in [database] path",
                                      *table));
    schema_found = schema_version(db.conn());
    db.migrate();
  } catch (const DatabaseError& e) {
    // A stop signal ends every wait for a lock: a stop, not a refusal. What
    // waited (a schema step among them) wrote nothing.
    if (stop_signal_pending() && std::string_view(e.what()).find("database is locked") != std::string_view::npos)
      throw StopRequested("stopped while waiting for a lock on the database; nothing the start waited to write "
                          "was written");
    // The operator finds the file by its path ("file is not a database").
    throw DatabaseError(fmt::format("database {}: {}", db.config().path, e.what()));
  }
  remove_left_part_files(settings, schema_found);
}

Cache* Host::cmd_cache() {
  if (!settings.table("CACHES").contains("cmd")) return nullptr;
  if (Cache* cmd = caches.named("cmd")) return cmd;
  throw KeyError("the settings name a cache cmd that the host did not build");
}

std::string Host::url_prefix() const { return trimmed_prefix(text(settings.get("URL_PREFIX", Value("/vantic")))); }

bool Host::offers_visitor() const { return truth(settings.get_in("visitors", "enabled")); }

}  // namespace host
