// Device-information intake: the reported options read, then the first pass
// (function flags, address, card and multi-biometric options, firmware text)
// with the device's parameter rows, then the field rules.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "deviceinfo/deviceinfo.h"
#include "deviceinfo/intake.h"
#include "host/base/records.h"
#include "host/base/text.h"
#include "host/base/value.h"
#include "host/devices/device_options.h"
#include "host/host.h"
#include "host/net/console.h"

namespace deviceinfo {

using namespace host;

namespace detail {

bool is_counter_option(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kCounters = {
      "UserCount",     "FPCount",         "TransactionCount", "faceTempNumber", "FaceCount",
      "Identifier",    "UserPhotoCount",  "ATTPhotoCount",    "~MaxAttLogCount", "~MaxFingerCount",
      "PvCount",       "FvCount",         "Language"};
  return std::find(kCounters.begin(), kCounters.end(), name) != kCounters.end();
}

void report_unreadable_option(const std::exception& why) {
  skipped_record_line(mask_secrets(std::string("[*]Saving terminal information error: ") + why.what()));
}

}  // namespace detail

namespace {

// An empty value reads as 0; none for a text that is no integer.
std::optional<int64_t> int_or_zero(std::string_view value) {
  if (value.empty()) return 0;
  return parse_int(value);
}

// A device that has not told its user capacity yet is reporting for the
// first time: every option it reports gets its parameter row.
bool first_report(const Terminal& device) {
  auto capacity = device.option("~MaxUserCount");
  if (!capacity || capacity->empty()) return true;
  auto n = parse_int(*capacity);
  return n && *n == 0;
}

// The options the multi-biometric rule keeps as they are reported.
constexpr std::array<std::string_view, 7> kSupportOptions = {
    "MultiBioPhotoSupport", "MultiBioDataSupport",  "MultiBioVersion", "MaxMultiBioCount",
    "MultiBioCount",        "IRTempDetectionFunOn", "UserPicURLFunOn"};

class FirstPass {
 public:
  FirstPass(const gate::Module& m, Terminal& device, bool cloud_on) : m_(m), d_(device), cloud_on_(cloud_on) {}

  // Applies one option; true when it changed something its parameter row
  // has to follow.
  bool apply(const std::string& name, const std::string& value) {
    bool changed = false;
    // Every lock option, whatever it is called around "LockFunOn".
    if (name.find("LockFunOn") != std::string::npos) {
      const int64_t was = d_.lock_func;
      d_.lock_func = int_or_zero(value).value_or(0);
      changed = d_.lock_func != was;
    }
    return option_rule(name, value) || changed;
  }

 private:
  bool option_rule(const std::string& name, const std::string& value) {
    if (name == "PvFunOn") return function_flag(d_.palm_func_on, name, value);
    if (name == "IPAddress") return ip_address(value);
    if (name == "FvFunOn") return function_flag(d_.fv_func_on, name, value);
    if (name == "FingerFunOn") return finger_function(value);
    if (name == "FaceFunOn") return face_function(value);
    if (name == "VerifyStyles") {
      if (!value.empty()) d_.set_option(name, xq_get_VerifyStyles(value));
      return false;
    }
    if (name == "AccSupportFunList") {
      // The eighth flag: one user may hold several cards.
      if (char_count(value) > 7 && cut_chars(value, 8).back() == '1') d_.set_option("MulCardUser", "1");
      d_.set_option(name, value);
      return false;
    }
    if (name == "~MIFARE") return card_option("MIFARE", value);
    if (name == "~RFCardOn") return card_option("RFCardOn", value);
    if (name == "~MIFAREID") return card_option("MIFAREID", value);
    if (name == "CardProtFormat") return card_option("CardProtFormat", value);
    if (name == "BioDataFun") {
      if (!value.empty()) d_.set_option(name, std::to_string(parse_int(value).value_or(0)));
      return false;
    }
    if (name == "VisilightFun") {
      d_.set_option(name, std::to_string(parse_int(value).value_or(0)));
      return false;
    }
    if (std::find(kSupportOptions.begin(), kSupportOptions.end(), name) != kSupportOptions.end()) {
      if (value.empty() || d_.option(name, "") == value) return false;
      d_.set_option(name, value);
      return true;
    }
    if (name == "MaskDetectionFunOn" || name == "UserPhotoCount" || name == "ATTPhotoCount") {
      d_.set_option(name, value);
      return false;
    }
    if (name == "UserCardCount") {
      const bool changed = d_.has_option(name) && d_.option(name, "") != value;
      d_.set_option(name, value);
      return changed;
    }
    if (name == "FWVersion") {
      // Kept to its first 30 characters, as the field rules keep it.
      std::string version = cut_chars(value, 30);
      if (d_.fw_ver == version) return false;
      d_.fw_ver = std::move(version);
      return true;
    }
    return false;
  }

