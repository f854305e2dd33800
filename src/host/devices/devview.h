#pragma once
// Hooks the host offers on the device records it receives.
#include <string_view>

#include "host/store/models.h"

namespace host {

class Host;

// The host's look at an attendance punch before it is stored: it may change
// the column dictionary in place, and returns false when the punch is not to
// be stored. This host leaves every punch as it is.
bool line_to_log_ex(Host& host, ColumnDict& logDict, std::string_view line, const Employee* emp,
                    const Terminal& device);

}  // namespace host
