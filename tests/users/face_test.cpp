/*
 * Tests how FACE and FVEIN user-table lines become template rows. Each line goes through the
 * fixture's line call to lineToUser, and the tests then read the rows, the cache and the device
 * flags. A face row keeps its templates as a JSON object keyed by index, so later lines add or
 * replace members of that same row. A member's cache entry is filled only when an existing row is
 * updated. Lines that cannot be merged throw and leave the stored rows as they were.
 */
#include <gtest/gtest.h>

#include "users/fixture.h"
#include "users/template_rows.h"

using host::BioData;
using host::bioFace;
using host::bioVein;
using host::Employee;
using users_test::count_statements;
using users_test::UsersFixture;

namespace {

// A template made of this text counts as a blank slot: it never overwrites or adds a member of a
// stored row.
const std::string kBlank(1102, 'A');

// Cache key of one member of a template row, built from the row id and the member index.
std::string key(const BioData& row, std::string_view index) {
  return "tg_TMP_" + std::to_string(row.id) + "_" + std::string(index);
}

}  // namespace

TEST(FaceLine, FirstTemplateCreatesTheRow) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  f.dev.face_alg_ver = "7";
  auto r = f.line("FACE PIN=1\tFID=2\tSIZE=3\tVALID=1\tTMP=ab\xc3\xa9");
  EXPECT_EQ(r.first, "Face_1 Ann");
  ASSERT_TRUE(r.second);
  auto rows = f.templates(ann);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_type, bioFace);
  EXPECT_EQ(rows[0].bio_no, 0);
  // FID becomes the member index while bio_no stays 0, and the major version is taken from the
  // device's face_alg_ver.
  EXPECT_EQ(rows[0].bio_index, 2);
  EXPECT_EQ(rows[0].major_ver, "7");
  EXPECT_EQ(rows[0].minor_ver, "0");
  EXPECT_EQ(rows[0].valid, 1);
  EXPECT_EQ(rows[0].bio_tmp, "{\"2\": \"ab\\u00e9\"}");
  // Creating a row fills no cache entry.
  EXPECT_FALSE(f.cached(key(rows[0], "2")));
  EXPECT_EQ(f.dev.face_func_on, 1);
  EXPECT_TRUE(f.dev.upload_time);
}

TEST(FaceLine, LaterTemplatesAddOrReplaceMembers) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  f.dev.face_alg_ver = "7";
  const BioData row = f.add_template(ann, bioFace, 0, "7", "{\"0\": \"x\"}");

  struct Step {
    std::string line, stored;
    bool written;
    std::string cache_index;
  } steps[] = {
      {"FACE PIN=1\tFID=1\tVALID=1\tTMP=y\r", "{\"0\": \"x\", \"1\": \"y\\r\"}", true, "1"},
      {"FACE PIN=1\tFID=1\tVALID=1\tTMP=y\r", "{\"0\": \"x\", \"1\": \"y\\r\"}", false, ""},
      {"FACE PIN=1\tFID=0\tVALID=1\tTMP=z", "{\"0\": \"z\", \"1\": \"y\\r\"}", true, "0"},
      // The blank-slot template never overwrites a stored one.
      {"FACE PIN=1\tFID=0\tVALID=1\tTMP=" + kBlank, "{\"0\": \"z\", \"1\": \"y\\r\"}", false, ""},
      {"FACE PIN=1\tFID=5\tVALID=1\tTMP=" + kBlank, "{\"0\": \"z\", \"1\": \"y\\r\"}", false, ""},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.line.substr(0, 40));
    // Both cache entries are dropped before each step, so the check below sees only what that step
    // wrote.
    f.host().cache().delete_many({key(row, "0"), key(row, "1")});
    users::LineResult r;
    auto cost = count_statements(f.conn(), [&] { r = f.line(s.line); });
    // Repeating a template costs no write and gives no result; replacing member 0 leaves member 1
    // in place.
    EXPECT_EQ(cost.writes, s.written ? 1u : 0u);
    EXPECT_EQ(r.second.has_value(), s.written);
    EXPECT_EQ(f.templates(ann)[0].bio_tmp, s.stored);
    if (s.written) {
      // The cache holds the template without line breaks.
      EXPECT_EQ(f.cached(key(row, s.cache_index)), host::Value(s.cache_index == "1" ? "y" : "z"));
    }
  }
  EXPECT_EQ(f.templates(ann).size(), 1u);
}

