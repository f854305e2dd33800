/*
 * Tests feed single BIODATA upload lines to UsersFixture::line and check the text it returns,
 * whether a row came of it, and the stored template rows. Type 1 (fingerprint) keeps a plain
 * template and is written whether or not new_record is set. Types 2, 7, 8, 9 and 10 keep a JSON
 * object keyed by Index: they merge into a stored row only with new_record, and an unchanged
 * template writes nothing. Stored values can be read back through the cache under "tg_TMP_<row
 * id>_<index>". A line that fails throws host::Error and leaves the rows as they were.
 */
#include <gtest/gtest.h>

#include "users/fixture.h"

using host::BioData;
using host::Employee;
using users_test::count_statements;
using users_test::UsersFixture;

namespace {

// Builds a line for PIN 1 with No 2, Index 0 and Duress 1. The format key is lowercase, yet it is
// read as bio_format 3. extra goes just before Tmp.
std::string bio_line(int type, std::string tmp, std::string extra = "") {
  return "BIODATA PIN=1\tNo=2\tIndex=0\tValid=1\tDuress=1\tType=" + std::to_string(type) +
         "\tMajorVer=5\tMinorVer=8\tformat=3" + extra + "\tTmp=" + tmp;
}

// Builds the cache key from the row id and the index text as sent. For example, row 7 with No "02"
// gives "tg_TMP_7_02", not "_2".
std::string key(const BioData& row, std::string_view index) {
  return "tg_TMP_" + std::to_string(row.id) + "_" + std::string(index);
}

}  // namespace

TEST(BiodataLine, FingerprintTypeIsAPlainRowUpdatedWhateverNewRecordSays) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  auto r = f.line(bio_line(1, "FP1"));
  EXPECT_EQ(r.first, "[BioData]Fingerprint_1 Ann");
  ASSERT_TRUE(r.second);
  auto rows = f.templates(ann);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_tmp, "FP1");
  EXPECT_EQ(rows[0].bio_no, 2);
  EXPECT_EQ(rows[0].bio_index, 0);
  EXPECT_EQ(rows[0].major_ver, "5");
  EXPECT_EQ(rows[0].minor_ver, "8");
  EXPECT_EQ(rows[0].bio_format, 3);
  EXPECT_EQ(rows[0].duress, 1);
  EXPECT_EQ(rows[0].valid, 1);
  EXPECT_TRUE(rows[0].update_time);

  // new_record is off: a fingerprint row is updated all the same; the cache
  // key ends in "No" as sent.
  r = f.line("BIODATA PIN=1\tNo=02\tValid=1\tType=1\tMajorVer=5\tMinorVer=8\tTmp=FP2");
  ASSERT_TRUE(r.second);
  rows = f.templates(ann);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_tmp, "FP2");
  // The stored row is the same one, and its cache key keeps the "02" exactly as sent.
  EXPECT_EQ(f.cached(key(rows[0], "02")), host::Value("FP2"));
  EXPECT_FALSE(f.dev.upload_time);  // this kind leaves the upload stamp alone
}

TEST(BiodataLine, StoredMultiTemplateRowChangesOnlyWithNewRecord) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  const BioData row = f.add_template(ann, host::bioFace, 2, "5", "{\"0\": \"old\"}", "8");

  users::LineResult r;
  // count_statements counts the database writes made inside the lambda. Zero here means that,
  // without new_record, an existing multi-template row is left unchanged.
  auto cost = count_statements(f.conn(), [&] { r = f.line(bio_line(2, "new"), false); });
  EXPECT_EQ(cost.writes, 0u);
  EXPECT_FALSE(r.second);
  // Even with no write, the face line still switches on the device's face flag.
  EXPECT_EQ(f.dev.face_func_on, 1);

  // With new_record, index 1 is added next to the stored "0" member instead of replacing the
  // object.
  r = f.line("BIODATA PIN=1\tNo=2\tIndex=1\tValid=1\tType=2\tMajorVer=5\tMinorVer=8\tTmp=one", true);
  ASSERT_TRUE(r.second);
  EXPECT_EQ(f.templates(ann)[0].bio_tmp, "{\"0\": \"old\", \"1\": \"one\"}");
  EXPECT_EQ(f.cached(key(row, "1")), host::Value("one"));

  // Without "Index" the template is that of index "0".
  f.line("BIODATA PIN=1\tNo=2\tValid=1\tType=2\tMajorVer=5\tMinorVer=8\tTmp=zero", true);
  EXPECT_EQ(f.templates(ann)[0].bio_tmp, "{\"0\": \"zero\", \"1\": \"one\"}");

  // The same template again changes nothing.
  auto again = count_statements(
      f.conn(), [&] { r = f.line("BIODATA PIN=1\tNo=2\tIndex=1\tValid=1\tType=2\tMajorVer=5\tMinorVer=8\tTmp=one", true); });
  // An identical template for a stored index makes no write and returns no result.
  EXPECT_EQ(again.writes, 0u);
  EXPECT_FALSE(r.second);
}

