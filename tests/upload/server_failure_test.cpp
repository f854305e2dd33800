// Uploads that meet a failure of the server (a write lock held elsewhere, a
// table gone, a photo folder that cannot be written) are never answered as
// stored, keep the device's stamp, and a resend afterwards stores each
// record once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "support/server_fixture.h"
#include "support/console_capture.h"
#include "support/small_disk.h"

using namespace std::chrono_literals;
using host::Value;
using support::ServerFixture;

namespace {

namespace fs = std::filesystem;

constexpr const char* kSn = "TGX0000000001";
constexpr int kBusyTimeoutMs = 200;

class FailureFixture : public ServerFixture {
 public:
  FailureFixture()
      : ServerFixture(fmt::format("[comm]\nenable_employee_upload = 1\n[database]\nbusy_timeout_ms = {}\n",
                                  kBusyTimeoutMs)) {
    add_device(kSn);
    host::Employee e;
    e.emp_code = "1001";
    e.first_name = "Old";
    host::objects<host::Employee>(conn()).insert(e);
    host::add_employee_area(conn(), e.id, ordinary_area());
    host::objects<host::Terminal>(conn()).update({{"sn", Value(kSn)}}, {{"op_log_stamp", Value("100")}});
    // The device has talked to the server before: its record is cached,
    // and what the gate notes of a device on its first upload is there.
    EXPECT_EQ(get("cdata", std::string("SN=") + kSn + "&options=all&pushver=2.4.1").status, 200);
    EXPECT_EQ(post("cdata", std::string("SN=") + kSn + "&table=ERRORLOG", "").body, "OK:0\n");
  }

  fs::path photos() { return test_host().dir() / "photos"; }
  int64_t count(const std::string& table, const std::string& where = "1") {
    return host::to_int(conn().query_one("SELECT COUNT(*) AS n FROM " + table + " WHERE " + where)->at("n"));
  }
  std::string stored_op_stamp() {
    return host::objects<host::Terminal>(conn()).get({{"sn", Value(kSn)}}).op_log_stamp;
  }
  std::string option_block_op_stamp() {
    const std::string block = get("cdata", std::string("SN=") + kSn + "&options=all&pushver=2.4.1").body;
    const size_t at = block.find("\nOpStamp=");
    if (at == std::string::npos) return "";
    return block.substr(at + 9, block.find('\n', at + 1) - at - 9);
  }
  bool photo_stored(const std::string& kind) {
    return fs::exists(photos() / kind / kSn / "1001" / "1001.jpg");
  }
};

// One upload kind: how it is sent, what it answers, where it is stored.
struct Kind {
  const char* name;
  const char* query;  // after SN=
  const char* body;
  const char* refused;  // the failure answer
  const char* stored_answer;
  const char* table;  // the table the kind is stored in; none for a photo
  std::function<int64_t(FailureFixture&)> stored;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"user", "table=USERINFO&OpStamp=5555", "USER PIN=1001\tName=New\tPri=0\tPasswd=\tCard=\tGrp=1\tTZ=0000000000000000\tVerify=0\n",
       "ERROR: \n", "OK:1\n", "personnel_employee",
       [](FailureFixture& f) { return f.count("personnel_employee", "first_name = 'New'"); }},
      {"fingerprint", "table=FINGERTMP&OpStamp=5555", "FP PIN=1001\tFID=6\tSize=4\tValid=1\tTMP=AAAA\n", "ERROR: \n",
       "OK:1\n", "vantic_biodata", [](FailureFixture& f) { return f.count("vantic_biodata", "bio_tmp = 'AAAA'"); }},
      {"face", "table=FACE&OpStamp=5555", "FACE PIN=1001\tFID=0\tSIZE=2\tVALID=1\tTMP=ab\n", "ERROR: \n", "OK:1\n",
       "vantic_biodata", [](FailureFixture& f) { return f.count("vantic_biodata", "bio_tmp LIKE '%ab%'"); }},
      {"multi-biometric", "table=BIODATA&OpStamp=5555",
       "BIODATA PIN=1001\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=9\tMajorVer=5\tMinorVer=8\tFormat=0\tTmp=bb\n",
       "ERROR: \n", "OK:1\n", "vantic_biodata",
       [](FailureFixture& f) { return f.count("vantic_biodata", "bio_tmp LIKE '%bb%'"); }},
      {"operation record", "table=OPERLOG&OpStamp=5555", "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n", "ERROR: \n",
       "OK:1\n", "vantic_terminallog", [](FailureFixture& f) { return f.count("vantic_terminallog"); }},
      {"user photo", "table=OPERLOG&OpStamp=5555", "USERPIC PIN=1001\tFileName=1001.jpg\tSize=4\tContent=AAAA\n",
       "ERROR: \n", "OK:1\n", nullptr, [](FailureFixture& f) { return int64_t{f.photo_stored("userpic")}; }},
      {"biometric photo", "table=OPERLOG&OpStamp=5555",
       "BIOPHOTO PIN=1001\tFileName=1001.jpg\tType=9\tSize=4\tContent=AAAA\n", "ERROR: \n", "OK:1\n", nullptr,
       [](FailureFixture& f) { return int64_t{f.photo_stored("biophoto")}; }},
      {"error report", "table=ERRORLOG", "ERRORLOG ErrCode=-1\tErrMsg=bad\tDataOrigin=cmd\tCmdId=11\tAdditional=\n",
       "ERROR\n", "OK:0\n", "vantic_errorcommandlog",
       [](FailureFixture& f) { return f.count("vantic_errorcommandlog"); }},
      {"panel error report", "table=tabledata&tablename=errorlog&count=1",
       "errorlog errcode=-1\terrmsg=bad\tdataorigin=cmd\tcmdid=12\tadditional=\n", "ERROR\n", "OK",
       "vantic_errorcommandlog", [](FailureFixture& f) { return f.count("vantic_errorcommandlog"); }},
      {"GPS fix", "table=LOCATION_INFO", "Time=2024-03-16 08:00:00\tLatitude=52.1\tLongitude=4.3\n", "ERROR\n", "OK",
       "vantic_terminallocation", [](FailureFixture& f) { return f.count("vantic_terminallocation"); }},
  };
  return all;
}

