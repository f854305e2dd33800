#pragma once
// host/config: the settings file; includes host/base only.
//
// The operator's settings: one TOML file over built-in defaults.
// Top-level keys carry the names the handlers read (DEBUG, UNIT, CLOUD_VERSION,
// ...); the host's own settings live in tables ([server], [database],
// [files], [comm], [att_params], ...).
#include <optional>
#include <string>
#include <string_view>

#include "host/base/value.h"

namespace host {

// The largest settings file read: the one --config names and CONFIG_FILE.
// An operator's file is a few kilobytes.
inline constexpr int64_t kMaxSettingsFileBytes = int64_t{4} << 20;

class Settings {
 public:
  // Built-in defaults only.
  Settings();
  // Defaults overlaid by the file's entries. Throws ValueError when the file
  // is not a regular file of at most kMaxSettingsFileBytes, cannot be read
  // (the system's reason), or is not valid TOML.
  static Settings from_file(const std::string& path);
  // A file's own entries, without the defaults under them.
  static Map file_entries(const std::string& path);
  // Defaults overlaid by TOML text (tests, examples).
  static Settings from_toml(std::string_view toml_text);

  // Whether the server declares the setting `key` of the section `table`
  // ("" for the top level), or with `key` "" the section itself. Every
  // read below requires it: reading a setting that is not declared throws
  // std::logic_error, a fault of the code, not of the settings file.
  static bool declares(std::string_view table, std::string_view key);
  static void require_declared(std::string_view table, std::string_view key);

  // Presence test: the entry exists, whatever its value (false and 0 included).
  bool has(std::string_view key) const;
  // Read without default: a missing entry is a KeyError.
  const Value& get(std::string_view key) const;
  // Read with default.
  Value get(std::string_view key, Value fallback) const;

  // An entry of a table ([server] port, ...), with default. A missing table
  // or key gives the fallback.
  Value get_in(std::string_view table, std::string_view key, Value fallback) const;
  int64_t get_int_in(std::string_view table, std::string_view key, int64_t fallback) const;
  std::string get_text_in(std::string_view table, std::string_view key,
                          std::string_view fallback) const;
  // An entry of a table with a declared default: the file's value, or the
  // declared default. Throws std::logic_error for a setting declared
  // without a default.
  Value get_in(std::string_view table, std::string_view key) const;
  int64_t get_int_in(std::string_view table, std::string_view key) const;
  std::string get_text_in(std::string_view table, std::string_view key) const;
  // The whole table, or an empty map.
  Map table(std::string_view name) const;

  // Every entry, defaults included.
  const Map& all() const { return values_; }

  // DEBUG as an integer (true = 1, absent = 0), for the per-line gates.
  int64_t debug() const;

  // Overrides one top-level entry (tests, command-line flags).
  void set(std::string_view key, Value v);
  void erase(std::string_view key);
  void set_in(std::string_view table, std::string_view key, Value v);

 private:
  Map values_;
};

// Checks every entry against its declaration: its type, its range, a
// section or name the server reads, and that the file CONFIG_FILE names is
// a regular file it can read, of at most kMaxSettingsFileBytes. Throws
// ValueError naming the first entry that will not do, its value and what it
// accepts. An [att_params] option the server does not send gets a console
// line and is ignored.
void check_settings(const Settings& settings);

// The [att_params] options as devices are sent them: a whole number given
// as a text ("01", " 1", "+1") becomes the number, so it goes out plainly.
Map att_params_sent(const Settings& settings);

// Reads one integer entry from a TOML file: table `section`, key `key`
// (CONFIG_FILE's [SYS] SAVE_PUNCH). Absent key: the fallback. Throws when the
// file cannot be read as from_file reads one, or the value is neither an
// integer nor an integer text.
int64_t read_config_int(const std::string& path, std::string_view section, std::string_view key,
                        int64_t fallback);

}  // namespace host
