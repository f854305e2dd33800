/*
 * Calls upload::attendance_options directly with a hand-built terminal and a server attribute map,
 * and checks the option block text it returns. The first test pins the lines for each push
 * protocol version: 2.4 and later add server, bio-support and push-option lines; 2.3.x sends
 * ServerVer=2.3.0 and the QR lines; 2.2.0 names tables after TransData; below 2.2.0 or with no
 * version the raw TransType text is sent. The second test checks single values line by line, and
 * the third the QR settings and the debug log.
 */
#include <gtest/gtest.h>

#include "support/gate_fixture.h"
#include "upload/upload.h"

using host::Value;
using support::GateFixture;

namespace {

// The server's attendance parameters; with the defaults the head carries ErrorDelay=30 and
// Delay=10.
host::Map attr(Value error_delay = Value(30), Value trans_type = Value("111111111111"),
               Value interval = Value(1)) {
  return host::Map{{"ErrorDelay", error_delay}, {"Delay", Value(10)},           {"TransTimes", Value("00:00;14:05")},
                   {"TransInterval", interval}, {"TransType", trans_type}, {"Realtime", Value(1)}};
}

// As the expected head shows, log_stamp "0777" is sent as Stamp=777 while op_log_stamp "0888" is
// sent as it stands, and the empty capture_stamp gives PhotoStamp=0.
host::Terminal terminal(std::string push) {
  host::Terminal t;
  t.sn = "OPT00001";
  t.push_protocol = std::move(push);
  t.log_stamp = "0777";
  t.op_log_stamp = "0888";
  t.capture_stamp = "";
  t.heartbeat = 10;
  t.transfer_interval = 1;
  t.transfer_mode = 1;
  return t;
}

// The table names in flag order, as TransFlag lists them when every flag of a long enough text is
// set.
std::string all_names() {
  return "AttLog\tOpLog\tAttPhoto\tEnrollFP\tEnrollUser\tFPImag\tChgUser\tChgFP\tFACE\tUserPic\tFVEIN\tBioPhoto";
}

}  // namespace

TEST(UploadOptions, VersionVariantsExactLines) {
  GateFixture f;
  std::string head = "GET OPTION FROM: OPT00001\nStamp=777\nOpStamp=0888\nPhotoStamp=0\nErrorDelay=30\nDelay=10\n";
  std::string tail_common = "TransTimes=00:00;14:05\nTransInterval=1\n";
  std::string end = "Realtime=1\nEncrypt=0\nPushOptionsFlag=1\n";
  std::string qr = "QRCodeDecryptType=2\nQRCodeDecryptKey=\n";

  auto v24 = upload::attendance_options(f.m(), terminal("2.4.1"), attr());
  EXPECT_EQ(v24.substr(0, head.size()), head);
  EXPECT_NE(v24.find("ServerVer=2.4.1\nPushProtVer=2.4.1\nEncryptFlag=1000000000\nPushOptionsFlag=1\nSupportPing=1\n"
                     "MultiBioDataSupport=0:1:1:0:0:0:0:0:1:1:1\nMultiBioPhotoSupport=0:0:0:0:0:0:0:0:0:1:1\n"
                     "PushOptions=~DeviceName,"),
            std::string::npos);
  // For 2.4.1 the lines from TransTimes on follow the PushOptions line, so they are found by
  // search rather than matched from a fixed offset.
  EXPECT_NE(v24.find("\n" + tail_common + "TransFlag=TransData " + all_names() + "\n" + end + qr), std::string::npos);
  EXPECT_TRUE(v24.ends_with(end + qr));

  EXPECT_EQ(upload::attendance_options(f.m(), terminal("2.3.5"), attr()),
            head + "ServerVer=2.3.0\nPushProtVer=2.3.0\nEncryptFlag=1000000000\n" + tail_common +
                "TransFlag=TransData " + all_names() + "\n" + end + qr);
  EXPECT_EQ(upload::attendance_options(f.m(), terminal("2.2.0"), attr()),
            head + tail_common + "TransFlag=TransData " + all_names() + "\n" + end);
  EXPECT_EQ(upload::attendance_options(f.m(), terminal("2.1.9"), attr()),
            head + tail_common + "TransFlag=111111111111\n" + end);
  EXPECT_EQ(upload::attendance_options(f.m(), terminal(""), attr()),
            head + tail_common + "TransFlag=111111111111\n" + end);
}

