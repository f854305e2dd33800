// The template tables: "templatev10", "fvtemplate", "facev7", "biodata".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "access/fixture.h"
#include "host/base/json.h"
#include "users/template_rows.h"

using access_test::AccessFixture;
using namespace std::chrono_literals;
using access_test::Caller;
using host::Value;

namespace {

std::string fp(const std::string& pin, const std::string& finger, const std::string& tmp) {
  return "templatev10 pin=" + pin + "\tfingerid=" + finger + "\tsize=4\tvalid=1\ttemplate=" + tmp + "\n";
}
std::string fv(const std::string& pin, const std::string& finger, const std::string& index, const std::string& tmp) {
  return "fvtemplate pin=" + pin + "\tfingerid=" + finger + "\tindex=" + index + "\ttemplate=" + tmp + "\n";
}
std::string face(const std::string& pin, const std::string& index, const std::string& tmp) {
  return "facev7 pin=" + pin + "\tfaceid=" + index + "\tvalid=1\tsize=4\tface=" + tmp + "\n";
}
std::string bio(const std::string& pin, int type, const std::string& no, const std::string& index, const std::string& tmp,
                const std::string& extra = "") {
  return "biodata pin=" + pin + "\tno=" + no + "\tindex=" + index + "\tvalid=1\tduress=1\ttype=" + std::to_string(type) +
         "\tmajorver=5\tminorver=8" + extra + "\ttmp=" + tmp + "\n";
}

}  // namespace

TEST(AccTemplatev10, InsertUnchangedAndChangedUpload) {
  for (Caller caller : {Caller::cdata, Caller::querydata}) {
    SCOPED_TRACE(access_test::caller_name(caller));
    AccessFixture f;
    auto emp = f.add_employee("101");
    EXPECT_EQ(f.upload("templatev10", fp("101", "06", "AAAA"), "1", caller).body, "templatev10=1");
    auto rows = f.templates(emp);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bio_type, host::bioFinger);
    EXPECT_EQ(rows[0].bio_no, 6);
    EXPECT_EQ(rows[0].major_ver, "10");
    EXPECT_EQ(rows[0].minor_ver, "0");
    EXPECT_EQ(rows[0].bio_tmp, "AAAA");
    EXPECT_EQ(rows[0].sn, AccessFixture::kSn);
    EXPECT_FALSE(f.cached_template(rows[0].id, "6"));
    EXPECT_EQ(f.panel().fp_alg_ver, "10");
    EXPECT_TRUE(f.panel().upload_time);

    // The same template again writes nothing.
    f.mark_templates_old();
    f.upload("templatev10", fp("101", "06", "AAAA"), "1", caller);
    EXPECT_EQ(f.templates(emp)[0].sn, "OLD");
    EXPECT_FALSE(f.cached_template(rows[0].id, "6"));

    // A changed one updates the row and announces the template.
    f.upload("templatev10", fp("101", "06", "BBBB"), "1", caller);
    rows = f.templates(emp);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bio_tmp, "BBBB");
    EXPECT_EQ(rows[0].sn, AccessFixture::kSn);
    EXPECT_EQ(f.cached_template(rows[0].id, "6"), "BBBB");
  }
}

TEST(AccTemplatev10, OneFingerNeverGetsASecondRow) {
  AccessFixture f;
  auto emp = f.add_employee("101");
  // The finger's row of this table's version takes the new template; a row
  // of another minor version (a biodata upload's) is not this table's.
  auto a = f.add_template(emp, host::bioFinger, 3, "10", "OLD1", "0");
  auto b = f.add_template(emp, host::bioFinger, 3, "10", "OLD2", "1");
  f.upload("templatev10", fp("101", "3", "NEW"));
  auto rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bio_tmp, "NEW");
  EXPECT_EQ(rows[1].bio_tmp, "OLD2");
  EXPECT_EQ(f.cached_template(a.id, "3"), "NEW");
  EXPECT_FALSE(f.cached_template(b.id, "3"));
}

