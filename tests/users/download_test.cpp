#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host/base/codec.h"
#include "users/fixture.h"

using host::bioFace;
using host::bioFinger;
using host::Employee;
using users_test::UsersFixture;

namespace {

// Tests the per-user download answer. Each call builds a gate request from a query string, asks
// getBioDataForDevice for the fixture's device, and compares the decoded text with the expected
// DATA lines. A user line always leads. Fingerprint lines follow when the device has fingerprints
// switched on, and face lines when it takes faces. Both are filtered by the device's algorithm
// version, and by company in the multi-company edition.
std::optional<std::string> download(UsersFixture& f, std::string_view query) {
  auto bytes = users::getBioDataForDevice(f.m(), support::GateFixture::request(query), f.dev);
  // An empty optional stands for no answer, which the tests below check with EXPECT_FALSE.
  if (!bytes) return std::nullopt;
  // The answer comes back as GB18030 bytes, so it is turned back into text before it is compared
  // with UTF-8 literals.
  return host::decode_gb18030(*bytes);
}

Employee person(UsersFixture& f) {
  Employee e;
  e.emp_code = "1";
  e.first_name = "Ann";
  e.device_password = "12";
  e.acc_group = "3";
  e.card_no = "[0102000000]";
  e.acc_timezone = "0001000200000000";
  e.dev_privilege = 14;
  host::objects<Employee>(f.conn()).insert(e);
  return e;
}

// The user line expected for the person above: password, group, time zone and privilege go out as
// stored, while the bracketed card text goes out as Card=513.
const std::string kUserLine =
    "DATA USER PIN=1\tName=Ann\tPasswd=12\tGrp=3\tCard=513\tTZ=0001000200000000\tPri=14\n";

}  // namespace

TEST(PerUserDownload, NoPersonNoAnswer) {
  UsersFixture f;
  person(f);
  // A query without PIN, with an empty PIN or with an unknown PIN gives no answer.
  EXPECT_FALSE(download(f, "SN=U0001"));
  EXPECT_FALSE(download(f, "SN=U0001&PIN="));
  EXPECT_FALSE(download(f, "SN=U0001&PIN=2"));
  EXPECT_EQ(download(f, "SN=U0001&PIN=%201%20"), kUserLine);  // the PIN is formatted first
}

TEST(PerUserDownload, UnsetUserValues) {
  UsersFixture f;
  Employee e;
  e.emp_code = "7";
  e.acc_group = "0";
  e.acc_timezone = "";
  host::objects<Employee>(f.conn()).insert(e);
  // A stored group of 0 goes out as Grp=1, while the unset name, password and card stay blank and
  // the privilege is 0.
  EXPECT_EQ(download(f, "PIN=7"), "DATA USER PIN=7\tName=\tPasswd=\tGrp=1\tCard=\tTZ=\tPri=0\n");
}

TEST(PerUserDownload, TemplatesOnlyForDevicesThatTakeThem) {
  UsersFixture f;
  const Employee e = person(f);
  f.add_template(e, bioFinger, 1, "10", "FP1");
  f.add_template(e, bioFace, 0, "7", "{\"0\": \"FACE\"}");
  // Stored templates are left out until the device takes them: fp_func_on for fingerprints and the
  // FaceFunOn option for faces; SIZE=4 is the length of the face template FACE.
  EXPECT_EQ(download(f, "PIN=1"), kUserLine);
  f.dev.fp_func_on = 1;
  EXPECT_EQ(download(f, "PIN=1"), kUserLine + "DATA FP PIN=1\tFID=1\tTMP=FP1\n");
  f.dev.fp_func_on = 0;
  f.dev.set_option("FaceFunOn", "1");
  EXPECT_EQ(download(f, "PIN=1"), kUserLine + "DATA UPDATE FACE PIN=1\tFID=0\tSIZE=4\tValid=1\tTMP=FACE\n");
}

