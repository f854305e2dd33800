// Fingerprint images: the body kept byte for byte in the upload area, and
// every path piece a device sends checked first.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/file_reads.h"
#include "support/server_fixture.h"

namespace fs = std::filesystem;
using support::ServerFixture;

namespace {

using namespace std::string_literals;

// The s suffix keeps the embedded NUL in the string, so the body carries a zero byte, a 0xff byte
// and CR LF, and a store that stopped at the NUL or rewrote line ends would fail the byte
// comparison.
const std::string kImage = "BM\0\x01\xff\r\n-fingerprint"s;

// Counts only regular files below p, so the empty directories a refused upload might leave are not
// counted.
size_t files_under(const fs::path& p) { return support::regular_files(p).size(); }

}  // namespace

TEST(CdataFpImage, StoredByteForByteAtItsPath) {
  ServerFixture f;
  f.add_device("SN1FP0001");
  // Each image lands in files/upload/<SN>/fpimage under the test host's directory, in a
  // subdirectory named "<PIN>-<FID>".
  const fs::path area = f.test_host().dir() / "files" / "upload" / "SN1FP0001" / "fpimage";
  // The stored name is the FPImage value after its last slash and then after its last underscore,
  // e.g. "dir/sub/12_3_finger.bmp" gives "finger.bmp" and ".hidden_x" gives "x"; a name with no
  // underscore stays whole, and a missing PIN and FID give "None-None".
  struct Case {
    std::string query;
    fs::path file;
  } cases[] = {
      {"PIN=5&FID=6&FPImage=dir/sub/12_3_finger.bmp", area / "5-6" / "finger.bmp"},
      {"PIN=5&FID=7&FPImage=plain", area / "5-7" / "plain"},
      {"FPImage=a_b.c.jpg", area / "None-None" / "b.c.jpg"},
      {"PIN=5&FID=6&FPImage=.hidden_x", area / "5-6" / "x"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A stored fingerimage upload is answered with an empty body and Content-Length 0.
    auto r = f.post("cdata", "SN=SN1FP0001&table=fingerimage&" + c.query, kImage);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(support::read_bytes(c.file), kImage);
  }
  // The same image again replaces the file.
  EXPECT_EQ(f.post("cdata", "SN=SN1FP0001&table=fingerimage&PIN=5&FID=6&FPImage=finger.bmp", "new").body, "");
  EXPECT_EQ(support::read_bytes(area / "5-6" / "finger.bmp"), "new");
  // Four, because the two uploads to 5-6/finger.bmp share one path and 5-6/x, 5-7/plain and
  // None-None/b.c.jpg add three more.
  EXPECT_EQ(files_under(area), 4u);  // nothing left beside the files

  // Without table the image is an operation-log upload, as the device means it.
  EXPECT_EQ(f.post("cdata", "SN=SN1FP0001&PIN=9&FID=1&FPImage=x.bmp", "").body, "OK:0\n");
  // Without table=fingerimage the server answers OK:0 and creates no image directory.
  EXPECT_FALSE(fs::exists(area / "9-1"));
}

TEST(CdataFpImage, RefusedPathPiecesWriteNothing) {
  // The body limit is 64 bytes: kImage is 19 bytes, so each refusal in the loop comes from a path
  // piece, while the 100-byte body below is refused for its size.
  ServerFixture f("[server]\nmax_body_bytes = 64\n");
  f.add_device("SN1FP0002");
  const fs::path root = f.test_host().dir() / "files";
  // PIN or FID with a slash, backslash (%5C), control byte, or equal to "." or ".."; FPImage whose
  // stored name is "..", empty, or holds a backslash or NUL.
  const char* queries[] = {
      "PIN=a/b&FID=1&FPImage=x.bmp",
      "PIN=..&FID=1&FPImage=x.bmp",
      "PIN=.&FID=1&FPImage=x.bmp",
      "PIN=1&FID=..&FPImage=x.bmp",
      "PIN=1&FID=a%5Cb&FPImage=x.bmp",
      "PIN=1&FID=%01&FPImage=x.bmp",
      "PIN=1&FID=1&FPImage=x_..",
      "PIN=1&FID=1&FPImage=dir/12_",
      "PIN=1&FID=1&FPImage=a%5Cb.bmp",
      "PIN=1&FID=1&FPImage=x.b%5Cmp",
      "PIN=1&FID=1&FPImage=x.bm%00p",
  };
  // Stdout is captured so the refusal message can be checked after every refused upload.
  testing::internal::CaptureStdout();
  for (auto* q : queries) {
    SCOPED_TRACE(q);
    auto r = f.post("cdata", std::string("SN=SN1FP0002&table=fingerimage&") + q, kImage);
    EXPECT_EQ(r.body, "ERROR\n");
  }
  // Larger than the body limit of the settings (this test server takes it).
  auto big = f.post("cdata", "SN=SN1FP0002&table=fingerimage&PIN=1&FID=1&FPImage=x.bmp", std::string(100, 'x'));
  EXPECT_EQ(big.body, "ERROR\n");
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[*]Fingerprint image of SN1FP0002 refused"), std::string::npos) << out;
  // No refused upload, size or path, leaves any file anywhere under files.
  EXPECT_EQ(files_under(root), 0u);
}

TEST(CdataFpImage, ALinkInsideTheAreaDoesNotLeadOut) {
  ServerFixture f;
  f.add_device("SN1FP0003");
  const fs::path root = f.test_host().dir() / "files" / "upload" / "SN1FP0003";
  const fs::path outside = f.test_host().dir() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  // The fpimage directory is a symbolic link to a directory outside files; the upload is answered
  // ERROR rather than written through the link.
  fs::create_directory_symlink(outside, root / "fpimage");
  auto r = f.post("cdata", "SN=SN1FP0003&table=fingerimage&PIN=1&FID=1&FPImage=x.bmp", kImage);
  EXPECT_EQ(r.body, "ERROR\n");
  EXPECT_EQ(files_under(outside), 0u);
}
