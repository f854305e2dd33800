// Bodies up to the size limit through the real server: what the server holds
// while it stores one, and that its rows are committed piece by piece as they
// are stored, while other devices' uploads go on. A sanitized build sends
// smaller bodies: one at the limit takes minutes there, and its memory
// bounds mean nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "access/fixture.h"
#include "support/bench_support.h"
#include "support/large_bodies.h"
#include "support/process_status.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using host::Value;
using support::ServerFixture;

using support::large_bodies::attendance_body;
using support::large_bodies::kPeople;
using support::large_bodies::pin;
using support::large_bodies::user_lines;

size_t lines_of(const std::string& body) { return static_cast<size_t>(std::count(body.begin(), body.end(), '\n')); }

// Watches a table's row count on a connection of its own while an upload is
// stored, and sends a one-line upload of another device once the first rows
// show.
class Watcher {
 public:
  // `from` rows are in the table before the upload, `to` after it.
  Watcher(ServerFixture& f, std::string table, int64_t from, int64_t to,
          std::function<support::HttpResponse()> other_upload)
      : thread_([this, &f, table = std::move(table), from, to, other_upload = std::move(other_upload)] {
          host::Database reader(f.host().db.config());
          std::thread other;
          while (!answered_) {
            const int64_t n =
                host::to_int(reader.conn().query_one("SELECT COUNT(*) AS n FROM " + table)->at("n"));
            if (n > from && n < to && !partial_.exchange(true)) {
              other = std::thread([this, other_upload] {
                other_answer_ = other_upload().body;
                other_before_ = !answered_;
              });
            }
            std::this_thread::sleep_for(1ms);
          }
          if (other.joinable()) other.join();
        }) {}
  ~Watcher() { stop(); }

  void stop() {
    answered_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Rows were seen committed while the upload was still being stored.
  bool saw_partial() const { return partial_; }
  // The other device's upload was answered before the large one.
  bool other_answered_first() const { return other_before_; }
  const std::string& other_answer() const { return other_answer_; }

 private:
  std::atomic<bool> answered_{false}, partial_{false}, other_before_{false};
  std::string other_answer_;
  std::thread thread_;
};

TEST(LargeBodies, AttendanceBodyAtTheLimitIsStoredInCommittedPieces) {
  ServerFixture f;
  {
    host::DbTransaction tx(f.conn());
    for (int p = 0; p < kPeople; ++p) {
      host::Employee e;
      e.emp_code = pin(p);
      host::objects<host::Employee>(f.conn()).insert(e);
    }
    tx.commit();
  }
  f.add_device("BIG0000001");
  f.add_device("SMALL00001");
  // Under the address sanitizer a body at the limit takes minutes and the
  // resident set means nothing: a smaller body still shows the pieces.
  const size_t bytes = support::kResidentSetCounts ? host::ServerConfig{}.max_body_bytes : 512u << 10;

  struct Case {
    std::string name, settings_value;
    host::DateTime first;
  } cases[] = {
      {"normal route", "0", host::DateTime::make(2024, 1, 1)},
      {"fast route", "1", host::DateTime::make(2024, 6, 1)},
  };
  int64_t stored_before = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.host().settings.set("ADV_SAVE_PUNCH", Value(c.settings_value));
    const std::string body = attendance_body(bytes, c.first);
    const auto lines = static_cast<int64_t>(lines_of(body));
    const int64_t total = stored_before + lines;
    const std::string small = fmt::format("{}\t{}\t0\t1\t0\t0\n", pin(0), host::strftime(c.first.plus_seconds(-1)));

    const long before = support::resident_kib();
    const bool peak_known = support::reset_peak_resident();
    Watcher watcher(f, "vantic_transaction", stored_before, total, [&] {
      support::HttpClient other(f.port(), "127.0.0.1", 30s);
      return other.post("/vantic/cdata", "SN=SMALL00001&table=ATTLOG&Stamp=1", small);
    });
    support::HttpClient client(f.port(), "127.0.0.1", 300s);
    const auto answer = client.post("/vantic/cdata", "SN=BIG0000001&table=ATTLOG&Stamp=777", body);
    watcher.stop();

    EXPECT_EQ(answer.body, fmt::format("OK:{}\n", lines));
    EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count(), total + 1);
    EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"sn", Value("BIG0000001")}}).log_stamp, "777");
    EXPECT_TRUE(watcher.saw_partial()) << "the rows became visible only with the answer";
    EXPECT_TRUE(watcher.other_answered_first()) << "another device's upload waited for the whole body";
    EXPECT_EQ(watcher.other_answer(), "OK:1\n");
    if (support::kResidentSetCounts && peak_known) {
      // Holding every line parsed at once took some 800 MiB.
      const long rise = support::peak_resident_kib() - before;
      EXPECT_LT(rise, 100 * 1024) << "peak rose by " << rise / 1024 << " MiB for a body of " << body.size() / 1024
                                  << " KiB";
    }
    stored_before = total + 1;
  }
}

