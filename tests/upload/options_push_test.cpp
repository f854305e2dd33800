// The option block access-control push panels load from the upload
// endpoint, over real HTTP.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

namespace {

// The registry lines a set-up panel gets ahead of the general ones: the code appears under both
// RegistryCode and registrycode, and product type 25 lists the attendance and biometric tables
// where other types list only Transaction.
std::string registry_lines(int64_t product_type, const std::string& code = "Tq4wLm9ZbX",
                           const std::string& session = "507318264B") {
  return "registry=ok\nRegistryCode=" + code + "\nregistrycode=" + code + "\nSessionID=" + session + "\n" +
         (product_type == 25 ? "TransTables=AttLog\tOpLog\tEnrollUser\tChgUser\tChgFP\tAttPhoto\tEnrollFP\tFACE\tFVEIN\n"
                             : "TransTables=Transaction\n") +
         "PushOptionsFlag=1\n";
}

// error_delay and heartbeat are the values expected in the ErrorDelay and RequestDelay lines.
std::string general_lines(int64_t product_type, int error_delay = 30, int heartbeat = 10) {
  return "ServerVersion=3.1.2\nServerName=KORU\nPushVersion=3.0.1\nErrorDelay=" + std::to_string(error_delay) +
         "\nRequestDelay=" + std::to_string(heartbeat) + "\nTransTimes=00:00\t14:00\nTransInterval=1\nTimeoutSec=20\n" +
         (product_type == 25 ? "TransTables=User\tTransaction\n" : "TransTables=Transaction\n") +
         "Realtime=1\nPushOptionsFlag=1\n";
}

// Counts newline-ended lines: the registry block has 6 and the general block 11, so a set-up panel
// gets 17.
size_t lines(const std::string& block) { return static_cast<size_t>(std::count(block.begin(), block.end(), '\n')); }

class PanelOptions : public ServerFixture {
 public:
  using ServerFixture::ServerFixture;

  // Registers the device, then writes product type, capacity, state and heartbeat straight to its
  // row, so the next request reads the panel from the database.
  void panel(const std::string& sn, int64_t product_type, int64_t capacity, int64_t state, int64_t heartbeat = 10) {
    auto d = add_device(sn);
    host::objects<host::Terminal>(conn()).update(
        {{"id", Value(d.id)}}, {{"product_type", Value(product_type)}, {"transaction_capacity", Value(capacity)},
                                {"state", Value(state)}, {"heartbeat", Value(heartbeat)}});
  }
};

}  // namespace

// Registry lines are sent only when the panel has a nonzero transaction capacity and a nonzero
// state; capacity 0 or state 0 gives the 11 general lines alone.
TEST(AccessPanelOptions, RegistryLinesOnlyForSetUpPanels) {
  PanelOptions f;
  struct Case {
    std::string sn;
    int64_t product_type, capacity, state;
    std::string block;
  } cases[] = {
      {"PANEL05A01", 5, 0, 1, general_lines(5)},
      {"PANEL25A01", 25, 0, 1, general_lines(25)},
      {"PANEL05B01", 5, 100000, 0, general_lines(5)},
      {"PANEL25B01", 25, 100000, 0, general_lines(25)},
      {"PANEL05C01", 5, 100000, 1, registry_lines(5) + general_lines(5)},
      {"PANEL25C01", 25, 100000, 2, registry_lines(25) + general_lines(25)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sn);
    f.panel(c.sn, c.product_type, c.capacity, c.state);
    auto r = f.get("cdata", "SN=" + c.sn + "&options=all");
    EXPECT_EQ(r.body, c.block);
    EXPECT_EQ(lines(r.body), c.capacity > 0 && c.state != 0 ? 17u : 11u);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(f.cached(c.sn));
  }
}

TEST(AccessPanelOptions, SettingsHeartbeatAndErrorDelay) {
  // The settings give their own registry code and session identifier, which replace the defaults
  // registry_lines uses.
  PanelOptions f("REGISTRY_CODE = \"Qq1Ww2Ee3R\"\nSESSION_ID = \"Aa0Ss9Dd8F\"\n");
  f.panel("PANELSET01", 25, 30000, 1, 42);
  struct Case {
    Value error_delay;
    int sent;
  } cases[] = {{Value(10), 30}, {Value(30), 30}, {Value(45), 45}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.sent);
    f.host().settings.set_in("att_params", "ErrorDelay", c.error_delay);
    f.host().settings.set_in("att_params", "Delay", Value(99));  // the panel's heartbeat is sent instead
    EXPECT_EQ(f.get("cdata", "SN=PANELSET01&options=all").body,
              registry_lines(25, "Qq1Ww2Ee3R", "Aa0Ss9Dd8F") + general_lines(25, c.sent, 42));
  }
}

// Either broken setting turns the whole answer into the six bytes "ERROR\n", and the panel is not
// cached.
TEST(AccessPanelOptions, BrokenServerOptionsAnswerError) {
  struct Case {
    std::string name, toml;
  } cases[] = {
      {"ErrorDelay no number", "[att_params]\nErrorDelay = \"later\"\n"},
      {"session identifier not ten letters and digits", "SESSION_ID = \"507318264B\\r\\nregistry=ok\"\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelOptions f(c.toml);
    f.panel("PANELERR01", 5, 100000, 1);
    auto r = f.get("cdata", "SN=PANELERR01&options=all");
    EXPECT_EQ(r.body, "ERROR\n");
    EXPECT_EQ(r.header("Content-Length"), "6");
    EXPECT_FALSE(f.cached("PANELERR01"));
  }
}
