// A new access panel's first conversation with the server, end to end.
#include <gtest/gtest.h>

#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

// The panel's first exchange runs registry, approval, registry again, options, push, time and ping
// in that order, and ends by reading back the device row those requests built.
TEST(PanelConversation, NewPanelRegistersIsApprovedAndLoadsItsOptions) {
  ServerFixture f("REGISTRY_CODE = \"Pn1Reg2Cd3\"\n");
  const std::string sn = "PANELCONV01";
  const std::string info =
      "~DeviceName=Front door,FirmVer=PNL Ver 1.3.2,PushVersion=3.1.2,DeviceType=acc,LockCount=4,"
      "~MaxUserFingerCount=30,~MaxAttLogCount=10,~MaxUserCount=50,IPAddress=192.0.2.77";

  // Before the operator approves the panel, the registry answer is "Not Authorized" and the
  // reported info text leaves no parameter rows behind.
  auto first = f.post("registry", "SN=" + sn + "&options=all&pushver=3.1.2", info);
  EXPECT_EQ(first.body, "Not Authorized");
  EXPECT_EQ(host::objects<host::TerminalParameter>(f.conn()).count(), 0);

  // The operator approves the panel with one update.
  f.conn().exec("UPDATE vantic_terminal SET area_id = " + host::placeholder(1) + ", product_type = 25 WHERE sn = " +
                    host::placeholder(2),
                {Value(f.ordinary_area()), Value(sn)});

  // Once area and product type are set, the same registry post gets the code from REGISTRY_CODE in
  // the settings.
  auto registered = f.post("registry", "SN=" + sn, info);
  EXPECT_EQ(registered.body, "RegistryCode=Pn1Reg2Cd3\n");

  auto options = f.get("cdata", "SN=" + sn + "&options=all&pushver=3.1.2");
  // The options answer opens with the registry status and the code under both spellings of its
  // name, 17 newline-ended lines in all.
  EXPECT_TRUE(options.body.starts_with("registry=ok\nRegistryCode=Pn1Reg2Cd3\nregistrycode=Pn1Reg2Cd3\n"))
      << options.body;
  EXPECT_EQ(std::count(options.body.begin(), options.body.end(), '\n'), 17);

  // The push block begins with the default session id and carries PushVersion 3.1.2, the version
  // the panel reported.
  auto push = f.get("push", "SN=" + sn);
  EXPECT_TRUE(push.body.starts_with("SessionID=507318264B\n")) << push.body;
  EXPECT_NE(push.body.find("\nPushVersion=3.1.2\n"), std::string::npos);

  // The time request's console output is captured only to keep it out of the test log.
  testing::internal::CaptureStdout();
  auto time = f.get("rtdata", "SN=" + sn + "&type=time");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(time.body.starts_with("DateTime=")) << time.body;
  EXPECT_NE(time.body.find(",ServerTZ="), std::string::npos);

  auto ping = f.get("ping", "SN=" + sn);
  EXPECT_EQ(ping.body, "OK");

  // Name, firmware, address and push protocol come from the info text. LockCount 4 becomes both
  // controller type and lock function. The capacities are scaled up from the reported counts:
  // users 50 to 5000, log 10 to 100000, fingerprints 30 to 3000.
  auto d = host::objects<host::Terminal>(f.conn()).get({{"sn", Value(sn)}});
  EXPECT_EQ(d.product_type, 25);
  EXPECT_EQ(d.terminal_name, "Front door");
  EXPECT_EQ(d.fw_ver, "PNL Ver 1.3.2");
  EXPECT_EQ(d.controller_type, 4);
  EXPECT_EQ(d.lock_func, 4);
  EXPECT_EQ(d.transaction_capacity, 100000);
  EXPECT_EQ(d.user_capacity, 5000);
  EXPECT_EQ(d.fp_capacity, 3000);
  EXPECT_EQ(d.ip_address, "192.0.2.77");
  EXPECT_EQ(d.push_protocol, "3.1.2");
  // The pushver sent as a query parameter is also kept as a parameter row of its own.
  auto row = host::objects<host::TerminalParameter>(f.conn()).first(
      {{"terminal_id", Value(d.id)}, {"param_name", Value("pushver")}});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->param_value, "3.1.2");
}
