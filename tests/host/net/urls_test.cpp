// The URL table on its own: the project's endpoints, prefixes, replacement.
// Routing over real HTTP is in http_server_test.cpp.
#include "host/net/urls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/base/errors.h"

namespace {

using host::Request;
using host::Response;
using host::UrlTable;

// Builds a handler that writes `text` into its response, so a test can tell from the body which
// handler a path reached; `text` is captured by value, so the handler outlives the argument.
host::Handler answer(std::string text) {
  return [text](Request&) {
    Response r = host::head_response();
    r.write(text);
    return r;
  };
}

// Dispatches a bare request with only method and path set: no query, headers or body.
Response call(const UrlTable& table, std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return table.dispatch(r);
}

// `exempt` says whether a POST reaches the handler (200, its own name as body) or is refused first
// with 403 "Forbidden".
struct EndpointCase {
  std::string name;
  std::string path;
  bool exempt;
};

TEST(UrlTable, ProjectEndpointsByName) {
  const std::vector<EndpointCase> cases = {
      {"cdata", "/vantic/cdata", true},
      {"getreq", "/vantic/getrequest", true},
      {"devpost", "/vantic/devicecmd", true},
      {"querydata", "/vantic/querydata", true},
      {"postPhoto", "/vantic/fdata", true},
      {"registry", "/vantic/registry", true},
      {"push", "/vantic/push", true},
      {"rtdata", "/vantic/rtdata", true},
      {"getping", "/vantic/ping", false},
      {"query_device_params", "/vantic/device_params", false},
  };
  UrlTable table;
  // The two-argument add finds the path from the handler name alone; a name the table does not
  // know throws KeyError, as the last check shows.
  for (const auto& c : cases) table.add(c.name, answer(c.name));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response get = call(table, "GET", c.path);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, c.name);
    Response post = call(table, "POST", c.path);
    EXPECT_EQ(post.status, c.exempt ? 200 : 403);
    EXPECT_EQ(post.body, c.exempt ? c.name : "Forbidden");
  }
  EXPECT_THROW(table.add("no_such_handler", answer("x")), host::KeyError);
}

struct PrefixCase {
  std::string prefix;
  std::string path;
  int status;
};

TEST(UrlTable, PrefixAndTrailingSlash) {
  // A trailing slash on the prefix or on the path is tolerated, but a doubled slash inside the
  // path is not, and a path without its leading slash never matches.
  const std::vector<PrefixCase> cases = {
      {"/vantic", "/vantic/cdata", 200},
      {"/vantic/", "/vantic/cdata", 200},
      {"/vantic/", "/vantic//cdata", 404},
      {"/devices", "/devices/cdata/", 200},
      {"/devices", "/vantic/cdata", 404},
      {"", "/cdata", 200},
      {"", "/cdata/", 200},
      {"", "cdata", 404},
  };
  for (const auto& c : cases) {
    UrlTable table(c.prefix);
    // Here the arguments are the path segment, the handler name, the handler and whether POST is
    // exempt.
    table.add("cdata", "cdata", answer("ok"), true);
    EXPECT_EQ(call(table, "GET", c.path).status, c.status) << "prefix '" << c.prefix << "' path " << c.path;
  }
}

// HEAD and every other method devices do not speak are refused before the
// handler, which would pass the gate and change state.
TEST(UrlTable, MethodsOtherThanGetAndPostNeverRunAHandler) {
  int ran = 0;
  UrlTable table;
  auto counting = [&ran](Request&) {
    ++ran;
    return host::head_response();
  };
  table.add("getreq", counting);
  table.add("getping", counting);
  // A non-exempt endpoint refuses PUT with 403 and no Allow header, and answers HEAD with 405
  // allowing only GET; exempt ones allow GET and POST.
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  } cases[] = {
      {"HEAD", "/vantic/getrequest", 405, "GET, POST"}, {"OPTIONS", "/vantic/getrequest", 405, "GET, POST"},
      {"PUT", "/vantic/getrequest", 405, "GET, POST"},  {"DELETE", "/vantic/getrequest", 405, "GET, POST"},
      {"TRACE", "/vantic/getrequest", 405, "GET, POST"}, {"HEAD", "/vantic/ping", 405, "GET"},
      {"PUT", "/vantic/ping", 403, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response r = call(table, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Allow").value_or(""), c.allow);
  }
  // None of the refused methods ran the handler; the two calls below on the exempt endpoint each
  // run it once, which makes two.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(call(table, "GET", "/vantic/getrequest").status, 200);
  EXPECT_EQ(call(table, "POST", "/vantic/getrequest").status, 200);
  EXPECT_EQ(ran, 2);
}

TEST(UrlTable, AddingASegmentAgainReplacesItsHandler) {
  UrlTable table;
  table.add("ping", "getping", answer("old"), false);
  // The POST reaching "new" shows the exemption was replaced along with the handler: under the old
  // entry it would have been refused with 403.
  table.add("ping", "getping2", answer("new"), true);
  EXPECT_EQ(call(table, "POST", "/vantic/ping").body, "new");
}

TEST(UrlTable, ThrowingHandlerAnswers500) {
  UrlTable table;
  table.add("cdata", "cdata", [](Request&) -> Response { throw host::DatabaseError("database is locked"); }, true);
  // The body is a fixed "Server Error", not the exception's message.
  Response r = call(table, "POST", "/vantic/cdata");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Server Error");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
}

}  // namespace

namespace {

// Even with no handlers added, the table still knows which endpoints are exempt, so a POST to a
// non-exempt one gets 403 before the missing handler gives 404.
TEST(UrlTable, EndpointsWithoutHandlerYetAreGuardedThenMissing) {
  UrlTable table;
  // Not exempt: refused before the missing handler matters.
  EXPECT_EQ(call(table, "POST", "/vantic/ping").status, 403);
  EXPECT_EQ(call(table, "GET", "/vantic/ping").status, 404);
  // Exempt: simply not there yet.
  EXPECT_EQ(call(table, "POST", "/vantic/cdata").status, 404);
  EXPECT_EQ(call(table, "GET", "/vantic/nothing").status, 404);
}

}  // namespace
