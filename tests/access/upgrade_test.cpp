// Database files that earlier builds wrote over HTTP (fixtures/make_db.sh),
// upgraded by starting the server on a copy: each schema step says on the
// console what it did, nothing stored is lost, and the site's uploads sent
// again store nothing twice.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "access/fixture.h"
#include "host/store/db.h"
#include "host/store/schema.h"
#include "support/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using host::Value;

const fs::path kFixtures = fs::path(TERMGATE_SOURCE_DIR) / "tests/access/fixtures";

struct Upload {
  std::string endpoint, query, body;
};

// The requests of site_uploads.txt, as make_db.sh sends them.
std::vector<Upload> site_uploads() {
  std::ifstream in(kFixtures / "site_uploads.txt");
  if (!in) throw std::runtime_error("site_uploads.txt is missing");
  std::vector<Upload> out;
  std::string line, eol;
  while (std::getline(in, line)) {
    if (line.starts_with("> ")) {
      const size_t blank = line.find(' ', 2);
      out.push_back({line.substr(2, blank - 2), line.substr(blank + 1), ""});
      eol = out.back().query.find("tablename=") != std::string::npos ? "\r\n" : "\n";
    } else if (!out.empty() && !line.empty() && line[0] != '#') {
      out.back().body += line + eol;
    }
  }
  if (out.empty()) throw std::runtime_error("site_uploads.txt holds no request");
  return out;
}

// A copy of a fixture file in a temporary folder of its own.
class FileCopy {
 public:
  explicit FileCopy(const std::string& fixture) {
    std::string pattern = (fs::temp_directory_path() / "termgate-upgrade-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    dir_ = pattern;
    path_ = dir_ / "site.db";
    fs::copy_file(kFixtures / fixture, path_);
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

std::string settings(const FileCopy& file) {
  return "[database]\npath = \"" + file.path() + "\"\n[comm]\nenable_employee_upload = 1\n";
}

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
