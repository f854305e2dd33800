#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/routes.h"
#include "host/net/server.h"
#include "host/net/urls.h"
#include "support/gate_fixture.h"
#include "support/http_client.h"
#include "support/server_fixture.h"

using host::Value;
using support::GateFixture;

TEST(GateLiveness, CheckAndSaveCachesTheChangedRecord) {
  GateFixture f;
  auto d = f.add_device("LIVE0001");
  EXPECT_FALSE(f.host().cache().get("LIVE0001_last_activity"));

  d.state = host::TERMINAL_UPLOAD;
  d.log_stamp = "0777";
  d.set_option("~MaxUserCount", "3000");
  const int64_t id = d.id;
  gate::checkAndSave(f.m(), std::move(d));
  auto contact = f.host().cache().get("LIVE0001_last_activity");
  ASSERT_TRUE(contact);
  EXPECT_EQ(f.host().caches.named("cmd")->get("LIVE0001_last_activity", Value()), *contact);

  // Outside a request the record is cached at once.
  auto cached = *f.host().devices().copy("LIVE0001");
  EXPECT_EQ(cached.state, host::TERMINAL_UPLOAD);
  EXPECT_EQ(cached.log_stamp, "0777");
  EXPECT_EQ(cached.option("~MaxUserCount"), "3000");
  ASSERT_TRUE(cached.last_activity);
  EXPECT_EQ(contact->as_datetime(), *cached.last_activity);
  // The database row keeps what it had.
  auto row = host::objects<host::Terminal>(f.conn()).get({{"id", Value(id)}});
  EXPECT_EQ(row.state, host::TERMINAL_NORMAL);
  EXPECT_EQ(row.log_stamp, "");
}

TEST(GateLiveness, WithoutCmdCacheOnlyTheDefaultCache) {
  GateFixture f("[CACHES.default]\ntimeout = 300\n");
  f.host().settings.set("CACHES", Value(host::Map{{"default", Value(host::Map{})}}));
  gate::checkAndSave(f.m(), f.add_device("LIVE0002"));
  EXPECT_TRUE(f.host().cache().get("LIVE0002_last_activity"));
}

TEST(GateLiveness, UpdateFields) {
  host::Terminal a;
  a.sn = "X1";
  host::Terminal b = a;
  EXPECT_TRUE(gate::get_update_fields(a, b).empty());
  b.id = 99;
  b.alias = "other";
  b.area_id = 5;
  EXPECT_TRUE(gate::get_update_fields(a, b).empty());
  b.state = host::TERMINAL_DISABLE;
  b.fw_ver = "Ver 3.4";
  EXPECT_EQ(gate::get_update_fields(a, b), (std::vector<std::string>{"fw_ver", "state"}));
}

TEST(GateLiveness, ResponseStr) {
  auto r = host::head_response();
  gate::responseStr(r, "");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  auto u = host::head_response();
  gate::responseStr(u, "Größe");
  EXPECT_EQ(u.header("Content-Length"), "7");
}

// The frame through the real server: a refused device, then a served one.
TEST(GateFrame, OverHttp) {
  GateFixture f;
  f.add_device("HTTP0001");
  host::UrlTable urls;
  urls.add("getreq", [&f](host::Request& r) {
    return gate::device_frame(f.m(), r, [](host::Terminal& d) { return gate::Answer{"OK " + d.sn}; });
  });
  host::ServerConfig config;
  config.address = "127.0.0.1";
  config.threads = 2;
  host::Server server(config, app::request_handler(urls));
  server.start();

  support::HttpClient client(server.port());
  auto refused = client.get("/vantic/getrequest", "SN=NOPE00001");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "UNKNOWN Device");
  EXPECT_EQ(refused.header("Content-Length"), "14");

  auto served = client.get("/vantic/getrequest", "SN=HTTP0001");
  EXPECT_EQ(served.body, "OK HTTP0001");
  EXPECT_EQ(served.header("Content-Length"), "11");
  ASSERT_TRUE(f.host().devices().copy("HTTP0001"));
  // The loopback peer is a trusted proxy by default, so the header counts.
  auto via_proxy = client.get("/vantic/getrequest", "SN=HTTP0001", {{"X-Forwarded-For", "198.51.100.7"}});
  EXPECT_EQ(via_proxy.body, "OK HTTP0001");
  EXPECT_EQ(f.host().devices().copy("HTTP0001")->real_ip, "198.51.100.7");
  server.stop();
}

// What template lines set on the device (its face and finger-vein functions,
// its upload time) reaches its row with the request, so a restart keeps it:
// the person's download still carries the faces.
TEST(GateLiveness, WhatHandlersSetSurvivesARestart) {
  std::string dir = (std::filesystem::temp_directory_path() / "termgate-kept-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(dir.data()));
  const std::string settings = "[database]\npath = \"" + dir + "/site.db\"\n[comm]\nenable_employee_upload = 1\n";
  const std::string face = "DATA UPDATE FACE PIN=7001\tFID=0\tSIZE=5\tValid=1\tTMP=faceA\n";
  auto download = [](support::ServerFixture& f) { return f.get("cdata", "SN=KEEP00001&PIN=7001").body; };
  int64_t id = 0;
  {
    support::ServerFixture f(settings);
    id = f.add_device("KEEP00001").id;
    // An operator's change meanwhile is not written back.
    host::objects<host::Terminal>(f.conn()).update({{"id", Value(id)}}, {{"alias", "renamed"}});
    ASSERT_EQ(f.post("cdata", "SN=KEEP00001&table=OPERLOG&OpStamp=1",
                     "USER PIN=7001\tName=Ann\n"
                     "FACE PIN=7001\tFID=0\tSIZE=5\tVALID=1\tTMP=faceA\n"
                     "FVEIN PIN=7001\tFID=1\tIndex=0\tValid=1\tTmp=veinA\n")
                  .body,
              "OK:3\n");
    EXPECT_NE(download(f).find(face), std::string::npos) << download(f);
    const auto row = host::objects<host::Terminal>(f.conn()).get({{"id", Value(id)}});
    EXPECT_EQ(row.face_func_on, 1);
    EXPECT_EQ(row.fv_func_on, 1);
    EXPECT_TRUE(row.upload_time);
    EXPECT_EQ(row.alias, "renamed");
  }
  {
    support::ServerFixture f(settings);
    const std::string after = download(f);
    EXPECT_NE(after.find(face), std::string::npos) << after;
    EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"id", Value(id)}}).fv_func_on, 1);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The push version and address the gate takes from each request are taken
// anew each time, never written back with the device row: one longer than
// its column would otherwise fail every request of the device.
TEST(GateLiveness, TheVersionAndAddressOfARequestAreNotWrittenBack) {
  struct Case {
    std::string what, query;
    support::HeaderList headers;
  };
  const std::string long_text(100, 'v');
  const std::vector<Case> cases = {
      {"a push version of 100 characters", "&pushver=" + long_text, {}},
      {"a forwarded address of 100 characters", "", {{"X-Forwarded-For", long_text}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    support::ServerFixture f;
    f.add_device("PUSH0001");
    const auto options = f.get("cdata", "SN=PUSH0001&options=all" + c.query, c.headers);
    EXPECT_EQ(options.status, 200);
    EXPECT_TRUE(options.body.starts_with("GET OPTION FROM: PUSH0001")) << options.body;
    // The next request of the device is served too.
    EXPECT_EQ(f.get("getrequest", "SN=PUSH0001", c.headers).body, "OK");
  }
}
