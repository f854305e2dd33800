// ATTLOG and OPERLOG uploads through the real server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host/base/codec.h"
#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

namespace {

std::string punches(int n, int first_pin = 1001, int day = 15) {
  std::string body;
  for (int i = 0; i < n; ++i)
    body += std::to_string(first_pin + i) + "\t2024-03-" + std::to_string(day) + " 08:" + (i < 10 ? "0" : "") +
            std::to_string(i) + ":00\t0\t1\t0\t0\n";
  return body;
}

int64_t punch_rows(ServerFixture& f) { return host::objects<host::Transaction>(f.conn()).count(); }

host::Terminal row(ServerFixture& f, const std::string& sn) {
  return host::objects<host::Terminal>(f.conn()).get({{"sn", Value(sn)}});
}

void add_employee(ServerFixture& f, const std::string& pin, const std::string& name) {
  host::Employee e;
  e.emp_code = pin;
  e.first_name = name;
  host::objects<host::Employee>(f.conn()).insert(e);
  host::add_employee_area(f.conn(), e.id, f.ordinary_area());
}

}  // namespace

TEST(CdataAttlog, AnswersStampAndStateRule) {
  ServerFixture f;
  f.add_device("ATT00001");
  // Five records: stored, answered, the stamp moves, the state stays.
  auto r = f.post("cdata", "SN=ATT00001&table=ATTLOG&Stamp=9999", punches(5));
  EXPECT_EQ(r.body, "OK:5\n");
  EXPECT_EQ(r.header("Content-Length"), "5");
  EXPECT_EQ(punch_rows(f), 5);
  EXPECT_EQ(row(f, "ATT00001").log_stamp, "9999");
  EXPECT_EQ(f.cached("ATT00001")->state, host::TERMINAL_NORMAL);

  // Six records (one sent again): all taken up, the state becomes uploading.
  r = f.post("cdata", "SN=ATT00001&table=ATTLOG&Stamp=10000", punches(6));
  EXPECT_EQ(r.body, "OK:6\n");
  EXPECT_EQ(punch_rows(f), 6);
  EXPECT_EQ(f.cached("ATT00001")->state, host::TERMINAL_UPLOAD);
  EXPECT_EQ(row(f, "ATT00001").state, host::TERMINAL_NORMAL);  // memory only

  // An empty body answers OK:0.
  r = f.post("cdata", "SN=ATT00001&Stamp=10001", "\n\n");
  EXPECT_EQ(r.body, "OK:0\n");
}

TEST(CdataAttlog, BodyEncodings) {
  ServerFixture f;
  f.add_device("ENC00001");
  struct Case {
    std::string name, body;
  } cases[] = {
      {"utf-8", "2001\t2024-03-16 08:00:00\t0\t1\t0\t0\n"},
      {"gb18030", host::encode_gb18030("2002\t2024-03-16 08:01:00\t0\t1\t0\t0\t\xe4\xb8\xad\n")},
      {"latin-1", std::string("2003\t2024-03-16 08:02:00\t0\t1\t0\t0\t\xff\xfe\n")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.post("cdata", "SN=ENC00001&Stamp=1", c.body);
    EXPECT_EQ(r.body, "OK:1\n");
  }
  EXPECT_EQ(punch_rows(f), 3);
}

TEST(CdataAttlog, FailedLinesAnswerErrorCountAndKeepTheStamp) {
  ServerFixture f;
  f.add_device("BAD00001");
  host::objects<host::Terminal>(f.conn()).update({{"sn", Value("BAD00001")}}, {{"log_stamp", Value("77")}});
  // A line whose time cannot be read fails and ends the body.
  auto r = f.post("cdata", "SN=BAD00001&Stamp=99", "3001\t2024-03-16 08:00:00\t0\t1\n3002\tnot a time\t0\t1\n");
  EXPECT_EQ(r.body, "ERROR:1\n");
  EXPECT_EQ(row(f, "BAD00001").log_stamp, "77");
  EXPECT_EQ(punch_rows(f), 1);
}

// A body of several pieces: each piece is committed as it is stored, and
// the stamp moves only when every line is, on either route.
TEST(CdataAttlog, StampOfABodyOfSeveralPiecesMovesOnlyWhenEveryLineIsStored) {
  constexpr int kLines = 1700;
  auto body_with = [](int bad_line, const std::string& bad) {
    std::string body;
    for (int i = 0; i < kLines; ++i) {
      const auto t = host::DateTime::make(2024, 4, 1).plus_seconds(i);
      body += i == bad_line ? bad : fmt::format("{}\t{}\t0\t1\t0\t0\n", 6001 + i % 7, host::strftime(t));
    }
    return body;
  };
  struct Case {
    std::string name;
    int bad_line;      // -1: none
    std::string bad;   // the line sent in its place
    std::string answer;
    int64_t rows;      // stored by the upload
    // Upload-log rows: two for each read line's unknown PIN, one for a
    // refused insert.
    int64_t logs;
  } cases[] = {
      {"every line stored", -1, "", "OK:1700\n", kLines, 2 * kLines},
      // A line the database refuses, in the fourth piece: the rest is stored.
      {"refused line", 1600, "6001\t2024-03-01 00:00:00\t0\t1\tboom\t0\n", "ERROR:1\n", kLines - 1, 2 * kLines + 1},
      // A line that cannot be read ends the body: the lines before it stay.
      {"unreadable line", 1100, "6001\tnot a time\t0\t1\n", "ERROR:1\n", 1100, 2 * 1100},
  };
  for (const char* route : {"0", "1"}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (route[0] == '1' ? ", fast route" : ""));
      ServerFixture f(std::string("ADV_SAVE_PUNCH = ") + route + "\n");
      f.conn().exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON vantic_transaction WHEN NEW.work_code = 'boom' "
                    "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
      f.add_device("PCS00001");
      host::objects<host::Terminal>(f.conn()).update({{"sn", Value("PCS00001")}}, {{"log_stamp", Value("77")}});
      // A few seconds under the sanitizers: more than the fixture's client waits.
      support::HttpClient client(f.port(), "127.0.0.1", std::chrono::seconds(120));
      auto r = client.post("/vantic/cdata", "SN=PCS00001&Stamp=99", body_with(c.bad_line, c.bad));
      EXPECT_EQ(r.body, c.answer);
      EXPECT_EQ(punch_rows(f), c.rows);
      EXPECT_EQ(host::objects<host::TerminalUploadLog>(f.conn()).count(), c.logs);
      EXPECT_EQ(row(f, "PCS00001").log_stamp, c.bad_line < 0 ? "99" : "77");
    }
  }
}