TEST(AccTemplatev10, SkippedRecordsAndRights) {
  AccessFixture f;
  auto emp = f.add_employee("101");
  auto disabled = f.add_employee("999");
  const std::string body = fp("555", "1", "AAAA") +                           // nobody
                           fp("999", "1", "AAAA") +                           // disabled PIN
                           "templatev10 pin=101\tfingerid=2\n" +              // no template
                           "templatev10 pin=101\ttemplate=\n" +               // no finger id
                           fp("101", "x", "AAAA") +                           // finger id no number
                           fp(std::string(30, '1'), "1", "AAAA") +            // PIN cannot be formatted
                           fp("101", "1", "") +                               // empty: nothing
                           fp("101", "4", "CCCC");
  std::string console = access_test::console_of([&] { EXPECT_EQ(f.upload("templatev10", body, "8").body, "templatev10=8"); });
  auto rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_no, 4);
  EXPECT_TRUE(f.templates(disabled).empty());
  for (int n : {2, 3, 4, 5, 6})
    EXPECT_NE(console.find("templatev10 record " + std::to_string(n) + " skipped"), std::string::npos) << n << console;
}

TEST(AccTemplatev10, CreationFlagCreatesThePerson) {
  AccessFixture f("[comm]\nenable_employee_upload = 1\n");
  f.upload("templatev10", fp("777", "1", "AAAA"));
  auto emp = f.employee("777");
  ASSERT_TRUE(emp);
  EXPECT_EQ(f.templates(*emp).size(), 1u);
}

TEST(AccFvtemplate, MembersByIndexPerFingerAndVersion) {
  AccessFixture f;
  f.set_panel("product_type", Value(host::PROFESSIONAL_ACCESS_PUSH));
  auto emp = f.add_employee("101");
  f.upload("fvtemplate", fv("101", "2", "0", "V0"));
  auto rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_type, host::bioVein);
  EXPECT_EQ(rows[0].bio_no, 2);
  EXPECT_EQ(rows[0].major_ver, "3");
  EXPECT_EQ(rows[0].minor_ver, "");
  EXPECT_EQ(rows[0].bio_index, 0);
  EXPECT_EQ(rows[0].bio_tmp, R"({"0": "V0"})");

  f.upload("fvtemplate", fv("101", "2", "1", "V1") + fv("101", "2", "01", "V01"));
  rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_tmp, R"({"0": "V0", "1": "V1", "01": "V01"})");
  EXPECT_EQ(f.cached_template(rows[0].id, "01"), "V01");

  f.mark_templates_old();
  f.upload("fvtemplate", fv("101", "2", "1", "V1"));
  EXPECT_EQ(f.templates(emp)[0].sn, "OLD");
}

TEST(AccFvtemplate, ProductTypeFiveAndCreationFlag) {
  {
    AccessFixture f("[comm]\nenable_employee_upload = 1\n");
    // A push panel of type 5: nothing is kept, whatever the body holds.
    EXPECT_EQ(f.upload("fvtemplate", fv("101", "1", "0", "V"), "1").body, "fvtemplate=1");
    EXPECT_FALSE(f.employee("101"));
    // Another panel creates people by the same rule as fingerprints.
    f.set_panel("product_type", Value(host::PROFESSIONAL_ACCESS_PUSH));
    f.upload("fvtemplate", fv("101", "1", "0", "V"));
    ASSERT_TRUE(f.employee("101"));
    EXPECT_EQ(f.templates(*f.employee("101")).size(), 1u);
  }
  {
    AccessFixture f;
    f.set_panel("product_type", Value(host::PROFESSIONAL_ACCESS_PUSH));
    f.upload("fvtemplate", fv("101", "1", "0", "V"));
    EXPECT_FALSE(f.employee("101"));
  }
}

