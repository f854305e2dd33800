// New devices wait in the default area until an operator moves them; at
// most [devices] max_waiting do, whatever serial numbers clients make up.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.h"
#include "support/server_fixture.h"
#include "support/small_disk.h"

using host::Value;
using support::ServerFixture;

namespace {

constexpr std::string_view kToldLine = "or raise [devices] max_waiting";

int64_t waiting(ServerFixture& f) {
  return host::objects<host::Terminal>(f.conn()).count({{"area_id", Value(f.default_area_id())}});
}

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(WaitingDevices, NewSerialNumbersPastTheBoundAreRefusedAsUnknown) {
  ServerFixture f("[devices]\nmax_waiting = 3\n");
  f.add_device("APPROVED01");
  for (std::string sn : {"WAITING01", "WAITING02", "WAITING03"})
    EXPECT_EQ(f.get("cdata", "SN=" + sn + "&options=all").body, "Not Authorized") << sn;

  std::vector<support::HttpResponse> refused;
  support::HttpResponse approved, pending;
  const std::string out = support::stdout_of([&] {
    for (std::string sn : {"PASTBOUND1", "PASTBOUND2"}) refused.push_back(f.get("cdata", "SN=" + sn + "&options=all"));
    // Approved and waiting devices are served as before: the waiting one is
    // refused as pending (its contact noted), not as unknown.
    approved = f.get("cdata", "SN=APPROVED01&options=all");
    pending = f.get("cdata", "SN=WAITING01&options=all");
  });

  for (auto& r : refused) {
    EXPECT_EQ(r.body, "UNKNOWN Device");
    EXPECT_EQ(r.header("Content-Length"), "14");
  }
  EXPECT_EQ(waiting(f), 3);
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).count(), 4);
  EXPECT_EQ(count_of(out, kToldLine), 1u) << out;
  // The line tells the operator what to do.
  EXPECT_NE(out.find("[*]New device PASTBOUND1 refused: 3 devices already wait in the default area; approve the "
                     "waiting devices (move them into an area) or remove them, or raise [devices] max_waiting\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(approved.body.starts_with("GET OPTION FROM: APPROVED01\n")) << approved.body;
  EXPECT_TRUE(f.cached("APPROVED01"));
  EXPECT_EQ(pending.body, "UNKNOWN Device");
  EXPECT_TRUE(f.host().cache().get("WAITING01_last_activity"));

  // A minute later the console says it again.
  f.test_host().advance(61);
  const std::string later =
      support::stdout_of([&] { EXPECT_EQ(f.get("cdata", "SN=PASTBOUND3&options=all").body, "UNKNOWN Device"); });
  EXPECT_EQ(count_of(later, kToldLine), 1u) << later;

  // An operator moves a waiting device out: a new one takes its place.
  host::objects<host::Terminal>(f.conn())
      .update({{"sn", Value("WAITING02")}}, {{"area_id", Value(f.ordinary_area())}});
  EXPECT_EQ(f.get("cdata", "SN=WAITING04&options=all").body, "Not Authorized");
  EXPECT_EQ(waiting(f), 3);
}

// A device that registers itself is told once, at DEBUG 0, with its
// address and how to approve it; its polls while it waits, and a refused
// first request of another serial number, print nothing more.
TEST(WaitingDevices, ANewWaitingDeviceIsToldOnce) {
  ServerFixture f("DEBUG = 0\n");
  const std::string out = support::stdout_of([&] {
    EXPECT_EQ(f.get("cdata", "SN=TGX0000000009&options=all&pushver=2.4.1").body, "Not Authorized");
    EXPECT_EQ(f.get("cdata", "SN=TGX0000000009&options=all&pushver=2.4.1").body, "UNKNOWN Device");
    EXPECT_EQ(f.get("getrequest", "SN=TGX0000000009").body, "UNKNOWN Device");
    EXPECT_EQ(f.get("cdata", "SN=TGX0000000009&options=all").body, "UNKNOWN Device");
    EXPECT_EQ(f.get("getrequest", "SN=TGX0000000010").body, "UNKNOWN Device");  // not an options request
  });
  EXPECT_EQ(out,
            "[*]New device TGX0000000009 from 127.0.0.1 waits in the default area; approve it by moving it into an "
            "area: UPDATE vantic_terminal SET area_id = <area id> WHERE sn = 'TGX0000000009'\n");
  EXPECT_EQ(waiting(f), 1);
}

// Two new serial numbers at once never both take the last place.
TEST(WaitingDevices, ConcurrentRegistrationsStopAtTheBound) {
  ServerFixture f("[devices]\nmax_waiting = 10\n");
  constexpr int kClients = 8, kEach = 6;
  std::atomic<int> registered{0}, refused{0};
  support::stdout_of([&] {
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([&, c] {
        support::HttpClient client(f.port());
        for (int i = 0; i < kEach; ++i) {
          const std::string sn = "RACE" + std::to_string(c) + "X" + std::to_string(i);
          const std::string answer = client.get("/vantic/cdata", "SN=" + sn + "&options=all").body;
          if (answer == "Not Authorized") ++registered;
          if (answer == "UNKNOWN Device") ++refused;
        }
      });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(registered, 10);
  EXPECT_EQ(refused, kClients * kEach - 10);
  EXPECT_EQ(waiting(f), 10);
}

// A waiting device's upload is refused as its polls are, so the device keeps
// its punches; nothing of an unknown serial number or a disabled device is
// ever served, and their uploads are acknowledged so they are not sent forever.
TEST(WaitingDevices, AnUploadIsRefusedOnlyWhileTheDeviceWaits) {
  ServerFixture f;
  EXPECT_EQ(f.get("cdata", "SN=WAITUP0001&options=all").body, "Not Authorized");
  host::objects<host::Terminal>(f.conn())
      .update({{"sn", Value(f.add_device("DISABLED01").sn)}}, {{"state", Value(host::TERMINAL_DISABLE)}});
  const std::string punches = "1001\t2024-03-15 08:30:00\t0\t1\t0\t0\n1002\t2024-03-15 08:31:00\t0\t1\t0\t0\n";
  struct Case {
    const char* sn;
    const char* query;  // after SN=
    const char* body;
    const char* length;
  } cases[] = {
      {"WAITUP0001", "table=ATTLOG&Stamp=9", "UNKNOWN Device", "14"},
      {"WAITUP0001", "Stamp=9", "UNKNOWN Device", "14"},
      {"WAITUP0001", "table=OPERLOG&OpStamp=9", "UNKNOWN Device", "14"},
      {"NOTKNOWN01", "table=ATTLOG&Stamp=9", "OK\n", "3"},
      {"DISABLED01", "table=ATTLOG&Stamp=9", "OK\n", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sn) + " " + c.query);
    const auto r = f.post("cdata", std::string("SN=") + c.sn + "&" + c.query, punches);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Length"), c.length);
  }
  EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count(), 0);
  EXPECT_NE(host::objects<host::Terminal>(f.conn()).get({{"sn", Value("WAITUP0001")}}).log_stamp, "9");
}

// The punches a device kept while it waited are stored when it sends them
// again after the operator approved it.
TEST(WaitingDevices, TheUploadRefusedWhileWaitingIsStoredOnceApproved) {
  ServerFixture f;
  const std::string sn = "WAITUP0002";
  const std::string query = "SN=" + sn + "&table=ATTLOG&Stamp=9";
  const std::string punches = "1001\t2024-03-15 08:30:00\t0\t1\t0\t0\n1002\t2024-03-15 08:31:00\t0\t1\t0\t0\n";
  EXPECT_EQ(f.get("cdata", "SN=" + sn + "&options=all").body, "Not Authorized");
  EXPECT_EQ(f.post("cdata", query, punches).body, "UNKNOWN Device");
  EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count(), 0);

  host::objects<host::Terminal>(f.conn()).update({{"sn", Value(sn)}}, {{"area_id", Value(f.ordinary_area())}});
  EXPECT_EQ(f.post("cdata", query, punches).body, "OK:2\n");
  EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count({{"terminal_sn", Value(sn)}}), 2);
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"sn", Value(sn)}}).log_stamp, "9");
}

