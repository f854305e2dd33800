#include "host/config/settings.h"

#include <toml++/toml.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "host/base/errors.h"
#include "host/base/json.h"
#include "host/base/text.h"
#include "host/net/console.h"
#include "host/net/http.h"

namespace host {

namespace {

// What a setting's value may be.
enum class Kind {
  whole,       // an integer from min to max
  number,      // an integer or a fraction from min to max
  flag,        // 0 or 1, true or false
  text,        // any text
  line,        // a text of at most max characters without control characters: sent to
               // devices inside an option line
  path,        // a text naming a file or folder, not empty
  file,        // a text naming a settings file, which is read at start
  token,       // ten letters and digits: sent to access panels as it is
  url_prefix,  // "" or a path starting with "/"
  address,     // an IPv4 or IPv6 address
  addresses,   // a list of such addresses
  pins,        // a list of PINs, texts or whole numbers
  company,     // "" or a company id (a whole number, or its text)
  present,     // anything: only its presence counts
  att_whole,   // a whole number from min to max, or its text
  att_times,   // "HH:MM" times separated by ";"
  att_flags,   // at least four "0"/"1" flags, a text or a number's digits
};

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
constexpr int64_t kGiB = int64_t{1} << 30;

// One setting the server reads: its section ("" for the top level,
// "CACHES.default" for a section in a section), its name, what it takes,
// and its default as TOML text ("": absent unless the file gives it). For a
// number, its range, and what 0 means where 0 is not a size but a choice of
// its own (any free port). A setting of [comm] marked per company may also
// be given in [comm.companies.<id>].
struct Declared {
  std::string_view table;
  std::string_view key;
  Kind kind;
  std::string_view fallback;
  int64_t min = 0, max = 0;
  std::string_view zero = "";
  bool per_company = false;
};

// Every setting the server reads, each declared once. A read of a setting
// not declared here fails (Settings::get throws std::logic_error, and the
// test that scans the code for settings reads names it); a file entry not
// declared here stops the start. config/termgate.example.toml lists the
// same settings with these defaults (a test compares them).
constexpr Declared kDeclared[] = {
    {"", "DEBUG", Kind::whole, "0", 0, 3},
    {"", "UNIT", Kind::text, R"("tg")"},
    {"", "DEFAULT_DEVICE_ALIAS", Kind::text, R"("Auto add")"},
    {"", "DEFAULT_COMPANY_ID", Kind::company, R"("")"},
    {"", "ADDITION_FILE_ROOT", Kind::path, R"("./data/files")"},
    {"", "SAVE_ALL_UPLOAD_LOG", Kind::flag, "0"},
    {"", "ADV_SAVE_PUNCH", Kind::flag, "0"},
    {"", "DISABLED_PINS", Kind::pins, "[]"},
    {"", "URL_PREFIX", Kind::url_prefix, R"("/vantic")"},
    {"", "REGISTRY_CODE", Kind::token, R"("Tq4wLm9ZbX")"},
    {"", "SESSION_ID", Kind::token, R"("507318264B")"},
    {"", "IGNORE_LOG", Kind::number, "0", 0, 36500},
    {"", "IPAddressByDevice", Kind::whole, "1", -kNoLimit, kNoLimit},
    // Presence switches: left out unless the file gives them.
    {"", "CLOUD_VERSION", Kind::present, ""},
    {"", "FORCE_VERIFY_TYPE", Kind::whole, "", -1, 255},
    {"", "IS_SUPPORTABCPIN", Kind::flag, ""},
    {"", "REGION", Kind::text, ""},
    {"", "CONFIG_FILE", Kind::file, ""},

    {"server", "host", Kind::address, R"("0.0.0.0")"},
    {"server", "port", Kind::whole, "8081", 0, 65535, "any free port, which the console names"},
    {"server", "workers", Kind::whole, "0", 0, 1024, "one per core"},
    {"server", "max_header_bytes", Kind::whole, "8192", 1, 1 << 20},
    {"server", "max_body_bytes", Kind::whole, "8388608", 1, kGiB},
    {"server", "read_timeout", Kind::whole, "30", 1, 3600},
    {"server", "idle_timeout", Kind::whole, "60", 1, 3600},
    {"server", "max_connections", Kind::whole, "8192", 1, 1000000},
    {"server", "max_connections_per_address", Kind::whole, "256", 1, 1000000},
    {"server", "trusted_proxies", Kind::addresses, R"(["127.0.0.1", "::1"])"},

    {"database", "path", Kind::path, R"("./data/termgate.db")"},
    {"database", "busy_timeout_ms", Kind::whole, "5000", 1, 3600000},
    {"database", "full_sync", Kind::flag, "true"},

    {"files", "logs", Kind::path, R"("./data/logs")"},
    {"files", "max_log_file_bytes", Kind::whole, "4194304", 1, kGiB},
    {"files", "photos", Kind::path, R"("./data/photos")"},
    {"files", "max_photo_bytes", Kind::whole, "2097152", 1, kGiB},

    {"devices", "max_parameters", Kind::whole, "1000", 1, 100000},
    {"devices", "max_waiting", Kind::whole, "10000", 1, 1000000},

    {"users", "max_template_bytes", Kind::whole, "16384", 1, 1 << 20},
    {"users", "max_template_rows", Kind::whole, "32", 1, 1000},
    {"users", "max_person_template_chars", Kind::whole, "1048576", 1, kGiB},

    {"visitors", "enabled", Kind::flag, "false"},

    // Sent in every option block: a type code, and a key (64 hexadecimal
    // digits of a 256-bit key fit twice).
    {"qrcode", "QRCodeDecryptType", Kind::line, R"("2")", 0, 16},
    {"qrcode", "QRCodeDecryptKey", Kind::line, R"("")", 0, 128},

    {"comm", "enable_auto_add", Kind::flag, "1", 0, 0, "", true},
    {"comm", "enable_employee_upload", Kind::flag, "0", 0, 0, "", true},
    {"comm", "enable_card_upload", Kind::flag, "1", 0, 0, "", true},
    {"comm", "enable_name_upload", Kind::flag, "1", 0, 0, "", true},
    {"comm", "enable_registration", Kind::flag, "0", 0, 0, "", true},
    {"comm", "command_resend_delay", Kind::whole, "600", 1, 2592000},

    // Seconds, seconds, minutes: a day at the most.
    {"att_params", "ErrorDelay", Kind::att_whole, "30", 1, 86400},
    {"att_params", "Delay", Kind::att_whole, "10", 1, 86400},
    {"att_params", "TransTimes", Kind::att_times, R"("00:00;14:05")"},
    {"att_params", "TransInterval", Kind::att_whole, "1", 1, 1440},
    {"att_params", "TransType", Kind::att_flags, R"("111111111111")"},
    {"att_params", "Realtime", Kind::att_whole, "1", 0, 1},

    {"CACHES.default", "timeout", Kind::number, "300", 1, 31536000},
    {"CACHES.default", "max_entries", Kind::whole, "100000", 1, 100000000},
    {"CACHES.default", "max_bytes", Kind::whole, "134217728", 1, 1024 * kGiB},
    {"CACHES.cmd", "timeout", Kind::number, "300", 1, 31536000},
    {"CACHES.cmd", "max_entries", Kind::whole, "100000", 1, 100000000},
    {"CACHES.cmd", "max_bytes", Kind::whole, "134217728", 1, 1024 * kGiB},
};

const Declared* find_declared(std::string_view table, std::string_view key) {
  for (const Declared& d : kDeclared)
    if (d.key == key && d.table == table) return &d;
  return nullptr;
}

// A declared section, or one holding declared sections ("CACHES").
bool declares_table(std::string_view name) {
  for (const Declared& d : kDeclared)
    if (d.table == name || (d.table.starts_with(name) && d.table.size() > name.size() && d.table[name.size()] == '.'))
      return true;
  return false;
}

// The built-in defaults as a settings file would give them: the top level
// first, then each section.
std::string defaults_toml() {
  std::string out;
  for (const Declared& d : kDeclared)
    if (d.table.empty() && !d.fallback.empty()) out += fmt::format("{} = {}\n", d.key, d.fallback);
  std::string_view section;
  for (const Declared& d : kDeclared) {
    if (d.table.empty() || d.fallback.empty()) continue;
    if (d.table != section) out += fmt::format("[{}]\n", section = d.table);
    out += fmt::format("{} = {}\n", d.key, d.fallback);
  }
  return out;
}

Value from_toml_node(const toml::node& n) {
  if (auto s = n.as_string()) return Value(s->get());
  if (auto i = n.as_integer()) return Value(static_cast<int64_t>(i->get()));
  if (auto d = n.as_floating_point()) return Value(d->get());
  if (auto b = n.as_boolean()) return Value(b->get());
  if (auto a = n.as_array()) {
    List out;
    for (auto& item : *a) out.push_back(from_toml_node(item));
    return Value(std::move(out));
  }
  if (auto t = n.as_table()) {
    Map out;
    for (auto& [k, v] : *t) out.set(k.str(), from_toml_node(v));
    return Value(std::move(out));
  }
  if (auto dt = n.as_date_time()) {
    auto& v = dt->get();
    return Value(DateTime::make(v.date.year, v.date.month, v.date.day, v.time.hour, v.time.minute,
                                v.time.second, static_cast<int>(v.time.nanosecond / 1000)));
  }
  if (auto d = n.as_date()) {
    auto& v = d->get();
    return Value(DateTime::make(v.year, v.month, v.day));
  }
  return Value();
}

toml::table parse_toml(std::string_view text, std::string_view source) {
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "settings " << source << ": " << e.description() << " at line "
        << e.source().begin.line;
    throw ValueError(msg.str());
  }
}

// Tables merge key by key, so a file's [server] port keeps the default host.
void overlay(Map& into, const Map& from) {
  for (auto& [k, v] : from) {
    auto* mine = into.find(k);
    if (mine && mine->is_map() && v.is_map())
      overlay(mine->as_map(), v.as_map());
    else
      into.set(k, v);
  }
}

const char* file_type(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string at_most_text() {
  return fmt::format("a regular file of at most {} MiB", kMaxSettingsFileBytes >> 20);
}

// The bytes of the settings file `path`, or nullopt with `why` saying what
// it is instead. Opened without waiting (a FIFO has no writer) and read
// only when it is a regular file, up to the bound: a device node or a
// growing file cannot make the start wait or fill the memory.
std::optional<std::string> read_bounded(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = fmt::format("the file cannot be read: {}", std::strerror(errno));
    return std::nullopt;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = fmt::format("the file cannot be read: {}", std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = fmt::format("expected {}, found {}", at_most_text(), file_type(st.st_mode));
    return std::nullopt;
  }
  const auto too_large = [&why](int64_t bytes) {
    why = fmt::format("expected {}, found {} bytes", at_most_text(), bytes);
    return std::nullopt;
  };
  if (st.st_size > kMaxSettingsFileBytes) return too_large(st.st_size);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = fmt::format("the file cannot be read: {}", std::strerror(errno));
      return std::nullopt;
    }
    if (n == 0) return bytes;
    // A file that grew since fstat stops at the bound too.
    if (static_cast<int64_t>(bytes.size()) + n > kMaxSettingsFileBytes)
      return too_large(static_cast<int64_t>(bytes.size()) + n);
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// `named` says how the file was named (--config "termgate.toml").
std::string read_file(const std::string& path, std::string_view named) {
  std::string why;
  auto bytes = read_bounded(path, why);
  if (!bytes) throw ValueError(fmt::format("settings: {}: {}", named, why));
  return std::move(*bytes);
}

bool is_clock_time(std::string_view t) {
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 2 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || !digits(t.substr(0, colon)) || t.size() - colon != 3 ||
      !digits(t.substr(colon + 1)))
    return false;
  return *parse_int(t.substr(0, colon)) < 24 && *parse_int(t.substr(colon + 1)) < 60;
}

bool is_address(const Value& v) { return v.is_text() && is_ip_address(v.as_text()); }

std::string range_text(const Declared& d, std::string_view what) {
  std::string out = d.min == -kNoLimit && d.max == kNoLimit ? fmt::format("expected {}", what)
                                                           : fmt::format("expected {} from {} to {}", what, d.min, d.max);
  if (!d.zero.empty()) out += fmt::format(" (0: {})", d.zero);
  return out;
}

// Why `v` will not do for `d`; "" when it will.
std::string fault(const Declared& d, const Value& v) {
  switch (d.kind) {
    case Kind::whole:
      if (v.is_int() && v.as_int() >= d.min && v.as_int() <= d.max) return "";
      return range_text(d, "a whole number");
    case Kind::number: {
      const bool number = v.is_int() || v.is_double();
      const double n = v.is_int() ? static_cast<double>(v.as_int()) : v.is_double() ? v.as_double() : 0;
      if (number && n >= static_cast<double>(d.min) && n <= static_cast<double>(d.max)) return "";
      return range_text(d, "a number");
    }
    case Kind::flag:
      if (v.is_bool() || (v.is_int() && (v.as_int() == 0 || v.as_int() == 1))) return "";
      return "expected 0 or 1 (or false or true)";
    case Kind::text:
      return v.is_text() ? "" : "expected a text";
    case Kind::line:
      return v.is_text() && char_count(v.as_text()) <= static_cast<size_t>(d.max) && !has_control_chars(v.as_text())
                 ? ""
                 : fmt::format("expected a text of at most {} characters without control characters (line breaks, "
                               "tabs)",
                               d.max);
    case Kind::path:
      return v.is_text() && !v.as_text().empty() ? "" : "expected the path of a file or folder, as a text";
    case Kind::file: {
      if (!v.is_text() || v.as_text().empty()) return "expected the path of a file, as a text";
      std::string why;
      return read_bounded(v.as_text(), why) ? "" : why;
    }
    case Kind::token: {
      bool plain = v.is_text() && v.as_text().size() == 10;
      for (unsigned char c : plain ? v.as_text() : "") plain = plain && std::isalnum(c);
      return plain ? "" : "expected a text of ten letters and digits";
    }
    case Kind::url_prefix:
      return v.is_text() && (v.as_text().empty() || v.as_text().starts_with("/")) &&
                     v.as_text().find_first_of(" ?#\t\r\n") == std::string::npos
                 ? ""
                 : R"(expected a path starting with "/", such as "/vantic", or "")";
    case Kind::address:
      return is_address(v) ? "" : R"(expected an IPv4 or IPv6 address, such as "0.0.0.0" or "::")";
    case Kind::addresses: {
      bool all = v.is_list();
      for (const Value& a : all ? v.as_list() : List{}) all = all && is_address(a);
      return all ? "" : R"(expected a list of IPv4 or IPv6 addresses, such as ["127.0.0.1", "::1"])";
    }
    case Kind::pins: {
      bool all = v.is_list();
      for (const Value& p : all ? v.as_list() : List{}) all = all && (p.is_text() || p.is_int());
      return all ? "" : R"(expected a list of PINs, such as ["1001", "1002"])";
    }
    case Kind::company:
      if (v.is_int() || (v.is_text() && (v.as_text().empty() || parse_int(v.as_text())))) return "";
      return R"(expected a company id (a whole number) or "")";
    case Kind::present:
      return "";
    case Kind::att_whole: {
      // A text is sent as its number (att_params_sent); one holding a line
      // break was never a number written plainly.
      const auto n = v.is_int()                                       ? std::optional(v.as_int())
                     : v.is_text() && !has_control_chars(v.as_text()) ? parse_int(v.as_text())
                                                                       : std::nullopt;
      return n && *n >= d.min && *n <= d.max ? "" : range_text(d, "a whole number");
    }
    case Kind::att_times: {
      constexpr std::string_view kExpected = R"(expected a text of "HH:MM" times separated by ";", such as "00:00;14:05")";
      if (!v.is_text()) return std::string(kExpected);
      for (size_t start = 0, semi; start <= v.as_text().size(); start = semi + 1) {
        semi = v.as_text().find(';', start);
        if (semi == std::string::npos) semi = v.as_text().size();
        if (!is_clock_time(std::string_view(v.as_text()).substr(start, semi - start))) return std::string(kExpected);
      }
      return "";
    }
    case Kind::att_flags: {
      // A number whose digits are the flags is sent as its text.
      const std::string t = v.is_text() || v.is_int() ? text(v) : "";
      const bool flags = t.size() >= 4 && t.find_first_not_of("01") == std::string::npos;
      return flags ? "" : R"(expected a text of at least four "0"/"1" flags, such as "111111111111")";
    }
  }
  return "";
}

// A value as the settings file writes it.
std::string shown(const Value& v) {
  // Escaped (a TOML text reads JSON's escapes): the message stays one line.
  if (v.is_text()) return json_dump(v);
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  if (v.is_list()) {
    std::string out;
    for (const Value& item : v.as_list()) out += (out.empty() ? "" : ", ") + shown(item);
    return "[" + out + "]";
  }
  return text(v);
}

std::string where(std::string_view table) { return table.empty() ? "" : fmt::format("[{}] ", table); }

constexpr std::string_view kListed = "config/termgate.example.toml lists every setting";

// Checks the entries of one section against the declarations; `company`:
// a [comm.companies.<id>] section, which takes the per-company settings.
void check_section(const Map& entries, const std::string& table, bool company) {
  for (auto& [key, value] : entries) {
    const Declared* d = company ? find_declared("comm", key) : find_declared(table, key);
    if (d && (!company || d->per_company)) {
      if (auto why = fault(*d, value); !why.empty())
        throw ValueError(fmt::format("settings: {}{} = {}: {}", where(table), key, shown(value), why));
      continue;
    }
    const std::string inner = table.empty() ? key : table + "." + key;
    if (!company && table == "comm" && key == "companies" && value.is_map()) {
      for (auto& [id, own] : value.as_map()) {
        if (!own.is_map() || !parse_int(id))
          throw ValueError(fmt::format("settings: [comm.companies] {}: expected a section "
                                       "[comm.companies.<company id>] of per-company settings",
                                       id));
        check_section(own.as_map(), "comm.companies." + id, true);
      }
      continue;
    }
    if (!company && declares_table(inner)) {
      if (!value.is_map())
        throw ValueError(fmt::format("settings: {}{} = {}: expected the section [{}]", where(table), key, shown(value),
                                     inner));
      check_section(value.as_map(), inner, false);
      continue;
    }
    // Options this server does not send were only ever ignored.
    if (table == "att_params") {
      console_line(fmt::format("settings: [att_params] {} is not an option this server sends; ignored", key));
      continue;
    }
    if (value.is_map())
      throw ValueError(fmt::format("settings: [{}] is not a section this server reads ({})", inner, kListed));
    throw ValueError(fmt::format("settings: {}{} is not a setting this server reads ({})", where(table), key, kListed));
  }
}

// A dotted key at the start of `t`, bare or quoted parts, quotes dropped;
// `t` is left after it. Empty when `t` starts with none.
std::vector<std::string> read_key(std::string_view& t) {
  std::vector<std::string> parts;
  const auto skip_blanks = [&t] {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  };
  for (;;) {
    skip_blanks();
    size_t end = 0;
    if (!t.empty() && (t.front() == '"' || t.front() == '\'')) {
      end = 1;
      while (end < t.size() && t[end] != t.front()) end += t.front() == '"' && t[end] == '\\' ? 2 : 1;
      if (end >= t.size()) return {};
      parts.emplace_back(t.substr(1, end - 1));
      ++end;
    } else {
      while (end < t.size() && (std::isalnum(static_cast<unsigned char>(t[end])) || t[end] == '_' || t[end] == '-'))
        ++end;
      if (end == 0) return {};
      parts.emplace_back(t.substr(0, end));
    }
    t.remove_prefix(end);
    skip_blanks();
    if (t.empty() || t.front() != '.') return parts;
    t.remove_prefix(1);
  }
}

// Where a parse error at `line` (from 1) stands: the section of the last
// header above it and the key of the last entry that starts at or above it
// (a list may run over lines). A header line names its section alone.
struct ErrorSpot {
  std::vector<std::string> path;  // the section's parts, then the key's
  bool header = false;
  bool empty_value = false;  // nothing but a comment after its "="
  bool open_value = false;   // a list, table or text that may run over lines
  size_t line = 0;
};

std::optional<ErrorSpot> error_spot(std::string_view text, size_t line) {
  std::vector<std::string> table;
  std::optional<ErrorSpot> spot;
  for (size_t n = 1, start = 0; n <= line && start <= text.size(); ++n) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view t = text.substr(start, end - start);
    start = end + 1;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    if (t.starts_with('[')) {
      t.remove_prefix(t.starts_with("[[") ? 2 : 1);
      auto parts = read_key(t);
      if (parts.empty() || !t.starts_with(']')) continue;
      table = parts;
      spot = ErrorSpot{table, true, false, false, n};
      continue;
    }
    auto parts = read_key(t);
    if (parts.empty() || !t.starts_with('=')) continue;
    t.remove_prefix(1);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r')) t.remove_prefix(1);
    const bool open = t.starts_with('[') || t.starts_with('{') || t.starts_with("\"\"\"") || t.starts_with("'''");
    spot = ErrorSpot{table, false, t.empty() || t.starts_with('#'), open, n};
    spot->path.insert(spot->path.end(), parts.begin(), parts.end());
  }
  // A line of its own that is no entry (a stray word) names no entry.
  if (!spot || (spot->line != line && !spot->open_value)) return std::nullopt;
  return spot;
}