// The table a kind's console line names: the panel's own table name, else the upload's.
std::string said_table(const Kind& k) {
  const std::string_view q = k.query;
  const size_t at = q.find("tablename=") != std::string_view::npos ? q.find("tablename=") + 10 : q.find("table=") + 6;
  return std::string(q.substr(at, q.find('&', at) - at));
}

bool is_operation_log(const Kind& k) { return std::string_view(k.query).find("OpStamp") != std::string_view::npos; }

// A fault of the server, made and cleared from outside.
struct Fault {
  const char* name;
  bool database_only;  // files are still written
  bool (*applies)(const Kind&);
  std::function<void(FailureFixture&, const Kind&)> make, clear;
};

const std::vector<Fault>& faults() {
  static std::unique_ptr<host::Connection> holder;
  static const std::vector<Fault> all = {
      {"write lock held by another connection", true, [](const Kind&) { return true; },
       [](FailureFixture& f, const Kind&) {
         holder = std::make_unique<host::Connection>(f.host().db.config().path, 100);
         holder->begin();
         holder->exec("UPDATE vantic_terminal SET alias = alias WHERE sn = :p1", {Value(kSn)});
       },
       [](FailureFixture&, const Kind&) {
         holder->rollback();
         holder.reset();
       }},
      {"target table renamed", true, [](const Kind& k) { return k.table != nullptr; },
       [](FailureFixture& f, const Kind& k) {
         f.conn().exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_away", k.table));
       },
       [](FailureFixture& f, const Kind& k) {
         f.conn().exec(fmt::format("ALTER TABLE {0}_away RENAME TO {0}", k.table));
       }},
      {"photo folder is a file", false, [](const Kind& k) { return k.table == nullptr; },
       [](FailureFixture& f, const Kind&) {
         fs::remove_all(f.photos());
         std::ofstream(f.photos()) << "not a folder";
       },
       [](FailureFixture& f, const Kind&) { fs::remove(f.photos()); }},
  };
  return all;
}

using support::stdout_of;

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr const char* kTwoPunches = "1001\t2024-03-16 08:00:00\t0\t1\t0\t0\n\n1001\t2024-03-16 08:01:00\t0\t1\t0\t0\n";

// One way an attendance upload reaches the database: either punch route, by
// a device that has talked to the server before or one whose first request
// it is (the gate then writes before the punches).
struct PunchRoute {
  const char* name;
  const char* settings;
  bool talked_before;
};

const PunchRoute kPunchRoutes[] = {
    {"normal route", "", true},
    {"normal route, first request", "", false},
    {"fast route", "ADV_SAVE_PUNCH = 1\n", true},
    {"fast route, first request", "ADV_SAVE_PUNCH = 1\n", false},
};

