// While another program holds the database's write lock, the server goes on
// answering the devices that only read, and every upload it acknowledged is
// stored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/process_status.h"
#include "support/server_fixture.h"

using namespace std::chrono_literals;
using host::Value;
using support::HttpClient;
using support::ServerFixture;

namespace {

// Sanitized builds run several times slower; the bound is the plain build's.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = !support::kResidentSetCounts;
#endif
#else
constexpr bool kSanitized = !support::kResidentSetCounts;
#endif
// Either way far below the two seconds a poll would wait behind the lock.
constexpr auto kPollBound = kSanitized ? 1000ms : 50ms;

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
  std::this_thread::sleep_for(500ms);  // the uploads go on once the lock is free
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
