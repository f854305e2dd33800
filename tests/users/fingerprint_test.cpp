/*
 * Tests how FP user-table lines become fingerprint rows. The fixture's line call hands each line
 * to lineToUser for device U0001, and the tests count the statements it costs and read rows, cache
 * entries and device flags afterwards. A new finger is one insert with no cache entry. A stored
 * finger is updated, and its cache entry refreshed, only when the template differs. Rows are
 * matched by finger and by the integer part of the device's fingerprint version, which defaults to
 * 10.
 */
#include <gtest/gtest.h>

#include "users/fixture.h"

using host::BioData;
using host::bioFinger;
using host::Employee;
using users_test::count_statements;
using users_test::UsersFixture;

namespace {

std::string key(const BioData& row, std::string_view index) {
  return "tg_TMP_" + std::to_string(row.id) + "_" + std::string(index);
}

// Makes every update of template rows fail, as a database refusing it would.
void refuse_template_updates(UsersFixture& f) {
  // The trigger aborts every UPDATE of vantic_biodata, so the update path fails with a database
  // error while inserts still work.
  f.conn().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON vantic_biodata BEGIN SELECT RAISE(ABORT, 'refused'); END");
}

}  // namespace

TEST(FingerprintLine, NewFingerIsOneInsertOfEveryColumn) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  users::LineResult r;
  // TMP loses its blank and its trailing CR, giving ABCD.
  auto cost = count_statements(f.conn(), [&] { r = f.line("FP PIN=1\tFID=3\tSize=4\tValid=0\tTMP=AB CD\r"); });
  EXPECT_EQ(r.first, "Fingerprint_1 Ann");
  ASSERT_TRUE(r.second);
  EXPECT_EQ(cost.writes, 1u);
  auto rows = f.templates(ann);
  ASSERT_EQ(rows.size(), 1u);
  const BioData& b = rows[0];
  EXPECT_EQ(b.bio_type, bioFinger);
  EXPECT_EQ(b.bio_no, 3);
  EXPECT_EQ(b.bio_index, 0);
  // The device reported no version, so the row is stored under version 10.
  EXPECT_EQ(b.major_ver, "10");
  EXPECT_EQ(b.minor_ver, "0");
  EXPECT_EQ(b.bio_format, 0);
  EXPECT_EQ(b.bio_tmp, "ABCD");
  EXPECT_EQ(b.valid, 1);  // whatever the line says
  EXPECT_EQ(b.duress, 0);
  EXPECT_EQ(b.sn, "U0001");
  EXPECT_TRUE(b.update_time);
  EXPECT_EQ(b.status, 0);
  // Inserting a finger fills no cache entry.
  EXPECT_FALSE(f.cached(key(b, "3")));
  EXPECT_EQ(f.dev.fp_func_on, 1);
  EXPECT_TRUE(f.dev.upload_time);
}

TEST(FingerprintLine, StoredFingerIsUpdatedOnlyWhenItChanged) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  const BioData row = f.add_template(ann, bioFinger, 7, "10", "AAAA");

  users::LineResult r;
  auto same = count_statements(f.conn(), [&] { r = f.line("FP PIN=1\tFID=7\tTMP=AAAA"); });
  // Sending the stored template again costs no write and gives no result, yet the device flags are
  // still set below.
  EXPECT_EQ(same.writes, 0u);
  EXPECT_FALSE(r.second);
  EXPECT_FALSE(f.cached(key(row, "7")));
  EXPECT_EQ(f.dev.fp_func_on, 1);
  EXPECT_TRUE(f.dev.upload_time);

  // "07" selects finger 7; the cache key carries the finger as a number.
  auto changed = count_statements(f.conn(), [&] { r = f.line("FP PIN=1\tFID=07\tTMP=BBBB"); });
  EXPECT_EQ(changed.writes, 1u);
  ASSERT_TRUE(r.second);
  auto rows = f.templates(ann);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].bio_tmp, "BBBB");
  EXPECT_EQ(rows[0].sn, "U0001");
  // The update refreshes the cache with the new template under finger number 7.
  EXPECT_EQ(f.cached(key(row, "7")), host::Value("BBBB"));
}

