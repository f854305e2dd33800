// Whole requests through the URL table and the handlers, against one
// database for the whole run. The input is the request as the server hands
// it over: "METHOD TARGET", header lines "Name: value", an empty line, the
// body.
#include "app/routes.h"
#include "fuzz_host.h"
#include "host/net/http.h"
#include "host/net/urls.h"

namespace {

const host::UrlTable& urls() {
  static host::UrlTable* table = [] {
    auto& f = fuzz::fixture();
    auto* made = new host::UrlTable("/vantic");
    app::add_routes(*made, f.m());
    return made;
  }();
  return *table;
}

std::string_view next_line(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::text(data, size);
  const std::string_view start = next_line(rest);
  const size_t blank = start.find(' ');
  if (blank == std::string_view::npos) return 0;

  host::Request request;
  request.method = std::string(start.substr(0, blank));
  request.set_target(start.substr(blank + 1));
  for (std::string_view line = next_line(rest); !line.empty(); line = next_line(rest)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = "HTTP_";
    for (char c : line.substr(0, colon)) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.meta.set(name, std::string(value));
  }
  request.meta.set("REMOTE_ADDR", "192.0.2.10");
  request.body = std::string(rest);

  const host::Response response = urls().dispatch(request);
  // The device endpoints answer failures in protocol text: a 500 means a
  // handler let a failure escape. The query-data endpoint alone hands its
  // failures (a body that is no UTF-8, a count that is no number) to the
  // server's 500, so that the device sends again.
  if (response.status == 500 && request.path.find("/querydata") == std::string::npos) __builtin_trap();
  return 0;
}
