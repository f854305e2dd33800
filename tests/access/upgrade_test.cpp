// Database files that earlier builds wrote over HTTP (fixtures/make_db.sh),
// upgraded by starting the server on a copy: each schema step says on the
// console what it did, nothing stored is lost, the site's uploads sent
// again store nothing twice, and a large file is upgraded in bounded memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "access/fixture.h"
#include "host/store/db.h"
#include "host/store/schema.h"
#include "support/process_status.h"
#include "support/server_fixture.h"
#include "support/termgate_process.h"

namespace {

namespace fs = std::filesystem;
using host::Value;

const fs::path kFixtures = fs::path(TERMGATE_SOURCE_DIR) / "tests/access/fixtures";

struct Upload {
  std::string endpoint, query, body;
};

// The requests of a requests file (site_uploads.txt unless named), as
// make_db.sh sends them. With `ending`, every body line ends so.
std::vector<Upload> site_uploads(const std::string& name = "site_uploads.txt",
                                 std::optional<std::string> ending = std::nullopt) {
  std::ifstream in(kFixtures / name);
  if (!in) throw std::runtime_error(name + " is missing");
  std::vector<Upload> out;
  std::string line, eol;
  while (std::getline(in, line)) {
    if (line.starts_with("> ")) {
      std::istringstream header(line.substr(2));
      std::string endpoint, query, word;
      header >> endpoint >> query >> word;
      out.push_back({endpoint, query, ""});
      eol = word == "crlf" ? "\r\n" : word == "lf" ? "\n" : query.find("tablename=") != std::string::npos ? "\r\n" : "\n";
      if (ending) eol = *ending;
    } else if (!out.empty() && !line.empty() && line[0] != '#') {
      out.back().body += line + eol;
    }
  }
  if (out.empty()) throw std::runtime_error(name + " holds no request");
  return out;
}

// A copy of a fixture file in a temporary folder of its own; without a
// fixture, the place for a file the test writes.
class FileCopy {
 public:
  explicit FileCopy(const std::string& fixture = "") {
    std::string pattern = (fs::temp_directory_path() / "termgate-upgrade-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    dir_ = pattern;
    path_ = dir_ / "site.db";
    if (!fixture.empty()) fs::copy_file(kFixtures / fixture, path_);
  }
  ~FileCopy() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path dir_, path_;
};

using Snapshot = std::map<std::string, std::vector<host::Row>>;

std::vector<std::string> tables(host::Connection& conn) {
  std::vector<std::string> out;
  // SQLite dialect: the catalogue table.
  for (auto& row : conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' "
                              "AND name <> 'termgate_schema' ORDER BY name"))
    out.push_back(host::text(row.at("name")));
  return out;
}

// Every row of every table but the devices' (whose liveness every request
// writes), by id.
Snapshot snapshot(host::Connection& conn) {
  Snapshot out;
  for (auto& table : tables(conn))
    if (table != "vantic_terminal") out[table] = conn.query("SELECT * FROM " + table + " ORDER BY id");
  return out;
}

std::string settings(const fs::path& database) {
  return "[database]\npath = \"" + database.string() + "\"\n[comm]\nenable_employee_upload = 1\n";
}
std::string settings(const FileCopy& file) { return settings(fs::path(file.path())); }

void send_all(support::ServerFixture& f, const std::vector<Upload>& uploads) {
  for (auto& u : uploads) {
    auto r = f.post(u.endpoint, u.query, u.body);
    EXPECT_EQ(r.status, 200) << u.query;
    EXPECT_EQ(r.body.find("ERROR"), std::string::npos) << u.query << ": " << r.body;
  }
}

int64_t count(support::ServerFixture& f, const std::string& table) {
  return host::to_int(f.conn().query_one("SELECT COUNT(*) AS n FROM " + table)->at("n"));
}

// The ids of a table's rows that `where` selects.
std::vector<int64_t> ids(host::Connection& conn, const std::string& table, const std::string& where) {
  std::vector<int64_t> out;
  for (auto& row : conn.query("SELECT id FROM " + table + " WHERE " + where + " ORDER BY id"))
    out.push_back(host::to_int(row.at("id")));
  return out;
}

const char* const kPunchTables[] = {"vantic_transaction", "vantic_unregister"};

}  // namespace