TEST(AccFacev7, InsertAppendUnchangedAndOtherFaceRows) {
  AccessFixture f;
  auto emp = f.add_employee("101");
  EXPECT_EQ(f.upload("facev7", face("101", "3", "F3"), "1").body, "OK");
  auto rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_type, host::bioFace);
  EXPECT_EQ(rows[0].bio_no, 0);
  EXPECT_EQ(rows[0].bio_index, 3);
  EXPECT_EQ(rows[0].major_ver, "7");
  EXPECT_EQ(rows[0].minor_ver, "0");
  EXPECT_EQ(rows[0].bio_tmp, R"({"3": "F3"})");
  EXPECT_FALSE(f.cached_template(rows[0].id, "3"));
  EXPECT_EQ(f.panel().face_func_on, 1);
  EXPECT_EQ(f.panel().face_alg_ver, "7");

  // Another face row of the person (template number 1) is never touched.
  auto other = f.add_template(emp, host::bioFace, 1, "7", R"({"0": "KEEP"})");
  EXPECT_EQ(f.upload("facev7", face("101", "4", "F4") + face("101", "3", "F3x"), "2", Caller::querydata).body, "OK");
  rows = f.templates(emp);
  EXPECT_EQ(rows[0].bio_tmp, R"({"3": "F3x", "4": "F4"})");
  EXPECT_EQ(f.cached_template(rows[0].id, "4"), "F4");
  EXPECT_EQ(f.cached_template(rows[0].id, "3"), "F3x");
  EXPECT_EQ(rows[1].id, other.id);
  EXPECT_EQ(rows[1].bio_tmp, R"({"0": "KEEP"})");
  EXPECT_EQ(rows[1].sn, "OLD");

  f.mark_templates_old();
  f.upload("facev7", face("101", "4", "F4"));
  EXPECT_EQ(f.templates(emp)[0].sn, "OLD");
}

TEST(AccFacev7, StoredTextThatIsNoObjectIsLeftAlone) {
  for (std::string stored : {"[1, 2]", "not json at all"}) {
    SCOPED_TRACE(stored);
    AccessFixture f;
    auto emp = f.add_employee("101");
    auto other = f.add_employee("102");
    f.add_template(emp, host::bioFace, 0, "7", stored);
    std::string console = access_test::console_of(
        [&] { EXPECT_EQ(f.upload("facev7", face("101", "1", "F1") + face("102", "1", "G1"), "2").body, "OK"); });
    EXPECT_EQ(f.templates(emp)[0].bio_tmp, stored);
    EXPECT_NE(console.find("facev7 record 1 skipped"), std::string::npos) << console;
    EXPECT_EQ(f.templates(other).size(), 1u);
  }
}

TEST(AccBiodata, RowsByTypeNumberAndVersion) {
  AccessFixture f;
  auto emp = f.add_employee("101");
  // The rows by type: fingerprint rows are written as their records come,
  // multi-template rows once the body is read, so row ids tell nothing.
  auto row = [&](int64_t type) {
    for (auto& r : f.templates(emp))
      if (r.bio_type == type) return r;
    ADD_FAILURE() << "no row of type " << type;
    return host::BioData{};
  };
  const std::string body = bio("101", 10, "0", "0", "T10") + bio("101", host::bioVein, "1", "2", "V2") +
                           bio("101", host::bioHand, "0", "0", "H0") + bio("101", host::bioFaceVL, "0", "0", "L0") +
                           bio("101", host::bioFinger, "07", "0", "FP7") + bio("101", 3, "0", "0", "NONE");
  EXPECT_EQ(f.upload("biodata", body, "6").body, "biodata=6");
  ASSERT_EQ(f.templates(emp).size(), 5u);
  EXPECT_EQ(row(10).bio_tmp, R"({"0": "T10"})");
  EXPECT_EQ(row(host::bioHand).bio_tmp, R"({"0": "H0"})");
  EXPECT_EQ(row(host::bioFaceVL).bio_tmp, R"({"0": "L0"})");
  const auto vein = row(host::bioVein);
  EXPECT_EQ(vein.bio_tmp, R"({"2": "V2"})");
  EXPECT_EQ(vein.bio_no, 1);
  EXPECT_EQ(vein.bio_index, 0);
  EXPECT_EQ(vein.minor_ver, "8");
  EXPECT_EQ(vein.major_ver, "5");
  EXPECT_EQ(vein.duress, 0);  // "duress" in lower case is not the key
  EXPECT_EQ(vein.bio_format, 0);
  const auto finger = row(host::bioFinger);
  EXPECT_EQ(finger.bio_tmp, "FP7");
  EXPECT_EQ(finger.bio_no, 7);
  for (auto& r : f.templates(emp)) EXPECT_FALSE(f.cached_template(r.id, "0"));

  // A second index joins its row; a changed fingerprint is announced under its number.
  const std::string second = bio("101", host::bioVein, "1", "5", "V5") + bio("101", host::bioFinger, "07", "0", "FP7b");
  f.upload("biodata", second);
  ASSERT_EQ(f.templates(emp).size(), 5u);
  EXPECT_EQ(row(host::bioVein).bio_tmp, R"({"2": "V2", "5": "V5"})");
  EXPECT_EQ(f.cached_template(vein.id, "5"), "V5");
  EXPECT_EQ(row(host::bioFinger).bio_tmp, "FP7b");
  EXPECT_EQ(f.cached_template(finger.id, "7"), "FP7b");

  f.mark_templates_old();
  f.upload("biodata", second);
  for (auto& r : f.templates(emp)) EXPECT_EQ(r.sn, "OLD");
}

