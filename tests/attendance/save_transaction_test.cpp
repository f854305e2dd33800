/*
 * Checks save_transaction. It splits an uploaded body into lines and parses each one. Punches go
 * to vantic_transaction, or to vantic_unregister for PIN-less lines and, with FORCE_VERIFY_TYPE 1,
 * unknown PINs. The counts are okc for lines read and total_error for lines that failed, and
 * failures go to diagnostic files. The device's log stamp comes from the request's Stamp parameter
 * or the latest punch time. The tests cover line ends, a parse failure ending the body,
 * duplicates, locks and trigger refusals, group commits on the fast route save_attlog_to_cache,
 * batch mode, visitors and duplicates bound to a company.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "attendance/fast_store.h"
#include "attendance/fixture.h"
#include "host/base/errors.h"

namespace attendance_test {
namespace {

using host::DateTime;
using host::Value;

// Punch times are offsets in seconds from 2024-03-05 07:00:00, so punch("7", 2) is at 07:00:02.
DateTime at_second(int s) { return DateTime::make(2024, 3, 5, 7, 0, 0).plus_seconds(s); }

// One attendance line: PIN, the punch time `s` seconds after 07:00:00, state 0, verify 1.
std::string punch(std::string_view pin, int s, std::string_view tail = "") {
  return fmt::format("{}\t{}\t0\t1{}", pin, host::strftime(at_second(s)), tail);
}

// The stamp a punch at second s should leave: OldEncodeTime of that moment as decimal text.
std::string stamp_of(int s) { return std::to_string(host::OldEncodeTime(at_second(s))); }

// A request carrying only the given query string, for the Stamp parameter.
host::Request with_query(std::string_view query) {
  host::Request r;
  r.parse_query(query);
  return r;
}

// A real refusal by the database for the rows this test marks.
void refuse_work_code(host::Connection& conn, std::string_view table, std::string_view work_code) {
  // An SQLite trigger aborts inserts into the table whose work_code matches. Its message "refused
  // by test" is what the tests then look for in the logs. The table name is part of the trigger
  // name, so each table gets one trigger.
  conn.exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON {0} WHEN NEW.work_code = '{1}' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                        table, work_code));
}

class SaveTransactionTest : public ::testing::Test, public AttendanceFixture {
 public:
  explicit SaveTransactionTest(std::string_view toml = "") : AttendanceFixture(toml) {
    add_employee("7");
    add_employee("8");
  }
  // The tg_logstamp_ cache entry holds a database timestamp text; the tests expect it after a save
  // even where the stamp itself was not set.
  std::optional<Value> logstamp_entry() { return host().cache().get("tg_logstamp_"); }
};

TEST_F(SaveTransactionTest, EmptyBody) {
  auto counts = save("");
  EXPECT_EQ(counts.okc, 0);
  EXPECT_EQ(counts.total_error, 0);
  // The stamp of no punch at all: the encoding of 2000-01-01 00:00:00.
  EXPECT_EQ(dev.log_stamp, std::to_string(host::OldEncodeTime(DateTime::make(2000, 1, 1))));
  EXPECT_EQ(stored_device().log_stamp, dev.log_stamp);
  ASSERT_TRUE(logstamp_entry());
  EXPECT_TRUE(host::parse_db_timestamp(logstamp_entry()->as_text()));

  // A Stamp parameter replaces the computed stamp, even for an empty body.
  auto request = with_query("SN=ATT0001&table=ATTLOG&Stamp=9876");
  save("", &request);
  EXPECT_EQ(stored_device().log_stamp, "9876");
}

TEST_F(SaveTransactionTest, EmptyPiecesAreSkippedNotCounted) {
  // The blank piece between the lines is neither stored nor counted in okc.
  auto counts = save(punch("7", 1) + "\n\n" + punch("8", 2) + "\n");
  EXPECT_EQ(counts.okc, 2);
  EXPECT_EQ(counts.total_error, 0);
  EXPECT_EQ(punches().size(), 2u);
  EXPECT_EQ(dev.log_stamp, stamp_of(2));
}

TEST_F(SaveTransactionTest, CarriageReturnLineEnds) {
  auto counts = save(punch("7", 1) + "\r\n" + punch("8", 2) + "\r\n");
  EXPECT_EQ(counts.okc, 2);
  EXPECT_EQ(counts.total_error, 0);
  auto rows = punches();
  ASSERT_EQ(rows.size(), 2u);
  // The CR before each LF is removed before parsing, so verify_type reads as the integer 1.
  EXPECT_EQ(rows[1].at("verify_type"), Value(1));

  // A CR at the body's end ends the last line: no line of its own.
  counts = save(punch("7", 3) + "\r\n\r");
  EXPECT_EQ(counts.okc, 1);
  EXPECT_EQ(counts.total_error, 0);
  EXPECT_EQ(punches().size(), 3u);
}

// The third line cannot be parsed. Lines one and two are stored, the third counts in okc and
// total_error, and the two after it are never read.
TEST_F(SaveTransactionTest, ParseFailureEndsTheBody) {
  const std::string body = punch("7", 1) + "\n" + punch("8", 2) + "\nnot a punch\n" + punch("7", 4) + "\n" +
                           punch("8", 5) + "\n";
  auto counts = save(body);
  EXPECT_EQ(counts.okc, 3);
  EXPECT_EQ(counts.total_error, 1);
  EXPECT_EQ(punches().size(), 2u);
  const std::string entry = log_file("logs_exception_" + std::string(kSn) + ".txt");
  EXPECT_NE(entry.find(" not a punch attendance line without punch time"), std::string::npos) << entry;
  // The exception entry starts with a 19-character timestamp, followed by the line and the reason.
  EXPECT_TRUE(host::parse_db_timestamp(entry.substr(0, 19)));
  // A failed line leaves the stamp unset, though the cache entry is still written.
  EXPECT_EQ(dev.log_stamp, "");
  EXPECT_EQ(stored_device().log_stamp, "");
  EXPECT_TRUE(logstamp_entry());
}

TEST_F(SaveTransactionTest, IgnoredLinesAreCountedAndNoted) {
  // The invalid-record rule: the device marks the record itself.
  const std::string invalid = "123\t2024-03-05 07:00:01\t0\t3\t123\t255";
  // The invalid line counts in okc but is not stored; it is written on its own to the monthly
  // logs_invalid file.
  auto counts = save(invalid + "\n" + punch("7", 2));
  EXPECT_EQ(counts.okc, 2);
  EXPECT_EQ(counts.total_error, 0);
  EXPECT_EQ(punches().size(), 1u);
  EXPECT_EQ(log_file("logs_invalid_" + std::string(kSn) + "_" + this_month() + ".txt"), invalid);
}

TEST_F(SaveTransactionTest, ResentPunchesAreDuplicatesInBothTables) {
  const std::string body = punch("7", 1) + "\n" + punch("8", 1) + "\n" + punch("0", 1) + "\n" + punch("", 2);
  EXPECT_EQ(save(body).total_error, 0);
  // Changing the stamp in memory lets the check at 907 show that the resend wrote it again.
  dev.log_stamp = "1";
  auto counts = save(body);
  EXPECT_EQ(counts.okc, 4);
  EXPECT_EQ(counts.total_error, 0);
  // PINs "0" and "" have no person and go to vantic_unregister instead, at seconds 1 and 2.
  EXPECT_EQ(punches().size(), 2u);  // two persons at one time: two punches
  EXPECT_EQ(unregistered().size(), 2u);
  EXPECT_EQ(stored_device().log_stamp, stamp_of(2));
  // Duplicates are not failures: neither the lines_db file nor the <serial>.txt file is written.
  EXPECT_FALSE(log_exists("lines_db_" + std::string(kSn) + "_" + today() + ".txt"));
  EXPECT_FALSE(log_exists(std::string(kSn) + ".txt"));

  // The same unregistered punch from another device is another punch.
  auto other = add_device("ATT0002");
  auto other_dev = host::load_device(conn(), other.sn);
  EXPECT_EQ(attendance::save_transaction(m(), other_dev, punch("0", 1)).total_error, 0);
  EXPECT_EQ(unregistered().size(), 3u);
}

class LockedSaveTest : public SaveTransactionTest {
 public:
  // A 50 ms busy time-out lets a locked insert fail quickly.
  LockedSaveTest() : SaveTransactionTest("[database]\nbusy_timeout_ms = 50\n") {}
};

TEST_F(LockedSaveTest, LockedInsertIsAFailedLine) {
  host::Database other(host().db.config());
  other.conn().begin();  // a second connection holds the write lock
  const std::string body = punch("7", 1) + "\n" + punch("8", 2);
  auto counts = save(body);
  EXPECT_EQ(counts.okc, 2);
  EXPECT_EQ(counts.total_error, 2);  // counted per line
  // Each locked line appears with the suffix " locked", lines joined by LF with none at the end.
  EXPECT_EQ(log_file("lines_db_" + std::string(kSn) + "_" + today() + ".txt"),
            punch("7", 1) + " locked\n" + punch("8", 2) + " locked");
  EXPECT_NE(log_file(std::string(kSn) + ".txt").find("TABLELOCK(cdata):database is locked;" + punch("7", 1)),
            std::string::npos);
  EXPECT_EQ(dev.log_stamp, "");
  EXPECT_TRUE(logstamp_entry());
  other.conn().rollback();

  // A lock writes no upload-log row and stores nothing; after the rollback the same body is stored
  // in full.
  EXPECT_TRUE(upload_logs().empty());
  EXPECT_TRUE(punches().empty());
  counts = save(body);
  EXPECT_EQ(counts.total_error, 0);
  EXPECT_EQ(punches().size(), 2u);
  EXPECT_EQ(stored_device().log_stamp, stamp_of(2));
}

// Under a lock another process holds, only the first line of a body waits
// out the busy time-out; the others fail the same way at once.
class LongLockSaveTest : public SaveTransactionTest {
 public:
  LongLockSaveTest() : SaveTransactionTest("[database]\nbusy_timeout_ms = 200\n") {}
};

TEST_F(LongLockSaveTest, OneWaitPerBodyAndEveryLineCountedLocked) {
  host::Database other(host().db.config());
  other.conn().begin();
  std::string body, expected;
  for (int i = 0; i < 30; ++i) {
    // Alternating PINs at distinct seconds make thirty distinct punches.
    body += punch(i % 2 ? "7" : "8", i) + "\n";
    expected += (i ? "\n" : "") + punch(i % 2 ? "7" : "8", i) + " locked";
  }
  const auto started = std::chrono::steady_clock::now();
  const auto counts = save(body);
  const auto waited = std::chrono::steady_clock::now() - started;
  other.conn().rollback();
  EXPECT_EQ(counts.okc, 30);
  EXPECT_EQ(counts.total_error, 30);  // as thirty waits would have counted
  EXPECT_EQ(log_file("lines_db_" + std::string(kSn) + "_" + today() + ".txt"), expected);
  // Thirty waits take six seconds; one takes a fifth of a second.
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_TRUE(punches().empty());
  EXPECT_EQ(dev.log_stamp, "");
}

// The fast route commits in groups as well: a reader on another connection
// sees the rows arrive while the body is being stored.
TEST_F(SaveTransactionTest, FastRouteCommitsInGroups) {
  // The reader thread keeps counting rows on its own connection. A count strictly between 0 and
  // kLines proves that rows were committed before the end. seen is only read after join, and done
  // stops the loop.
  constexpr int kLines = 10000;
  std::string body;
  for (int i = 0; i < kLines; ++i) body += punch(i % 2 ? "7" : "8", i) + "\n";
  std::atomic<bool> done{false};
  std::set<int64_t> seen;
  std::thread reader([&] {
    host::Database other(host().db.config());
    while (!done)
      seen.insert(host::to_int(other.conn().query_one("SELECT COUNT(*) AS n FROM vantic_transaction")->at("n")));
  });
  const auto counts = attendance::save_attlog_to_cache(m(), dev, body);
  done = true;
  reader.join();
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(counts.stored, kLines);
  EXPECT_EQ(punches().size(), static_cast<size_t>(kLines));
  const bool partial = std::any_of(seen.begin(), seen.end(), [](int64_t n) { return n > 0 && n < kLines; });
  EXPECT_TRUE(partial) << "the reader saw only " << seen.size() << " distinct counts";
}

TEST_F(SaveTransactionTest, RefusedInsertIsRecordedAndTheBodyGoesOn) {
  refuse_work_code(conn(), "vantic_transaction", "boom");
  // Fields after the punch put "boom" into the work-code position so that the trigger fires.
  std::string refused = punch("7", 1, "\tboom\t0\t0\t0\t0\t");
  // For example, if the line is 60 characters so far, 40 "c" are added.
  refused += std::string(100 - refused.size(), 'c');  // the check value fills it to 100 characters
  auto counts = save(refused + "\n" + punch("8", 2));
  EXPECT_EQ(counts.okc, 2);
  EXPECT_EQ(counts.total_error, 1);
  EXPECT_EQ(punches().size(), 1u);
  EXPECT_EQ(log_file("lines_db_" + std::string(kSn) + "_" + today() + ".txt"), refused);
  EXPECT_NE(log_file(std::string(kSn) + ".txt").find("ERROR(cdata):refused by test;" + refused), std::string::npos);
  auto logs = upload_logs();
  ASSERT_EQ(logs.size(), 1u);
  // The upload-log text is the first 30 characters plus " refused by test", 46 characters, so the
  // cut to 80 leaves it whole.
  EXPECT_EQ(logs[0].content, host::cut_chars(refused.substr(0, 30) + " refused by test", 80));
  EXPECT_EQ(logs[0].event, "Transaction");
  EXPECT_EQ(dev.log_stamp, "");

  // The test PIN leaves a trace of its refused insert.
  add_employee(m().g_test_code);
  // For the test PIN the refusal is also traced, as stage 777 with the database message.
  save(punch(m().g_test_code, 3, "\tboom"));
  EXPECT_NE(log_file("abc_" + std::string(kSn) + ".txt").find("777 refused by test"), std::string::npos);
}

TEST_F(SaveTransactionTest, RefusedUnregisteredPunchIsSortedLikeTheOthers) {
  refuse_work_code(conn(), "vantic_unregister", "boom");
  // A refused unregistered line counts as an error like a refused punch, and the following lines
  // are still stored.
  auto counts = save(punch("0", 1, "\tboom") + "\n" + punch("0", 2) + "\n" + punch("7", 3));
  EXPECT_EQ(counts.okc, 3);
  EXPECT_EQ(counts.total_error, 1);
  EXPECT_EQ(unregistered().size(), 1u);
  EXPECT_EQ(punches().size(), 1u);
}

// Without FORCE_VERIFY_TYPE, or with -1 or 0, only PINs "0" and "" go unregistered. With 1, an
// unknown PIN such as 123 also goes there, while a known PIN stays a punch.
TEST_F(SaveTransactionTest, UnregisteredChoice) {
  struct Case {
    std::optional<Value> force;  // FORCE_VERIFY_TYPE, none: absent
    std::string_view pin;
    bool unregistered;
  } cases[] = {
      {std::nullopt, "0", true},   {std::nullopt, "", true},    {std::nullopt, "123", false},
      {std::nullopt, "7", false},  {Value(-1), "123", false},   {Value(0), "123", false},
      {Value(1), "123", true},     {Value(1), "7", false},      {Value(1), "0", true},
  };
  int s = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.force ? host::text(*c.force) : "absent", c.pin));
    if (c.force)
      host().settings.set("FORCE_VERIFY_TYPE", *c.force);
    else
      host().settings.erase("FORCE_VERIFY_TYPE");
    const size_t before = unregistered().size(), punches_before = punches().size();
    // Each case punches at a new second, so no line is a duplicate of an earlier one.
    EXPECT_EQ(save(punch(c.pin, ++s)).total_error, 0);
    EXPECT_EQ(unregistered().size(), before + (c.unregistered ? 1 : 0));
    EXPECT_EQ(punches().size(), punches_before + (c.unregistered ? 0 : 1));
  }
}

TEST_F(SaveTransactionTest, EachLineKeepsItsOwnLookupOutcome) {
  // Employees are looked up once per upload; what a line leaves behind is
  // still per line.
  auto counts = save(punch("123", 1) + "\n" + punch("123", 2) + "\n" + punch(" 7", 3) + "\n" + punch("7", 4) + "\n" +
                     punch("1\x01", 5) + "\n" + punch("1\x01", 6));
  EXPECT_EQ(counts.total_error, 0);
  auto rows = punches();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].at("emp_id"), Value());
  // " 7" is stored with the employee's code, and both of its lines name the same employee.
  EXPECT_EQ(rows[2].at("emp_code"), Value("7"));
  EXPECT_EQ(rows[2].at("emp_id"), rows[3].at("emp_id"));
  EXPECT_FALSE(rows[2].at("emp_id").is_none());
  EXPECT_EQ(rows[4].at("emp_code"), Value("1\x01"));
  auto logs = upload_logs();
  // Logs 0 to 3 come from the two 123 lines and logs 4 and 5 from the two control-character lines,
  // so logs[2] is the second 123 line at 07:00:02.
  ASSERT_EQ(logs.size(), 6u);  // two per unknown PIN, one per failed lookup
  EXPECT_EQ(logs[2].content, "Pin=123 not found in db,punch time=2024-03-05 07:00:02");
  EXPECT_EQ(logs[5].content, "control character in PIN,punch time=2024-03-05 07:00:06");
}

TEST_F(SaveTransactionTest, StampParameterOrLatestPunch) {
  // The latest punch time counts whatever the line order.
  save(punch("7", 50) + "\n" + punch("8", 20));
  EXPECT_EQ(stored_device().log_stamp, stamp_of(50));
  auto empty_stamp = with_query("Stamp=");
  // An empty Stamp parameter counts as absent, so the latest punch decides.
  save(punch("7", 60), &empty_stamp);
  EXPECT_EQ(stored_device().log_stamp, stamp_of(60));
  auto stamp = with_query("Stamp=555");
  save(punch("7", 70), &stamp);
  EXPECT_EQ(stored_device().log_stamp, "555");
  // A given Stamp is used verbatim and copied into the caller's device record too.
  EXPECT_EQ(dev.log_stamp, "555");
}

TEST_F(SaveTransactionTest, EveryCountedPunchIsCommitted) {
  std::string body;
  for (int i = 0; i < 1200; ++i) body += punch(i % 2 ? "7" : "8", i) + "\n";
  auto counts = save(body);
  EXPECT_EQ(counts.okc, 1200);
  EXPECT_EQ(counts.total_error, 0);
  // No transaction is left open, and a separate connection sees all 1200 rows committed.
  EXPECT_FALSE(conn().in_transaction());
  host::Database reader(host().db.config());
  EXPECT_EQ(host::objects<host::Transaction>(reader.conn()).count(), 1200);
}

TEST_F(SaveTransactionTest, AFailureThatEndsTheUploadKeepsEarlierRows) {
  // The visitor module fails on a serial number it cannot name a file after.
  auto mod = m();
  // The module copy turns on visitor handling just for this call.
  mod.g_support_chronoledge_visitor = true;
  host::Visitor v;
  v.visitor_code = "555";
  host::objects<host::Visitor>(conn()).insert(v);
  // The serial changes only in memory, so the stored row looked up by kSn at 1108 keeps its empty
  // stamp.
  dev.sn = "bad/sn";
  EXPECT_THROW(attendance::save_transaction(mod, dev, punch("7", 1) + "\n" + punch("555", 2) + "\n" + punch("8", 3)),
               host::FileError);
  EXPECT_FALSE(conn().in_transaction());
  host::Database reader(host().db.config());
  // The first line was committed before the visitor line threw.
  EXPECT_EQ(host::objects<host::Transaction>(reader.conn()).count(), 1);
  EXPECT_EQ(host::load_device(conn(), kSn).log_stamp, "");
}

TEST_F(SaveTransactionTest, BatchModeInsertsBeforeTheStamp) {
  save(punch("7", 1));
  // Punch 7 at second 1 is already stored and is skipped. The two new punches are added and "0"
  // goes unregistered, so the stamp is that of second 4.
  auto counts = save(punch("7", 1) + "\n" + punch("8", 2) + "\n" + punch("0", 3) + "\n" + punch("7", 4), nullptr, true);
  EXPECT_EQ(counts.okc, 4);
  EXPECT_EQ(counts.total_error, 0);
  EXPECT_EQ(punches().size(), 3u);  // the stored one skipped
  EXPECT_EQ(unregistered().size(), 1u);
  EXPECT_EQ(stored_device().log_stamp, stamp_of(4));

  // A batch the database refuses is not stored, and the stamp stays.
  refuse_work_code(conn(), "vantic_transaction", "boom");
  EXPECT_THROW(save(punch("7", 10) + "\n" + punch("8", 11, "\tboom") + "\n" + punch("0", 12), nullptr, true),
               host::DatabaseError);
  EXPECT_EQ(punches().size(), 3u);
  EXPECT_EQ(unregistered().size(), 2u);  // inserted line by line before the batch
  EXPECT_EQ(stored_device().log_stamp, stamp_of(4));
}

class VisitorSaveTest : public SaveTransactionTest {
 public:
  // Visitor handling is switched on through the configuration.
  VisitorSaveTest() : SaveTransactionTest("[visitors]\nenabled = true\n") {}
  void add_visitor(std::string code, std::string company) {
    host::Visitor v;
    v.visitor_code = std::move(code);
    v.company_id = std::move(company);
    host::objects<host::Visitor>(conn()).insert(v);
  }
};

TEST_F(VisitorSaveTest, VisitorPunchesReachTheVisitorModuleAndAreStored) {
  ASSERT_TRUE(m().g_support_chronoledge_visitor);
  add_visitor("555", "");
  add_visitor("556", "42");  // a visitor of another company
  auto counts = save(punch("555", 1) + "\r\n" + punch("556", 2) + "\r\n" + punch("7", 3));
  EXPECT_EQ(counts.total_error, 0);
  EXPECT_EQ(punches().size(), 3u);
  const std::string visits = log_file("visits_" + std::string(kSn) + "_" + this_month() + ".txt");
  // A visit line holds a TAB, the code, the time, the state, a TAB and then the received line.
  EXPECT_NE(visits.find("\t555\t2024-03-05 07:00:01\t0\t" + punch("555", 1) + "\n"), std::string::npos) << visits;
  EXPECT_EQ(visits.find("556"), std::string::npos);
  EXPECT_EQ(visits.find("\t7\t"), std::string::npos);
}

class MultiCompanySaveTest : public ::testing::Test, public AttendanceFixture {
 public:
  // CLOUD_VERSION = 1 makes duplicate detection depend on the device's company.
  MultiCompanySaveTest() : AttendanceFixture("CLOUD_VERSION = 1\n") {}
};

TEST_F(MultiCompanySaveTest, SamePinInTwoCompaniesIsTwoPunches) {
  const int64_t a = add_company("a"), b = add_company("b");
  add_employee("7", a);
  add_employee("7", b);
  auto dev_a = dev;
  dev_a.company_id = a;
  auto dev_b = host::load_device(conn(), add_device("ATT0002").sn);
  dev_b.company_id = b;
  EXPECT_EQ(attendance::save_transaction(m(), dev_a, punch("7", 1)).total_error, 0);
  EXPECT_EQ(attendance::save_transaction(m(), dev_b, punch("7", 1)).total_error, 0);
  EXPECT_EQ(attendance::save_transaction(m(), dev_b, punch("7", 1)).total_error, 0);  // resent: a duplicate
  auto rows = punches();
  ASSERT_EQ(rows.size(), 2u);
  // The company column holds each device's company id as text.
  EXPECT_EQ(rows[0].at("company_id"), Value(std::to_string(a)));
  EXPECT_EQ(rows[1].at("company_id"), Value(std::to_string(b)));
}

}  // namespace
}  // namespace attendance_test