// The site's bodies were stored by a build whose key of an access event held
// fewer of its fields (schema 5: the person and second; schema 8: also code,
// door, state and verify type), so some of them were kept as one row there.
// Sent again after the upgrade each finds its row: no table grows, and a new
// event is stored once.
TEST(AccUpgrade, ResentUploadsOfAnEarlierBuildStoreNothingTwice) {
  struct Case {
    std::string file;
    int64_t version, punches, unregistered;
  } cases[] = {{"schema5.db", 5, 10, 4}, {"schema8.db", 8, 10, 4}};
  const auto uploads = site_uploads();
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    FileCopy file(c.file);
    Snapshot before;
    {
      host::Connection old(file.path(), 5000, false);
      ASSERT_EQ(host::schema_version(old), c.version);
      before = snapshot(old);
    }
    ASSERT_EQ(before["vantic_transaction"].size(), static_cast<size_t>(c.punches));
    ASSERT_EQ(before["vantic_unregister"].size(), static_cast<size_t>(c.unregistered));

    std::unique_ptr<support::ServerFixture> f;
    const std::string console =
        access_test::console_of([&] { f = std::make_unique<support::ServerFixture>(settings(file)); });
    EXPECT_EQ(host::schema_version(f->conn()), host::kSchemaVersion);
    // One line per step run, with its time and the rows it removed.
    for (int64_t step = c.version + 1; step <= host::kSchemaVersion; ++step)
      EXPECT_TRUE(std::regex_search(console, std::regex("(^|\n)schema step " + std::to_string(step) +
                                                        ": [^\n]+: [0-9]+\\.[0-9]{2} s, [0-9]+ duplicate rows removed\n")))
          << step << "\n" << console;
    int64_t lines = 0;
    for (size_t at = console.find("schema step "); at != std::string::npos; at = console.find("schema step ", at + 1))
      ++lines;
    EXPECT_EQ(lines, host::kSchemaVersion - c.version) << console;

    for (int round = 0; round < 2; ++round) send_all(*f, uploads);
    const Snapshot after = snapshot(f->conn());
    for (auto& [table, rows] : before) {
      SCOPED_TRACE(table);
      ASSERT_EQ(after.at(table).size(), rows.size());
      // Every stored row kept as it was.
      for (size_t i = 0; i < rows.size(); ++i)
        for (auto& [column, value] : rows[i]) EXPECT_EQ(after.at(table)[i].at(column), value) << column;
    }

    // A new event, sent twice, is one row.
    const std::string fresh = "time=2025-02-03 09:00:00\tpin=5101\tcardno=0\teventaddr=1\tevent=0\tindex=30\r\n";
    for (int round = 0; round < 2; ++round)
      f->post("cdata", "SN=ACX5000001&table=tabledata&tablename=transaction&count=1", fresh);
    EXPECT_EQ(count(*f, "vantic_transaction"), c.punches + 1);
  }
}