TEST(LargeBodies, AccessEventBodyIsStoredInCommittedPieces) {
  access_test::AccessFixture f;
  for (int p = 0; p < kPeople; ++p) f.add_employee(pin(p));
  f.add_device("SMALL00002");
  constexpr int kEvents = 20000;
  std::string body;
  const auto first = host::DateTime::make(2024, 3, 1);
  for (int i = 0; i < kEvents; ++i)
    body += fmt::format("transaction pin={}\ttime={}\tevent=0\tverifytype=1\r\n", pin(i % kPeople),
                        host::strftime(first.plus_seconds(i)));

  Watcher watcher(f, "vantic_transaction", 0, kEvents, [&] {
    support::HttpClient other(f.port(), "127.0.0.1", 30s);
    return other.post("/vantic/cdata", "SN=SMALL00002&table=ATTLOG&Stamp=1",
                      pin(0) + "\t2024-02-01 08:00:00\t0\t1\t0\t0\n");
  });
  support::HttpClient client(f.port(), "127.0.0.1", 300s);
  const auto answer = client.post("/vantic/cdata",
                                  fmt::format("SN={}&table=tabledata&tablename=transaction&count={}",
                                              access_test::AccessFixture::kSn, kEvents),
                                  body);
  watcher.stop();

  EXPECT_EQ(answer.body, fmt::format("transaction={}", kEvents));
  EXPECT_EQ(f.punches(), kEvents + 1);
  EXPECT_TRUE(watcher.saw_partial()) << "the events became visible only with the answer";
  EXPECT_TRUE(watcher.other_answered_first()) << "another device's upload waited for the whole body";
  EXPECT_EQ(watcher.other_answer(), "OK:1\n");
}

// Within a piece too, an upload gives the writer back once its rows have
// held it for a pacing turn: with every insert made slow (a trigger, tens of
// milliseconds a row), another device's one-line uploads wait for a row or
// two, not for the piece. Without the turn, a piece of slow rows held the
// writer for all of them (some 15 s for 500 such lines).
TEST(LargeBodies, SlowInsertsGiveTheWriterBackEveryTurn) {
  using Clock = std::chrono::steady_clock;
  access_test::AccessFixture f;
  for (int p = 0; p < 10; ++p) f.add_employee(pin(p));
  f.add_device("SLOWATT001");
  f.add_device("SMALL00004");
  // Each row of the two uploading devices counts a million pairs first.
  f.conn().exec("CREATE TABLE slow_rows (n INTEGER)");
  f.conn().exec("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 1000) "
                "INSERT INTO slow_rows SELECT n FROM k");
  f.conn().exec(fmt::format("CREATE TRIGGER slow_insert BEFORE INSERT ON vantic_transaction "
                            "WHEN NEW.terminal_sn IN ('SLOWATT001', '{}') "
                            "BEGIN SELECT COUNT(*) FROM slow_rows a, slow_rows b; END",
                            access_test::AccessFixture::kSn));

  constexpr int kRows = 60;  // one piece of either kind
  const auto first = host::DateTime::make(2024, 4, 1);
  std::string attendance, events;
  for (int i = 1; i <= kRows; ++i) {
    attendance += fmt::format("{}\t{}\t0\t1\t0\t0\n", pin(i % 10), host::strftime(first.plus_seconds(i)));
    events += fmt::format("transaction pin={}\ttime={}\tevent=0\tverifytype=1\r\n", pin(i % 10),
                          host::strftime(first.plus_seconds(kRows + i)));
  }
  struct Case {
    const char* name;
    std::string query, body, answer;
  } cases[] = {
      {"attendance lines", "SN=SLOWATT001&table=ATTLOG&Stamp=1", attendance, fmt::format("OK:{}\n", kRows)},
      {"access events",
       fmt::format("SN={}&table=tabledata&tablename=transaction&count={}", access_test::AccessFixture::kSn, kRows),
       events, fmt::format("transaction={}", kRows)},
  };
  // One probe for both: each of its uploads a new punch.
  support::large_bodies::Probe probe(f.port(), "SMALL00004", pin(0), 5ms);
  int64_t stored = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> storing{true};
    std::string answer;
    Clock::duration took{};
    std::thread sender([&] {
      try {
        support::HttpClient client(f.port(), "127.0.0.1", 600s);
        const auto start = Clock::now();
        answer = client.post("/vantic/cdata", c.query, c.body).body;
        took = Clock::now() - start;
      } catch (const std::exception& e) {
        answer = e.what();
      }
      storing = false;
    });
    std::vector<double> ms = probe.run([&] { return storing.load(); });
    sender.join();

    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(probe.failures(), 0);
    stored += kRows + static_cast<int64_t>(ms.size());
    EXPECT_EQ(f.punches(), stored);
    ASSERT_FALSE(ms.empty());
    const double slowest = *std::max_element(ms.begin(), ms.end());
    const double body_ms = std::chrono::duration<double, std::milli>(took).count();
    RecordProperty(std::string(c.name) + " body_ms", std::to_string(body_ms));
    RecordProperty(std::string(c.name) + " slowest_ms", std::to_string(slowest));
    // Without the turn the slowest upload waits for the whole body (a ratio
    // near 1); with it, for a row or two plus its own cost, which a
    // sanitizer build multiplies (a fifth of the body under ThreadSanitizer).
    EXPECT_LT(slowest * 2, body_ms) << ms.size() << " uploads beside a body of " << kRows << " slow rows stored in "
                                    << body_ms << " ms, the slowest " << slowest << " ms";
  }
}