namespace {

constexpr const char* kHeldBackSn = "HELDBACK01";

// A new device whose options request the server fails or turns away for
// its own reasons (`make`): its uploads and polls are refused, not
// acknowledged, until `clear` lets its next options request register it;
// once approved, the punches it kept are stored.
void expect_held_back(ServerFixture& f, const std::function<void()>& make, const std::function<void()>& clear) {
  const std::string sn = kHeldBackSn;
  const std::string upload = "SN=" + sn + "&table=ATTLOG&Stamp=9";
  const std::string punches = "1001\t2024-03-15 08:30:00\t0\t1\t0\t0\n1002\t2024-03-15 08:31:00\t0\t1\t0\t0\n";
  const auto stored = [&] {
    return host::objects<host::Transaction>(f.conn()).count({{"terminal_sn", Value(sn)}});
  };
  make();
  support::HttpResponse options, poll, sent;
  support::stdout_of([&] {
    options = f.get("cdata", "SN=" + sn + "&options=all");
    sent = f.post("cdata", upload, punches);
    poll = f.get("getrequest", "SN=" + sn);
  });
  for (const auto* r : {&options, &sent, &poll}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "UNKNOWN Device");
  }
  clear();
  // Not registered yet, and not refused as unknown either.
  EXPECT_EQ(f.post("cdata", upload, punches).body, "UNKNOWN Device");
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).count({{"sn", Value(sn)}}), 0);

  // Its next options request registers it: no refusal outlived the cause.
  support::stdout_of([&] { options = f.get("cdata", "SN=" + sn + "&options=all"); });
  EXPECT_EQ(options.body, "Not Authorized");
  host::objects<host::Terminal>(f.conn()).update({{"sn", Value(sn)}}, {{"area_id", Value(f.ordinary_area())}});
  EXPECT_EQ(f.post("cdata", upload, punches).body, "OK:2\n");
  EXPECT_EQ(stored(), 2);
}

}  // namespace

