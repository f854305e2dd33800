// The template tables: "templatev10", "fvtemplate", "facev7", "biodata".
#include "access/fixture.h"
#include "host/json.h"

using access_test::AccessFixture;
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
  // Rows of one finger in two minor versions: both take the new template.
  auto a = f.add_template(emp, host::bioFinger, 3, "10", "OLD1", "0");
  auto b = f.add_template(emp, host::bioFinger, 3, "10", "OLD2", "1");
  f.upload("templatev10", fp("101", "3", "NEW"));
  auto rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 2u);
  for (auto& r : rows) EXPECT_EQ(r.bio_tmp, "NEW");
  EXPECT_EQ(f.cached_template(a.id, "3"), "NEW");
  EXPECT_EQ(f.cached_template(b.id, "3"), "NEW");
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
  const std::string body = bio("101", 10, "0", "0", "T10") + bio("101", host::bioVein, "1", "2", "V2") +
                           bio("101", host::bioHand, "0", "0", "H0") + bio("101", host::bioFaceVL, "0", "0", "L0") +
                           bio("101", host::bioFinger, "07", "0", "FP7") + bio("101", 3, "0", "0", "NONE");
  EXPECT_EQ(f.upload("biodata", body, "6").body, "biodata=6");
  auto rows = f.templates(emp);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].bio_tmp, R"({"0": "T10"})");
  EXPECT_EQ(rows[1].bio_tmp, R"({"2": "V2"})");
  EXPECT_EQ(rows[1].bio_index, 0);
  EXPECT_EQ(rows[1].minor_ver, "8");
  EXPECT_EQ(rows[1].major_ver, "5");
  EXPECT_EQ(rows[1].duress, 0);  // "duress" in lower case is not the key
  EXPECT_EQ(rows[1].bio_format, 0);
  EXPECT_EQ(rows[4].bio_tmp, "FP7");
  EXPECT_EQ(rows[4].bio_no, 7);
  for (auto& r : rows) EXPECT_FALSE(f.cached_template(r.id, "0"));

  // A second index joins its row; a changed fingerprint is announced under its number.
  const std::string second = bio("101", host::bioVein, "1", "5", "V5") + bio("101", host::bioFinger, "07", "0", "FP7b");
  f.upload("biodata", second);
  rows = f.templates(emp);
  EXPECT_EQ(rows[1].bio_tmp, R"({"2": "V2", "5": "V5"})");
  EXPECT_EQ(f.cached_template(rows[1].id, "5"), "V5");
  EXPECT_EQ(f.cached_template(rows[4].id, "7"), "FP7b");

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
