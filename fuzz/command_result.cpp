// Command-result bodies, and the names their files are stored under.
#include "commands/commands.h"
#include "fuzz_host.h"
#include "host/files/files.h"

namespace {

// Every name a device gives makes one the file-name guard takes, within the bound.
void check_file_name(std::string_view name) {
  const std::string safe = host::safe_file_name(name, "file", 160);
  if (!host::is_safe_file_name(safe) || safe.size() > 160) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  check_file_name(in);
  try {
    const auto records = commands::parsePosts(in);
    if (records.empty()) __builtin_trap();
    for (const auto& record : records) check_file_name(record.get("FILENAME", ""));
  } catch (const host::ValueError&) {
    // "Content" without a value.
  }
  return 0;
}