TEST(UploadOptions, ValueRules) {
  GateFixture f;
  auto line = [](const std::string& block, const std::string& name) {
    auto at = block.find("\n" + name + "=");
    if (at == std::string::npos) return std::string("(none)");
    auto start = at + 2 + name.size();
    return block.substr(start, block.find('\n', start) - start);
  };
  struct Delay {
    Value server;
    std::string sent;
  } delays[] = {{Value(10), "30"}, {Value(30), "30"}, {Value(45), "45"}, {Value("60"), "60"}};
  for (auto& d : delays)
    EXPECT_EQ(line(upload::attendance_options(f.m(), terminal("2.2.0"), attr(d.server)), "ErrorDelay"), d.sent);

  struct Interval {
    int64_t device, server;
    std::string sent;
  } intervals[] = {{5, 2, "5"}, {1, 2, "2"}, {3, 3, "3"}};
  for (auto& i : intervals) {
    auto t = terminal("2.2.0");
    t.transfer_interval = i.device;
    EXPECT_EQ(line(upload::attendance_options(f.m(), t, attr(Value(30), Value("1111"), Value(i.server))), "TransInterval"),
              i.sent);
  }

  // Names follow the set positions, and an all-zero text leaves "TransData " with nothing after
  // it; a set EnrollFP brings a second name, FVEIN in the first case and EnrollUser in the last.
  struct Flags {
    std::string flags, names;
  } flags[] = {
      {"1111000000", "AttLog\tOpLog\tAttPhoto\tEnrollFP\tFVEIN"},
      {"0000000000000000", ""},
      {"11111111111", all_names()},
      {"0001", "EnrollFP\tEnrollUser"},  // the appended twin of EnrollFP is EnrollUser here
  };
  for (auto& fl : flags)
    EXPECT_EQ(line(upload::attendance_options(f.m(), terminal("2.2.0"), attr(Value(30), Value(fl.flags))), "TransFlag"),
              "TransData " + fl.names)
        << fl.flags;
  // At 2.2.0 a three-character flag text raises ValueError.
  EXPECT_THROW(upload::attendance_options(f.m(), terminal("2.2.0"), attr(Value(30), Value("111"))), host::ValueError);
  // Below 2.2.0 the short text is sent as it is.
  EXPECT_EQ(line(upload::attendance_options(f.m(), terminal("2.1.0"), attr(Value(30), Value("111"))), "TransFlag"), "111");

  // The terminal's own transfer time and zone replace the server's TransTimes and add a TimeZone
  // line, and its empty stamps are sent as 0.
  auto own = terminal("2.2.0");
  own.transfer_time = "08:00";
  own.terminal_tz = 0;
  own.log_stamp = "";
  own.op_log_stamp = "";
  auto block = upload::attendance_options(f.m(), own, attr());
  EXPECT_EQ(line(block, "TransTimes"), "08:00");
  EXPECT_EQ(line(block, "TimeZone"), "0");
  EXPECT_EQ(line(block, "Stamp"), "0");
  EXPECT_EQ(line(block, "OpStamp"), "0");
  // A terminal whose zone is left at its default gets no TimeZone line.
  EXPECT_EQ(line(upload::attendance_options(f.m(), terminal("2.2.0"), attr()), "TimeZone"), "(none)");

  // A stamp that is not a number raises ValueError instead of being sent.
  auto bad = terminal("2.2.0");
  bad.log_stamp = "x1";
  EXPECT_THROW(upload::attendance_options(f.m(), bad, attr()), host::ValueError);
}

TEST(UploadOptions, QrCodeSettingsAndMasking) {
  // DEBUG = 1 makes the block print to stdout; the key is sent to the device in the block but must
  // not appear in that output.
  GateFixture f("DEBUG = 1\n[qrcode]\nQRCodeDecryptType = 1\nQRCodeDecryptKey = \"s3cretkey\"\n");
  testing::internal::CaptureStdout();
  auto block = upload::attendance_options(f.m(), terminal("2.4.0"), attr());
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(block.ends_with("QRCodeDecryptType=1\nQRCodeDecryptKey=s3cretkey\n"));
  EXPECT_NE(out.find("Device Options: GET OPTION FROM: OPT00001"), std::string::npos);
  EXPECT_EQ(out.find("s3cretkey"), std::string::npos);
}
