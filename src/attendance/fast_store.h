#pragma once
// The fast punch store the upload endpoint uses when ADV_SAVE_PUNCH is on.
#include <cstdint>
#include <string>
#include <string_view>

#include "gate/module.h"
#include "host/store/models.h"

namespace attendance {

struct CacheCounts {
  int64_t failed = 0;    // lines that failed to parse or to be stored
  int64_t stored = 0;    // lines taken up without failure
  std::string failure;   // why the first line that failed to be stored failed
  int64_t uncommitted = 0;  // lines whose rows wait for the request's commit
};

// Stores the punches of an attendance body, committed in groups, parsed
// and sorted like save_transaction, without moving the stamp.
CacheCounts save_attlog_to_cache(const gate::Module& m, host::Terminal& device, std::string_view body);

}  // namespace attendance
