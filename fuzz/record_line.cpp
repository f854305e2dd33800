// Record lines and device-information text: the host's two readers.
#include "fuzz_host.h"
#include "host/base/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  const host::TextDict items = host::lineToDict(in);
  // A key never holds the item separator (tab) or "="; either would mean lineToDict split the line
  // in the wrong place, so the run traps.
  for (const auto& [key, value] : items)
    if (key.find('\t') != std::string::npos || key.find('=') != std::string::npos) __builtin_trap();
  const host::TextDict info = host::setValueDic(in);
  // For device-information text the item separator is the line feed instead.
  for (const auto& [key, value] : info)
    if (key.find('\n') != std::string::npos || key.find('=') != std::string::npos) __builtin_trap();
  return 0;
}