std::string joined(std::span<const std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

// A file that is not valid TOML stops the start naming the entry where it
// fails, and what that entry takes, as a bad value does.
toml::table parse_settings(std::string_view text, std::string_view source) {
  try {
    return toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const size_t line = e.source().begin.line;
    // "Error while parsing decimal integer: '...' is not representable in 64 bits"
    std::string_view why = e.description();
    if (why.starts_with("Error while parsing ") && why.find(": ") != std::string_view::npos)
      why.remove_prefix(why.find(": ") + 2);
    const auto spot = error_spot(text, line);
    if (!spot) throw ValueError(fmt::format("settings {}: {} at line {}", source, why, line));
    const bool twice = why.find("cannot redefine") != std::string_view::npos;
    if (spot->header)
      throw ValueError(fmt::format("settings: [{}]: {}, at line {} of {}", joined(spot->path),
                                   twice ? "the section is given more than once" : why, line, source));
    const std::string table = joined(std::span(spot->path).first(spot->path.size() - 1));
    const std::string& key = spot->path.back();
    const std::string what = twice ? "given more than once" : spot->empty_value ? "no value" : std::string(why);
    std::string takes;
    const bool company = table.starts_with("comm.companies.");
    const Declared* d = company ? find_declared("comm", key) : find_declared(table, key);
    if (d && (!company || d->per_company))
      takes = fault(*d, Value()).empty() ? "expected any value" : fault(*d, Value());
    else
      takes = fmt::format("not a setting this server reads ({})", kListed);
    throw ValueError(fmt::format("settings: {}{}: {}; {}, at line {} of {}", where(table), key, what, takes, line, source));
  }
}

}  // namespace

