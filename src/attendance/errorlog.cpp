// Device error reports: "ERRORLOG ErrCode=..\tErrMsg=..\tDataOrigin=..\tCmdId=..\tAdditional=<base64>"
// (or the same in lower case, kind and keys alike).
#include <fmt/format.h>

#include <array>

#include "attendance/attendance.h"
#include "host/base/codec.h"
#include "host/base/records.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/net/console.h"

namespace attendance {

using namespace host;

namespace {

struct ReportKeys {
  std::string_view kind, code, msg, origin, cmd, additional;
};

constexpr std::array<ReportKeys, 2> kReportKinds{{
    {"ERRORLOG", "ErrCode", "ErrMsg", "DataOrigin", "CmdId", "Additional"},
    {"errorlog", "errcode", "errmsg", "dataorigin", "cmdid", "additional"},
}};

// The detail is Base64 of device text, read as every device text is; a value that is no Base64 gives no detail.
std::string decode_additional(const Terminal& device, const std::string* value) {
  if (!value) return "";
  for (unsigned char c : *value)
    if (c >= 0x80) return "";
  try {
    std::string text = device_text(device, b64decode(*value));
    const size_t first = text.find_first_not_of("\n\t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of("\n\t") - first + 1);
  } catch (const Error&) {
    return "";
  }
}

}  // namespace

void line2error_log(const gate::Module& m, const Terminal& device, std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return;
  const std::string_view kind = line.substr(0, blank);
  const ReportKeys* keys = nullptr;
  for (auto& k : kReportKinds)
    if (k.kind == kind) keys = &k;
  if (!keys) return;
  // The leading TAB keeps lineToDict from taking a first key with a blank
  // in it for a record kind: here the kind ends at the line's first blank.
  const TextDict items = lineToDict("\t" + std::string(line.substr(blank + 1)));
  const std::string* code = items.find(keys->code);
  const std::string* msg = items.find(keys->msg);
  const std::string* origin = items.find(keys->origin);
  const std::string* cmd = items.find(keys->cmd);
  if (!code || !msg || !origin || !cmd) return;
  std::string additional = decode_additional(device, items.find(keys->additional));
  if (cmd->empty()) return;

  ErrorCommandLog row;
  row.terminal_id = device.id;
  row.error_code = *code;
  row.error_msg = cut_chars(*msg, 50);
  row.data_origin = *origin;
  row.cmd = cut_chars(*cmd, 50);
  row.additional = std::move(additional);
  row.upload_time = DateTime::now();
  // A report sent again is the row stored before.
  try {
    objects<ErrorCommandLog>(m.host.conn()).insert_or_ignore(row);
  } catch (const PastBound& e) {
    skipped_record_line(fmt::format("[*]Error report of {} refused: {}", device.sn, e.what()));
  }
}

}  // namespace attendance
