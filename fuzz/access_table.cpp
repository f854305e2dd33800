// Access-control tables: the record split and reader of every table an
// access panel uploads, the access events, templates, photos and error logs.
#include <array>

#include "access/access.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<std::string_view, 12> kTables = {
      "user",     "extuser", "transaction", "templatev10", "fvtemplate", "facev7",
      "biodata",  "userpic", "biophoto",    "ATTPHOTO",    "errorlog",   "ERRORLOG"};
  if (size < 1) return 0;
  auto& f = fuzz::fixture();
  host::Terminal device = fuzz::device();
  // The first byte picks the table; the rest is the body.
  host::Request request;
  request.method = "POST";
  request.parse_query("SN=" + std::string(fuzz::kSn) + "&tablename=" + std::string(kTables[data[0] % kTables.size()]) +
                      "&count=1");
  request.body = std::string(fuzz::text(data + 1, size - 1));
  try {
    access_control::saveAccTableData(f.m(), request, device);
  } catch (const host::Error&) {
    // A body that cannot be read reaches the caller; only a crash is a finding.
  }
  return 0;
}
