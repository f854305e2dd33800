#pragma once
// The visitor module: punches of visitors are handed to it as well as
// stored. Present only when the host offers it (Host::offers_visitor()).
#include <optional>
#include <string>
#include <string_view>

#include "host/store/models.h"

namespace host {

class Host;

// Whether a visitor has this code; in the company given (the punches' text
// form, "" for none), or in any company when none is given.
bool visitor_exists(Connection& conn, std::string_view visitor_code,
                    const std::optional<std::string>& company_id);

// Records a visitor's punch: one line in the device's monthly visit file
// "visits_<sn>_<YYYYMM>.txt": the time of recording, the visitor code, the
// punch time, the punch state and the line as sent, TAB-separated. Failures
// reach the caller.
void process_transaction2visitor(Host& host, const Terminal& device, std::string_view line,
                                 const ColumnDict& logDict);

}  // namespace host
