#pragma once
// The fast punch store the upload endpoint uses when ADV_SAVE_PUNCH is on.
#include <cstdint>
#include <string_view>
#include <utility>

#include "gate/module.h"
#include "host/store/models.h"

namespace attendance {

// Stores the punches of an attendance body, committed in groups, parsed
// and sorted like save_transaction, without moving the stamp.
// Returns (failed lines, lines taken up without failure).
std::pair<int64_t, int64_t> save_attlog_to_cache(const gate::Module& m, host::Terminal& device,
                                                 std::string_view body);

}  // namespace attendance