bool Settings::declares(std::string_view table, std::string_view key) {
  if (key.empty()) return declares_table(table);
  if (find_declared(table, key)) return true;
  return declares_table(table.empty() ? std::string(key) : fmt::format("{}.{}", table, key));
}

void Settings::require_declared(std::string_view table, std::string_view key) {
  if (!declares(table, key))
    throw std::logic_error(fmt::format("setting {}{} is read but not declared in host/config/settings.cpp",
                                       where(table), key));
}

void check_settings(const Settings& settings) { check_section(settings.all(), "", false); }

Settings::Settings() {
  static const Map defaults = from_toml_node(parse_toml(defaults_toml(), "defaults")).as_map();
  values_ = defaults;
}

Settings Settings::from_toml(std::string_view toml_text) {
  Settings s;
  overlay(s.values_, from_toml_node(parse_settings(toml_text, "settings")).as_map());
  return s;
}

Map Settings::file_entries(const std::string& path) {
  return from_toml_node(parse_settings(read_file(path, "--config " + shown(Value(path))), path)).as_map();
}

Settings Settings::from_file(const std::string& path) {
  Settings s;
  overlay(s.values_, file_entries(path));
  return s;
}

bool Settings::has(std::string_view key) const {
  require_declared("", key);
  return values_.contains(key);
}

