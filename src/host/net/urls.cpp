#include "host/net/urls.h"

#include <fmt/format.h>

#include "host/base/errors.h"
#include "host/net/console.h"

namespace host {

namespace {

Response short_answer(int status, std::string_view text) {
  Response r = head_response();
  r.status = status;
  r.write(text);
  return r;
}

// The methods a forgery check lets through without a token: they must not
// change anything.
bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Devices speak GET and POST. Any other method, HEAD included, never
// reaches a handler: every handler passes the device gate, which registers
// devices, queues commands and marks them alive, and a HEAD answer has no
// body to tell the device what was done.
bool is_device_method(std::string_view method) { return method == "GET" || method == "POST"; }

Response method_not_allowed(std::string_view allow) {
  Response refused = short_answer(405, "Method Not Allowed");
  refused.set_header("Allow", allow);
  return refused;
}

}  // namespace

std::string trimmed_prefix(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

UrlTable::UrlTable(std::string prefix) : prefix_(trimmed_prefix(std::move(prefix))) {
  // Every project endpoint is known from the start, without a handler until
  // its subsystem adds one: the forgery check already guards its path.
  for (const auto& e : kEndpoints) add(e.segment, e.name, nullptr, e.csrf_exempt);
}

void UrlTable::add(std::string_view segment, std::string_view name, Handler handler, bool csrf_exempt) {
  std::string path = prefix_ + "/" + std::string(segment);
  for (auto& route : routes_)
    if (route.path == path) {
      route = Route{std::move(path), std::string(name), std::move(handler), csrf_exempt};
      return;
    }
  routes_.push_back(Route{std::move(path), std::string(name), std::move(handler), csrf_exempt});
}

void UrlTable::add(std::string_view name, Handler handler) {
  for (const auto& e : kEndpoints)
    if (e.name == name) return add(e.segment, e.name, std::move(handler), e.csrf_exempt);
  throw KeyError(fmt::format("no endpoint named {}", name));
}

const UrlTable::Route* UrlTable::find(std::string_view path) const {
  // One trailing slash is tolerated: "/vantic/cdata/" is "/vantic/cdata".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (const auto& route : routes_)
    if (route.path == path) return &route;
  return nullptr;
}

Response UrlTable::dispatch(Request& request) const {
  const Route* route = find(request.path);
  // The methods that run the path's handler; an unknown path serves none.
  const std::string_view allow = !route ? "" : route->csrf_exempt ? "GET, POST" : "GET";
  // A method the server does not know is refused before the path's other
  // answers: no 404, no 403, no handler.
  if (!is_known_method(request.method)) return method_not_allowed(allow);
  if (!route) return short_answer(404, "Not Found");
  // There are no sessions or tokens, so an unsafe method on a handler that
  // is not exempt can never pass the check.
  if (!route->csrf_exempt && !is_safe_method(request.method)) return short_answer(403, "Forbidden");
  if (!route->handler) return short_answer(404, "Not Found");
  if (!is_device_method(request.method)) return method_not_allowed(allow);
  // Lines about skipped records are counted per request from here.
  SkippedLines skipped_lines;
  try {
    return route->handler(request);
  } catch (const std::exception& e) {
    console_report(e, fmt::format("handler {}", route->name));
  } catch (...) {
    console_error(fmt::format("handler {}: unknown failure", route->name));
  }
  return short_answer(500, "Server Error");
}

}  // namespace host
