#pragma once
// Request and response as the handlers see them. Nothing here knows sockets;
// the server (server.h) fills a Request and sends a Response.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/ordered_dict.h"

namespace host {

class Request {
 public:
  std::string method = "GET";  // as sent; methods are case-sensitive
  std::string path;            // without the query string, percent-decoded
  // Query parameters in order of appearance; a repeated key keeps its last
  // value. Values are percent-decoded, "+" read as blank; invalid UTF-8 is
  // kept as bytes.
  TextDict query;
  // Header values under their gateway names: "HTTP_ACCEPT",
  // "HTTP_X_FORWARDED_FOR", "HTTP_HOST", "CONTENT_TYPE", "CONTENT_LENGTH",
  // and "REMOTE_ADDR" (the peer address).
  TextDict meta;
  std::string body;  // raw bytes, as received

  bool has(std::string_view name) const { return query.contains(name); }
  std::string get(std::string_view name, std::string_view fallback = "") const {
    if (auto* v = query.find(name)) return *v;
    return std::string(fallback);
  }
  std::optional<std::string> param(std::string_view name) const {
    if (auto* v = query.find(name)) return *v;
    return std::nullopt;
  }
  bool has_meta(std::string_view name) const { return meta.contains(name); }
  std::string get_meta(std::string_view name, std::string_view fallback = "") const {
    if (auto* v = meta.find(name)) return *v;
    return std::string(fallback);
  }

  // Parses a raw query string ("a=1&b=x+y%20z") into `query`.
  void parse_query(std::string_view raw);
  // Fills `path`, `query` and meta "QUERY_STRING" from a request target: the
  // origin form "/vantic/cdata?SN=1" or the absolute form a proxy sends,
  // "http://host/vantic/cdata?SN=1".
  void set_target(std::string_view target);
};

// The methods the server knows at all; the URL table refuses any other
// before routing. Methods are case-sensitive: "get" is not GET.
inline constexpr std::string_view kKnownMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE";
bool is_known_method(std::string_view method);

class Response {
 public:
  int status = 200;
  // Headers in order of assignment; assigning a name again replaces it.
  // The server always sends the real byte count as Content-Length.
  TextDict headers{{"Content-Type", "text/plain"}};
  std::string body;

  void set_header(std::string_view name, std::string_view value) { headers.set(name, std::string(value)); }
  void set_header(std::string_view name, long long value) { headers.set(name, std::to_string(value)); }
  std::optional<std::string> header(std::string_view name) const {
    if (auto* v = headers.find(name)) return *v;
    return std::nullopt;
  }
  void write(std::string_view bytes) { body.append(bytes); }
};

// A new, empty plain-text response.
Response head_response();

// Percent-decodes `text` ("%41" -> "A"); an invalid escape stays as written,
// and the result is raw bytes, valid UTF-8 or not. With `plus_as_blank`,
// "+" reads as a blank, as in a query string.
std::string url_unquote(std::string_view text, bool plus_as_blank = false);

// Whether `text` is an IPv4 address in dotted form or an IPv6 address, whole
// and nothing else (no blanks, port or zone).
bool is_ip_address(std::string_view text);

using Handler = std::function<Response(Request&)>;

}  // namespace host