TEST(PerUserDownload, FingerprintsOfTheDevicesAlgorithmVersion) {
  struct Case {
    std::string fp_alg_ver, fids;
  } cases[] = {{"10", "1"}, {"12.9", "2"}, {"", "123"}, {"abc", "1"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.fp_alg_ver);
    UsersFixture f;
    const Employee e = person(f);
    f.add_template(e, bioFinger, 1, "10", "A");
    f.add_template(e, bioFinger, 2, "12", "B");
    f.add_template(e, bioFinger, 3, "9", "C");
    f.add_template(e, bioFinger, 4, "10", "");  // no data: never sent
    f.dev.fp_func_on = 1;
    f.dev.fp_alg_ver = c.fp_alg_ver;
    std::string expected = kUserLine;
    // The template letter follows from the FID character: FID 2 gives 'A' + '2' - '1', that is B.
    for (char fid : c.fids) expected += fmt::format("DATA FP PIN=1\tFID={}\tTMP={}\n", fid, char('A' + fid - '1'));
    EXPECT_EQ(download(f, "PIN=1"), expected);
  }
  UsersFixture f;
  const Employee e = person(f);
  f.add_template(e, bioFinger, 1, "x", "A");
  f.dev.fp_func_on = 1;
  f.dev.fp_alg_ver = "10";
  // A stored row whose version is not a number makes the whole download throw instead of skipping
  // the row.
  EXPECT_THROW(download(f, "PIN=1"), host::ValueError);
}

TEST(PerUserDownload, FaceLinesAndUnreadableRows) {
  UsersFixture f;
  const Employee e = person(f);
  f.dev.face_func_on = 1;
  f.add_template(e, bioFace, 0, "7", "{\"0\": \"AB\\r\\nCD\", \"1\": \"EF\"}");
  f.add_template(e, bioFace, 1, "7", "not json");
  f.add_template(e, bioFace, 2, "7", "");
  f.add_template(e, bioFace, 3, "7", "{\"5\": \"GH\", \"6\": 7}");
  testing::internal::CaptureStdout();
  auto answer = download(f, "PIN=1");
  const std::string out = testing::internal::GetCapturedStdout();
  // Row 0 loses its CR LF, so its SIZE is 4; the not-json row and the empty row add no line, and
  // row 3 stops at member 6, whose value is no text.
  EXPECT_EQ(answer, kUserLine +
                        "DATA UPDATE FACE PIN=1\tFID=0\tSIZE=4\tValid=1\tTMP=ABCD\n"
                        "DATA UPDATE FACE PIN=1\tFID=1\tSIZE=2\tValid=1\tTMP=EF\n"
                        // the lines a row gave before it failed stay
                        "DATA UPDATE FACE PIN=1\tFID=5\tSIZE=2\tValid=1\tTMP=GH\n");
  // One line per unreadable row: no JSON, and a template that is no text.
  for (size_t start = 0; start < out.size(); start = out.find('\n', start) + 1)
    EXPECT_EQ(out.compare(start, 20, "appendEmpToDevNew== "), 0) << out;
  // The empty row prints nothing, so exactly two console lines remain.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST(PerUserDownload, AnswerIsGb18030) {
  UsersFixture f;
  Employee e;
  e.emp_code = "8";
  e.first_name = "\xe5\xbc\xa0\xe4\xb8\x89";  // 张三 in UTF-8
  host::objects<Employee>(f.conn()).insert(e);
  auto bytes = users::getBioDataForDevice(f.m(), support::GateFixture::request("PIN=8"), f.dev);
  ASSERT_TRUE(bytes);
  // The raw bytes are searched because the name must appear re-encoded in GB18030, not as the
  // UTF-8 input.
  EXPECT_NE(bytes->find("Name=\xd5\xc5\xc8\xfd\t"), std::string::npos);
}

TEST(PerUserDownload, MultiCompanyOnlyTheDevicesCompany) {
  UsersFixture f("CLOUD_VERSION = 1");
  const int64_t mine = f.add_company("A"), other = f.add_company("B");
  f.dev.company_id = mine;
  f.add_employee("1", "Theirs", other);
  // With CLOUD_VERSION set, an employee of another company never answers, even under the PIN asked
  // for.
  EXPECT_FALSE(download(f, "PIN=1"));
  f.add_employee("1", "Mine", mine);
  auto answer = download(f, "PIN=1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->substr(0, 30), "DATA USER PIN=1\tName=Mine\tPass");
}
