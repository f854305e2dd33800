#pragma once
// Device capability tests the handlers ask of the host: protocol versions and
// the ":"-separated support lists devices report.
#include <string_view>

namespace host {

// True when `version` is at least `minimum`. Dotted versions compare
// numerically component by component ("2.10.0" is above "2.9.0"; missing
// components count as 0). An empty or unreadable version is below every
// minimum, never an error.
bool DevIdentity_ex(std::string_view version, std::string_view minimum);

// True when the support text marks biometric type `type` as supported: its
// ":"-separated entry at position `type` (counting from 0) is "1".
bool getTypeSupport(std::string_view support, long type);

}  // namespace host