// A file of schema version 9 holds access events stored before their hash
// (one from before events had a code, one from after) and, stored after
// them, punches of purpose 9 that an attendance terminal of that type sent.
// Upgraded, the events sent again are found, and the terminal's access
// events of a punch's person and second are stored beside it, once each.
TEST(AccUpgrade, PunchesOfPurposeNineAreNotTakenForEarlierEvents) {
  FileCopy file;
  {
    host::Connection conn(file.path(), 5000, false);
    host::migrate(conn, 9);
    conn.exec("INSERT INTO personnel_area (area_code, area_name) VALUES ('2', 'Plant')");
    conn.exec("INSERT INTO vantic_terminal (sn, area_id, product_type) VALUES "
              "('ACX5000001', (SELECT id FROM personnel_area WHERE area_code = '2'), 5), "
              "('ATT9000001', (SELECT id FROM personnel_area WHERE area_code = '2'), 9)");
    conn.exec("INSERT INTO personnel_employee (emp_code) VALUES ('5101')");
    conn.exec("INSERT INTO personnel_employee_area (employee_id, area_id) SELECT e.id, a.id "
              "FROM personnel_employee e, personnel_area a WHERE a.area_code = '2'");
    // In the order the rows were stored; the key columns of each table
    // hold what the builds of their time wrote.
    const std::string columns =
        " (emp_code, punch_time, punch_state, verify_type, terminal_sn, purpose, event_code, event_point, card_no) ";
    for (const char* row : {"('5101', '2025-02-03 07:00:00', '0', 1, 'ACX5000001', 9, NULL, '', '')",
                            "('5101', '2025-02-03 07:00:01', '0', 1, 'ACX5000001', 9, '0', '1', '0')",
                            "('5101', '2025-02-03 08:00:00', '0', 1, 'ATT9000001', 9, NULL, '', '')"})
      conn.exec("INSERT INTO vantic_transaction" + columns + "VALUES " + std::string(row));
    for (const char* row : {"('', '2025-02-03 07:00:02', '2', 200, 'ACX5000001', 9, NULL, '', '')",
                            "('', '2025-02-03 07:00:03', '2', 200, 'ACX5000001', 9, '8', '1', '0')",
                            "('', '2025-02-03 08:00:00', '0', 1, 'ATT9000001', 9, NULL, '', '')"})
      conn.exec("INSERT INTO vantic_unregister" + columns + "VALUES " + std::string(row));
  }
  support::ServerFixture f(settings(file));
  ASSERT_EQ(host::schema_version(f.conn()), host::kSchemaVersion);

  const std::string resent =
      "time=2025-02-03 07:00:00\tpin=5101\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=0\tverifytype=1\tindex=1\r\n"
      "time=2025-02-03 07:00:01\tpin=5101\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=0\tverifytype=1\tindex=2\r\n"
      "time=2025-02-03 07:00:02\tpin=0\tcardno=0\teventaddr=1\tevent=8\tinoutstatus=2\tverifytype=200\tindex=3\r\n"
      "time=2025-02-03 07:00:03\tpin=0\tcardno=0\teventaddr=1\tevent=8\tinoutstatus=2\tverifytype=200\tindex=4\r\n";
  const std::string fresh =
      "time=2025-02-03 08:00:00\tpin=5101\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=0\tverifytype=1\tindex=1\r\n"
      "time=2025-02-03 08:00:00\tpin=5101\tcardno=0\teventaddr=2\tevent=0\tinoutstatus=0\tverifytype=1\tindex=2\r\n"
      "time=2025-02-03 08:00:01\tpin=5101\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=0\tverifytype=1\tindex=3\r\n"
      "time=2025-02-03 08:00:00\tpin=0\tcardno=0\teventaddr=1\tevent=8\tinoutstatus=0\tverifytype=1\tindex=4\r\n";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(f.post("cdata", "SN=ACX5000001&table=tabledata&tablename=transaction&count=4", resent).body,
              "transaction=4");
    EXPECT_EQ(f.post("cdata", "SN=ATT9000001&table=tabledata&tablename=transaction&count=4", fresh).body,
              "transaction=4");
    EXPECT_EQ(count(f, "vantic_transaction"), 3 + 3);
    EXPECT_EQ(count(f, "vantic_unregister"), 3 + 1);
  }
  // Only the event from before codes is marked.
  for (const char* table : {"vantic_transaction", "vantic_unregister"})
    EXPECT_EQ(f.conn().query("SELECT id FROM " + std::string(table) + " WHERE event_before_code = 1").size(), 1u)
        << table;
}

// Files of a site where an attendance terminal of product type 9 punched
// (purpose 9) before any access event with a code reached the file
// (fixtures/type9_uploads.txt), written by the schema-8 and schema-9 builds,
// and the schema-9 one as the schema-10 build upgraded it, which marked
// those punches as access events stored before codes. The operator may have
// deleted the terminal before the upgrade (its punches keep its serial
// number), or changed its type: then nothing in the file says what its
// punches are, and the schema-11 build marked them too. Upgraded, no punch
// is marked, and the terminal's access events of a punch's person and
// second (two doors, by upload and by query answer), once it is registered
// again, are stored, once each.
TEST(AccUpgrade, PunchesOfATypeNineDeviceStoredFirstAreNotTakenForEarlierEvents) {
  // What the operator did with the sqlite3 shell before the upgrade.
  const std::string kAsStored;
  const std::string kDeleted = "DELETE FROM vantic_terminal WHERE sn = 'ATT9000001'";
  const std::string kRetyped = "UPDATE vantic_terminal SET product_type = 1 WHERE sn = 'ATT9000001'";
  struct Case {
    std::string file;
    int64_t version, marked;
    std::vector<std::string> changes;
  } cases[] = {{"type9_schema8.db", 8, 0, {kAsStored, kDeleted, kRetyped}},
               {"type9_schema9.db", 9, 0, {kAsStored, kDeleted, kRetyped}},
               {"type9_schema10.db", 10, 3, {kAsStored, kDeleted, kRetyped}},
               // Deleted, or given type 1, before the schema-11 build upgraded it.
               {"type9_deleted_schema11.db", 11, 3, {kAsStored}},
               {"type9_retyped_schema11.db", 11, 3, {kAsStored}}};
  for (auto& c : cases) {
    for (auto& change : c.changes) {
      SCOPED_TRACE(c.file + " " + change);
      FileCopy file(c.file);
      {
        host::Connection old(file.path(), 5000, false);
        ASSERT_EQ(host::schema_version(old), c.version);
        int64_t marked = 0;
        if (c.version >= 10)
          for (const char* table : kPunchTables) marked += ids(old, table, "event_before_code = 1").size();
        ASSERT_EQ(marked, c.marked);
        if (!change.empty()) old.exec(change);
      }
      support::ServerFixture f(settings(file));
      ASSERT_EQ(host::schema_version(f.conn()), host::kSchemaVersion);
      for (const char* table : kPunchTables)
        EXPECT_TRUE(ids(f.conn(), table, "event_before_code = 1").empty()) << table;

      // A deleted terminal registers again and is approved.
      if (ids(f.conn(), "vantic_terminal", "sn = 'ATT9000001'").empty()) {
        f.get("cdata", "SN=ATT9000001&options=all&pushver=2.4.1&language=69&DeviceType=att");
        ASSERT_EQ(f.conn().exec("UPDATE vantic_terminal SET area_id = (SELECT id FROM personnel_area "
                                "WHERE area_code = '2') WHERE sn = 'ATT9000001'"),
                  1);
      }
      const int64_t punches = count(f, "vantic_transaction");
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(f.post("cdata", "SN=ATT9000001&table=tabledata&tablename=transaction&count=1",
                         "time=2025-02-03 08:00:00\tpin=5101\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=0\t"
                         "verifytype=1\tindex=7\r\n")
                      .body,
                  "transaction=1");
        EXPECT_EQ(f.post("querydata", "SN=ATT9000001&type=tabledata&tablename=transaction&count=1",
                         "transaction cardno=0\tpin=5101\tverified=1\teventaddr=2\teventtype=0\tinoutstate=0\t"
                         "time_second=806400000\tindex=8\r\n")
                      .status,
                  200);
        EXPECT_EQ(count(f, "vantic_transaction"), punches + 2) << round;
      }
    }
  }
}