// A write lock another program holds past the busy time-out (held until the
// server has answered), and the waiting bound, which an operator makes room
// under by approving a waiting device.
TEST(WaitingDevices, ADeviceTheServerDidNotRegisterKeepsItsPunches) {
  std::unique_ptr<host::Connection> holder;
  struct Case {
    const char* name;
    const char* settings;
    std::function<void(ServerFixture&)> make, clear;
  } cases[] = {
      {"a write lock held elsewhere", "[database]\nbusy_timeout_ms = 200\n",
       [&](ServerFixture& f) {
         holder = std::make_unique<host::Connection>(f.host().db.config().path, 100);
         holder->begin();
         holder->exec("UPDATE personnel_area SET area_name = area_name");
       },
       [&](ServerFixture&) {
         holder->rollback();
         holder.reset();
       }},
      {"the waiting bound", "[devices]\nmax_waiting = 1\n",
       [](ServerFixture& f) { EXPECT_EQ(f.get("cdata", "SN=WAITING01&options=all").body, "Not Authorized"); },
       [](ServerFixture& f) {
         host::objects<host::Terminal>(f.conn())
             .update({{"sn", Value("WAITING01")}}, {{"area_id", Value(f.ordinary_area())}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f(c.settings);
    expect_held_back(f, [&] { c.make(f); }, [&] { c.clear(f); });
  }
}

// A disk that fills up under the database: the registration's commit fails,
// and the device is held back as for a lock, not answered with a server error.
TEST(WaitingDevices, ADeviceWhoseRegistrationMetAFullDiskKeepsItsPunches) {
  support::SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const std::filesystem::path db = disk.fresh_database();
  ServerFixture f("[database]\n" + support::SmallDisk::path_setting(db));
  expect_held_back(f, [&] { disk.fill(db); }, [&] { disk.free(); });
}