class PunchFixture : public ServerFixture {
 public:
  PunchFixture(const PunchRoute& route, const std::string& database = "")
      : ServerFixture(fmt::format("DEBUG = 0\n{}[database]\nbusy_timeout_ms = {}\n{}", route.settings,
                                  kBusyTimeoutMs, database)) {
    add_device(kSn);
    if (route.talked_before) {
      EXPECT_EQ(post("cdata", std::string("SN=") + kSn + "&table=ERRORLOG", "").body, "OK:0\n");
    }
  }
  int64_t punches() { return host::objects<host::Transaction>(conn()).count(); }
  std::string log_stamp() { return host::objects<host::Terminal>(conn()).get({{"sn", Value(kSn)}}).log_stamp; }
  support::HttpResponse upload() {
    return post("cdata", std::string("SN=") + kSn + "&table=ATTLOG&Stamp=9", kTwoPunches);
  }
};

// The failure of a server that cannot store punches, and the resend once it can.
void expect_told_then_stored(PunchFixture& f, const std::function<void()>& make, const std::function<void()>& clear,
                             const std::string& why) {
  make();
  support::HttpResponse r;
  const std::string console = stdout_of([&] { r = f.upload(); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ERROR:2\n");
  EXPECT_EQ(count_of(console, "\n"), 1u) << console;
  EXPECT_NE(console.find(std::string("cdata upload of ATTLOG from ") + kSn + " failed: 2 lines not stored: " + why),
            std::string::npos)
      << console;
  clear();
  EXPECT_EQ(f.punches(), 0);
  EXPECT_NE(f.log_stamp(), "9");
  EXPECT_NE(f.cached(kSn).value_or(host::Terminal{}).log_stamp, "9");

  for (int send = 0; send < 2; ++send) EXPECT_EQ(f.upload().body, "OK:2\n");
  EXPECT_EQ(f.punches(), 2);
  EXPECT_EQ(f.log_stamp(), "9");
}

}  // namespace

TEST(UploadServerFailure, NoKindIsAnsweredAsStoredAndAResendStoresItOnce) {
  for (const Fault& fault : faults()) {
    for (const Kind& kind : kinds()) {
      if (!fault.applies(kind)) continue;
      SCOPED_TRACE(std::string(fault.name) + ", " + kind.name);
      FailureFixture f;
      const std::string query = std::string("SN=") + kSn + "&" + kind.query;

      fault.make(f, kind);
      support::HttpResponse r;
      const std::string console = stdout_of([&] { r = f.post("cdata", query, kind.body); });
      EXPECT_EQ(r.body, kind.refused);
      // Said whatever the debug level: the device and the table.
      EXPECT_NE(console.find(kSn), std::string::npos) << console;
      EXPECT_NE(console.find(said_table(kind)), std::string::npos) << console;
      fault.clear(f, kind);

      // A photo needs no lock: stored, it is the stamp that waits for the resend.
      if (kind.table || !fault.database_only) {
        EXPECT_EQ(kind.stored(f), 0);
      }
      if (is_operation_log(kind)) {
        EXPECT_EQ(f.stored_op_stamp(), "100");
        EXPECT_EQ(f.option_block_op_stamp(), "100");
      }

      // The device sends the same again, and once more (its answer lost).
      for (int send = 0; send < 2; ++send) {
        EXPECT_EQ(f.post("cdata", query, kind.body).body, kind.stored_answer);
        EXPECT_EQ(kind.stored(f), 1);
      }
      if (is_operation_log(kind)) {
        EXPECT_EQ(f.stored_op_stamp(), "5555");
      }
    }
  }
}

TEST(UploadServerFailure, AThousandUserLinesMeetingAHeldLockAreAnsweredWithinTheBusyTimeout) {
  FailureFixture f;
  std::string body;
  for (int i = 0; i < 1000; ++i)
    body += fmt::format("USER PIN={}\tName=Person {}\tPri=0\tPasswd=\tCard=\tGrp=1\tTZ=0000000000000000\tVerify=0\n",
                        2000 + i, i);
  host::Connection holder(f.host().db.config().path, 100);
  holder.begin();
  holder.exec("UPDATE vantic_terminal SET alias = alias WHERE sn = :p1", {Value(kSn)});

  const auto start = std::chrono::steady_clock::now();
  support::HttpResponse r;
  stdout_of([&] { r = f.post("cdata", std::string("SN=") + kSn + "&table=USERINFO&OpStamp=5555", body); });
  const auto took = std::chrono::steady_clock::now() - start;
  holder.rollback();

  EXPECT_EQ(r.body, "ERROR: \n");
  EXPECT_LT(took, std::chrono::milliseconds(kBusyTimeoutMs) + 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(f.count("personnel_employee"), 1);
}

TEST(UploadServerFailure, ARecordRefusedForItsContentIsSkippedAndTheRestStored) {
  FailureFixture f;
  const std::string body =
      "OPLOG 4\t0\tnot a time\t1\t2\t3\t4\n"
      "USERPIC PIN=1001\tFileName=../x.jpg\tSize=4\tContent=AAAA\n"
      "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n";
  EXPECT_EQ(f.post("cdata", std::string("SN=") + kSn + "&table=OPERLOG&OpStamp=5555", body).body, "OK:3\n");
  EXPECT_EQ(f.count("vantic_terminallog"), 1);
  EXPECT_EQ(f.stored_op_stamp(), "5555");
}

// Records that carry no server key of their own: each resend is the row
// stored before, whichever way it came.
TEST(UploadResend, KeylessRecordsSentTwiceAreStoredOnce) {
  struct Case {
    const char* name;
    const char* query;
    std::string body;
    const char* table;
    int64_t rows;
  } cases[] = {
      {"error reports", "table=ERRORLOG",
       "ERRORLOG ErrCode=-1\tErrMsg=bad\tDataOrigin=cmd\tCmdId=11\tAdditional=\n"
       "ERRORLOG ErrCode=-2\tErrMsg=bad\tDataOrigin=cmd\tCmdId=11\tAdditional=\n",
       "vantic_errorcommandlog", 2},
      {"panel error reports", "table=tabledata&tablename=errorlog&count=1",
       "errorlog errcode=-1\terrmsg=bad\tdataorigin=cmd\tcmdid=12\tadditional=\n", "vantic_errorcommandlog", 1},
      {"operation records", "table=OPERLOG&OpStamp=1",
       "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\nOPLOG 4\t0\t2024-03-16 08:00:01\t1\t2\t3\t4\n",
       "vantic_terminallog", 2},
      {"GPS fixes", "table=LOCATION_INFO",
       "Time=2024-03-16 08:00:00\tLatitude=52.1\tLongitude=4.3\nTime=2024-03-16 08:00:10\tLatitude=52.2\tLongitude=4.3\n",
       "vantic_terminallocation", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailureFixture f;
    const std::string query = std::string("SN=") + kSn + "&" + c.query;
    const std::string first = f.post("cdata", query, c.body).body;
    EXPECT_EQ(f.post("cdata", query, c.body).body, first);
    EXPECT_EQ(f.count(c.table), c.rows);
  }
}

// SQLite rolls back the whole write transaction after a full disk or an I/O
// error (here a trigger's RAISE(ROLLBACK) on one punch): the upload stores
// none of its lines outside the writer's groups, is answered as failed, and
// the resend stores them once. The failing line is the body's first, so no
// pacing turn can have committed a line before it, however slow the build.
TEST(UploadServerFailure, AnUploadWhoseTransactionSQLiteRolledBackWritesNothingMore) {
  FailureFixture f;
  std::string body;
  for (int i = 0; i < 100; ++i) body += fmt::format("1001\t2024-03-16 {:02}:{:02}:00\t0\t1\t0\t0\n", 8 + i / 60, i % 60);
  f.conn().exec(
      "CREATE TRIGGER punch_disk_gone BEFORE INSERT ON vantic_transaction WHEN NEW.punch_time LIKE '% 08:00:%' "
      "BEGIN SELECT RAISE(ROLLBACK, 'disk gone'); END");
  const std::string query = std::string("SN=") + kSn + "&table=ATTLOG&Stamp=9";
  support::HttpResponse r;
  const std::string console = stdout_of([&] { r = f.post("cdata", query, body); });
  // The count form, not a server error: every line is lost with the transaction.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ERROR:100\n");
  EXPECT_EQ(count_of(console, " lines not stored: "), 1u) << console;
  EXPECT_EQ(f.count("vantic_transaction"), 0);
  EXPECT_NE(host::objects<host::Terminal>(f.conn()).get({{"sn", Value(kSn)}}).log_stamp, "9");
  // The failure files name no line as failed for a savepoint the rollback took.
  for (auto& entry : fs::recursive_directory_iterator(f.test_host().dir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("no such savepoint"), std::string::npos) << entry.path();
  }

  f.conn().exec("DROP TRIGGER punch_disk_gone");
  EXPECT_EQ(f.post("cdata", query, body).body, "OK:100\n");
  EXPECT_EQ(f.post("cdata", query, body).body, "OK:100\n");
  EXPECT_EQ(f.count("vantic_transaction"), 100);
}

// A write lock another program keeps past the busy time-out: wherever the
// upload first meets it, the punches are answered in the count form with
// one console line.
TEST(UploadServerFailure, PunchesMeetingAHeldLockAreAnsweredWithTheirCount) {
  for (const PunchRoute& route : kPunchRoutes) {
    SCOPED_TRACE(route.name);
    PunchFixture f(route);
    host::Connection holder(f.host().db.config().path, 100);
    expect_told_then_stored(
        f,
        [&] {
          holder.begin();
          holder.exec("UPDATE vantic_terminal SET alias = alias WHERE sn = :p1", {Value(kSn)});
        },
        [&] { holder.rollback(); }, "database is locked");
  }
}

// A disk that fills up under the database: the commit of the punches fails,
// and the device hears so in the count form, not as a server error.
TEST(UploadServerFailure, PunchesOnAFullDiskAreAnsweredWithTheirCount) {
  support::SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  for (const PunchRoute& route : kPunchRoutes) {
    if (!route.talked_before) continue;
    SCOPED_TRACE(route.name);
    const fs::path db = disk.fresh_database();
    PunchFixture f(route, support::SmallDisk::path_setting(db));
    expect_told_then_stored(
        f, [&] { disk.fill(db); }, [&] { disk.free(); }, "database or disk is full");
  }
}

// On a full disk an upload is answered in its kind's failure form, as under
// a held lock, never as a server error; punches sent again, all of them
// stored before, are answered as taken: none of them is lost.
TEST(UploadServerFailure, UploadsOnAFullDiskGetTheirKindsAnswer) {
  support::SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  struct Case {
    const char* name;
    const PunchRoute& route;
    const char* first;  // stored before the disk fills up (after SN=); none when empty
    const char* query;  // sent while it is full, and again once there is room
    const char* body;
    const char* answer;  // while it is full
    const char* table;
    int64_t rows_while_full, rows_after;
    const char* stored_answer;
    std::string host::Terminal::*stamp_field;
    const char* stamp;  // the query's stamp, kept once there is room
  };
  const Case cases[] = {
      {"punches sent again, normal route", kPunchRoutes[0], "table=ATTLOG&Stamp=9", "table=ATTLOG&Stamp=10",
       kTwoPunches, "OK:2\n", "vantic_transaction", 2, 2, "OK:2\n", &host::Terminal::log_stamp, "10"},
      {"punches sent again, fast route", kPunchRoutes[2], "table=ATTLOG&Stamp=9", "table=ATTLOG&Stamp=10",
       kTwoPunches, "OK:2\n", "vantic_transaction", 2, 2, "OK:2\n", &host::Terminal::log_stamp, "10"},
      {"operation records", kPunchRoutes[0], "", "table=OPERLOG&OpStamp=5555",
       "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n", "ERROR: \n", "vantic_terminallog", 0, 1, "OK:1\n",
       &host::Terminal::op_log_stamp, "5555"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = disk.fresh_database();
    PunchFixture f(c.route, support::SmallDisk::path_setting(db));
    const auto rows = [&] {
      return host::to_int(f.conn().query_one(std::string("SELECT COUNT(*) AS n FROM ") + c.table)->at("n"));
    };
    const auto stamp = [&] { return host::objects<host::Terminal>(f.conn()).get({{"sn", Value(kSn)}}).*c.stamp_field; };
    const std::string query = std::string("SN=") + kSn + "&" + c.query;
    if (*c.first) {
      EXPECT_EQ(f.post("cdata", std::string("SN=") + kSn + "&" + c.first, c.body).body, c.stored_answer);
    }

    disk.fill(db);
    support::HttpResponse r;
    stdout_of([&] { r = f.post("cdata", query, c.body); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    disk.free();
    EXPECT_EQ(rows(), c.rows_while_full);
    EXPECT_NE(stamp(), c.stamp);

    for (int send = 0; send < 2; ++send) EXPECT_EQ(f.post("cdata", query, c.body).body, c.stored_answer);
    EXPECT_EQ(rows(), c.rows_after);
    EXPECT_EQ(stamp(), c.stamp);
  }
}