// The marks a file of the schema-5 build gets: its access events, stored
// before events had a code, whether this build upgrades it or the schema-10
// build did and this one goes on from there. A resend of one finds it.
TEST(AccUpgrade, EventsStoredBeforeCodesStayMarkedOnAFileUpgradedTwice) {
  for (const char* fixture : {"schema5.db", "schema5_schema10.db"}) {
    SCOPED_TRACE(fixture);
    FileCopy file(fixture);
    support::ServerFixture f(settings(file));
    ASSERT_EQ(host::schema_version(f.conn()), host::kSchemaVersion);
    for (const char* table : kPunchTables) {
      SCOPED_TRACE(table);
      const auto marked = ids(f.conn(), table, "event_before_code = 1");
      EXPECT_FALSE(marked.empty());
      EXPECT_EQ(marked, ids(f.conn(), table, "purpose = 9"));
    }
    const int64_t punches = count(f, "vantic_transaction");
    send_all(f, site_uploads());
    EXPECT_EQ(count(f, "vantic_transaction"), punches);
  }
}

// A stop signal that comes while the server upgrades a file ends the start
// after the step under way, before the server listens, with status 0: that
// step is committed, the next start goes on with the rest. The last step is
// one like the others (on a schema-12 file, the whole upgrade). The signal
// waits blocked when the binary starts (a shell sends it to itself, then
// becomes the server): the server blocks it until it listens, so the first
// step ends the start.
TEST(AccUpgrade, AStopSignalEndsTheUpgradeAfterTheStepUnderWay) {
  using namespace std::chrono_literals;
  struct Case {
    std::string file, signal;
    int sig;
    int64_t step;
    std::string then;
    int64_t punches;
  } cases[] = {
      {"schema5.db", "TERM", SIGTERM, 6, "the next start goes on with step 7", 10},
      {"type9_deleted_schema11.db", "TERM", SIGTERM, 12, "the next start goes on with step 13", 5},
      {"crlf_schema12.db", "TERM", SIGTERM, 13, "the upgrade is complete", 2},
      {"crlf_schema12.db", "INT", SIGINT, 13, "the upgrade is complete", 2},
      {"crlf_schema12.db", "HUP", SIGHUP, 13, "the upgrade is complete", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file + " SIG" + c.signal);
    support::OperatorFolder site;
    const fs::path database = site.dir / "data" / "termgate.db";
    fs::create_directories(database.parent_path());
    fs::copy_file(kFixtures / c.file, database);
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, c.sig);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);
    std::string out;
    {
      // The shell inherits the mask; the signal it sends itself stays
      // pending through exec.
      support::Termgate server(site.dir, {"-c", "kill -" + c.signal + " $$ && exec \"$0\" --config termgate.toml",
                                          TERMGATE_BINARY},
                               "/bin/sh");
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
      EXPECT_EQ(server.wait_exit(30s), 0) << server.err();
      out = server.out();
    }
    EXPECT_NE(out.find("schema step " + std::to_string(c.step) + ": "), std::string::npos) << out;
    EXPECT_EQ(out.find("schema step " + std::to_string(c.step + 1) + ": "), std::string::npos) << out;
    EXPECT_NE(out.find("termgate stopping: stopped after schema step " + std::to_string(c.step) + " of " +
                       std::to_string(host::kSchemaVersion) + ": " + c.then + "\ntermgate stopped\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    {
      host::Connection conn(database.string(), 5000, false);
      EXPECT_EQ(host::schema_version(conn), c.step);
    }
    support::ServerFixture f(settings(database));
    EXPECT_EQ(host::schema_version(f.conn()), host::kSchemaVersion);
    EXPECT_EQ(count(f, "vantic_transaction"), c.punches);
  }
}