TEST(CdataAttlog, ProgressRecordOfMultiPacketUploads) {
  ServerFixture f("UNIT = \"P\"\n");
  f.add_device("PKT00001");
  f.post("cdata", "SN=PKT00001&Stamp=1&CmdId=42&PackCnt=3&PackIdx=1&Count=300", punches(2));
  auto rec = f.host().cache().get("P-cmds-42");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->as_map().at("SN"), Value("PKT00001"));
  // Unreadable packet figures change neither the storing nor the answer.
  testing::internal::CaptureStderr();
  auto r = f.post("cdata", "SN=PKT00001&Stamp=2&CmdId=43&PackCnt=3&Count=x", punches(1, 4001));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.body, "OK:1\n");
}

TEST(CdataAttlog, FastRoute) {
  ServerFixture f("ADV_SAVE_PUNCH = 1\n");
  f.add_device("FAST0001");
  auto r = f.post("cdata", "SN=FAST0001&Stamp=555", punches(7));
  EXPECT_EQ(r.body, "OK:7\n");
  EXPECT_EQ(punch_rows(f), 7);
  EXPECT_EQ(row(f, "FAST0001").log_stamp, "555");
  auto cached = f.cached("FAST0001");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->state, host::TERMINAL_NORMAL);  // no state rule on this route
  EXPECT_EQ(cached->log_stamp, "555");

  // A failed line: answered with the count, and the stamp stays.
  r = f.post("cdata", "SN=FAST0001&Stamp=666", "5001\t2024-03-16 08:00:00\t0\t1\n5002\tbad\t0\t1\n");
  EXPECT_EQ(r.body, "ERROR:1\n");
  EXPECT_EQ(row(f, "FAST0001").log_stamp, "555");
}

