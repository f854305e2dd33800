/*
 * Checks two upload helpers against the host cache and request fixtures. CheckTable turns a
 * request query into the table kind it names. pack_cmd_handler records a device's packet progress
 * under a unit-prefixed command key and a per-device key, and the record expires after a time.
 */
#include <gtest/gtest.h>

#include "support/gate_fixture.h"
#include "upload/upload.h"

using support::GateFixture;

// Explicit table values come back as sent, except user and biometric tables, which give OPERLOG.
// With no table, Stamp outranks OpStamp, OpStamp outranks PhotoStamp and PhotoStamp outranks
// FPImage.
TEST(UploadCheckTable, Classification) {
  struct Case {
    std::string query, kind;
  } cases[] = {
      {"table=ATTLOG", "ATTLOG"},
      {"table=attlog", "attlog"},
      {"table=USERINFO&Stamp=1", "OPERLOG"},
      {"table=FINGERTMP", "OPERLOG"},
      {"table=FACE", "OPERLOG"},
      {"table=BIODATA", "OPERLOG"},
      {"table=&Stamp=1", ""},
      {"Stamp=1&OpStamp=2", "ATTLOG"},
      {"OpStamp=2&PhotoStamp=3", "OPERLOG"},
      {"PhotoStamp=3", "ATTPHOTO"},
      {"FPImage=a.bmp", "OPERLOG"},
      {"FPImage=a.bmp&PhotoStamp=1", "ATTPHOTO"},
      {"Stamp=", "ATTLOG"},
      {"SN=X", "UNKOWN"},
  };
  // The query is printed with any failure so the failing case can be told apart.
  for (auto& c : cases) EXPECT_EQ(upload::CheckTable(GateFixture::request(c.query)), c.kind) << c.query;
}

TEST(UploadPackCmd, ProgressRecord) {
  GateFixture f("UNIT = \"U1\"\n");
  auto dev = f.add_device("PACK0001");
  auto cache = [&f](const std::string& key) { return f.host().cache().get(key); };

  // The record key joins the UNIT setting "U1" and CmdId 17, and the table is ATTLOG though the
  // query names none.
  upload::pack_cmd_handler(f.m(), GateFixture::request("CmdId=17&PackCnt=5&PackIdx=2&Count=1200"), dev);
  auto rec = cache("U1-cmds-17");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, host::Value(host::Map{{"count", host::Value(1200)},
                                        {"packcnt", host::Value(5)},
                                        {"packidx", host::Value(2)},
                                        {"SN", host::Value("PACK0001")},
                                        {"table", host::Value("ATTLOG")}}));
  // The same record is reachable through the device's serial number.
  EXPECT_EQ(cache("U1-cmds-sn-PACK0001"), rec);
  // Moving the clock 61 seconds expires the record.
  f.test_host().advance(61);
  EXPECT_FALSE(cache("U1-cmds-17"));

  struct Quiet {
    std::string query;
  } nothing[] = {{"CmdId=18&PackCnt=2"}, {"CmdId=18"}, {"PackCnt=9&Count=1"}, {"CmdId=&PackCnt=9"},
                 {"CmdId=18&PackCnt=3&Count=x"}, {"CmdId=18&PackCnt=3&Count="}};
  // Each of these queries stores nothing under "U1-cmds-18" or an empty CmdId, and its stderr
  // output is captured and dropped.
  for (auto& q : nothing) {
    testing::internal::CaptureStderr();
    upload::pack_cmd_handler(f.m(), GateFixture::request(q.query), dev);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(cache("U1-cmds-18")) << q.query;
    EXPECT_FALSE(cache("U1-cmds-")) << q.query;
  }
  upload::pack_cmd_handler(f.m(), GateFixture::request("CmdId=19&PackCnt=3"), dev);
  // With no PackIdx, the stored packidx is 0.
  EXPECT_EQ(cache("U1-cmds-19")->as_map().at("packidx"), host::Value(0));
}