namespace {

// The events of the smaller file; the bound on the peak memory the larger
// one may add. Upgraded with its sorts in memory, the larger file held some
// 40 MiB more; with them spilled, a few.
constexpr int64_t kSmallFile = 60'000;
constexpr long kBoundKib = 16 * 1024;

// An earlier build's file of `events` access events (fixtures/access_events.sql)
// with the server's page size, as a site's file has.
void fill_with_events(const FileCopy& file, int64_t events) {
  std::ifstream in(kFixtures / "access_events.sql");
  const std::string fill((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(fill.empty());
  host::Connection conn(file.path(), 5000, false);
  conn.query("PRAGMA journal_mode = DELETE");
  conn.query("PRAGMA page_size = 16384");
  conn.exec("VACUUM");
  conn.query("PRAGMA journal_mode = WAL");
  conn.exec(fill, {Value(events)});
}

}  // namespace

// The schema steps sort whole tables (the index of the events stored before
// their hash holds every event of such a file). Their sorts spill to
// temporary files beyond a bound: the peak memory of a start that upgrades
// a file five times larger is about the same.
TEST(AccUpgrade, UpgradeMemoryDoesNotGrowWithTheFile) {
  if (!support::kResidentSetCounts) GTEST_SKIP() << "memory bounds are checked in plain builds only";
  auto growth_kib = [](int64_t events) -> long {
    FileCopy file("schema8.db");
    fill_with_events(file, events);
    support::resident_kib();
    if (!support::reset_peak_resident()) return -1;
    const long before = support::peak_resident_kib();
    support::ServerFixture f(settings(file));
    EXPECT_EQ(count(f, "vantic_transaction"), events + 10);
    return support::peak_resident_kib() - before;
  };
  const long small = growth_kib(kSmallFile);
  if (small < 0) GTEST_SKIP() << "the kernel does not let the peak resident set be reset";
  const long large = growth_kib(5 * kSmallFile);
  EXPECT_LT(large - small, kBoundKib) << "upgrade of " << kSmallFile << " events: +" << small / 1024
                                      << " MiB, of five times as many: +" << large / 1024 << " MiB";
}

namespace {

// A stored value as a device meant it: without the CR of a CR LF line end.
Value without_line_end(const Value& v) {
  if (!v.is_text() || !v.as_text().ends_with('\r')) return v;
  return Value(v.as_text().substr(0, v.as_text().size() - 1));
}

// The rows of a table that `where` selects, in id order.
std::vector<host::Row> rows_of(host::Connection& conn, const std::string& table, const std::string& where) {
  return conn.query("SELECT * FROM " + table + " WHERE " + where + " ORDER BY id");
}

const char* const kCrlfTables[] = {"personnel_employee", "vantic_biodata",  "vantic_transaction",
                                   "vantic_unregister",  "vantic_terminallog", "vantic_errorcommandlog",
                                   "vantic_terminalworkcode", "vantic_terminallocation"};

}  // namespace

// A file of the schema-12 build, whose devices ended their record lines with
// CR LF (fixtures/crlf_uploads.txt): that build kept the CR in each record's
// last item, so cards, names, work codes, templates, template indexes and
// versions, and operation and error records ended in CR, and some records
// sent again with LF became second rows. Upgraded, the values lose that
// CR, each record stored twice is one row (the newer), every other row is
// kept as it was, and the records sent again with LF store nothing new. A
// second start changes nothing.
TEST(AccUpgrade, ValuesStoredWithTheCrOfALineEndLoseItAndRecordsStoredTwiceAreOneRow) {
  FileCopy file("crlf_schema12.db");
  Snapshot before;
  {
    host::Connection old(file.path(), 5000, false);
    ASSERT_EQ(host::schema_version(old), 12);
    before = snapshot(old);
  }
  std::unique_ptr<support::ServerFixture> f;
  std::string console = access_test::console_of([&] { f = std::make_unique<support::ServerFixture>(settings(file)); });
  ASSERT_EQ(host::schema_version(f->conn()), host::kSchemaVersion);
  EXPECT_TRUE(std::regex_search(console, std::regex("(^|\n)schema step 13: [^\n]+: [0-9]+\\.[0-9]{2} s, 3 duplicate "
                                                    "rows removed\n")))
      << console;

  const std::string person = "employee_id = (SELECT id FROM personnel_employee WHERE emp_code = ";
  struct Expect {
    std::string table, where, column, value;
  } expected[] = {
      {"personnel_employee", "emp_code = '5101'", "card_no", "777"},
      {"personnel_employee", "emp_code = '5102'", "acc_group", "3"},
      {"personnel_employee", "emp_code = '5103'", "card_no", "555"},
      {"vantic_biodata", "bio_type = 1 AND bio_no = 6", "bio_tmp", "QUJDRA=="},
      {"vantic_biodata", "bio_type = 1 AND bio_no = 3", "bio_tmp", "RUZHSA=="},
      // Members whose indexes met: the one sent later wins.
      {"vantic_biodata", "bio_type = 2 AND " + person + "'5101')", "bio_tmp", R"({"0": "RkFDRTI="})"},
      {"vantic_biodata", "bio_type = 2 AND " + person + "'5102')", "bio_tmp", R"({"0": "RkFDRQ=="})"},
      // Rows whose versions met: the newer row, with the members of both.
      {"vantic_biodata", "bio_type = 9 AND " + person + "'5101')", "minor_ver", "8"},
      {"vantic_biodata", "bio_type = 9 AND " + person + "'5101')", "bio_tmp", R"({"0": "TUJJTzI="})"},
      {"vantic_biodata", "bio_type = 9 AND " + person + "'5102')", "bio_tmp", R"({"1": "TUJJTzI="})"},
      {"vantic_transaction", "emp_code = '5101'", "work_code", "8"},
      {"vantic_transaction", "emp_code = '5102'", "crc", "C0FFEE"},
      {"vantic_terminallog", "action_name = '4'", "param3", "0"},
      {"vantic_terminallog", "action_name = '5'", "param3", "0"},
      {"vantic_errorcommandlog", "error_code = '-12'", "cmd", "41"},
      {"vantic_errorcommandlog", "error_code = '-13'", "cmd", "42"},
  };
  for (auto& e : expected) {
    SCOPED_TRACE(e.table + " " + e.where);
    const auto rows = rows_of(f->conn(), e.table, e.where);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(host::text(rows[0].at(e.column)), e.value) << e.column;
  }

  // No value of the tables devices fill ends in CR any more, nor does a
  // member of a multi-template row (JSON writes a CR as \r).
  const Snapshot after = snapshot(f->conn());
  auto line_ends = [](const Snapshot& s) {
    int64_t n = 0;
    for (const char* table : kCrlfTables)
      for (auto& row : s.at(table))
        for (auto& [column, value] : row)
          if (value.is_text() && (value.as_text().ends_with('\r') || value.as_text().find("\\r\"") != std::string::npos))
            ++n;
    return n;
  };
  EXPECT_GE(line_ends(before), 12);
  EXPECT_EQ(line_ends(after), 0);

  // Every other row as it was; the older of each twin gone.
  std::map<std::string, size_t> removed;
  for (auto& [table, rows] : before) {
    SCOPED_TRACE(table);
    std::map<int64_t, const host::Row*> kept;
    for (auto& row : after.at(table)) kept[host::to_int(row.at("id"))] = &row;
    for (auto& row : rows) {
      auto it = kept.find(host::to_int(row.at("id")));
      if (it == kept.end()) {
        ++removed[table];
        continue;
      }
      for (auto& [column, value] : row) {
        if (table == "vantic_biodata" && column == "bio_tmp") continue;  // checked above
        EXPECT_EQ(it->second->at(column), without_line_end(value)) << column;
      }
    }
    EXPECT_EQ(after.at(table).size() + (removed.contains(table) ? removed.at(table) : 0), rows.size());
  }
  EXPECT_EQ(removed, (std::map<std::string, size_t>{
                         {"vantic_biodata", 1}, {"vantic_errorcommandlog", 1}, {"vantic_terminallog", 1}}));

  // A second start finds nothing to do.
  f.reset();
  console = access_test::console_of([&] { f = std::make_unique<support::ServerFixture>(settings(file)); });
  EXPECT_EQ(console.find("schema step"), std::string::npos) << console;
  EXPECT_EQ(snapshot(f->conn()), after);

  // Every record sent again with LF finds its row.
  std::map<std::string, int64_t> counts;
  for (const char* table : kCrlfTables) counts[table] = count(*f, table);
  send_all(*f, site_uploads("crlf_uploads.txt", "\n"));
  for (const char* table : kCrlfTables) EXPECT_EQ(count(*f, table), counts[table]) << table;
  EXPECT_EQ(host::text(rows_of(f->conn(), "vantic_biodata", "bio_type = 2 AND " + person + "'5102')")[0].at("bio_tmp")),
            R"({"0": "RkFDRQ=="})");
}

// Which row of a twin stays does not depend on which of the two held the
// CR: the newer one stays, with its values without it. Only one CR at the
// end of a value is a line end's; one inside a value is data.
TEST(AccUpgrade, TheNewerRowOfATwinStaysAndOnlyALineEndCrGoes) {
  FileCopy file;
  {
    host::Connection conn(file.path(), 5000, false);
    host::migrate(conn, 12);
    conn.exec("INSERT INTO vantic_terminal (sn) VALUES ('ATX5000001')");
    const std::string columns = "INSERT INTO vantic_terminallog (id, terminal_id, action_name, action_time, param3) "
                                "VALUES (:p1, (SELECT id FROM vantic_terminal), :p2, '2025-02-03 08:00:00', :p3)";
    struct Stored {
      int64_t id;
      std::string action, param3;
    } rows[] = {
        {1, "4", "0"},         // sent with LF first...
        {2, "4", "0\r"},       // ...then with CR LF: this one stays
        {3, "5", "0\r"},       // sent with CR LF first...
        {4, "5", "0"},         // ...then with LF: this one stays
        {5, "6", "a\rb"},      // a CR inside stays
        {6, "7", "x\r\r"},     // only the last CR is a line end's
        {7, "8", "y"},         // nothing to change
    };
    for (auto& r : rows) conn.exec(columns, {Value(r.id), Value(r.action), Value(r.param3)});
  }
  support::ServerFixture f(settings(file));
  ASSERT_EQ(host::schema_version(f.conn()), host::kSchemaVersion);
  std::vector<std::pair<int64_t, std::string>> got;
  for (auto& row : f.conn().query("SELECT id, param3 FROM vantic_terminallog ORDER BY id"))
    got.emplace_back(host::to_int(row.at("id")), host::text(row.at("param3")));
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {2, "0"}, {4, "0"}, {5, "a\rb"}, {6, "x\r"}, {7, "y"}}));
}

