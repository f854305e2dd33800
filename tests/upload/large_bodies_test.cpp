// Bodies up to the size limit through the real server: what the server holds
// while it stores one, and that its rows are committed piece by piece as they
// are stored, while other devices' uploads go on. Kept out of the threaded
// sanitizer run: its memory bound means nothing there, and a body at the
// limit takes minutes under it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "access/fixture.h"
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

}  // namespace
