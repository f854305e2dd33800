/*
 * Host hook on attendance punches.
 */
#include "host/devices/devview.h"

namespace host {

bool line_to_log_ex(Host&, ColumnDict&, std::string_view, const Employee*, const Terminal&) { return true; }

}  // namespace host
