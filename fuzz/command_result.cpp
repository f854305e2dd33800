// Command-result bodies.
#include "commands/commands.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    if (commands::parsePosts(fuzz::text(data, size)).empty()) __builtin_trap();
  } catch (const host::ValueError&) {
    // "Content" without a value.
  }
  return 0;
}