TEST(FingerprintLine, DeviceAlgorithmVersionSelectsTheRow) {
  struct Case {
    std::string fp_alg_ver, stored_as;
  } cases[] = {{"", "10"}, {"9", "9"}, {"12.5", "12"}, {"10.0", "10"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.fp_alg_ver);
    UsersFixture f;
    const Employee ann = f.add_employee("1", "Ann");
    // A row of the same finger under another version is neither read nor changed.
    f.add_template(ann, bioFinger, 1, "11", "OTHER");
    f.dev.fp_alg_ver = c.fp_alg_ver;
    f.line("FP PIN=1\tFID=1\tTMP=NEW1");
    auto rows = f.templates(ann);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].bio_tmp, "OTHER");
    EXPECT_EQ(rows[1].major_ver, c.stored_as);
    // The same upload again finds its row.
    auto again = count_statements(f.conn(), [&] { f.line("FP PIN=1\tFID=1\tTMP=NEW1"); });
    // A second identical upload finds the row it created, so nothing is written.
    EXPECT_EQ(again.writes, 0u);
  }
}

TEST(FingerprintLine, AFingerThatHasRowsNeverGetsAnother) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  // The same finger and version under two minor versions (stored by BIODATA lines).
  const BioData a = f.add_template(ann, bioFinger, 2, "10", "AAAA", "0");
  const BioData b = f.add_template(ann, bioFinger, 2, "10", "BBBB", "1");
  // Both rows of finger 2 under version 10 are updated whatever their minor version, and no third
  // row is added.
  auto r = f.line("FP PIN=1\tFID=2\tTMP=CCCC");
  ASSERT_TRUE(r.second);
  auto rows = f.templates(ann);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bio_tmp, "CCCC");
  EXPECT_EQ(rows[1].bio_tmp, "CCCC");
  EXPECT_EQ(f.cached(key(a, "2")), host::Value("CCCC"));
  EXPECT_EQ(f.cached(key(b, "2")), host::Value("CCCC"));
}

TEST(FingerprintLine, EmptyTemplateLooksNothingUp) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  users::LineResult r;
  // Only the employee lookup runs.
  auto cost = count_statements(f.conn(), [&] { r = f.line("FP PIN=1\tFID=1\tTMP= \r"); });
  // A template that is blank after trimming stops right after the employee lookup: one statement,
  // no write and no result.
  EXPECT_EQ(cost.statements, 1u);
  EXPECT_EQ(r.first, "Fingerprint_1 Ann");
  EXPECT_FALSE(r.second);
  EXPECT_EQ(f.dev.fp_func_on, 1);
  EXPECT_TRUE(f.dev.upload_time);
}

TEST(FingerprintLine, LinesThatFailWriteNothing) {
  struct Case {
    std::string name, line, fp_alg_ver;
  } cases[] = {
      {"no template", "FP PIN=1\tFID=1", ""},
      {"no finger number", "FP PIN=1\tTMP=AAAA", ""},
      {"finger number that is no integer", "FP PIN=1\tFID=x\tTMP=AAAA", ""},
      {"device version that is no number", "FP PIN=1\tFID=1\tTMP=AAAA", "abc"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f;
    const Employee ann = f.add_employee("1", "Ann");
    f.dev.fp_alg_ver = c.fp_alg_ver;
    // A missing template, a missing or non-integer finger, and a device version that is no number
    // all throw host::Error.
    EXPECT_THROW(f.line(c.line), host::Error);
    // No row is written and the device's upload_time stays unset.
    EXPECT_TRUE(f.templates(ann).empty());
    EXPECT_FALSE(f.dev.upload_time);
  }
}

TEST(FingerprintLine, FailedUpdateLeavesNoCacheEntry) {
  UsersFixture f;
  const Employee ann = f.add_employee("1", "Ann");
  const BioData row = f.add_template(ann, bioFinger, 1, "10", "AAAA");
  refuse_template_updates(f);
  // The refused update throws DatabaseError; the cache entry, the device stamp and the stored
  // template are all left as they were.
  EXPECT_THROW(f.line("FP PIN=1\tFID=1\tTMP=BBBB"), host::DatabaseError);
  EXPECT_FALSE(f.cached(key(row, "1")));
  EXPECT_FALSE(f.dev.upload_time);
  EXPECT_EQ(f.templates(ann)[0].bio_tmp, "AAAA");
}

TEST(FingerprintLine, ResultTextIsCutTo30Characters) {
  UsersFixture f;
  f.add_employee("1", std::string(23, 'n'));  // display text "1 nnn...", 25 characters
  // The result is cut to 30 characters: Fingerprint_ (12) plus 1 and a blank (2) leaves room for
  // 16 of the 23 n.
  EXPECT_EQ(f.line("FP PIN=1\tFID=1\tTMP=AAAA").first, "Fingerprint_1 " + std::string(16, 'n'));
}