TEST(AccBiodata, FaceRowFoundSetsTheDeviceFaceAttributes) {
  AccessFixture f;
  auto emp = f.add_employee("101");
  f.upload("biodata", bio("101", host::bioFace, "0", "0", "F", "\tDuress=1\tformat=2"));
  EXPECT_NE(f.panel().face_alg_ver, "9");
  auto row = f.templates(emp)[0];
  EXPECT_EQ(row.duress, 1);
  EXPECT_EQ(row.bio_format, 2);
  f.upload("biodata", bio("101", host::bioFace, "0", "0", "F"));
  EXPECT_EQ(f.panel().face_alg_ver, "9");
  EXPECT_EQ(f.panel().face_func_on, 1);
}

TEST(AccBiodata, SkippedRecords) {
  AccessFixture f;
  auto emp = f.add_employee("101");
  f.add_template(emp, host::bioVein, 9, "5", "plain text", "8");
  const std::string body = bio("101", host::bioVein, "9", "1", "V") +                  // stored text no JSON
                           "biodata pin=101\tno=1\tindex=0\tvalid=1\ttype=x\tmajorver=5\tminorver=8\ttmp=T\n" +
                           "biodata pin=101\tno=1\tindex=0\tvalid=1\ttype=7\tmajorver=5\ttmp=T\n" +
                           bio("999", host::bioVein, "1", "0", "V") +                  // disabled PIN
                           bio("101", host::bioVein, "1", "0", "");                    // empty: nothing
  std::string console = access_test::console_of([&] { f.upload("biodata", body, "5"); });
  auto rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_tmp, "plain text");
  for (int n : {1, 2, 3, 4})
    EXPECT_NE(console.find("biodata record " + std::to_string(n) + " skipped"), std::string::npos) << n << console;
}

