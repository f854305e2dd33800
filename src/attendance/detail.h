#pragma once
// Helpers the attendance files share; not for other subsystems.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gate/module.h"
#include "host/base/ordered_dict.h"
#include "host/config/settings.h"
#include "host/store/models.h"

namespace attendance::detail {

// The DEBUG setting tested for truth.
bool debug_on(const host::Settings& settings);

// Adds one stage of the test PIN's trace to the device's "abc_<sn>.txt":
// the time, the stage text ("000 ", ...) and its subject, no line break.
void test_pin_trace(const gate::Module& m, const host::Terminal& device, std::string_view stage,
                    std::string_view subject);

// What the lines of one upload share: the device's area name and the
// employees of the PINs of the piece being read, by PIN as sent, each looked
// up once. Lines of one body name the same people again and again, and a
// statement per line costs more than the insert it serves.
struct UploadMemo {
  std::optional<std::string> area_name;
  std::unordered_map<std::string, std::optional<host::Employee>> employees;
  // The upload-log rows the lookups left ("Pin=... not found ..."), for the
  // upload to write with its punches: reading a body takes no write lock.
  std::vector<std::string> lookup_logs;
};

// Fills the memo with the employees of the PINs (field 0) of the lines,
// all looked up at once. A PIN that cannot be formatted is left to
// its line, which reports it.
void prefetch_employees(const gate::Module& m, const host::Terminal& device, std::string_view rawData,
                        UploadMemo& memo);

// lineToLog, with the lookups of earlier lines of the same upload reused
// and the lookups' upload-log rows kept in the memo instead of written.
std::optional<host::ColumnDict> line_to_log(const gate::Module& m, const host::Terminal& device,
                                            std::string_view line, UploadMemo* memo);

}  // namespace attendance::detail