// The expected texts are cut at 30 characters, as the "VisibleLight" names ending in "An" show.
// Type 4 stores nothing but still returns an "UNKNOWN" text.
TEST(BiodataLine, NewRowsByType) {
  struct Case {
    int type;
    bool new_record;
    std::string bio_tmp;  // "" = no row
    bool update_time;
    std::string text;
  } cases[] = {
      {7, false, "{\"0\": \"T\"}", true, "[BioData]FingerVein_1 Ann"},
      {8, false, "{\"0\": \"T\"}", true, "[BioData]Palm_1 Ann"},
      {10, true, "{\"0\": \"T\"}", true, "[BioData]VisibleLightPalm_1 An"},
      // A visible-light face stored without the right to create people has no update time.
      {9, false, "{\"0\": \"T\"}", false, "[BioData]VisibleLightFace_1 An"},
      {9, true, "{\"0\": \"T\"}", true, "[BioData]VisibleLightFace_1 An"},
      {4, true, "", false, "[BioData]UNKNOWN_1 Ann"},
  };
  // Each case gets a fresh fixture, so every line starts with no stored rows.
  for (auto& c : cases) {
    SCOPED_TRACE(c.type);
    UsersFixture f;
    const Employee ann = f.add_employee("1", "Ann");
    auto r = f.line(bio_line(c.type, "T"), c.new_record);
    EXPECT_EQ(r.first, c.text);
    auto rows = f.templates(ann);
    ASSERT_EQ(rows.size(), c.bio_tmp.empty() ? 0u : 1u);
    // The line returns a result exactly when a row was stored.
    EXPECT_EQ(r.second.has_value(), !rows.empty());
    if (rows.empty()) continue;
    EXPECT_EQ(rows[0].bio_tmp, c.bio_tmp);
    EXPECT_EQ(rows[0].bio_type, c.type);
    EXPECT_EQ(rows[0].bio_index, 0);
    EXPECT_EQ(rows[0].update_time.has_value(), c.update_time);
  }
}

// A stored template that does not parse as JSON is dropped, and the new member alone becomes the
// object.
TEST(BiodataLine, StoredTextThatIsNoJsonStartsAfresh) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  f.add_template(ann, host::bioFaceVL, 2, "5", "garbage", "8");
  ASSERT_TRUE(f.line(bio_line(9, "T"), true).second);
  EXPECT_EQ(f.templates(ann)[0].bio_tmp, "{\"0\": \"T\"}");
}

// Each line below throws and leaves the row count as it was: stored JSON that is not an object, a
// non-integer Type, a missing MinorVer, or a missing Tmp.
TEST(BiodataLine, LinesThatFailWriteNothing) {
  struct Case {
    std::string name, stored, line;
  } cases[] = {
      {"stored JSON that is no object", "[1]", bio_line(9, "T")},
      {"type that is no integer", "", "BIODATA PIN=1\tNo=2\tValid=1\tType=x\tMajorVer=5\tMinorVer=8\tTmp=T"},
      {"no minor version", "", "BIODATA PIN=1\tNo=2\tValid=1\tType=9\tMajorVer=5\tTmp=T"},
      {"no template", "", "BIODATA PIN=1\tNo=2\tValid=1\tType=9\tMajorVer=5\tMinorVer=8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f;
    const Employee ann = f.add_employee("1", "Ann");
    // Only the case about stored JSON needs a row seeded beforehand.
    if (!c.stored.empty()) f.add_template(ann, host::bioFaceVL, 2, "5", c.stored, "8");
    EXPECT_THROW(f.line(c.line, true), host::Error);
    auto rows = f.templates(ann);
    EXPECT_EQ(rows.size(), c.stored.empty() ? 0u : 1u);
  }
}
