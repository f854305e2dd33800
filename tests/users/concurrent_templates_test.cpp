// Several devices uploading templates of the same people at once, through
// the real server on one SQLite file: no row doubled, no member lost.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "host/base/json.h"
#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

namespace {

void add_people(ServerFixture& f, int count) {
  for (int i = 0; i < count; ++i) {
    host::Employee e;
    e.emp_code = std::to_string(1000 + i);
    host::objects<host::Employee>(f.conn()).insert(e);
    host::add_employee_area(f.conn(), e.id, f.ordinary_area());
  }
}

// Every device posts its own body at the same moment, on its own connection;
// the answers in device order.
std::vector<std::string> upload_at_once(ServerFixture& f, const std::vector<std::string>& sns,
                                        const std::vector<std::string>& bodies) {
  std::vector<std::string> answers(sns.size());
  std::barrier start(static_cast<std::ptrdiff_t>(sns.size()));
  std::vector<std::thread> devices;
  for (size_t i = 0; i < sns.size(); ++i)
    devices.emplace_back([&, i] {
      support::HttpClient client(f.port(), "127.0.0.1", std::chrono::seconds(60));
      start.arrive_and_wait();
      answers[i] = client.post("/vantic/cdata", "SN=" + sns[i] + "&table=OPERLOG&OpStamp=1", bodies[i]).body;
    });
  for (auto& d : devices) d.join();
  return answers;
}

int64_t template_rows(ServerFixture& f, int64_t type) {
  return host::objects<host::BioData>(f.conn()).count({{"bio_type", Value(type)}});
}

}  // namespace

TEST(ConcurrentTemplates, SameNewTemplatesFromManyDevicesMakeOneRowEach) {
  ServerFixture f;
  add_people(f, 100);
  // 300 fingerprints, then a face of every person in two lines (two face
  // indexes), so the second line finds the row the first one made.
  std::string body;
  for (int i = 0; i < 100; ++i)
    for (int finger = 0; finger < 3; ++finger)
      body += "FP PIN=" + std::to_string(1000 + i) + "\tFID=" + std::to_string(finger) + "\tTMP=FP" +
              std::to_string(i) + "x" + std::to_string(finger) + "\n";
  for (int i = 0; i < 100; ++i)
    for (int index = 0; index < 2; ++index)
      body += "FACE PIN=" + std::to_string(1000 + i) + "\tFID=" + std::to_string(index) + "\tVALID=1\tTMP=F" +
              std::to_string(i) + "x" + std::to_string(index) + "\n";

  std::vector<std::string> sns;
  for (int d = 0; d < 8; ++d) {
    sns.push_back("TPL0000" + std::to_string(d));
    f.add_device(sns.back());
  }
  const auto answers = upload_at_once(f, sns, std::vector<std::string>(sns.size(), body));
  for (auto& a : answers) EXPECT_EQ(a, "OK:500\n");

  EXPECT_EQ(template_rows(f, host::bioFinger), 300);
  EXPECT_EQ(template_rows(f, host::bioFace), 100);
  // Every face row holds both indexes: no later line failed on a doubled row.
  for (auto& row : host::objects<host::BioData>(f.conn()).filter({{"bio_type", Value(host::bioFace)}}))
    EXPECT_EQ(host::json_parse(row.bio_tmp).as_map().size(), 2u) << row.employee_id;
}

TEST(ConcurrentTemplates, MembersAddedAtOnceToTheSameRowsAreAllKept) {
  ServerFixture f;
  add_people(f, 200);
  // Every person has a finger-vein row holding index 0.
  f.add_device("VEIN0000");
  std::string base;
  for (int i = 0; i < 200; ++i)
    base += "FVEIN PIN=" + std::to_string(1000 + i) + "\tFID=1\tIndex=0\tValid=1\tTmp=base\n";
  ASSERT_EQ(f.post("cdata", "SN=VEIN0000&table=OPERLOG&OpStamp=1", base).body, "OK:200\n");
  // Each of four devices adds its own index to all 200 rows.
  std::vector<std::string> sns, bodies;
  for (int d = 1; d <= 4; ++d) {
    sns.push_back("VEIN000" + std::to_string(d));
    f.add_device(sns.back());
    std::string body;
    for (int i = 0; i < 200; ++i)
      body += "FVEIN PIN=" + std::to_string(1000 + i) + "\tFID=1\tIndex=" + std::to_string(d) +
              "\tValid=1\tTmp=d" + std::to_string(d) + "\n";
    bodies.push_back(body);
  }
  const auto answers = upload_at_once(f, sns, bodies);
  for (auto& a : answers) EXPECT_EQ(a, "OK:200\n");

  const auto rows = host::objects<host::BioData>(f.conn()).filter({{"bio_type", Value(host::bioVein)}});
  ASSERT_EQ(rows.size(), 200u);
  size_t members = 0;
  for (auto& row : rows) members += host::json_parse(row.bio_tmp).as_map().size();
  EXPECT_EQ(members, 200u * 5);
}
