// Request targets: path, percent-decoding and the query string.
#include "fuzz_host.h"
#include "host/net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  host::Request r;
  r.set_target(in);
  // Trap when the path, or any query key and value together, comes out longer than the raw target
  // they were read from.
  if (r.path.size() > in.size()) __builtin_trap();
  for (const auto& [key, value] : r.query)
    if (key.size() + value.size() > in.size()) __builtin_trap();
  host::url_unquote(in, true);
  host::is_known_method(in);
  return 0;
}
