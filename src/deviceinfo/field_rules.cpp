// The field rules of the device-information intake: reported options mapped
// onto the device record's fields, and one save when a rule found a change.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deviceinfo/intake.h"
#include "gate/gate.h"
#include "host/base/constants.h"
#include "host/base/text.h"
#include "host/base/value.h"
#include "host/cache.h"
#include "host/devices/device_options.h"
#include "host/devices/device_support.h"
#include "host/host.h"
#include "host/net/console.h"

namespace deviceinfo::detail {

using namespace host;

namespace {

// Options that reach the listed-option rule when no earlier rule took them.
constexpr std::array<std::string_view, 33> kInfoList = {
    "FWVersion",   "FPCount",        "TransactionCount", "UserCount",       "PvCount",     "MainTime",
    "~MaxFingerCount", "LockFunOn",  "~MaxAttLogCount",  "~MaxUserCount",   "~DeviceName", "FlashSize",
    "FreeFlashSize", "Language",     "VOLUME",           "DtFmt",           "IPAddress",   "IsTFT",
    "~Platform",   "Brightness",     "~OEMVendor",       "faceTempNumber",  "faceNumber",  "FaceCount",
    "Identifier",  "pushver",        "~AlgVer",          "BioPhotoFun",     "BioDataFun",  "PushVersion",
    "UserCardCount", "UserPhotoCount", "ATTPhotoCount"};

bool is_listed(std::string_view name) { return std::find(kInfoList.begin(), kInfoList.end(), name) != kInfoList.end(); }

// An integer a rule cannot do without: a text that is none ends the pass.
int64_t required_int(std::string_view text, std::string_view what) {
  if (auto v = parse_int(text)) return *v;
  throw ValueError(fmt::format("{}: '{}' is not an integer", what, text));
}

int64_t scaled(int64_t v, int64_t factor, std::string_view what) {
  int64_t out = 0;
  if (__builtin_mul_overflow(v, factor, &out)) throw ValueError(fmt::format("{}: {} is out of range", what, v));
  return out;
}

// The character (UTF-8 code point) at position i; "" past the end.
std::string char_at(std::string_view s, size_t i) { return cut_chars(s, i + 1).substr(cut_chars(s, i).size()); }

std::vector<std::string_view> entries(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(':', start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

class FieldRules {
 public:
  // A trial changes the device it is given and nothing else: no cache, no save.
  FieldRules(const Intake& in, bool trial) : in_(in), d_(in.device), trial_(trial) {}

  void apply() {
    fp_defaulted_ = d_.fp_alg_ver.empty();
    if (fp_defaulted_) d_.fp_alg_ver = "10";
    const bool address_from_device = !in_.cloud_on && in_.ip_by_device == 1;
    for (auto& [name, value] : in_.pd) {
      if (name == "IPAddress" && !address_from_device) continue;
      item(name, value);
    }
    // This product has no face function, whatever its options say.
    if (d_.product_type == INS_TERMINAL) {
      d_.face_func_on = 0;
      d_.set_option("FaceFunOn", "0");
    }
  }

  // Every field this call changed, marked by a rule or not, so that a
  // change reaches the database in the call that made it (a cached copy
  // that already holds it would never differ again); nothing when nothing
  // changed. Only those fields, so an operator's change made meanwhile
  // (area, state, alias) is never written back from a cached copy.
  void save() {
    ColumnDict columns;
    for (auto& field : gate::get_update_fields(d_, in_.before)) {
      // The default version stays in memory: the device did not report it.
      if (field == "fp_alg_ver" && fp_defaulted_ && d_.fp_alg_ver == "10") continue;
      // The punch count moves with every punch: it lives in the cmd cache and
      // reaches the row only with a change a rule marks.
      if (field == "transaction_count" && !changed_) continue;
      columns.set(field, *get_field(d_, field));
    }
    if (columns.empty()) return;
    d_.last_activity = DateTime::now();
    columns.set("last_activity", Value(*d_.last_activity));
    objects<Terminal>(in_.m.host.conn()).update({{"id", Value(d_.id)}}, columns);
  }

  // The names of the items skipped for a field's width.
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  // The first rule whose name (and extra test) fits takes the entry.
  void entry(const std::string& name, const std::string& value) {
    if (name == "~Platform") return platform(value);
    if (name == "Language") {
      if (auto language = parse_int(value)) d_.language = *language;
      return;
    }
    if (name == "~IsOnlyRFMachine") {
      if (value == "1") {
        d_.fp_func_on = 0;
        set_option("FingerFunOn", "0");
      }
      return;
    }
    if (name == "~DeviceName") {
      d_.terminal_name = value;
      return;
    }
    if (name == "~XQFPVersion" || name == "FPVersion") return fp_version(value);
    if (name == "XQFaceVersion" || name == "FaceVersion") return face_version(value);
    if (name == "FvVersion") return fv_version(value);
    if (name == "PvVersion") return palm_version(value);
    if (name == "FaceFunOn" && value == "1") {
      if (d_.face_func_on != 1) {
        d_.face_func_on = 1;
        set_option("FaceFunOn", "1");
        mark();
      }
      return;
    }
    if (name == "FaceCount" && !value.empty()) return face_count(value);
    if (name == "Identifier") return identifier(value);
    if (name == "LockFunOn") return lock_controller(value);
    if (name == "MachineType") return machine_type(value);
    if (name == "FWVersion") {
      std::string version = cut_chars(value, 30);
      if (d_.fw_ver.empty() || d_.fw_ver != version) {
        d_.fw_ver = std::move(version);
        mark();
      }
      return;
    }
    if (name == "PushVersion") {
      d_.push_ver = cut_chars(value, 30);
      return;
    }
    if (is_listed(name)) return listed(name, value);
    if (name == "MaxMultiBioDataCount" && !value.empty()) return multi_bio_capacity(value);
    if (name == "MultiBioVersion" && !value.empty()) return multi_bio_version(value);
    if (name == "MultiBioDataCount" && !value.empty()) return multi_bio_count(value);
    if (name == "SubcontractingUpgradeFunOn") set_option(name, value);
  }

  // One item is taken whole or not at all. A rule may set several fields
  // (a platform text and the TFT flag, a machine type and the product type,
  // a list of versions): an item that gives any field a text longer than its
  // column is skipped, with none of its effects and a console line; one a
  // rule cannot read ends the pass with none of its effects either.
  void item(const std::string& name, const std::string& value) {
    ItemStart start = begin_item();
    try {
      entry(name, value);
    } catch (...) {
      undo_item(std::move(start));
      throw;
    }
    const FieldMeta* f = field_past_width(d_, in_.before);
    if (!f) return;
    skipped_record_line(fmt::format("[*]Device {} reported {} too long for {} (at most {} bytes): skipped", d_.sn,
                                    strip_control_chars(cut_line(name, 64)), f->column, f->width.bytes));
    skipped_.push_back(name);
    undo_item(std::move(start));
  }

  // The device as an item found it: its fields (the options are not copied,
  // a device may hold many: the item's changes to them are logged instead)
  // and whether a change was marked.
  struct ItemStart {
    Terminal fields;
    bool changed;
  };

  ItemStart begin_item() {
    option_log_.clear();
    TextDict options = std::move(d_.options);
    d_.options = TextDict{};
    ItemStart start{d_, changed_};
    d_.options = std::move(options);
    return start;
  }

  void undo_item(ItemStart start) {
    for (auto it = option_log_.rbegin(); it != option_log_.rend(); ++it) {
      if (it->second) d_.options.set(it->first, std::move(*it->second));
      else d_.options.erase(it->first);
    }
    start.fields.options = std::move(d_.options);
    d_ = std::move(start.fields);
    changed_ = start.changed;
  }

  // Every option a rule sets goes through here, so that an item's can be put back.
  void set_option(std::string_view name, std::string value) {
    option_log_.emplace_back(std::string(name), d_.option(name));
    d_.set_option(name, std::move(value));
  }

  void platform(const std::string& value) {
    if (value.find("_TFT") != std::string::npos) d_.is_tft = true;
    d_.platform = value;
  }

  void fp_version(const std::string& value) {
    if (value.empty() || value.find('-') != std::string::npos) return;
    // A device with multi-biometric versions reports its fingerprint version there.
    if (d_.fp_alg_ver != value && d_.option("MultiBioVersion", "").empty()) {
      d_.fp_alg_ver = value;
      mark();
    }
  }

  void face_version(const std::string& value) {
    auto version = parse_int(value);
    if (!version || *version < 0) return;
    if (d_.face_alg_ver != value && !getTypeSupport(d_.option("MultiBioDataSupport", ""), bioFaceVL)) {
      d_.face_alg_ver = value;
      mark();
    }
  }

  void fv_version(const std::string& value) {
    auto version = parse_int(value);
    if (!version || *version < 0) return;
    if (!d_.fv_alg_ver.empty()) {
      auto stored = parse_int(d_.fv_alg_ver);
      if (!stored || *stored == *version) return;
    }
    d_.fv_alg_ver = value;
    mark();
  }

  void palm_version(const std::string& value) {
    auto version = parse_int(value);
    if (!version || *version < 0) return;
    auto support = d_.option("MultiBioDataSupport");
    if (!support) return;
    if (d_.palm_alg_ver != value && !getTypeSupport(*support, bioMulti10)) {
      d_.palm_alg_ver = value;
      mark();
    }
  }

  void face_count(const std::string& value) {
    auto faces = parse_int(value);
    if (!faces) return;
    change(d_.face_count, *faces);
    // Firmware before 2.0.18-20151224 counts twelve templates per face; the
    // record keeps the whole part.
    if (d_.fw_ver.starts_with("Ver") && char_count(d_.fw_ver) == 19 &&
        d_.fw_ver.substr(cut_chars(d_.fw_ver, 4).size()) < "2.0.18-20151224")
      d_.face_count = *faces / 12;
    // Builds of 20160803 count faces again, whatever their version text.
    auto build = d_.option("FWVersion");
    if (build && build->find("20160803") != std::string::npos) d_.face_count = *faces;
  }

  // Digits of the function flags: fingerprint, face, photo, bio-photo, bio-data.
  void identifier(const std::string& value) {
    const size_t n = char_count(value);
    auto digit = [&](size_t pos) -> int64_t {
      std::string c = char_at(value, pos);
      if (c.size() != 1 || !std::isdigit(static_cast<unsigned char>(c[0])))
        throw ValueError(fmt::format("Identifier: '{}' at position {} is not a digit", c, pos));
      return c[0] - '0';
    };
    if (n >= 1) {
      const int64_t fp = digit(0);
      if (d_.fp_func_on != fp) mark();
      d_.fp_func_on = fp;
      set_option("FingerFunOn", std::to_string(fp));
    }
    // A face function already on is not switched by this digit.
    if (n >= 2 && d_.face_func_on == 0) {
      const int64_t face = digit(1);
      if (d_.face_func_on != face) mark();
      d_.face_func_on = face;
      set_option("FaceFunOn", std::to_string(face));
    }
    if (n >= 3) change(d_.photo_func_on, digit(2));
    if (n >= 4) {
      auto bio_photo = d_.option("BioPhotoFun");
      if (!bio_photo || *bio_photo != char_at(value, 3)) {
        set_option("BioPhotoFun", std::to_string(digit(3)));
        mark();
      }
    }
    if (n >= 5) {
      auto bio_data = d_.option("BioDataFun");
      if (!bio_data || bio_data->empty() || *bio_data != char_at(value, 4))
        set_option("BioDataFun", std::to_string(digit(4)));
    }
  }

  // Push access panels report their lock controller type here.
  void lock_controller(const std::string& value) {
    if (d_.product_type != CONTROL_PANEL_PUSH && d_.product_type != PROFESSIONAL_ACCESS_PUSH) return;
    if (value.empty()) return;
    const int64_t type = required_int(value, "LockFunOn");
    if (d_.controller_type != type) mark();
    d_.controller_type = type;
  }

  void machine_type(const std::string& value) {
    if (d_.style != value) {
      d_.style = value;
      mark();
    }
    // A request without an Accept header is no push panel's.
    if (!in_.request || in_.request->get_meta("HTTP_ACCEPT") != "application/push") return;
    const int64_t type = d_.style == "101" ? PROFESSIONAL_ACCESS_PUSH : CONTROL_PANEL_PUSH;
    if (d_.product_type != type) mark();
    d_.product_type = type;
  }

  void listed(const std::string& name, const std::string& value) {
    if (name.front() == '~') return capacity(name, value);
    auto field = terminal_field_for(name);
    if (!field) return option_attribute(name, value);
    if (*field == "transaction_count") return transaction_count(value);
    if (*field == "is_tft") {
      const bool tft = !value.empty();
      if (d_.is_tft != tft) {
        d_.is_tft = tft;
        mark();
      }
      return;
    }
    if (*field == "ip_address" && !in_.m.is_ip4(value)) return;
    const Value current = *get_field(d_, *field);
    if (current.is_none() || text(current) != value) mark();
    set_field(d_, *field, Value(value));
  }

  // An option without a record field changes the device's option only
  // when the device has that option already.
  void option_attribute(const std::string& name, const std::string& value) {
    auto current = d_.option(name);
    if (!current) return;
    if (*current != value) mark();
    set_option(name, value);
  }

  void transaction_count(const std::string& value) {
    const int64_t count = value.empty() ? 0 : required_int(value, "TransactionCount");
    d_.transaction_count = count;
    if (trial_) return;
    // Read by the attendance-count reconciliation; it must outlive any time-out.
    if (Cache* cmd = in_.m.host.cmd_cache()) cmd->set_forever(cache_key(TRANSACTION_COUNT_CACHE, d_.sn), Value(count));
  }

  // Capacities come in units: attendance logs by ten thousand, users and
  // fingerprints by hundred. "~OEMVendor" and "~AlgVer" stand for no field.
  void capacity(const std::string& name, const std::string& value) {
    if (name == "~MaxAttLogCount") {
      change(d_.transaction_capacity, scaled(required_int(value, name), 10000, name));
    } else if (name == "~MaxUserCount") {
      change(d_.user_capacity, scaled(required_int(value, name), 100, name));
    } else if (name == "~MaxFingerCount") {
      const int64_t fingers = scaled(required_int(value, name), 100, name);
      if (d_.fp_capacity == fingers) return;
      d_.fp_capacity = fingers;
      // A device with multi-biometric capacities reports the real one there.
      if (d_.option("MaxMultiBioDataCount", "").empty()) mark();
    }
  }

  void multi_bio_capacity(const std::string& value) {
    auto e = entries(value);
    if (e.size() > bioFinger) change(d_.fp_capacity, required_int(e[bioFinger], "MaxMultiBioDataCount"));
    if (e.size() > bioFaceVL) change(d_.face_capacity, required_int(e[bioFaceVL], "MaxMultiBioDataCount"));
    if (e.size() > bioMulti10)
      if (auto palm = parse_int(e[bioMulti10])) change(d_.palm_capacity, *palm);
  }

  void multi_bio_version(const std::string& value) {
    auto e = entries(value);
    if (e.size() > bioFinger) {
      auto number = parse_decimal(e[bioFinger]);
      if (!number || !std::isfinite(*number) || std::fabs(*number) >= 9.2e18)
        throw ValueError(fmt::format("MultiBioVersion: '{}' is not a number", e[bioFinger]));
      std::string version = std::to_string(static_cast<int64_t>(*number));
      if (d_.fp_alg_ver != version) {
        d_.fp_alg_ver = std::move(version);
        mark();
      }
    }
    if (e.size() > bioFaceVL && (d_.face_alg_ver.empty() || d_.face_alg_ver != e[bioFaceVL])) {
      d_.face_alg_ver = std::string(e[bioFaceVL]);
      mark();
    }
    if (e.size() > bioMulti10) d_.palm_alg_ver = std::string(e[bioMulti10]);
  }

  void multi_bio_count(const std::string& value) {
    auto e = entries(value);
    if (e.size() > bioFinger) change(d_.fp_count, required_int(e[bioFinger], "MultiBioDataCount"));
    if (e.size() > bioFaceVL) change(d_.face_count, required_int(e[bioFaceVL], "MultiBioDataCount"));
    // Longer lists carry the palm count in the multi-template place.
    if (e.size() > bioMulti10) {
      if (auto palm = parse_int(e[bioMulti10])) change(d_.palm_count, *palm);
    } else if (e.size() > bioHand) {
      change(d_.palm_count, required_int(e[bioHand], "MultiBioDataCount"));
    }
  }

  // Sets an integer field and marks when it differed.
  void change(int64_t& field, int64_t value) {
    if (field == value) return;
    field = value;
    mark();
  }

  void mark() { changed_ = true; }

  const Intake& in_;
  Terminal& d_;
  const bool trial_;
  bool changed_ = false;
  bool fp_defaulted_ = false;
  std::vector<std::string> skipped_;
  // The options the current item set, with the values they had.
  std::vector<std::pair<std::string, std::optional<std::string>>> option_log_;
};

}  // namespace

std::vector<std::string> items_past_widths(const Intake& in) {
  FieldRules rules(in, true);
  try {
    rules.apply();
  } catch (const std::exception&) {
    // The pass itself meets the same item and reports it.
  }
  return rules.skipped();
}

void apply_field_rules(const Intake& in) {
  FieldRules rules(in, false);
  try {
    rules.apply();
  } catch (const std::exception& e) {
    // A report the rules cannot read ends them unsaved; what the items
    // before the unreadable one set stays on the device and the caller
    // answers as usual.
    report_unreadable_option(e);
    return;
  }
  // A save the database refuses reaches the caller, which answers a failure.
  rules.save();
}

}  // namespace deviceinfo::detail