const Value& Settings::get(std::string_view key) const {
  require_declared("", key);
  if (auto* v = values_.find(key)) return *v;
  throw KeyError("setting " + std::string(key) + " is not defined");
}

Value Settings::get(std::string_view key, Value fallback) const {
  require_declared("", key);
  if (auto* v = values_.find(key)) return *v;
  return fallback;
}

Value Settings::get_in(std::string_view table, std::string_view key, Value fallback) const {
  require_declared(table, key);
  auto* t = values_.find(table);
  if (!t || !t->is_map()) return fallback;
  if (auto* v = t->as_map().find(key)) return *v;
  return fallback;
}

Value Settings::get_in(std::string_view table, std::string_view key) const {
  static const Settings defaults;
  Value v = get_in(table, key, Value());
  if (v.is_none()) v = defaults.get_in(table, key, Value());
  if (v.is_none())
    throw std::logic_error(fmt::format("setting {}{} is read without a default but none is declared", where(table), key));
  return v;
}

int64_t Settings::get_int_in(std::string_view table, std::string_view key) const {
  return to_int(get_in(table, key));
}

std::string Settings::get_text_in(std::string_view table, std::string_view key) const {
  const Value v = get_in(table, key);
  return v.is_text() ? v.as_text() : text(v);
}

int64_t Settings::get_int_in(std::string_view table, std::string_view key,
                             int64_t fallback) const {
  return to_int(get_in(table, key, Value(fallback)), fallback);
}

