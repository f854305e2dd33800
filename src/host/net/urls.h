#pragma once
// The URL table: which handler answers which path, and the host's
// cross-site-request-forgery check in front of the handlers.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "host/net/http.h"

namespace host {

// One device endpoint of the protocol: the last path segment, the handler's
// name, and whether the handler is exempt from the forgery check.
struct Endpoint {
  std::string_view segment;
  std::string_view name;
  bool csrf_exempt;
};

// The project's endpoints, under the operator's URL_PREFIX.
inline constexpr std::array<Endpoint, 10> kEndpoints{{
    {"cdata", "cdata", true},
    {"getrequest", "getreq", true},
    {"devicecmd", "devpost", true},
    {"querydata", "querydata", true},
    {"fdata", "postPhoto", true},
    {"registry", "registry", true},
    {"push", "push", true},
    {"rtdata", "rtdata", true},
    {"ping", "getping", false},
    {"device_params", "query_device_params", false},
}};

// A URL_PREFIX setting as the paths use it: without a trailing "/".
std::string trimmed_prefix(std::string prefix);

class UrlTable {
 public:
  // `prefix` is the URL_PREFIX setting ("/vantic"); a trailing "/" is ignored.
  explicit UrlTable(std::string prefix = "/vantic");

  // Serves `handler` at prefix + "/" + segment. Adding a segment again
  // replaces its handler.
  void add(std::string_view segment, std::string_view name, Handler handler, bool csrf_exempt);
  // Serves the project endpoint named `name` (kEndpoints) with its own
  // segment and exemption. Throws KeyError for a name not in kEndpoints.
  void add(std::string_view name, Handler handler);

  // Answers one request: 405 "Method Not Allowed" for a method the server
  // does not know (is_known_method), on any path; 404 "Not Found" for an
  // unknown path, 403 "Forbidden" for an unsafe method on a handler that is
  // not exempt, 405 for a known method other than GET and POST (HEAD
  // included; the handler does not run), 500 "Server Error" when the
  // handler throws (reported on the console), else the handler's response.
  // Every 405 has the "Allow" header of its path: "GET, POST" or "GET" (""
  // for an unknown path).
  Response dispatch(Request& request) const;

  const std::string& prefix() const { return prefix_; }

 private:
  struct Route {
    std::string path;  // prefix + "/" + segment
    std::string name;
    Handler handler;
    bool csrf_exempt;
  };
  const Route* find(std::string_view path) const;

  std::string prefix_;
  std::vector<Route> routes_;
};

}  // namespace host
