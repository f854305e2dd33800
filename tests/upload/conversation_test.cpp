// A new terminal's first conversation with the server, end to end.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/file_reads.h"
#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

// An unapproved serial first gets "Not Authorized" and then "UNKNOWN Device". Setting an area on
// the terminal row by serial number is all that approval takes.
TEST(CdataConversation, NewDeviceRegistersIsApprovedAndUploadsOnce) {
  ServerFixture f("[comm]\nenable_employee_upload = 1\n");
  const std::string sn = "CONV000001";

  auto first = f.get("cdata", "SN=" + sn + "&options=all&pushver=2.4.1&language=69");
  EXPECT_EQ(first.body, "Not Authorized");
  EXPECT_EQ(f.get("cdata", "SN=" + sn + "&options=all").body, "UNKNOWN Device");

  // The operator approves the device with one update.
  f.conn().exec("UPDATE vantic_terminal SET area_id = " + host::placeholder(1) + " WHERE sn = " + host::placeholder(2),
                {Value(f.ordinary_area()), Value(sn)});

  // Once approved, the options answer starts with a header naming the serial and echoes the
  // pushver sent.
  auto options = f.get("cdata", "SN=" + sn + "&options=all&pushver=2.4.1&language=69");
  EXPECT_TRUE(options.body.starts_with("GET OPTION FROM: " + sn + "\n")) << options.body;
  EXPECT_NE(options.body.find("PushProtVer=2.4.1\n"), std::string::npos);

  std::string attlog;
  // Ten punches spread over PINs 101 to 103 (i % 3), one minute apart, so no two lines are equal.
  for (int i = 0; i < 10; ++i) attlog += std::to_string(101 + i % 3) + "\t2024-03-15 08:0" + std::to_string(i) + ":00\t0\t1\t0\t0\n";
  std::string users;
  // Each PIN brings a USER line and an FP line, six records in all, hence "OK:6".
  for (int pin = 101; pin <= 103; ++pin) {
    users += "USER PIN=" + std::to_string(pin) + "\tName=Person " + std::to_string(pin) +
             "\tPri=0\tPasswd=\tCard=\tGrp=1\tTZ=0000000000000000\tVerify=0\n";
    users += "FP PIN=" + std::to_string(pin) + "\tFID=1\tSize=8\tValid=1\tTMP=QUFBQUFBQUE=\n";
  }

  // The second round resends identical bodies with new stamps. The counts stay at 10, 3 and 3, so
  // repeated records are not stored twice.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first upload" : "same bodies again");
    EXPECT_EQ(f.post("cdata", "SN=" + sn + "&table=ATTLOG&Stamp=" + std::to_string(100 + round), attlog).body, "OK:10\n");
    EXPECT_EQ(f.post("cdata", "SN=" + sn + "&table=OPERLOG&OpStamp=" + std::to_string(200 + round), users).body, "OK:6\n");
    EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count(), 10);
    EXPECT_EQ(host::objects<host::Employee>(f.conn()).count(), 3);
    EXPECT_EQ(host::objects<host::BioData>(f.conn()).count(), 3);
  }
  for (int pin = 101; pin <= 103; ++pin) {
    auto e = host::objects<host::Employee>(f.conn()).get({{"emp_code", Value(std::to_string(pin))}});
    EXPECT_EQ(e.first_name, "Person " + std::to_string(pin));
  }
  // The terminal keeps the stamps of the last round, 101 and 201.
  auto device = host::objects<host::Terminal>(f.conn()).get({{"sn", Value(sn)}});
  EXPECT_EQ(device.log_stamp, "101");
  EXPECT_EQ(device.op_log_stamp, "201");
}

TEST(CdataConversation, PhotosAndFingerprintImages) {
  namespace fs = std::filesystem;
  using namespace std::string_literals;
  ServerFixture f;
  const std::string sn = "CONV000002";
  f.add_device(sn);
  // Photo bytes hold a NUL and a CRLF, which checks that the payload is stored byte for byte.
  struct Photo {
    std::string name, bytes;
  } photos[] = {
      {"20240315083000-101.jpg", "\xff\xd8 first\0photo"s},
      {"20240316170500-102.jpg", "\xff\xd8 newest\r\nphoto"s},
      {"20240315120000-103.jpg", "\xff\xd8 third"s},
  };
  auto upload = [&](const Photo& p) {
    // The header lines and the stated size come before a NUL, and the raw image follows it.
    std::string body = "PIN=" + p.name + "\nSN=" + sn + "\nsize=" + std::to_string(p.bytes.size()) + "\nCMD=uploadphoto";
    body.push_back('\0');
    return f.post("cdata", "SN=" + sn + "&PhotoStamp=0", body + p.bytes).body;
  };
  EXPECT_EQ(upload(photos[0]), "OK\n");
  EXPECT_EQ(upload(photos[1]), "OK\n");
  // Resending photo 0 answers OK but adds no file, so three files remain.
  EXPECT_EQ(upload(photos[0]), "OK\n");  // sent again after a lost answer
  EXPECT_EQ(upload(photos[2]), "OK\n");
  const std::string image = "fingerprint\0image\xff"s;
  // Fingerprint images get an empty answer and are filed under a "PIN-FID" folder named by the
  // last part of FPImage.
  EXPECT_EQ(f.post("cdata", "SN=" + sn + "&table=FPIMAGE&PIN=101&FID=6&FPImage=fp/3_finger.bmp", image).body, "");
  EXPECT_EQ(f.post("cdata", "SN=" + sn + "&table=FPIMAGE&PIN=102&FID=1&FPImage=fp/4_finger.bmp", image + "2").body, "");

  // All photos go to the 202403 folder, taken from the month in their names.
  const fs::path photo_dir = f.test_host().dir() / "photos" / "attphoto" / sn / "202403";
  EXPECT_EQ(support::regular_files(f.test_host().dir() / "photos").size(), 3u);
  for (auto& p : photos) EXPECT_EQ(support::read_bytes(photo_dir / p.name), p.bytes) << p.name;
  const fs::path fp_dir = f.test_host().dir() / "files" / "upload" / sn / "fpimage";
  EXPECT_EQ(support::regular_files(f.test_host().dir() / "files").size(), 2u);
  EXPECT_EQ(support::read_bytes(fp_dir / "101-6" / "finger.bmp"), image);
  EXPECT_EQ(support::read_bytes(fp_dir / "102-1" / "finger.bmp"), image + "2");

  // The capture stamp follows the newest photo time, 2024-03-16 17:05, not the photo uploaded
  // last.
  EXPECT_EQ(f.cached(sn)->capture_stamp, std::to_string(host::OldEncodeTime(host::DateTime::make(2024, 3, 16, 17, 5, 0))));
  // The next option block hands the stamp back to the device.
  auto options = f.get("cdata", "SN=" + sn + "&options=all");
  EXPECT_NE(options.body.find("PhotoStamp=" + f.cached(sn)->capture_stamp + "\n"), std::string::npos) << options.body;
}