std::string Settings::get_text_in(std::string_view table, std::string_view key,
                                  std::string_view fallback) const {
  Value v = get_in(table, key, Value(fallback));
  return v.is_text() ? v.as_text() : text(v);
}

Map Settings::table(std::string_view name) const {
  require_declared(name, "");
  auto* t = values_.find(name);
  if (!t || !t->is_map()) return {};
  return t->as_map();
}

int64_t Settings::debug() const { return to_int(get("DEBUG", Value(0)), 0); }

void Settings::set(std::string_view key, Value v) { values_.set(key, std::move(v)); }

void Settings::erase(std::string_view key) { values_.erase(key); }

void Settings::set_in(std::string_view table, std::string_view key, Value v) {
  Value& t = values_[table];
  if (!t.is_map()) t = Value(Map{});
  t.as_map().set(key, std::move(v));
}

Map att_params_sent(const Settings& settings) {
  Map out = settings.table("att_params");
  for (auto& [key, value] : out) {
    const Declared* d = find_declared("att_params", key);
    if (d && d->kind == Kind::att_whole && value.is_text())
      if (const auto n = parse_int(value.as_text())) value = Value(*n);
  }
  return out;
}

int64_t read_config_int(const std::string& path, std::string_view section, std::string_view key,
                        int64_t fallback) {
  Map all = from_toml_node(parse_toml(read_file(path, shown(Value(path))), path)).as_map();
  auto* sec = all.find(section);
  if (!sec || !sec->is_map()) return fallback;
  auto* v = sec->as_map().find(key);
  if (!v) return fallback;
  if (v->is_int()) return v->as_int();
  if (v->is_text())
    if (auto i = parse_int(v->as_text())) return *i;
  throw ValueError("[" + std::string(section) + "] " + std::string(key) + " is not an integer");
}

}  // namespace host
