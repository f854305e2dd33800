/*
 * Tests of the cdata endpoint through the real server on a loopback port, each test building its
 * own ServerFixture (one per route in the punch-failure test). They check what answers refused
 * devices, other methods, verification requests, option blocks, unknown PINs and failed requests
 * get, and that each Content-Length matches its body. They also check whether the request left the
 * device in the device cache, and what the console printed, captured through stdout_of. Several
 * tests erase the cached device before a request, so the cached() check shows what that request
 * alone did.
 */
#include <gtest/gtest.h>

#include "support/console_capture.h"
#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

TEST(CdataFrame, RefusedDevices) {
  ServerFixture f;
  // An unregistered serial posting punches is still answered "OK\n" (Content-Length 3), while a
  // GET from another gets "UNKNOWN Device" (14 bytes); neither stores a punch.
  auto post = f.post("cdata", "SN=NOPE00001&table=ATTLOG", "1\t2024-03-15 08:30:00\t0\t1\n");
  EXPECT_EQ(post.body, "OK\n");
  EXPECT_EQ(post.header("Content-Length"), "3");
  auto get = f.get("cdata", "SN=NOPE00002");
  EXPECT_EQ(get.body, "UNKNOWN Device");
  EXPECT_EQ(get.header("Content-Length"), "14");
  EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count(), 0);
}

TEST(CdataFrame, ActionOtherMethodsAndUnknownKinds) {
  ServerFixture f;
  f.add_device("FRAME0001");
  // One request per case, with the exact body expected back; an ATTLOG post carrying an action is
  // answered like the bare GET and stores nothing.
  struct Case {
    std::string method, query, body, answer;
  } cases[] = {
      {"GET", "SN=FRAME0001&action=x", "", "OK\n"},
      {"POST", "SN=FRAME0001&action=x&table=ATTLOG", "1\t2024-03-15 08:30:00\n", "OK\n"},
      {"POST", "SN=FRAME0001&table=attlog", "x", "OK"},
      {"POST", "SN=FRAME0001", "x", "OK"},
      {"POST", "SN=FRAME0001&table=rtstate", "x", "OK"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    // Erasing first makes the cached() check below prove that this request itself cached the
    // device.
    f.host().devices().erase("FRAME0001");
    auto r = f.client().request({.method = c.method, .path = "/vantic/cdata", .query = c.query, .headers = {}, .body = c.body});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.answer.size()));
    EXPECT_TRUE(f.cached("FRAME0001"));  // the device is cached in every case
  }
  EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count(), 0);

  // Methods devices do not speak never reach the gate: nothing is cached or
  // registered.
  for (std::string method : {"PUT", "HEAD", "DELETE"}) {
    SCOPED_TRACE(method);
    f.host().devices().erase("FRAME0001");
    auto r = f.client().request({.method = method, .path = "/vantic/cdata", .query = "SN=FRAME0001", .headers = {}, .body = ""});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), "GET, POST");
    EXPECT_FALSE(f.cached("FRAME0001"));
    // A refused method from an unregistered serial asking for options must not register it: the
    // terminal count below stays at one, FRAME0001 alone.
    f.client().request({.method = method, .path = "/vantic/cdata", .query = "SN=NEWDEV0001&options=all", .headers = {}, .body = ""});
  }
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).count(), 1);
}

TEST(CdataFrame, VerificationRequestsAnswerAtOnceWithoutCaching) {
  ServerFixture f;
  f.add_device("VERI0001");
  for (auto [method, query] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "SN=VERI0001&type=PostVerifyData&CARD=1"},
           {"GET", "SN=VERI0001&CARD=1&PIN=1"},
           {"POST", "SN=VERI0001&type=PostVerifyData&table=ATTLOG"},
           {"POST", "SN=VERI0001&AuthType=device"}}) {
    SCOPED_TRACE(query);
    // Keeps the request's console output out of the test log; the captured text is thrown away.
    testing::internal::CaptureStdout();
    auto r = f.client().request({.method = method, .path = "/vantic/cdata", .query = query, .headers = {}, .body = "1\t2024-03-15 08:30:00"});
    testing::internal::GetCapturedStdout();
    // Each form of verification request is answered with an empty body at once, even the POST
    // naming ATTLOG with a punch line, which stores no transaction.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_FALSE(f.cached("VERI0001"));
  }
  EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count(), 0);
}

