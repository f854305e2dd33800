// Attendance photos: the "ATTPHOTO" upload and the photo endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/file_reads.h"
#include "support/server_fixture.h"

namespace fs = std::filesystem;
using host::Value;
using support::ServerFixture;
using support::read_bytes;
using support::regular_files;

namespace {

// Photo bytes with NUL, line breaks and an "=" in them.
constexpr char kJpegBytes[] = "\xff\xd8\xff\xe0\0\x10JFIF\0CMD=\n\r\n-photo";
// The explicit length keeps the embedded NULs and drops only the literal's closing NUL; building
// the string from the pointer alone would stop at the first embedded NUL.
const std::string kJpeg(kJpegBytes, sizeof kJpegBytes - 1);

// Builds an upload body: a PIN line with the file name, an SN line, a size line with the photo's
// byte count, then the marker, the end sequence (NUL by default) and the raw bytes. For example,
// name "a.jpg" and three bytes give "PIN=a.jpg\nSN=ignored\nsize=3\nCMD=uploadphoto", then a NUL,
// then the three bytes.
std::string with_header(const std::string& name, const std::string& bytes, const std::string& marker = "CMD=uploadphoto",
                        const std::string& end = std::string(1, '\0')) {
  return "PIN=" + name + "\nSN=ignored\nsize=" + std::to_string(bytes.size()) + "\n" + marker + end + bytes;
}

// Encodes a "YYYY-MM-DD hh:mm:ss" time with host::OldEncodeTime, so expectations compare against
// the same numeric text that stamp() returns.
std::string stamp_of(const std::string& time) { return std::to_string(host::OldEncodeTime(time)); }

// Each test gets a fresh ServerFixture. photos() names a device's folder under photos/attphoto in
// the host directory. stamp() reads capture_stamp from the server's cached device record.
class PhotoTest : public ::testing::Test {
 protected:
  fs::path photos(const std::string& sn) { return f.test_host().dir() / "photos" / "attphoto" / sn; }
  // "(not cached)" lets a test tell a device with no cached record apart from one whose stamp is
  // the empty string.
  std::string stamp(const std::string& sn) { return f.cached(sn) ? f.cached(sn)->capture_stamp : "(not cached)"; }
  ServerFixture f;
};

}  // namespace

// The cases cover all three header endings and both markers. The capture time in the name picks
// the 202403 subfolder, and the upper-case extension ".JPG" is expected back as ".jpg". The last
// case has no expected path because its name carries no time.
TEST_F(PhotoTest, AttphotoStoresThePhotoBytesAndMovesTheStamp) {
  f.add_device("PHOTO0001");
  struct Case {
    std::string name, query, body;
    fs::path file;  // under the device's folder
  } cases[] = {
      {"header ended by NUL", "table=ATTPHOTO", with_header("20240315083000-1001.jpg", kJpeg), "202403/20240315083000-1001.jpg"},
      {"header ended by LF", "table=ATTPHOTO", with_header("20240315083100-1001.png", kJpeg, "CMD=uploadphoto", "\n"),
       "202403/20240315083100-1001.png"},
      {"header ended by CR LF, real-time marker", "PhotoStamp=1",
       with_header("20240316070000-7.JPG", kJpeg, "CMD=realupload", "\r\n"), "202403/20240316070000-7.jpg"},
      {"name without a capture time", "table=ATTPHOTO", with_header("1001.jpg", kJpeg), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.post("cdata", "SN=PHOTO0001&" + c.query, c.body);
    EXPECT_EQ(r.body, "OK\n");
    // "3" is the byte length of the "OK\n" body.
    EXPECT_EQ(r.header("Content-Length"), "3");
    if (!c.file.empty()) {
      EXPECT_EQ(read_bytes(photos("PHOTO0001") / c.file), kJpeg);
    }
  }
  // The name without a time counts from its arrival, which is later than the others.
  auto now = host::OldEncodeTime(host::DateTime::now());
  // The five-second margin allows for the time between storing the timeless photo and reading the
  // clock here.
  EXPECT_GE(std::stoll(stamp("PHOTO0001")), now - 5);
  // The timeless photo is stored too, at a path the test does not fix, so it is only counted:
  // three named files plus that one.
  EXPECT_EQ(regular_files(photos("PHOTO0001")).size(), 4u);

  // A photo without any header is kept whole, named by its arrival.
  f.add_device("PHOTO0002");
  // The body is the photo bytes alone, with no PIN, size or marker line.
  EXPECT_EQ(f.post("cdata", "SN=PHOTO0002&table=ATTPHOTO", kJpeg).body, "OK\n");
  auto files = regular_files(photos("PHOTO0002"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_bytes(files[0]), kJpeg);
  EXPECT_EQ(files[0].extension(), ".jpg");
}

// The uploads run in this order: 03-16 sets the stamp, the earlier 03-14 leaves it, a second photo
// at the same second leaves it, and 03-17 moves it forward. Every photo is still stored, which
// gives four files.
TEST_F(PhotoTest, TheStampNeverMovesBack) {
  auto d = f.add_device("PHOTO0003");
  const std::string q = "SN=PHOTO0003&table=ATTPHOTO";
  f.post("cdata", q, with_header("20240316080000-1.jpg", kJpeg));
  EXPECT_EQ(stamp("PHOTO0003"), stamp_of("2024-03-16 08:00:00"));
  f.post("cdata", q, with_header("20240314080000-1.jpg", kJpeg));
  EXPECT_EQ(stamp("PHOTO0003"), stamp_of("2024-03-16 08:00:00"));
  f.post("cdata", q, with_header("20240316080000-2.jpg", kJpeg));
  EXPECT_EQ(stamp("PHOTO0003"), stamp_of("2024-03-16 08:00:00"));
  // The fdata endpoint, sent without a table parameter, applies the same forward-only rule.
  f.post("fdata", "SN=PHOTO0003", with_header("20240317080000-1.jpg", kJpeg));
  EXPECT_EQ(stamp("PHOTO0003"), stamp_of("2024-03-17 08:00:00"));
  EXPECT_EQ(regular_files(photos("PHOTO0003")).size(), 4u);

  // A stamp that is no number: the photo is kept and acknowledged, the stamp stays.
  auto e = f.add_device("PHOTO0004");
  // Writes a non-numeric capture_stamp straight into this device's database row.
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(e.id)}}, {{"capture_stamp", Value("abc")}});
  // Console output is captured to find the line that reports the unusable stamp.
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.post("cdata", "SN=PHOTO0004&table=ATTPHOTO", with_header("20240316080000-1.jpg", kJpeg)).body, "OK\n");
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ATTPHOTO photo stamp is no integer"), std::string::npos) << out;
  EXPECT_EQ(stamp("PHOTO0004"), "abc");
  EXPECT_EQ(regular_files(photos("PHOTO0004")).size(), 1u);
  (void)d;
}

