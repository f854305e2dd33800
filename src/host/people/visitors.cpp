#include "host/people/visitors.h"

#include <fmt/format.h>

#include "host/base/records.h"
#include "host/host.h"

namespace host {

bool visitor_exists(Connection& conn, std::string_view visitor_code,
                    const std::optional<std::string>& company_id) {
  Where where{{"visitor_code", std::string(visitor_code)}};
  if (company_id) where.push_back({"company_id", *company_id});
  return objects<Visitor>(conn).exists(where);
}

void process_transaction2visitor(Host& host, const Terminal& device, std::string_view line,
                                 const ColumnDict& logDict) {
  // The device's line as the body splitter reads it, without its line end;
  // a CR inside it stays there.
  size_t after = 0;
  line = next_line(line, after).value_or("");
  const DateTime now = DateTime::now();
  const std::string record =
      fmt::format("{}\t{}\t{}\t{}\t{}\n", strftime(now), text(logDict.at("emp_code")),
                  text(logDict.get("punch_time", Value())), text(logDict.get("punch_state", Value())), line);
  host.files.tempFile(fmt::format("visits_{}_{}.txt", device.sn, strftime(now, "%Y%m")), record);
}

}  // namespace host
