// The photo tables ("userpic", "biophoto", "ATTPHOTO") and "errorlog".
#include <filesystem>
#include <fstream>
#include <iterator>

#include "access/fixture.h"
#include "host/base/codec.h"

using access_test::AccessFixture;
using access_test::Caller;
using host::Value;

namespace {

namespace fs = std::filesystem;

// Twenty bytes that begin like a JPEG. The explicit length keeps the zero bytes, which a plain
// literal would cut off.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0 photo bytes \x00\x01", 20);

// Reads the whole file as raw bytes. A missing file gives an empty string because the stream reads
// nothing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Photos are stored under the test host's directory, by table, then by device serial, then (for
// user photos) by PIN.
fs::path photos(AccessFixture& f) { return f.test_host().dir() / "photos"; }

}  // namespace

TEST(AccPhotos, UserAndBiometricPhotosStoredAndRefused) {
  AccessFixture f;
  f.add_employee("101");
  const std::string content = host::b64encode(kJpeg);
  // Records 2 to 5 are each refused for the reason in their comment: a file name that leaves the
  // directory, content that is not base64, a PIN listed in DISABLED_PINS, and a line with no blank
  // after the kind word. Records 1 and 6 are stored.
  const std::string userpic = "userpic pin=101\tfilename=101.jpg\tsize=20\tcontent=" + content + "\n" +
                              "userpic pin=102\tfilename=../x.jpg\tsize=20\tcontent=" + content + "\n" +  // 2: name
                              "userpic pin=103\tfilename=103.jpg\tcontent=not base64!\n" +              // 3: content
                              "userpic pin=999\tfilename=999.jpg\tcontent=" + content + "\n" +          // 4: disabled
                              "userpic_without_blank\n" +                                                // 5
                              "userpic pin=104\tfilename=104.jpg\tsize=20\tcontent=" + content + "\n";
  // The answer counts all six records, the skipped ones included.
  std::string console =
      access_test::console_of([&] { EXPECT_EQ(f.upload("userpic", userpic, "6").body, "userpic=6"); });
  const fs::path dir = photos(f) / "userpic" / std::string(AccessFixture::kSn);
  EXPECT_EQ(read_file(dir / "101" / "101.jpg"), kJpeg);
  EXPECT_EQ(read_file(dir / "104" / "104.jpg"), kJpeg);
  // A refused record writes nothing, not even its PIN's directory.
  EXPECT_FALSE(fs::exists(dir / "103"));
  EXPECT_FALSE(fs::exists(dir / "999"));
  for (int n : {2, 3, 4, 5})
    EXPECT_NE(console.find("userpic record " + std::to_string(n) + " skipped"), std::string::npos) << n << console;

  // A biometric photo keeps "filename" as sent; the person must exist.
  const std::string biophoto = "biophoto pin=101\tfilename=face.jpg\ttype=9\tsize=20\tcontent=" + content + "\n" +
                               "biophoto pin=555\tfilename=face.jpg\tsize=20\tcontent=" + content + "\n" +
                               "biophoto filename=face.jpg\tcontent=" + content + "\n";
  // Sent through querydata, to check that photo tables take the same path through both callers.
  console = access_test::console_of(
      [&] { EXPECT_EQ(f.upload("biophoto", biophoto, "3", Caller::querydata).body, "biophoto=3"); });
  EXPECT_EQ(read_file(photos(f) / "biophoto" / std::string(AccessFixture::kSn) / "101" / "face.jpg"), kJpeg);
  EXPECT_FALSE(fs::exists(photos(f) / "biophoto" / std::string(AccessFixture::kSn) / "555"));
  EXPECT_NE(console.find("biophoto record 3 skipped"), std::string::npos) << console;
}

TEST(AccPhotos, AccessEventPhotosReadLikeTheOthers) {
  AccessFixture f;
  const std::string content = host::b64encode(kJpeg);
  // With a kind word, the items after it; without one, the whole record.
  const std::string body = "ATTPHOTO filename=20240315080000-101.jpg\tsize=20\tcontent=" + content + "\n" +
                           "filename=20240315080100-102.jpg\tsize=20\tcontent=" + content + "==\n" +  // 2: content
                           "filename=20240315080200-103.JPG\tsize=20\tcontent=" + content + "\n";
  std::string console = access_test::console_of([&] { EXPECT_EQ(f.upload("ATTPHOTO", body, "3").body, "ATTPHOTO=3"); });
  const fs::path dir = photos(f) / "accphoto" / std::string(AccessFixture::kSn);
  EXPECT_EQ(read_file(dir / "20240315080000-101.jpg"), kJpeg);
  EXPECT_EQ(read_file(dir / "20240315080200-103.jpg"), kJpeg);
  EXPECT_FALSE(fs::exists(dir / "20240315080100-102.jpg"));
  EXPECT_NE(console.find("ATTPHOTO record 2 skipped"), std::string::npos) << console;
  // Nothing beside the photos is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(AccPhotos, RegistrationRightsCoverPhotos) {
  // With registration enabled, a panel not marked for registration keeps no photos. Setting
  // is_registration lets the same upload through.
  AccessFixture f("[comm]\nenable_registration = 1\n");
  f.add_employee("101");
  const std::string content = host::b64encode(kJpeg);
  f.upload("userpic", "userpic pin=101\tfilename=101.jpg\tcontent=" + content + "\n");
  EXPECT_FALSE(fs::exists(photos(f) / "userpic"));
  f.set_panel("is_registration", Value(true));
  f.upload("userpic", "userpic pin=101\tfilename=101.jpg\tcontent=" + content + "\n");
  EXPECT_TRUE(fs::exists(photos(f) / "userpic" / std::string(AccessFixture::kSn) / "101" / "101.jpg"));
}

TEST(AccErrorLog, ReportsStoredLineByLine) {
  // Both spellings of the table name store the reports.
  for (std::string table : {"errorlog", "ERRORLOG"}) {
    SCOPED_TRACE(table);
    AccessFixture f;
    // Three lines and an empty one. The "garbage" line and the empty line store nothing, which
    // leaves two rows. "additional" is base64-decoded before it is stored.
    const std::string body = "errorlog errcode=-12\terrmsg=no space\tdataorigin=cmd\tcmdid=41\tadditional=" +
                             host::b64encode("detail") + "\n" + "errorlog garbage\n\n" +
                             "errorlog errcode=-5\terrmsg=bad\tdataorigin=dev\tcmdid=42\tadditional=\n";
    // Error logs are answered with "OK", not with their count.
    EXPECT_EQ(f.upload(table, body, "3").body, "OK");
    // Rows are ordered by id, so the first record's row comes first.
    auto rows = host::objects<host::ErrorCommandLog>(f.conn()).filter({}, "id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].error_code, "-12");
    EXPECT_EQ(rows[0].cmd, "41");
    EXPECT_EQ(rows[0].additional, "detail");
    EXPECT_EQ(rows[1].cmd, "42");
  }
}