// Template rows whose versions meet once the CR is gone are folded key by
// key, however many keys: more than the fold reads at a time, of two to four
// rows each. The newest row stays (the latest update time, one without a
// time the oldest, then the highest id) with its template; a multi-template
// row also takes the members only older rows hold. A row without a twin
// only loses its CR.
TEST(AccUpgrade, ManyTemplateRowsWhoseVersionsMeetFoldEachIntoItsNewest) {
  constexpr int kPeople = 200;  // three doubled keys each
  FileCopy file;
  struct Kept {
    int64_t id;
    std::string major, minor, tmp;
    bool operator==(const Kept&) const = default;
  };
  std::vector<Kept> expected;
  {
    host::Connection conn(file.path(), 5000, false);
    host::migrate(conn, 12);
    host::DbTransaction tx(conn);
    int64_t id = 0;
    auto add = [&](int64_t person, int type, int no, const std::string& major, const std::string& minor,
                   std::optional<std::string> time, const std::string& tmp) {
      conn.exec("INSERT INTO vantic_biodata (id, employee_id, bio_type, bio_no, major_ver, minor_ver, bio_tmp, "
                "update_time) VALUES (:p1, :p2, :p3, :p4, :p5, :p6, :p7, :p8)",
                {Value(++id), Value(person), Value(type), Value(no), Value(major), Value(minor),
                 Value(tmp), time ? Value(*time) : Value()});
      return id;
    };
    for (int p = 1; p <= kPeople; ++p) {
      conn.exec("INSERT INTO personnel_employee (id, emp_code) VALUES (:p1, :p2)",
                {Value(p), Value(std::to_string(6000 + p))});
      const std::string n = std::to_string(p);
      // The row with the CR is the newer by its time, though not by its id.
      const int64_t a = add(p, 1, 0, "10", "0\r", "2025-01-02 00:00:00", "new" + n);
      add(p, 1, 0, "10", "0", "2025-01-01 00:00:00", "old" + n);
      expected.push_back({a, "10", "0", "new" + n});
      // A row without a time is the oldest.
      add(p, 9, 0, "5\r", "8", std::nullopt, R"({"0": "n", "1": "n"})");
      const int64_t b = add(p, 9, 0, "5", "8\r", "2025-01-03 00:00:00", R"({"2": "b)" + n + R"("})");
      add(p, 9, 0, "5", "8", "2025-01-02 00:00:00", R"({"1": "a", "2": "a"})");
      expected.push_back({b, "5", "8", R"({"0": "n", "1": "a", "2": "b)" + n + R"("})"});
      // Of the same time, the highest id.
      int64_t c = 0;
      for (const char* major : {"10", "10\r"})
        for (const char* minor : {"0", "0\r"}) c = add(p, 1, 1, major, minor, "2025-01-01 00:00:00", "c" + n);
      expected.push_back({c, "10", "0", "c" + n});
      expected.push_back({add(p, 1, 2, "10", "0\r", "2025-01-01 00:00:00", "alone" + n), "10", "0", "alone" + n});
    }
    tx.commit();
  }
  std::unique_ptr<support::ServerFixture> f;
  const std::string console =
      access_test::console_of([&] { f = std::make_unique<support::ServerFixture>(settings(file)); });
  EXPECT_NE(console.find(", " + std::to_string(6 * kPeople) + " duplicate rows removed\n"), std::string::npos)
      << console;
  std::vector<Kept> got;
  for (auto& row : f->conn().query("SELECT id, major_ver, minor_ver, bio_tmp FROM vantic_biodata ORDER BY id"))
    got.push_back({host::to_int(row.at("id")), host::text(row.at("major_ver")), host::text(row.at("minor_ver")),
                   host::text(row.at("bio_tmp"))});
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, expected[i].id);
    EXPECT_EQ(got[i].major, expected[i].major);
    EXPECT_EQ(got[i].minor, expected[i].minor);
    EXPECT_EQ(got[i].tmp, expected[i].tmp);
  }
}

