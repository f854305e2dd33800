// A HEAD (or any method devices do not speak) on a device endpoint changes
// nothing: a poll's commands stay pending until a GET takes them.
#include <gtest/gtest.h>

#include "host/devices/commands.h"
#include "support/server_fixture.h"

TEST(DeviceMethods, HeadOnAPollLeavesCommandsPending) {
  support::ServerFixture f;
  host::Terminal d = f.add_device("HEAD0001");
  const int64_t id = host::saveCmd(f.conn(), d.id, "INFO");
  for (std::string method : {"HEAD", "OPTIONS", "PUT"}) {
    SCOPED_TRACE(method);
    auto r = f.client().request({.method = method, .path = "/vantic/getrequest", .query = "SN=HEAD0001", .headers = {}, .body = ""});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "GET, POST");
    EXPECT_EQ(r.body, method == "HEAD" ? "" : "Method Not Allowed");
  }
  auto cmd = host::objects<host::TerminalCommand>(f.conn()).get({{"id", host::Value(id)}});
  EXPECT_FALSE(cmd.transfer_time);
  EXPECT_FALSE(f.cached("HEAD0001"));

  auto poll = f.get("getrequest", "SN=HEAD0001");
  EXPECT_EQ(poll.body, "C:" + std::to_string(id) + ":INFO\n");
}
