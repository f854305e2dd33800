// The attendance-photo store: what is header and what is photo, and the
// capture time a name carries.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/people/att_photos.h"
#include "support/file_reads.h"
#include "support/test_host.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

// Each case runs in a fresh test host, so the device folder holds exactly the one photo that the
// case saves.
TEST(AttPhotos, HeaderPhotoAndCaptureTime) {
  struct Case {
    std::string name, body, stored;
    std::optional<host::DateTime> taken;  // none: the arrival time
    std::string file;                     // "" when named by its arrival
  } cases[] = {
      {"a marker inside photo bytes is no header", "\xff\xd8\x01\nCMD=uploadphoto\0x"s, "\xff\xd8\x01\nCMD=uploadphoto\0x"s,
       {}, ""},
      {"marker at the start", "CMD=uploadphoto\0bytes"s, "bytes", {}, ""},
      {"header without a name", "SN=1\r\nCMD=realupload\nbytes", "bytes", {}, ""},
      {"time-only name", "PIN=20240315083000.bmp\nCMD=uploadphoto\r\nbytes", "bytes",
       host::DateTime::make(2024, 3, 15, 8, 30, 0), "202403/20240315083000.bmp"},
      {"header text in the photo stays photo", "PIN=20231231235959-8.gif\nCMD=uploadphoto\nPIN=x\nCMD=uploadphoto\n",
       "PIN=x\nCMD=uploadphoto\n", host::DateTime::make(2023, 12, 31, 23, 59, 59), "202312/20231231235959-8.gif"},
  };
  // A header is consumed only at the very start of the body, and only its first PIN and CMD lines
  // count. Later header-like text, or a marker after photo bytes, is stored as photo.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TestHost t;
    host::Terminal device;
    device.sn = "CAM000001";
    host::Request request;
    request.body = c.body;
    const auto before = host::DateTime::now();
    // The returned time is taken from a PIN name of the form YYYYMMDDhhmmss; without such a name
    // it is the arrival time.
    const auto taken = host::saveAttPhoto(t.host(), request, device);
    // Photos are filed under the device serial number, then a year-and-month folder, as in
    // 202403/20240315083000.bmp for the time-only case.
    const auto files = support::regular_files(t.dir() / "photos" / "attphoto" / "CAM000001");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(support::read_bytes(files[0]), c.stored);
    if (c.taken) {
      EXPECT_EQ(taken, *c.taken);
      EXPECT_EQ(files[0], t.dir() / "photos" / "attphoto" / "CAM000001" / c.file);
    } else {
      // The start time is cut to whole seconds before comparing, because the saved time may carry
      // none.
      EXPECT_GE(taken, host::DateTime::make(before.year, before.month, before.day, before.hour, before.minute, before.second));
      // Even when the photo is named by its arrival, the folder still follows the returned time,
      // for example 202403 for March 2024.
      EXPECT_EQ(files[0].parent_path().filename(), host::strftime(taken, "%Y%m"));
    }
  }
}
