// Console lines a request writes about the records it skips: at most ten,
// then one line with the count of the rest, whatever the upload kind.
#include <gtest/gtest.h>

#include <algorithm>

#include "access/fixture.h"

using access_test::AccessFixture;
using host::Value;

namespace {

// Builds a body of `times` copies of `record`, each followed by a newline, so repeated("a", 3)
// gives "a\na\na\n".
std::string repeated(std::string_view record, size_t times) {
  std::string body;
  for (size_t i = 0; i < times; ++i) body.append(record).push_back('\n');
  return body;
}

// Counts console lines by their newline characters, so a last line without a newline is not
// counted.
size_t lines_of(const std::string& out) { return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')); }

}  // namespace

TEST(SkippedRecordLines, AtMostTenPerRequestThenTheCount) {
  struct Case {
    const char* what;
    std::string query, body;
  };
  const std::string sn = std::string(AccessFixture::kSn);
  const std::string table = "SN=" + sn + "&table=tabledata&tablename=";
  // Each case sends 2000 records that cannot be stored, so each record is a skipped-record line:
  // ten are printed and the other 1990 are only counted.
  const Case cases[] = {
      {"user table", table + "user&count=2000", repeated("a", 2000)},
      {"access events", table + "transaction&count=2000", repeated("a\r", 2000)},
      {"facev7", table + "facev7&count=2000", repeated("a", 2000)},
      {"biodata", table + "biodata&count=2000", repeated("a", 2000)},
      {"userpic", table + "userpic&count=2000", repeated("a", 2000)},
      {"work codes", "SN=" + sn + "&table=WORKCODE", repeated("no code here", 2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so every upload kind starts from the same server.
    AccessFixture f;
    // Capturing starts before the post, so the request's console lines end up in `out`.
    testing::internal::CaptureStdout();
    const auto r = f.post("cdata", c.query, c.body);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 200);
    // Twelve allows the ten record lines, the count line and one line more.
    EXPECT_LE(lines_of(out), 12u) << out.substr(0, 2000);
    EXPECT_NE(out.find("[*]1990 more skipped-record lines of this request not printed"), std::string::npos)
        << out.substr(0, 2000);
  }
}

// The count belongs to one request: the next request prints its own ten.
TEST(SkippedRecordLines, EachRequestHasItsOwnTen) {
  AccessFixture f;
  const std::string query = "SN=" + std::string(AccessFixture::kSn) + "&table=tabledata&tablename=user&count=3";
  testing::internal::CaptureStdout();
  f.post("cdata", query, repeated("a", 30));
  const std::string first = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  f.post("cdata", query, repeated("b", 3));
  const std::string second = testing::internal::GetCapturedStdout();
  // The 30 skipped records give ten printed lines plus the count line, which makes 11, and 30 - 10
  // = 20 is the number reported.
  EXPECT_EQ(lines_of(first), 11u) << first;
  EXPECT_NE(first.find("[*]20 more skipped-record lines"), std::string::npos) << first;
  // The second request prints its three records and no count line, so the first request's count
  // did not carry over.
  EXPECT_EQ(lines_of(second), 3u) << second;
  EXPECT_EQ(second.find("more skipped-record lines"), std::string::npos) << second;
}