TEST(CdataFrame, OptionBlockOverHttpAndPanels) {
  ServerFixture f;
  auto d = f.add_device("OPTS0001");
  // The stored push protocol matches the pushver the request sends, 2.4.1.
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"push_protocol", Value("2.4.1")}});
  auto r = f.get("cdata", "SN=OPTS0001&options=all&pushver=2.4.1&language=69");
  EXPECT_TRUE(r.body.starts_with("GET OPTION FROM: OPTS0001\nStamp=0\n")) << r.body;
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(f.cached("OPTS0001"));

  auto pull = f.add_device("PULL0001");
  // A pull control panel asking for options gets an empty body, yet is still cached.
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(pull.id)}}, {{"product_type", Value(host::CONTROL_PANEL_PULL)}});
  auto p = f.get("cdata", "SN=PULL0001&options=all");
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(p.header("Content-Length"), "0");
  EXPECT_TRUE(f.cached("PULL0001"));
}

TEST(CdataFrame, UnknownPinAnswersEmpty) {
  ServerFixture f;
  f.add_device("PINQ0001");
  auto r = f.get("cdata", "SN=PINQ0001&PIN=424242");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_TRUE(f.cached("PINQ0001"));
}

TEST(CdataFrame, FailuresAnswerErrorAndAreNotCached) {
  ServerFixture f;
  auto d = f.add_device("FAIL0002");
  // A stamp that cannot be read as a number breaks the option block.
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"log_stamp", Value("x1")}});
  support::HttpResponse r;
  // stdout_of runs the request and returns what it printed, so the error line can be searched for.
  const std::string out = support::stdout_of([&] { r = f.get("cdata", "SN=FAIL0002&options=all"); });
  EXPECT_EQ(r.body, "ERROR\n");
  EXPECT_EQ(r.header("Content-Length"), "6");
  EXPECT_FALSE(f.cached("FAIL0002"));
  // The operator sees why with DEBUG off too, once for the request.
  const size_t told = out.find("cdata request error= ");
  ASSERT_NE(told, std::string::npos) << out;
  // Searching again from one past the first hit proves the error line was printed only once.
  EXPECT_EQ(out.find("cdata request error= ", told + 1), std::string::npos) << out;
}

// Punches the server fails to store (here the database refuses their rows)
// are answered with the body's failure count, so the device sends them
// again, and the operator sees why in one line with DEBUG off, on either
// punch route.
TEST(CdataFrame, PunchesTheServerFailedToStoreAreToldInOneLine) {
  // The empty text keeps the default punch route; ADV_SAVE_PUNCH = 1 takes the other, and both
  // must answer and report the same.
  for (const std::string route : {"", "ADV_SAVE_PUNCH = 1\n"}) {
    SCOPED_TRACE(route);
    ServerFixture f("DEBUG = 0\n" + route);
    f.add_device("FAIL0003");
    // The trigger aborts every insert into vantic_transaction, so both lines of the body fail and
    // the answer counts two: "ERROR:2\n".
    f.conn().exec("CREATE TRIGGER refuse BEFORE INSERT ON vantic_transaction "
                  "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    support::HttpResponse r;
    const std::string out = support::stdout_of([&] {
      r = f.post("cdata", "SN=FAIL0003&table=ATTLOG&Stamp=9",
                 "1\t2024-03-15 08:30:00\t0\t1\n2\t2024-03-15 08:31:00\t0\t1\n");
    });
    EXPECT_EQ(r.body, "ERROR:2\n");
    const std::string told = "cdata upload of ATTLOG from FAIL0003 failed: 2 lines not stored: refused by test";
    const size_t at = out.find(told);
    ASSERT_NE(at, std::string::npos) << out;
    // Nothing more about this device's failure follows the one line.
    EXPECT_EQ(out.find("FAIL0003 failed", at + told.size()), std::string::npos) << out;
  }
}

TEST(CdataFrame, RequestLineNamesTheConfiguredPath) {
  // DEBUG = 2 prints the request line; with URL_PREFIX "/tg/" it must name "/tg/cdata" rather than
  // the default path.
  ServerFixture f("DEBUG = 2\nURL_PREFIX = \"/tg/\"\n");
  f.add_device("PATH0001");
  support::HttpResponse r;
  const std::string out = support::stdout_of([&] { r = f.get("cdata", "SN=PATH0001&action=x"); });
  EXPECT_EQ(r.body, "OK\n");
  EXPECT_NE(out.find("/tg/cdata request is coming PATH0001\n"), std::string::npos) << out;
}