// A person's template rows of several minor versions: each table reads and
// writes only the rows of its own version, and none of the records is
// skipped. (biodata records here are of minor version 5.)
TEST(AccTemplateVersions, EachTableKeepsToItsOwnMinorVersion) {
  auto bio5 = [](const std::string& pin, int type, const std::string& no, const std::string& index,
                 const std::string& major, const std::string& tmp) {
    return "biodata pin=" + pin + "\tno=" + no + "\tindex=" + index + "\tvalid=1\ttype=" + std::to_string(type) +
           "\tmajorver=" + major + "\tminorver=5\ttmp=" + tmp + "\n";
  };
  struct Step {
    std::string table, body;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int64_t type;
    // minor version -> the row's template text after the steps
    std::map<std::string, std::string> rows;
  } cases[] = {
      {"face: biodata row first, then facev7",
       {{"biodata", bio5("101", host::bioFace, "0", "0", "7", "B0")},
        {"facev7", face("101", "0", "F0")},
        {"facev7", face("101", "1", "F1")}},
       host::bioFace,
       {{"5", R"({"0": "B0"})"}, {"0", R"({"0": "F0", "1": "F1"})"}}},
      {"face: facev7 first, then biodata, then facev7 again",
       {{"facev7", face("101", "0", "F0")},
        {"biodata", bio5("101", host::bioFace, "0", "0", "7", "B0")},
        {"facev7", face("101", "0", "F0x")}},
       host::bioFace,
       {{"5", R"({"0": "B0"})"}, {"0", R"({"0": "F0x"})"}}},
      {"finger vein: biodata row first, then fvtemplate",
       {{"biodata", bio5("101", host::bioVein, "2", "0", "3", "B0")},
        {"fvtemplate", fv("101", "2", "0", "V0")},
        {"fvtemplate", fv("101", "2", "1", "V1")}},
       host::bioVein,
       {{"5", R"({"0": "B0"})"}, {"", R"({"0": "V0", "1": "V1"})"}}},
      {"fingerprint: templatev10 leaves the biodata row alone",
       {{"biodata", bio5("101", host::bioFinger, "3", "0", "10", "B3")},
        {"templatev10", fp("101", "3", "T3")},
        {"templatev10", fp("101", "3", "T3x")}},
       host::bioFinger,
       {{"5", "B3"}, {"0", "T3x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccessFixture f;
    // A panel type whose finger-vein tables are kept.
    f.set_panel("product_type", Value(host::PROFESSIONAL_ACCESS_PUSH));
    auto emp = f.add_employee("101");
    const std::string console = access_test::console_of([&] {
      for (const auto& s : c.steps) f.upload(s.table, s.body);
    });
    EXPECT_EQ(console.find("skipped"), std::string::npos) << console;
    std::map<std::string, std::string> rows;
    for (const auto& r : f.templates(emp))
      if (r.bio_type == c.type) rows[r.minor_ver] = r.bio_tmp;
    EXPECT_EQ(rows, c.rows);
  }
}

// Members of one upload are merged into their row with one read and one
// write: later records of an index win, a stored member keeps its place,
// each stored row's new or changed member is announced, and a row whose
// stored text is unreadable costs only its own records.
TEST(AccTemplateMembers, OneUploadMergesItsMembersPerRow) {
  AccessFixture f;
  auto emp = f.add_employee("101");
  auto other = f.add_employee("102");
  auto broken = f.add_employee("103");
  auto stored = f.add_template(emp, host::bioFace, 0, "7", R"({"0": "A"})");
  f.add_template(broken, host::bioFace, 0, "7", "[1]");
  const std::string body = face("101", "1", "B") + face("102", "0", "P") + face("101", "0", "A2") +
                           face("103", "0", "X") + face("101", "1", "B2") + face("102", "5", "Q");
  const std::string console = access_test::console_of([&] { EXPECT_EQ(f.upload("facev7", body, "6").body, "OK"); });
  auto rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_tmp, R"({"0": "A2", "1": "B2"})");
  EXPECT_EQ(f.cached_template(stored.id, "0"), "A2");
  EXPECT_EQ(f.cached_template(stored.id, "1"), "B2");
  // A row the upload makes takes its first record's member unannounced.
  auto made = f.templates(other);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].bio_tmp, R"({"0": "P", "5": "Q"})");
  EXPECT_EQ(made[0].bio_index, 0);
  EXPECT_FALSE(f.cached_template(made[0].id, "0"));
  EXPECT_EQ(f.cached_template(made[0].id, "5"), "Q");
  EXPECT_EQ(f.templates(broken)[0].bio_tmp, "[1]");
  EXPECT_NE(console.find("facev7 record 4 skipped"), std::string::npos) << console;
  EXPECT_EQ(console.find("record 1 skipped"), std::string::npos) << console;
}