  // A function flag and its option attribute; a value that is no number
  // switches the function off.
  bool function_flag(int64_t& field, const std::string& name, const std::string& value) {
    const int64_t was = field;
    field = int_or_zero(value).value_or(0);
    d_.set_option(name, std::to_string(field));
    return field != was;
  }

  bool finger_function(const std::string& value) {
    const int64_t was = d_.fp_func_on;
    if (auto on = parse_int(value)) {
      d_.fp_func_on = *on;
    } else {
      d_.fp_func_on = 0;
      d_.set_option("FingerFunOn", "0");
    }
    return d_.fp_func_on != was;
  }

  bool face_function(const std::string& value) {
    const int64_t was = d_.face_func_on;
    if (auto on = int_or_zero(value)) {
      d_.face_func_on = *on;
      d_.set_option("FaceFunOn", std::to_string(*on));
    } else {
      d_.face_func_on = 0;
    }
    return d_.face_func_on != was;
  }

  bool ip_address(const std::string& value) {
    // Devices put other texts here too; only a dotted-quad text is an address.
    if (cloud_on_ || !m_.is_ip4(value) || d_.ip_address == value) return false;
    d_.ip_address = value;
    return true;
  }

  bool card_option(std::string_view attribute, const std::string& value) {
    if (value.empty() || d_.option(attribute, "0") == value) return false;
    d_.set_option(attribute, value);
    return true;
  }

  const gate::Module& m_;
  Terminal& d_;
  const bool cloud_on_;
};

// The parameter rows one report writes. A device controls how many names it
// reports, so a device keeps at most [devices] max_parameters rows, of names
// no longer than their column; the others are skipped, with one console
// line per report. The rows are written after the whole report was
// read, all in one write transaction (so two reports of one device never
// both take the last free rows).
class ParameterRows {
 public:
  ParameterRows(const gate::Module& m, Terminal& device, bool first)
      : m_(m), device_(device), first_(first), max_name_(width_of(TerminalParameter::meta(), "param_name")),
        limit_(static_cast<size_t>(std::max<int64_t>(0, m.host.settings.get_int_in("devices", "max_parameters")))) {}

  void add(const std::string& name, const std::string& value) {
    if (name.size() > max_name_) {
      ++skipped_;
      return;
    }
    rows_.push_back({&name, &value});
  }

  // A row that cannot be written reaches the caller, which answers a
  // failure: the device reports again and the row is written then.
  void store() {
    if (!rows_.empty()) in_write_transaction(m_.host.conn(), [&] { write(); });
    // After a first report the device carries the rows it got, as a reload
    // would give them: the device the caller caches does not count as
    // reporting for the first time again on every later call.
    if (first_)
      for (auto [name, value] : stored_)
        if (!device_.has_option(*name)) device_.set_option(*name, *value);
    if (skipped_ > 0)
      console_line(fmt::format("[*]Device {} reported {} option names not kept as parameters (at most {} per "
                               "device, names of at most {} bytes)",
                               device_.sn, skipped_, limit_, max_name_));
  }

 private:
  struct Entry {
    const std::string* name;
    const std::string* value;
  };

  void write() {
    Connection& conn = m_.host.conn();
    std::vector<detail::ReportedOption> reported;
    reported.reserve(rows_.size());
    for (const Entry& e : rows_) reported.emplace_back(e.name, e.value);
    auto changes = detail::parameter_changes(conn, device_.id, reported, limit_);
    skipped_ += rows_.size() - changes.kept.size();
    stored_.clear();
    for (size_t i : changes.kept) stored_.push_back(rows_[i]);
    bulk_update_parameters(conn, changes.to_update);
    bulk_create_parameters(conn, changes.to_create);
  }