// A device's position is copied from its latest fix as the fix was stored:
// with the CR of the fix's line end after whichever coordinate was its last
// item. The upgrade takes it off the position with the fixes: a fix sent
// again is the row stored before and moves no position, so nothing later
// would.
TEST(AccUpgrade, ADevicePositionCopiedFromAFixLosesTheCrWithTheFix) {
  FileCopy file("crlf_schema12.db");
  struct Device {
    std::string sn, latitude, longitude, body;
  } devices[] = {
      {"ATX5000001", "48.1352\r", "11.5821", "GPS Time=2025-02-03 08:00:00\tLongitude=11.5821\tLatitude=48.1352\n"},
      {"ACX5000001", "48.1353", "11.5822\r", "GPS Time=2025-02-03 08:05:00\tLatitude=48.1353\tLongitude=11.5822\n"},
  };
  {
    // As the schema-12 build stored the fixes of lines ended with CR LF.
    host::Connection conn(file.path(), 5000, false);
    for (auto& d : devices) {
      const std::string device = "(SELECT id FROM vantic_terminal WHERE sn = :p1)";
      conn.exec("INSERT INTO vantic_terminallocation (terminal_id, gps_time, latitude, longitude) VALUES (" + device +
                    ", :p2, :p3, :p4)",
                {Value(d.sn), Value(d.body.substr(9, 19)), Value(d.latitude), Value(d.longitude)});
      ASSERT_EQ(conn.exec("UPDATE vantic_terminal SET gps_location = :p1 WHERE sn = :p2",
                          {Value(d.latitude + "," + d.longitude), Value(d.sn)}),
                1);
    }
  }
  support::ServerFixture f(settings(file));
  ASSERT_EQ(host::schema_version(f.conn()), host::kSchemaVersion);
  auto position = [&](const std::string& sn) {
    return host::text(f.conn().query_one("SELECT gps_location FROM vantic_terminal WHERE sn = :p1", {Value(sn)})
                          ->at("gps_location"));
  };
  EXPECT_EQ(position("ATX5000001"), "48.1352,11.5821");
  EXPECT_EQ(position("ACX5000001"), "48.1353,11.5822");
  for (auto& d : devices) {
    SCOPED_TRACE(d.sn);
    auto r = f.post("cdata", "SN=" + d.sn + "&table=LOCATION_INFO", d.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
  }
  EXPECT_EQ(count(f, "vantic_terminallocation"), 2);
  EXPECT_EQ(position("ATX5000001"), "48.1352,11.5821");
  EXPECT_EQ(position("ACX5000001"), "48.1353,11.5822");
  EXPECT_EQ(f.conn().query("SELECT id FROM vantic_terminallocation WHERE instr(latitude || longitude, char(13)) > 0").size(),
            0u);
}