// An operation-log body of new people is committed a few hundred lines at
// a time, so another device's one-line uploads go on beside it; it once
// held the writer for the whole body (some 28 s at the size limit).
TEST(LargeBodies, OperationLogBodyLeavesOtherDevicesTheirTurn) {
  ServerFixture f("[comm]\nenable_employee_upload = 1\n");
  host::Employee probe_person;
  probe_person.emp_code = pin(0);
  host::objects<host::Employee>(f.conn()).insert(probe_person);
  f.add_device("OPER000001");
  f.add_device("SMALL00003");
  // Under a sanitizer the body at the limit takes minutes: a smaller one
  // still holds the writer far past the bound when it is not given back.
  const size_t bytes = support::kResidentSetCounts ? host::ServerConfig{}.max_body_bytes : 1u << 20;
  const std::string body = user_lines(bytes, 500000);
  const auto lines = static_cast<int64_t>(lines_of(body));

  std::atomic<bool> storing{true};
  std::string answer;
  std::thread sender([&] {
    support::HttpClient client(f.port(), "127.0.0.1", 600s);
    answer = client.post("/vantic/cdata", "SN=OPER000001&table=OPERLOG&OpStamp=9", body).body;
    storing = false;
  });
  support::large_bodies::Probe probe(f.port(), "SMALL00003", pin(0), 5ms);
  std::vector<double> ms = probe.run([&] { return storing.load(); });
  sender.join();

  EXPECT_EQ(answer, fmt::format("OK:{}\n", lines));
  EXPECT_EQ(host::objects<host::Employee>(f.conn()).count(), lines + 1);
  EXPECT_EQ(probe.failures(), 0);
  std::sort(ms.begin(), ms.end());
  ASSERT_FALSE(ms.empty());
  EXPECT_LT(support::percentile(ms, 0.99), 250.0)
      << ms.size() << " uploads beside a body of " << lines << " lines, slowest " << ms.back() << " ms";
}

// Four times the USER lines cost at most six times the CPU: the areas of
// the people a body changed were once asked in one statement with a
// parameter per line, whose cost grew with the square of the body.
TEST(LargeBodies, OperationLogCostGrowsWithItsLines) {
  ServerFixture f("[comm]\nenable_employee_upload = 1\n");
  f.add_device("OPER000002");
  support::HttpClient client(f.port(), "127.0.0.1", 300s);
  constexpr size_t kSmall = support::kSanitized ? 128u << 10 : 1u << 20, kLarge = 4 * kSmall;
  auto post = [&](const std::string& body) {
    EXPECT_EQ(client.post("/vantic/cdata", "SN=OPER000002&table=OPERLOG&OpStamp=1", body).body,
              fmt::format("OK:{}\n", lines_of(body)));
  };
  post(user_lines(kLarge, 100000));
  const int64_t people = host::objects<host::Employee>(f.conn()).count();
  ASSERT_GT(people, static_cast<int64_t>(kLarge / 100));
  // Every run renames each person it names, so every line changes one.
  auto seconds = [&](size_t bytes, const std::string& name) {
    const std::string body = user_lines(bytes, 100000, name);
    const std::clock_t start = std::clock();
    post(body);
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  };
  // A few lines fewer each round: a count of lines met before must not find
  // its statements ready from the last round.
  double best_small = 1e9, best_large = 1e9;
  for (int round = 0; round < 3; ++round) {
    const size_t fewer = 300 * (static_cast<size_t>(round) + 1);
    best_small = std::min(best_small, seconds(kSmall - fewer, fmt::format("Small{}", round)));
    best_large = std::min(best_large, seconds(kLarge - fewer, fmt::format("Large{}", round)));
  }
  EXPECT_LT(best_large / best_small, 6.0) << best_small << " s for " << kSmall << " bytes, " << best_large << " s for "
                                          << kLarge;
  EXPECT_EQ(host::objects<host::Employee>(f.conn()).count(), people);
  EXPECT_EQ(host::objects<host::Employee>(f.conn()).count({{"first_name", Value("Large2 100000")}}), 1);
}

}  // namespace
