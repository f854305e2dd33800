#include "host/config/settings.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "host/base/errors.h"

namespace host {

namespace {

// What a server without a settings file runs on. Entries the handlers only
// test for presence (CLOUD_VERSION, IS_SUPPORTABCPIN, FORCE_VERIFY_TYPE, ...)
// are deliberately absent.
constexpr std::string_view kDefaults = R"(
DEBUG = 0
UNIT = "tg"
DEFAULT_DEVICE_ALIAS = "Auto add"
DEFAULT_COMPANY_ID = ""
ADDITION_FILE_ROOT = "./data/files"
SAVE_ALL_UPLOAD_LOG = 0
ADV_SAVE_PUNCH = 0
DISABLED_PINS = []
URL_PREFIX = "/vantic"
REGISTRY_CODE = "Tq4wLm9ZbX"
SESSION_ID = "507318264B"
IGNORE_LOG = 0
IPAddressByDevice = 1

[CACHES.default]
timeout = 300
max_entries = 100000
max_bytes = 134217728

[CACHES.cmd]
timeout = 300
max_entries = 100000
max_bytes = 134217728

[server]
host = "0.0.0.0"
port = 8081
workers = 0
max_header_bytes = 8192
max_body_bytes = 8388608
read_timeout = 30
idle_timeout = 60
max_connections = 8192
max_connections_per_address = 256
trusted_proxies = ["127.0.0.1", "::1"]

[database]
path = "./data/termgate.db"
busy_timeout_ms = 5000
full_sync = true

[files]
logs = "./data/logs"
max_log_file_bytes = 4194304
photos = "./data/photos"
max_photo_bytes = 2097152

[devices]
max_parameters = 1000
max_waiting = 10000

[users]
max_template_bytes = 16384
max_template_rows = 32

[visitors]
enabled = false

[qrcode]
QRCodeDecryptType = "2"
QRCodeDecryptKey = ""

[comm]
enable_auto_add = 1
enable_employee_upload = 0
enable_card_upload = 1
enable_name_upload = 1
enable_registration = 0
command_resend_delay = 600

[att_params]
ErrorDelay = 30
Delay = 10
TransTimes = "00:00;14:05"
TransInterval = 1
TransType = "111111111111"
Realtime = 1
)";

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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError("settings file cannot be read: " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Settings::Settings() {
  values_ = from_toml_node(parse_toml(kDefaults, "defaults")).as_map();
}

Settings Settings::from_toml(std::string_view toml_text) {
  Settings s;
  overlay(s.values_, from_toml_node(parse_toml(toml_text, "settings")).as_map());
  return s;
}

Map Settings::file_entries(const std::string& path) {
  return from_toml_node(parse_toml(read_file(path), path)).as_map();
}

Settings Settings::from_file(const std::string& path) {
  Settings s;
  overlay(s.values_, from_toml_node(parse_toml(read_file(path), path)).as_map());
  return s;
}

bool Settings::has(std::string_view key) const { return values_.contains(key); }

const Value& Settings::get(std::string_view key) const {
  if (auto* v = values_.find(key)) return *v;
  throw KeyError("setting " + std::string(key) + " is not defined");
}

Value Settings::get(std::string_view key, Value fallback) const {
  if (auto* v = values_.find(key)) return *v;
  return fallback;
}

Value Settings::get_in(std::string_view table, std::string_view key, Value fallback) const {
  auto* t = values_.find(table);
  if (!t || !t->is_map()) return fallback;
  if (auto* v = t->as_map().find(key)) return *v;
  return fallback;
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

int64_t read_config_int(const std::string& path, std::string_view section, std::string_view key,
                        int64_t fallback) {
  Map all = from_toml_node(parse_toml(read_file(path), path)).as_map();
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