// A row holds at most kMaxTemplateMembers members: records adding more are
// skipped, and 4,000 of them for one person cost time in proportion to
// their count (each used to re-read and rewrite the whole row). Counts are
// measured interleaved, the best of three kept.
TEST(AccTemplateMembers, RowsAreBoundedAndUploadsLinear) {
  AccessFixture f;
  int person = 0;
  auto upload = [&](int records) {
    const std::string pin = std::to_string(200 + person++);
    auto emp = f.add_employee(pin);
    std::string body;
    for (int i = 0; i < records; ++i) body += face(pin, std::to_string(i), "T" + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    const std::string console = access_test::console_of([&] { f.upload("facev7", body, std::to_string(records)); });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto rows = f.templates(emp);
    EXPECT_EQ(rows.size(), 1u);
    const host::Value members = host::json_parse(rows.at(0).bio_tmp);
    EXPECT_EQ(members.as_map().size(), std::min<size_t>(records, users::kMaxTemplateMembers));
    if (records > static_cast<int>(users::kMaxTemplateMembers)) {
      EXPECT_NE(console.find("the most a device keeps"), std::string::npos) << console.substr(0, 1000);
    }
    return took;
  };
  double best_small = 1e9, best_large = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_small = std::min(best_small, upload(1000));
    best_large = std::min(best_large, upload(4000));
  }
  // Linear is 4; an unbounded row rewritten per record would be 16.
  EXPECT_LT(best_large / best_small, 10.0) << best_small << " s for 1,000 records, " << best_large << " s for 4,000";

  // A full row still takes changes of the members it holds.
  auto emp = f.add_employee("900");
  std::string body;
  for (size_t i = 0; i < users::kMaxTemplateMembers; ++i) body += face("900", std::to_string(i), "T");
  f.upload("facev7", body);
  const std::string console =
      access_test::console_of([&] { f.upload("facev7", face("900", "0", "NEW") + face("900", "99", "X")); });
  const host::Value members = host::json_parse(f.templates(emp).at(0).bio_tmp);
  EXPECT_EQ(text(*members.as_map().find("0")), "NEW");
  EXPECT_FALSE(members.as_map().find("99"));
  EXPECT_NE(console.find("record 2 skipped: the template row holds"), std::string::npos) << console;
}

// The rows of an upload for many people are written in committed pieces: a
// reader on another connection sees them arrive while the body is stored,
// so other devices' writes get the writer in between.
TEST(AccTemplateMembers, RowsOfManyPeopleCommitAsTheyGo) {
  constexpr int kPeople = 1500;
  AccessFixture f;
  std::string body;
  for (int i = 0; i < kPeople; ++i) {
    const std::string pin = std::to_string(1000 + i);
    f.add_employee(pin);
    body += face(pin, "0", "T");
  }
  std::atomic<bool> done{false};
  std::set<int64_t> seen;
  std::thread reader([&] {
    host::Database other(f.host().db.config());
    while (!done) {
      seen.insert(host::to_int(other.conn().query_one("SELECT COUNT(*) AS n FROM vantic_biodata")->at("n")));
      std::this_thread::sleep_for(1ms);
    }
  });
  // A checked build on a busy machine takes a while over this body: the
  // client waits for it, and the reader is stopped however the upload ends.
  std::string answer;
  try {
    support::HttpClient client(f.port(), "127.0.0.1", 120s);
    answer = client.post("/vantic/cdata", "SN=" + std::string(AccessFixture::kSn) +
                                              "&tablename=facev7&count=" + std::to_string(kPeople) + "&table=tabledata",
                         body)
                 .body;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  done = true;
  reader.join();
  EXPECT_EQ(answer, "OK");
  EXPECT_EQ(f.conn().query_one("SELECT COUNT(*) AS n FROM vantic_biodata")->at("n"), Value(int64_t{kPeople}));
  const bool partial = std::any_of(seen.begin(), seen.end(), [](int64_t n) { return n > 0 && n < kPeople; });
  EXPECT_TRUE(partial) << "the reader saw only " << seen.size() << " distinct counts";
}
