/*
 * save_attlog_to_cache stores nothing: each call throws host::Error, whatever module, device or
 * body it gets.
 */
#include "attendance/fast_store.h"

#include "host/errors.h"

namespace attendance {

std::pair<int64_t, int64_t> save_attlog_to_cache(const gate::Module&, host::Terminal&, std::string_view) {
  throw host::Error("the fast punch store is not available yet");
}

}  // namespace attendance