// A header is read as every device text is, a byte valid in no encoding as
// Latin-1: no photo is refused for the bytes of its header, an AI camera's
// neither.
TEST_F(PhotoTest, HeaderBytesRefuseNoPhoto) {
  f.add_device("PHOTO0005");
  auto d = f.add_device("CAMERA001");
  // Turns CAMERA001 into an AI camera by updating product_type in the database.
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"product_type", Value(host::AI_CAMERA)}});
  struct Case {
    std::string name, sn, body, file;
  } cases[] = {
      {"upload marker", "CAMERA001", with_header("20240315083000-1.jpg", kJpeg), "20240315083000-1.jpg"},
      {"real-time marker", "CAMERA001", with_header("20240315083001-1.jpg", kJpeg, "CMD=realupload"),
       "20240315083001-1.jpg"},
      {"header not UTF-8", "CAMERA001",
       "PIN=20240315083002-1.jpg\r\nX=\xff\r\nCMD=uploadphoto" + std::string(1, '\0') + kJpeg, "20240315083002-1.jpg"},
      // The header ends at the first marker; the photo bytes hold the second.
      {"both markers", "CAMERA001",
       with_header("20240315083003-1.jpg", "\xff\xfe" + with_header("x.jpg", kJpeg, "CMD=realupload")),
       "20240315083003-1.jpg"},
      {"ordinary device", "PHOTO0005",
       "PIN=20240315083002-5.jpg\nX=\xff\nCMD=uploadphoto" + std::string(1, '\0') + kJpeg, "20240315083002-5.jpg"},
  };
  // Each case must be acknowledged, stored under 202403 with its own name, and leave the device
  // cached.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.post("cdata", "SN=" + c.sn + "&table=ATTPHOTO", c.body).body, "OK\n");
    EXPECT_TRUE(fs::exists(photos(c.sn) / "202403" / c.file));
    EXPECT_TRUE(f.cached(c.sn));
  }
  // Exact bytes show that the 0xff byte in the header did not end up in the stored photo.
  EXPECT_EQ(read_bytes(photos("PHOTO0005") / "202403" / "20240315083002-5.jpg"), kJpeg);
}

