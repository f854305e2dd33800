// While another program holds the database's write lock, the server goes on
// answering the devices that only read, and every upload it acknowledged is
// stored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "host/devices/commands.h"
#include "support/process_status.h"
#include "support/server_fixture.h"

using namespace std::chrono_literals;
using host::Value;
using support::HttpClient;
using support::ServerFixture;

namespace {

// Sanitized builds run several times slower; the bound is the plain build's.
// Either way far below the two seconds a poll would wait behind the lock.
constexpr auto kPollBound = support::kSanitized ? 1000ms : 50ms;

// Ten new punches of one device's own person, distinct per body.
std::string attlog_body(const std::string& pin, int body) {
  std::string out;
  for (int i = 0; i < 10; ++i) {
    const int minute = body * 10 + i;
    out += fmt::format("{}\t2024-03-{:02} {:02}:{:02}:00\t0\t1\t0\t0\n", pin, 1 + minute / 1440, minute / 60 % 24,
                       minute % 60);
  }
  return out;
}

int64_t acknowledged(const std::string& answer) {
  if (!answer.starts_with("OK:")) return 0;
  return std::stoll(answer.substr(3));
}

}  // namespace

TEST(WriteLock, AnIdlePollIsAnsweredWhileAnotherConnectionHoldsTheWriteLock) {
  // Uploads give up on the lock well within the test client's patience.
  ServerFixture f("[comm]\nenable_employee_upload = 1\n[database]\nbusy_timeout_ms = 2000\n");
  constexpr int kUploaders = 20;
  const std::string poller_sn = "LOCKPOLL01";
  f.add_device(poller_sn);
  std::vector<std::string> sns;
  for (int i = 0; i < kUploaders; ++i) sns.push_back(f.add_device(fmt::format("LOCKUP{:04}", i)).sn);
  // The poller has talked to the server before: its polls only read.
  HttpClient poller(f.port());
  ASSERT_EQ(poller.get("/vantic/getrequest", "SN=" + poller_sn).body, "OK");

  // Another program (an operator's shell) takes the write lock.
  host::Connection holder(f.host().db.config().path, 100);
  holder.begin();
  holder.exec("UPDATE vantic_terminal SET alias = alias WHERE sn = :p1", {Value(poller_sn)});
  const auto held_until = std::chrono::steady_clock::now() + 10s;

  std::atomic<bool> stop{false};
  std::atomic<int64_t> acked{0}, refused{0};
  std::vector<std::thread> uploaders;
  for (int d = 0; d < kUploaders; ++d)
    uploaders.emplace_back([&, d] {
      HttpClient client(f.port());
      for (int body = 0; !stop; ++body) {
        try {
          auto r = client.post("/vantic/cdata", "SN=" + sns[d] + "&table=ATTLOG&Stamp=" + std::to_string(body),
                               attlog_body(std::to_string(1000 + d), body));
          if (acknowledged(r.body) > 0)
            acked += acknowledged(r.body);
          else
            ++refused;
        } catch (const std::exception& e) {
          ADD_FAILURE() << "upload of " << sns[d] << ": " << e.what();
          return;
        }
      }
    });

  std::this_thread::sleep_for(200ms);
  std::vector<std::chrono::steady_clock::duration> waits;
  while (std::chrono::steady_clock::now() < held_until) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(poller.get("/vantic/getrequest", "SN=" + poller_sn).body, "OK");
    waits.push_back(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(100ms);
  }
  holder.rollback();
  // The uploads go on once the lock is free: one of them is stored.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       acked == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& t : uploaders) t.join();

  ASSERT_FALSE(waits.empty());
  const auto slowest = *std::max_element(waits.begin(), waits.end());
  EXPECT_LT(slowest, kPollBound) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  // The lock outlasted the busy time-out: uploads were refused and sent again.
  EXPECT_GT(refused, 0);
  EXPECT_GT(acked, 0);
  EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count(), acked.load());
}

// Every way a device reports its information, while another connection
// holds the write lock past the busy time-out: the report is answered as a
// failure and nothing of it is cached, so the same report sent once the lock
// is gone is stored.
TEST(WriteLock, ADeviceInformationReportThatCannotBeStoredIsAnsweredAsAFailure) {
  struct Case {
    std::string name;
    std::function<support::HttpResponse(ServerFixture&, const std::string& sn)> report;
    int failed_status;
    std::string failed_body;  // with failed_status 200
    std::string stored_body;  // how the stored report is answered (its start)
  } cases[] = {
      {"upload of the options",
       [](ServerFixture& f, const std::string& sn) {
         return f.post("cdata", "SN=" + sn + "&table=options", "FWVersion=V9.1.0,~MaxUserCount=30");
       },
       200, "ERROR\n", "OK\n"},
      {"registration",
       [](ServerFixture& f, const std::string& sn) {
         return f.post("registry", "SN=" + sn, "FirmVer=V9.1.0,~MaxUserCount=30");
       },
       200, "ERROR", "RegistryCode="},
      {"options posted to querydata",
       [](ServerFixture& f, const std::string& sn) {
         return f.post("querydata", "SN=" + sn + "&type=options", "FirmVer=V9.1.0,~MaxUserCount=30");
       },
       500, "", "OK"},
      {"INFO command result",
       [](ServerFixture& f, const std::string& sn) {
         // The INFO command of the device, queued before the lock.
         const auto info = host::objects<host::TerminalCommand>(f.conn()).first({{"content", Value("INFO")}});
         return f.post("devicecmd", "SN=" + sn,
                       "ID=" + std::to_string(info->id) + "&Return=0&CMD=INFO\nFWVersion=V9.1.0\n~MaxUserCount=30");
       },
       500, "", "OK"},
      {"figures of a poll",
       [](ServerFixture& f, const std::string& sn) {
         return f.get("getrequest", "SN=" + sn + "&INFO=V9.1.0,5,6,7,192.0.2.50");
       },
       200, "ERROR", "OK"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f("[database]\nbusy_timeout_ms = 200\n");
    const std::string sn = "LOCKINFO01";
    const auto device = f.add_device(sn);
    host::saveCmd(f.conn(), device.id, "INFO");
    // Known and cached before the lock.
    ASSERT_EQ(f.get("getrequest", "SN=" + sn).status, 200);
    ASSERT_TRUE(f.cached(sn));

    host::Connection holder(f.host().db.config().path, 100);
    holder.begin();
    holder.exec("UPDATE vantic_terminal SET alias = alias WHERE sn = :p1", {Value(sn)});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto failed = c.report(f, sn);
    const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    holder.rollback();
    EXPECT_EQ(failed.status, c.failed_status);
    if (c.failed_status == 200) {
      EXPECT_EQ(failed.body, c.failed_body);
    }
    EXPECT_NE(printed.find("locked"), std::string::npos) << printed;
    ASSERT_TRUE(f.cached(sn));
    EXPECT_NE(f.cached(sn)->fw_ver, "V9.1.0");

    const auto stored = c.report(f, sn);
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body.starts_with(c.stored_body)) << stored.body;
    EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"sn", Value(sn)}}).fw_ver, "V9.1.0");
    auto row = host::objects<host::TerminalParameter>(f.conn())
                   .first({{"terminal_id", Value(device.id)}, {"param_name", Value("FWVersion")}});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->param_value, "V9.1.0");
  }
}
