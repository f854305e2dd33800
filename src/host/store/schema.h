#pragma once
// The schema: created on a new file, upgraded step by step on an older one.
// The version lives in the table termgate_schema (one row).
#include <cstdint>

namespace host {

class Connection;

// The version this build creates and expects.
inline constexpr int64_t kSchemaVersion = 9;

// Applies every step above the file's version, each in its own immediate
// transaction; a file already at kSchemaVersion costs one read. A file of a
// newer version than this build knows is refused (DatabaseError).
void migrate(Connection& conn);
// The same, up to `version` only (at most kSchemaVersion): an older file,
// as an earlier build left it.
void migrate(Connection& conn, int64_t version);

// The file's schema version; 0 before the first migration.
int64_t schema_version(Connection& conn);

}  // namespace host