TEST_F(PhotoTest, RefusedPhotosAreAcknowledgedAndServerFailuresAreNot) {
  // Caps photo size at 20 bytes, so the "too large" case with 21 bytes is one byte over the limit.
  support::ServerFixture small("[files]\nmax_photo_bytes = 20\n");
  small.add_device("PHOTO0006");
  struct Case {
    std::string name, body;
  } refused[] = {
      {"path in the name", with_header("../20240315083000-1.jpg", "x")},
      {"not an image type", with_header("20240315083000-1.exe", "x")},
      {"no real capture time", with_header("20241315083000-1.jpg", "x")},
      {"empty", with_header("20240315083000-1.jpg", "")},
      {"too large", with_header("20240315083000-1.jpg", std::string(21, 'x'))},
      {"header line not ended", "PIN=20240315083000-1.jpg\nCMD=uploadphotoX" + kJpeg},
  };
  // The refusals are a "../" path, an .exe type, month 13 in the time, zero bytes, one byte over
  // the cap, and a marker line not ended by NUL, LF or CR LF. Each one is posted to both endpoints
  // and must still get 200 "OK\n", with a console line that starts with the endpoint's prefix.
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    for (const std::string endpoint : {"cdata", "fdata"}) {
      testing::internal::CaptureStdout();
      auto r = small.post(endpoint, "SN=PHOTO0006&table=ATTPHOTO", c.body);
      auto out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "OK\n");
      EXPECT_NE(out.find(endpoint == "cdata" ? "ATTPHOTO " : "postPhoto=== "), std::string::npos) << out;
    }
  }
  // After all twelve refused posts, nothing has been written and the stamp is still empty.
  EXPECT_TRUE(regular_files(small.test_host().dir() / "photos").empty());
  EXPECT_EQ(small.cached("PHOTO0006")->capture_stamp, "");

  // A store that cannot write: the device is told to send again; the stamp stays.
  f.add_device("PHOTO0007");
  fs::create_directories(f.test_host().dir() / "photos");
  // A regular file named attphoto blocks the folder that photos are written into, so the write
  // fails.
  std::ofstream(f.test_host().dir() / "photos" / "attphoto") << "in the way";
  testing::internal::CaptureStdout();
  auto r = f.post("cdata", "SN=PHOTO0007&table=ATTPHOTO", with_header("20240315083000-1.jpg", kJpeg));
  // The cdata endpoint answers a write failure with "ERROR 1\n". The fdata endpoint below answers
  // it with status 500. In both cases the stamp stays empty.
  EXPECT_EQ(r.body, "ERROR 1\n");
  EXPECT_EQ(stamp("PHOTO0007"), "");
  auto p = f.post("fdata", "SN=PHOTO0007", with_header("20240315083000-1.jpg", kJpeg));
  // Ends the capture begun before the cdata post and discards its text.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(stamp("PHOTO0007"), "");
}

TEST_F(PhotoTest, PhotoEndpointForRefusedPendingAndServedDevices) {
  const std::string body = with_header("20240315083000-9.jpg", kJpeg);
  // Unknown, disabled, and waiting in the default area: the gate's answer, nothing kept.
  auto pending = f.add_device("PENDING01", f.default_area_id());
  auto disabled = f.add_device("DISABLED1");
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(disabled.id)}}, {{"state", Value(host::TERMINAL_DISABLE)}});
  for (const std::string sn : {"NOSUCH001", "DISABLED1", "PENDING01"}) {
    SCOPED_TRACE(sn);
    auto r = f.post("fdata", "SN=" + sn, body);
    EXPECT_EQ(r.status, 200);
    // The gate answers with status 200 and the text "UNKNOWN Device" rather than an error status.
    EXPECT_EQ(r.body, "UNKNOWN Device");
  }
  EXPECT_TRUE(regular_files(f.test_host().dir() / "photos").empty());

  // Served on GET and POST; other methods are refused before the handler runs.
  f.add_device("SERVED001");
  auto put = f.client().request({.method = "PUT", .path = "/vantic/fdata", .query = "SN=SERVED001", .headers = {}, .body = body});
  // Status 405 together with "(not cached)" shows that the handler never ran for PUT.
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(stamp("SERVED001"), "(not cached)");
  for (const std::string method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    // Dropping the cached record before each request means the stamp check proves that this
    // request cached the device.
    f.host().devices().erase("SERVED001");
    auto r = f.client().request({.method = method, .path = "/vantic/fdata", .query = "SN=SERVED001", .headers = {}, .body = body});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK\n");
    EXPECT_EQ(r.header("Content-Length"), "3");
    EXPECT_EQ(stamp("SERVED001"), stamp_of("2024-03-15 08:30:00"));
  }
  // Both requests sent the same name, so one file holds the photo bytes.
  EXPECT_EQ(read_bytes(photos("SERVED001") / "202403" / "20240315083000-9.jpg"), kJpeg);
  (void)pending;
}