// A stamp that is no number, or longer than the stamp column, is not
// stored, with a console line naming the device; the upload is answered as
// its lines are (or the device would send the same body for ever), and the
// device's option block keeps answering with the stored stamp.
TEST(CdataStamps, StampsThatAreNoNumberAreNotStored) {
  // A number, one digit past the column.
  const std::string past = std::string(64, '0') + "5";
  const std::string oplog = "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n";
  struct Case {
    std::string name, settings, query, body;
  } cases[] = {
      {"attendance, past the width", "", "table=ATTLOG&Stamp=" + past, punches(1)},
      {"attendance, fast route, past the width", "ADV_SAVE_PUNCH = 1\n", "table=ATTLOG&Stamp=" + past, punches(1)},
      {"operation log, past the width", "", "table=OPERLOG&OpStamp=" + past, oplog},
      {"operation log, plain stamp past the width", "", "table=OPERLOG&Stamp=" + past, oplog},
      {"attendance", "", "table=ATTLOG&Stamp=12ab", punches(1)},
      {"attendance, fast route", "ADV_SAVE_PUNCH = 1\n", "table=ATTLOG&Stamp=x", punches(1)},
      {"operation log", "", "table=OPERLOG&OpStamp=abc", "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n"},
      {"operation log, plain stamp", "", "table=OPERLOG&Stamp=1.5", "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n"},
      // Line breaks and blanks would break the option block's lines.
      {"operation log, line breaks", "", "table=OPERLOG&OpStamp=%0D%0A12345%20",
       "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n"},
      {"operation log, sign", "", "table=OPERLOG&OpStamp=%2B12345", "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n"},
      {"operation log, empty", "", "table=OPERLOG&OpStamp=", "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n"},
      {"operation log, a date with a line break", "", "table=OPERLOG&OpStamp=2024-03-16%0A1",
       "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n"},
      {"operation log, plain stamp with a blank", "", "table=OPERLOG&Stamp=12%2034",
       "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f(c.settings);
    f.add_device("STMP0001");
    host::objects<host::Terminal>(f.conn()).update({{"sn", Value("STMP0001")}},
                                                   {{"log_stamp", Value("100")}, {"op_log_stamp", Value("200")}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.post("cdata", "SN=STMP0001&" + c.query, c.body).body, "OK:1\n");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("of STMP0001 is no stamp"), std::string::npos) << console;
    EXPECT_EQ(row(f, "STMP0001").log_stamp, "100");
    EXPECT_EQ(row(f, "STMP0001").op_log_stamp, "200");
    const auto options = f.get("cdata", "SN=STMP0001&options=all&pushver=2.4.1");
    EXPECT_NE(options.body.find("Stamp=100\nOpStamp=200\n"), std::string::npos) << options.body;
  }
}

// A stamp of the column's width is kept as sent, leading zeros and all, and
// handed back as the number it is (the operation stamp as sent).
TEST(CdataStamps, StampsAtTheColumnsWidthAreKept) {
  const std::string at = std::string(63, '0') + "5";
  struct Case {
    std::string name, settings, query, body, options;
  } cases[] = {
      {"attendance", "", "table=ATTLOG&Stamp=" + at, punches(1), "Stamp=5\nOpStamp=200\n"},
      {"attendance, fast route", "ADV_SAVE_PUNCH = 1\n", "table=ATTLOG&Stamp=" + at, punches(1),
       "Stamp=5\nOpStamp=200\n"},
      {"operation log", "", "table=OPERLOG&OpStamp=" + at, "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n",
       "Stamp=100\nOpStamp=" + at + "\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f(c.settings);
    f.add_device("STMP0003");
    host::objects<host::Terminal>(f.conn()).update({{"sn", Value("STMP0003")}},
                                                   {{"log_stamp", Value("100")}, {"op_log_stamp", Value("200")}});
    EXPECT_EQ(f.post("cdata", "SN=STMP0003&" + c.query, c.body).body, "OK:1\n");
    const auto options = f.get("cdata", "SN=STMP0003&options=all&pushver=2.4.1");
    EXPECT_NE(options.body.find(c.options), std::string::npos) << options.body;
  }
}

// An empty Stamp on the fast route is no stamp at all, as on the normal
// route: nothing to refuse, so no console line at every upload.
TEST(CdataStamps, AnEmptyStampOnTheFastRouteIsNone) {
  ServerFixture f("ADV_SAVE_PUNCH = 1\n");
  f.add_device("STMP0004");
  host::objects<host::Terminal>(f.conn()).update({{"sn", Value("STMP0004")}}, {{"log_stamp", Value("100")}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.post("cdata", "SN=STMP0004&table=ATTLOG&Stamp=", punches(1)).body, "OK:1\n");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("no stamp"), std::string::npos) << console;
  EXPECT_EQ(row(f, "STMP0004").log_stamp, "100");
}

// An upload whose commit fails (a constraint checked only at commit, as a
// full disk fails it) is answered as failed in its kind's form (punches with
// their count, an operation log as a failed batch), and the cached record
// keeps the stamps the database holds: a device that reloads its options
// resends.
TEST(CdataStamps, AFailedCommitLeavesTheCachedStampsAtTheStoredOnes) {
  struct Case {
    std::string name, settings, query, body, moved;
    std::string failed_body;  // with status 200
  } cases[] = {
      {"attendance", "", "table=ATTLOG&Stamp=300", punches(1), "Stamp=300\nOpStamp=200\n", "ERROR:1\n"},
      {"attendance, fast route", "ADV_SAVE_PUNCH = 1\n", "table=ATTLOG&Stamp=300", punches(1),
       "Stamp=300\nOpStamp=200\n", "ERROR:1\n"},
      {"operation log", "", "table=OPERLOG&OpStamp=400", "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n",
       "Stamp=100\nOpStamp=400\n", "ERROR: \n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f(c.settings);
    f.add_device("STMP0002");
    host::objects<host::Terminal>(f.conn()).update({{"sn", Value("STMP0002")}},
                                                   {{"log_stamp", Value("100")}, {"op_log_stamp", Value("200")}});
    const auto options = [&] { return f.get("cdata", "SN=STMP0002&options=all&pushver=2.4.1").body; };
    ASSERT_NE(options().find("Stamp=100\nOpStamp=200\n"), std::string::npos);  // now cached
    f.conn().exec("CREATE TABLE trap_parent (id INTEGER PRIMARY KEY)");
    f.conn().exec(
        "CREATE TABLE trap (parent INTEGER REFERENCES trap_parent (id) DEFERRABLE INITIALLY DEFERRED)");
    f.conn().exec(
        "CREATE TRIGGER trap_stamps AFTER UPDATE OF log_stamp, op_log_stamp ON vantic_terminal "
        "BEGIN INSERT INTO trap VALUES (1); END");

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto failed = f.post("cdata", "SN=STMP0002&" + c.query, c.body);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.status, 200) << failed.body;
    EXPECT_EQ(failed.body, c.failed_body);
    EXPECT_EQ(row(f, "STMP0002").log_stamp, "100");
    EXPECT_EQ(row(f, "STMP0002").op_log_stamp, "200");
    EXPECT_NE(options().find("Stamp=100\nOpStamp=200\n"), std::string::npos) << options();

    f.conn().exec("DROP TRIGGER trap_stamps");
    EXPECT_EQ(f.post("cdata", "SN=STMP0002&" + c.query, c.body).body, "OK:1\n");
    EXPECT_NE(options().find(c.moved), std::string::npos) << options();
  }
}

TEST(CdataOperlog, RecordKindsLogsAreasAndOperationStamp) {
  ServerFixture f("SAVE_ALL_UPLOAD_LOG = 1\n");
  auto dev = f.add_device("OPER0002");
  add_employee(f, "1", "Ann");
  add_employee(f, "2", "Bo");
  f.host().cache().set("no_sync_data_OPER0002", Value(1));
  std::string body =
      "USER PIN=1\tName=Ann Lee\tPri=0\tPasswd=123\tCard=\tGrp=1\tTZ=0000000000000000\tVerify=0\n"
      "FP PIN=1\tFID=6\tSize=4\tValid=1\tTMP=AAAA\n"
      "FACE PIN=2\tFID=0\tSIZE=2\tVALID=1\tTMP=ab\n"
      "FVEIN PIN=2\tFID=1\tIndex=0\tValid=1\tTmp=vv\n"
      "BIODATA PIN=2\tNo=0\tIndex=0\tValid=1\tDuress=0\tType=9\tMajorVer=5\tMinorVer=8\tFormat=0\tTmp=bb\n"
      "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n"
      "\n";
  auto r = f.post("cdata", "SN=OPER0002&table=OPERLOG&OpStamp=1234", body);
  EXPECT_EQ(r.body, "OK:6\n");
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"id", Value(dev.id)}}).op_log_stamp, "1234");
  EXPECT_EQ(f.cached("OPER0002")->state, host::TERMINAL_UPLOAD);
  EXPECT_GE(host::objects<host::BioData>(f.conn()).count(), 3);
  EXPECT_EQ(host::objects<host::TerminalLog>(f.conn()).count(), 1);
  EXPECT_GE(host::objects<host::TerminalUploadLog>(f.conn()).count(), 1);
  // The employees' area lost its per-device flags.
  EXPECT_FALSE(f.host().cache().get("no_sync_data_OPER0002"));

  // A date-like OpStamp becomes the device time of now.
  f.post("cdata", "SN=OPER0002&table=OPERLOG&OpStamp=2024-03-16", "OPLOG 4\t0\t2024-03-16 08:00:00\t1\t2\t3\t4\n");
  auto stamp = host::objects<host::Terminal>(f.conn()).get({{"id", Value(dev.id)}}).op_log_stamp;
  EXPECT_TRUE(host::parse_int(stamp)) << stamp;
  EXPECT_GT(*host::parse_int(stamp), 777976200);
}

TEST(CdataOperlog, FailedLinesAreCountedAndLogged) {
  ServerFixture f;
  f.add_device("OPER0003");
  // Photos that break the photo store's rules fail their line, not the upload.
  std::string body = "USERPIC PIN=9\tFileName=../x.jpg\tSize=4\tContent=AAAA\nUSERPIC PIN=9\tFileName=y.exe\tSize=4\tContent=AAAA\n";
  add_employee(f, "9", "Nine");
  auto r = f.post("cdata", "SN=OPER0003&table=OPERLOG", body);
  EXPECT_EQ(r.body, "OK:2\n");
  auto failed = host::objects<host::TerminalUploadLog>(f.conn()).filter({{"event", Value("upload user")}});
  EXPECT_EQ(failed.size(), 2u);
  for (auto& row : failed) EXPECT_EQ(row.error_count, 1);
}
