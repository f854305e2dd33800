#pragma once
// Inside the device-information intake: what its two passes share.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gate/module.h"
#include "host/base/ordered_dict.h"
#include "host/net/http.h"
#include "host/store/models.h"

namespace deviceinfo::detail {

// Figures a device reports on every poll; they change too often to be kept
// as parameter rows.
bool is_counter_option(std::string_view name);

// A reported option: its name and value.
using ReportedOption = std::pair<const std::string*, const std::string*>;

// What a report changes in a device's parameter rows, read from the rows
// stored: the rows whose value differs, the new names while the device holds
// fewer than `limit` rows, and the positions in `reported` that were kept.
struct ParameterChanges {
  std::vector<host::TerminalParameter> to_update, to_create;
  std::vector<size_t> kept;
};
ParameterChanges parameter_changes(host::Connection& conn, int64_t device_id,
                                   const std::vector<ReportedOption>& reported, size_t limit);

// What the field rules work on.
struct Intake {
  const gate::Module& m;
  host::Terminal& device;
  // The device as the caller passed it: the save writes only what differs.
  const host::Terminal& before;
  const host::TextDict& pd;
  int64_t ip_by_device;  // IPAddressByDevice
  bool cloud_on;         // CLOUD_VERSION present and true
  const host::Request* request;
};

// Prints that a reported option could not be applied, and why.
void report_unreadable_option(const std::exception& why);

// The field rules tried on `in.device` (a copy, which they change; nothing
// else is touched): the names of the items they skip, each with its console
// line, as a field of the device would be longer than its column. They end
// at an item they cannot read.
std::vector<std::string> items_past_widths(const Intake& in);

// The second pass: the field rules and, when one of them marked a change,
// the save. A report the rules cannot read is printed and ends the pass
// unsaved; a failing save throws.
void apply_field_rules(const Intake& in);

}  // namespace deviceinfo::detail