  const gate::Module& m_;
  Terminal& device_;
  const bool first_;
  const size_t max_name_;
  const size_t limit_;
  std::vector<Entry> rows_;
  std::vector<Entry> stored_;
  size_t skipped_ = 0;
};

// Any reported item may become a parameter row: an item whose value is
// longer than a parameter's is skipped alone, with a console line, and the
// report's other items are taken.
TextDict within_width(const Terminal& device, TextDict pd) {
  const size_t max_value = width_of(TerminalParameter::meta(), "param_value");
  if (std::none_of(pd.begin(), pd.end(), [&](const auto& item) { return item.second.size() > max_value; })) return pd;
  TextDict kept;
  for (auto& [name, value] : pd) {
    if (value.size() <= max_value) {
      kept.set(name, std::move(value));
      continue;
    }
    skipped_record_line(fmt::format("[*]Device {} reported {} of {} bytes, longer than a parameter's {}: skipped",
                                    device.sn, strip_control_chars(cut_line(name, 64)), value.size(), max_value));
  }
  return kept;
}

// An item that would give a field of the device record a text longer than
// its column is skipped whole, before any of its effects (its option
// attributes and parameter row too): both passes are tried on a copy of the
// device first, and the items the field rules skip there leave the report.
TextDict within_field_widths(const gate::Module& m, const Terminal& device, TextDict pd, int64_t ip_by_device,
                             bool cloud_on, const Request* request) {
  std::vector<std::string> skipped;
  try {
    Terminal trial = device;
    FirstPass pass(m, trial, cloud_on);
    for (auto& [name, value] : pd) {
      try {
        pass.apply(name, value);
      } catch (const ValueError&) {
        // Skipped alone by the first pass, as below.
      }
    }
    skipped = detail::items_past_widths({m, trial, device, pd, ip_by_device, cloud_on, request});
  } catch (const Error&) {
    // The passes themselves meet the failure and answer it.
    return pd;
  }
  if (skipped.empty()) return pd;
  const std::unordered_set<std::string> dropped(skipped.begin(), skipped.end());
  TextDict kept;
  for (auto& [name, value] : pd)
    if (!dropped.contains(name)) kept.set(name, std::move(value));
  return kept;
}

}  // namespace

TextDict saveDevInfo(const gate::Module& m, Terminal& device, std::string_view pdata, std::string_view /*frm*/,
                     const Request* request) {
  // A report can be large: it is read off the writer, so what the request
  // wrote before (a device's first contact) is committed first.
  if (!m.host.conn().in_transaction()) m.host.conn().writes_done();
  const Terminal before = device;
  TextDict pd = within_width(device, setValueDic(pdata));
  const Settings& settings = m.host.settings;
  const int64_t ip_by_device = to_int(settings.get("IPAddressByDevice", Value("1")));
  const bool cloud_on = settings.has("CLOUD_VERSION") && truth(settings.get("CLOUD_VERSION"));
  const bool first = first_report(device);
  pd = within_field_widths(m, device, std::move(pd), ip_by_device, cloud_on, request);

  FirstPass pass(m, device, cloud_on);
  ParameterRows rows(m, device, first);
  try {
    for (auto& [name, value] : pd) {
      bool changed = false;
      try {
        changed = pass.apply(name, value);
      } catch (const ValueError& e) {
        // A value the rule cannot read (a VerifyStyles that is no mask)
        // skips its option alone.
        detail::report_unreadable_option(e);
        continue;
      }
      if ((changed || first) && !detail::is_counter_option(name)) rows.add(name, value);
    }
  } catch (const Error&) {
    // The rows of the options before the failure are kept all the same.
    rows.store();
    throw;
  }
  rows.store();
  // The rules walk the whole report: off the writer, which their save takes again.
  m.host.conn().writes_done();

  detail::apply_field_rules({m, device, before, pd, ip_by_device, cloud_on, request});
  return pd;
}

}  // namespace deviceinfo