TEST(FaceLine, BlankTemplateStillCreatesAMissingRow) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  ASSERT_TRUE(f.line("FACE PIN=1\tFID=0\tVALID=1\tTMP=" + kBlank).second);
  EXPECT_EQ(f.templates(ann)[0].bio_tmp, "{\"0\": \"" + kBlank + "\"}");
}

TEST(FaceLine, FingerVeinRowsPerFinger) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  // A device that never reported its finger-vein algorithm: version 3.
  EXPECT_EQ(f.line("FVEIN PIN=1\tFID=3\tIndex=0\tValid=1\tSize=2\tTmp=v3").first, "Face_1 Ann");
  f.line("FVEIN PIN=1\tFID=4\tIndex=0\tValid=0\tSize=2\tTmp=v4");
  f.line("FVEIN PIN=1\tFID=3\tIndex=1\tValid=1\tSize=2\tTmp=w3");
  auto rows = f.templates(ann);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bio_type, bioVein);
  EXPECT_EQ(rows[0].bio_no, 3);
  EXPECT_EQ(rows[0].major_ver, "3");
  EXPECT_EQ(rows[0].bio_tmp, "{\"0\": \"v3\", \"1\": \"w3\"}");
  EXPECT_EQ(rows[1].bio_no, 4);
  // The Valid=0 sent by the line is stored as sent.
  EXPECT_EQ(rows[1].valid, 0);
  EXPECT_EQ(rows[1].bio_tmp, "{\"0\": \"v4\"}");
  EXPECT_EQ(f.dev.fv_func_on, 1);

  f.dev.fv_alg_ver = "5";
  f.line("FVEIN PIN=1\tFID=3\tIndex=0\tValid=1\tSize=2\tTmp=v3");
  // Once the device reports version 5, the last row carries that version rather than the default
  // 3.
  EXPECT_EQ(f.templates(ann).back().major_ver, "5");
}

TEST(FaceLine, LinesThatFailWriteNothing) {
  // A row holding the most members a device keeps.
  std::string full = "{";
  // With three allowed members this would build {"0": "t", "1": "t", "2": "t"}; the real count
  // comes from kMaxTemplateMembers.
  for (size_t i = 0; i < users::kMaxTemplateMembers; ++i)
    full += (i ? ", \"" : "\"") + std::to_string(i) + "\": \"t\"";
  full += "}";
  struct Case {
    std::string name, stored, line;
  } cases[] = {
      {"stored text is no JSON", "not json", "FACE PIN=1\tFID=1\tVALID=1\tTMP=abc"},
      {"stored JSON is no object", "[1, 2]", "FACE PIN=1\tFID=1\tVALID=1\tTMP=abc"},
      {"a new member for a full row", full, "FACE PIN=1\tFID=99\tVALID=1\tTMP=abc"},
      {"face without index", "", "FACE PIN=1\tVALID=1\tTMP=abc"},
      {"face without validity", "", "FACE PIN=1\tFID=1\tTMP=abc"},
      {"finger vein without template", "", "FVEIN PIN=1\tFID=3\tIndex=0\tValid=1"},
      {"finger vein finger that is no integer", "", "FVEIN PIN=1\tFID=x\tIndex=0\tValid=1\tTmp=abc"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f;
    const Employee ann = f.add_employee("1", "Ann");
    // Stored rows are added as face rows with an empty version, holding the case's stored text.
    if (!c.stored.empty()) f.add_template(ann, bioFace, 0, "", c.stored);
    // Every case throws some host::Error, whether it comes from the stored JSON, the member limit,
    // or a missing or non-integer field.
    EXPECT_THROW(f.line(c.line), host::Error);
    auto rows = f.templates(ann);
    // A failing line creates no row, and a stored row keeps its text unchanged.
    EXPECT_EQ(rows.size(), c.stored.empty() ? 0u : 1u);
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].bio_tmp, c.stored);
    }
  }
}
