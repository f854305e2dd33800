// Concurrent requests of one device and what they leave in the device cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "support/server_fixture.h"

using support::HttpClient;
using support::ServerFixture;

// A poll that read the record before an upload advanced the stamp must not
// put the older stamp back when it ends: the device would upload again.
TEST(GateLivenessRace, PollOverlappingAnUploadNeverLeavesAnOlderStamp) {
  ServerFixture f;
  const std::string sn = "RACE00001";
  f.add_device(sn);
  ASSERT_EQ(f.get("getrequest", "SN=" + sn).body, "OK");

  constexpr int kRounds = 100;
  constexpr int kPollers = 3;
  std::vector<std::unique_ptr<HttpClient>> pollers;
  for (int i = 0; i < kPollers; ++i) pollers.push_back(std::make_unique<HttpClient>(f.port()));

  int stale = 0;
  std::string first_stale;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string stamp = std::to_string(1000 + round);
    std::atomic<bool> uploaded{false};
    std::atomic<int> polls{0};
    std::vector<std::thread> threads;
    for (auto& client : pollers)
      threads.emplace_back([&, c = client.get()] {
        do {
          if (c->get("/vantic/getrequest", "SN=" + sn).body == "OK") ++polls;
        } while (!uploaded);
      });
    const std::string punch = fmt::format("101\t2024-03-15 {:02}:{:02}:00\t0\t1\t0\t0\n", round / 60, round % 60);
    auto answer = f.post("cdata", "SN=" + sn + "&table=ATTLOG&Stamp=" + stamp, punch);
    uploaded = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(answer.body, "OK:1\n") << "round " << round;
    ASSERT_GE(polls, kPollers);

    auto cached = f.cached(sn);
    ASSERT_TRUE(cached) << "round " << round;
    if (cached->log_stamp != stamp && stale++ == 0)
      first_stale = fmt::format("round {}: cached {}, uploaded {}", round, cached->log_stamp, stamp);
  }
  EXPECT_EQ(stale, 0) << stale << " of " << kRounds << " rounds left an older stamp; first " << first_stale;
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"sn", host::Value(sn)}}).log_stamp,
            std::to_string(1000 + kRounds));
}
