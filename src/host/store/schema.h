#pragma once
// The schema: created on a new file, upgraded step by step on an older one.
// The version lives in the table termgate_schema (one row).
#include <cstdint>

namespace host {

class Connection;

// The version this build creates and expects.
inline constexpr int64_t kSchemaVersion = 13;

// The access events stored before events carried their hash (event_hash):
// those stored once events had a code (event_code set), and those stored
// before that, which the upgrade marked (event_before_code). New rows never
// match: an access event has its hash, an attendance punch neither code nor
// mark. A lookup of these rows repeats the condition as written here, so
// that the index built on it serves the lookup.
inline constexpr const char* kEventStoredBefore =
    "event_hash IS NULL AND (event_code IS NOT NULL OR event_before_code = 1)";

// Applies every step above the file's version, each in its own immediate
// transaction; a file already at kSchemaVersion costs one read. A file of a
// newer version than this build knows is refused (DatabaseError), as is a
// step that fails (its message names the step and the folder of the steps'
// temporary files). A SIGINT, SIGTERM or SIGHUP waiting blocked (the server
// blocks them until it listens) ends the upgrade after the step under way,
// which is committed: StopRequested, and the next start goes on from there.
void migrate(Connection& conn);
// The same, up to `version` only (at most kSchemaVersion): an older file,
// as an earlier build left it.
void migrate(Connection& conn, int64_t version);

// The file's schema version; 0 before the first migration.
int64_t schema_version(Connection& conn);

}  // namespace host
