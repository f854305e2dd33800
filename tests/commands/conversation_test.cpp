#include <gtest/gtest.h>

#include "commands/fixture.h"

using cmdtest::CommandServer;
using cmdtest::line;
using host::Value;

// A new device from its first request to a recorded command result, every
// step over HTTP as a terminal makes it.
TEST(DeviceConversation, FromRegistrationToRecordedResult) {
  CommandServer f;
  const std::string sn = "CONV0000000001";

  // Registered into the default area, and pending there.
  EXPECT_EQ(f.get("cdata", "SN=" + sn + "&options=all&pushver=2.4.1").body, "Not Authorized");
  EXPECT_EQ(f.poll(sn).body, "UNKNOWN Device");

  // An operator approves it by moving it into an ordinary area.
  auto device = host::objects<host::Terminal>(f.conn()).get({{"sn", Value(sn)}});
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(device.id)}}, {{"area_id", Value(f.ordinary_area())}});

  // Options, then punches.
  auto options = f.get("cdata", "SN=" + sn + "&options=all&pushver=2.4.1");
  EXPECT_EQ(options.status, 200);
  EXPECT_NE(options.body.find("GET OPTION FROM: " + sn), std::string::npos) << options.body;
  auto upload = f.post("cdata", "SN=" + sn + "&table=ATTLOG&Stamp=9999",
                       "1\t2024-03-15 08:30:00\t0\t1\t\t0\n2\t2024-03-15 08:31:00\t0\t1\t\t0\n");
  EXPECT_EQ(upload.body, "OK:2\n");
  EXPECT_EQ(host::objects<host::Transaction>(f.conn()).count({{"terminal_sn", Value(sn)}}), 2);

  // The option load queued the device's PIN-form option; the first poll
  // carries it, and its result is recorded like any other.
  auto queued = f.commands_of(device);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(f.poll(sn, "INFO=Ver+3.2.5,2,0,2,192.0.2.5").body, line(queued[0].id, queued[0].content));
  EXPECT_EQ(f.post_result(sn, "ID=" + std::to_string(queued[0].id) + "&Return=0&CMD=SET OPTION").body, "OK");
  EXPECT_EQ(f.command(queued[0].id).return_value, 0);

  // Idle until the operator queues a command; the next poll carries it.
  EXPECT_EQ(f.poll(sn).body, "OK");
  const int64_t cmd = f.queue(device, "DATA QUERY USERINFO PIN=1");
  EXPECT_EQ(f.poll(sn).body, line(cmd, "DATA QUERY USERINFO PIN=1"));
  EXPECT_TRUE(f.command(cmd).transfer_time);

  // The device runs it and posts the result.
  EXPECT_EQ(f.post_result(sn, "ID=" + std::to_string(cmd) + "&Return=0&CMD=DATA").body, "OK");
  auto row = f.command(cmd);
  EXPECT_EQ(row.return_value, 0);
  EXPECT_TRUE(row.return_time);
  EXPECT_EQ(f.poll(sn).body, "OK");
}
