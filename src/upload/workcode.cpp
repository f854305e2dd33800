// Work codes a device posts ("WORKCODE"): one "WORKCODE Code=..\tName=.."
// line per code, kept as one row per code.
#include <fmt/format.h>

#include "host/base/records.h"
#include "host/host.h"
#include "host/net/console.h"
#include "upload/upload.h"

namespace upload {

using host::Value;

namespace {

// The items of one line, or none when the line cannot be read.
std::optional<host::TextDict> read_line(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  host::TextDict items;
  for (auto item : host::split(line.substr(blank + 1), '\t')) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    items.set(item.substr(0, eq), std::string(item.substr(eq + 1)));
  }
  if (!items.contains("Code") || !items.contains("Name")) return std::nullopt;
  return items;
}

}  // namespace

Upload workcode(const gate::Module& m, const Terminal& device, const std::string& body) {
  auto company = comm_company(m, device);
  const std::string company_id = company ? std::to_string(*company) : "";
  auto codes = host::objects<host::TerminalWorkCode>(m.host.conn());
  for (const std::string_view line : host::body_lines(body)) {
    if (line.empty()) continue;
    auto items = read_line(line);
    if (!items) {
      host::skipped_record_line(fmt::format("[*]WORKCODE line of {} skipped: {}", device.sn, host::mask_secrets(line)));
      continue;
    }
    // One row per code: a code sent again renames its row. A failure of the
    // database reaches the frame, so the device sends the codes again.
    try {
      codes.update_or_create({{"company_id", Value(company_id)}, {"code", Value(*items->find("Code"))}},
                             {{"alias", Value(*items->find("Name"))}, {"last_activity", Value(host::DateTime::now())}});
    } catch (const host::PastBound& e) {
      host::skipped_record_line(fmt::format("[*]WORKCODE line of {} refused: {}", device.sn, e.what()));
    }
  }
  return Upload{"OK\n"};
}

}  // namespace upload
