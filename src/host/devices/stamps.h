#pragma once
// Device stamps: the marks (attendance, operation log, photos) a device
// resumes its uploads from, kept in the device's row and handed back in its
// option block.
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/store/models.h"

namespace host {

// The number a stamp stands for: decimal digits only, no longer than the
// stamp columns, within 64 bits. None for any other text. Every reader of a
// stamp, sent or stored, reads it here.
std::optional<int64_t> stamp_number(std::string_view stamp);

// Whether the stamp a device sent as `name` ("Stamp", "OpStamp") can be kept.
// One that cannot is not kept and the console says so (one line): the
// device's stored stamp stays and its upload is answered as its lines are.
bool stamp_to_keep(const Terminal& device, std::string_view name, std::string_view stamp);

}  // namespace host
