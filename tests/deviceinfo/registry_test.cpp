// The registration endpoint over real HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "support/server_fixture.h"
#include "support/console_capture.h"

using host::Value;
using support::ServerFixture;

namespace {

class Registry : public ServerFixture {
 public:
  using ServerFixture::ServerFixture;

  // A registered push panel that has reported before (it carries its user
  // capacity), with the option rows given.
  host::Terminal panel(const std::string& sn, int64_t product_type, int64_t controller_type,
                       std::map<std::string, std::string> options = {}) {
    auto d = add_device(sn);
    host::objects<host::Terminal>(conn()).update(
        {{"id", Value(d.id)}},
        {{"product_type", Value(product_type)}, {"controller_type", Value(controller_type)}});
    options.emplace("~MaxUserCount", "30");
    for (auto& [name, value] : options) {
      host::TerminalParameter p;
      p.terminal_id = d.id;
      p.param_name = name;
      p.param_value = value;
      host::objects<host::TerminalParameter>(conn()).insert(p);
    }
    return d;
  }

  std::map<std::string, std::string> rows(const std::string& sn) {
    std::map<std::string, std::string> out;
    auto d = host::objects<host::Terminal>(conn()).first({{"sn", Value(sn)}});
    if (!d) return out;
    for (auto& p : host::objects<host::TerminalParameter>(conn()).filter({{"terminal_id", Value(d->id)}}))
      out[p.param_name] = p.param_value;
    return out;
  }

  host::Terminal stored(const std::string& sn) {
    return host::objects<host::Terminal>(conn()).get({{"sn", Value(sn)}});
  }

  support::HttpResponse send(const std::string& method, const std::string& query, const std::string& body,
                             support::HeaderList headers = {}) {
    return client().request(
        {.method = method, .path = "/vantic/registry", .query = query, .headers = std::move(headers), .body = body});
  }
};

template <class F>
std::string printed(F&& f) {
  return support::stdout_of(std::forward<F>(f));
}

}  // namespace

TEST(RegistryEndpoint, OtherMethodsGetAnEmptyAnswerWithoutTheGate) {
  Registry f;
  auto get = f.send("GET", "SN=NEWPANEL01&options=all", "FirmVer=1");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.header("Content-Length"), "0");
  // Methods no device endpoint serves are refused before the handler.
  for (std::string method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(f.send(method, "SN=NEWPANEL01&options=all", "FirmVer=1").status, 405);
  }
  // The gate would have registered the serial number.
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).count(), 0);
}

TEST(RegistryEndpoint, RefusedDevicesGetExactlyTheGatesRefusal) {
  Registry f;
  auto pending = f.add_device("PENDING001", f.default_area_id());
  auto disabled = f.add_device("DISABLED01");
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(disabled.id)}}, {{"state", Value(host::TERMINAL_DISABLE)}});
  f.add_device("ACCHEADER1");
  struct Case {
    std::string query;
    support::HeaderList headers;
    std::string answer;
  } cases[] = {
      {"SN=UNKNOWN001", {}, "UNKNOWN Device"},
      {"SN=NEWPANEL02&options=all", {}, "Not Authorized"},  // registered into the default area
      {"SN=PENDING001", {}, "UNKNOWN Device"},
      {"SN=DISABLED01", {}, "UNKNOWN Device"},
      {"SN=ACCHEADER1", {{"Accept", "application/push"}}, "UNKNOWN Device"},
      {"", {}, "UNKNOWN Device"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    support::HttpResponse r;
    printed([&] { r = f.send("POST", c.query, "FirmVer=Ver 1.0,LockCount=2", c.headers); });
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.answer.size()));
  }
  // Nothing reported was stored for any of them.
  EXPECT_EQ(host::objects<host::TerminalParameter>(f.conn()).count(), 0);
  EXPECT_EQ(f.stored("PENDING001").fw_ver, "");
  EXPECT_EQ(pending.fw_ver, "");
}

TEST(RegistryEndpoint, RenamesReachTheIntakeAndTheRecordIsStored) {
  Registry f("REGISTRY_CODE = \"Ab12Cd34Ef\"\n");
  f.add_device("RENAME0001");
  // Commas split entries (also inside a value); renames hit names and values.
  const std::string body =
      "FirmVer=Ver 3.4.7,PushVersion=2.4.1,DeviceType=acc,~MaxUserFingerCount=30,LockCount=0,"
      "~MaxUserFingerCountX=5,~DeviceName=Gate DeviceType A,Note=a,b\n~MaxAttLogCount=10\n"
      "~MaxUserCount=50";
  auto r = f.send("POST", "SN=RENAME0001", body);
  EXPECT_EQ(r.body, "RegistryCode=Ab12Cd34Ef\n");
  EXPECT_EQ(r.header("Content-Length"), "24");

  EXPECT_EQ(f.rows("RENAME0001"), (std::map<std::string, std::string>{
                                      {"FWVersion", "Ver 3.4.7"},
                                      {"pushver", "2.4.1"},
                                      {"ProductType", "acc"},
                                      {"LockFunOn", "0"},
                                      {"~MaxFingerCountX", "5"},
                                      {"~DeviceName", "Gate ProductType A"},
                                      {"Note", "a"},
                                      {"~MaxUserCount", "50"},
                                      {"UserCardCount", ""},  // the gate's
                                  }));
  auto d = f.stored("RENAME0001");
  EXPECT_EQ(d.fw_ver, "Ver 3.4.7");
  EXPECT_EQ(d.terminal_name, "Gate ProductType A");
  EXPECT_EQ(d.fp_capacity, 3000);  // "~MaxUserFingerCount" arrived as "~MaxFingerCount"
  EXPECT_EQ(d.transaction_capacity, 100000);
  EXPECT_EQ(d.user_capacity, 5000);
  EXPECT_TRUE(d.last_activity);
  EXPECT_TRUE(f.cached("RENAME0001"));
}

// The body GB18030 first, then UTF-8, whatever the device's language; a byte
// valid in neither is no reason to refuse the registration, which the device
// would only send again.
TEST(RegistryEndpoint, BodyIsReadGb18030First) {
  struct Case {
    std::string name;
    int64_t language;
    std::string body, terminal_name;
  } cases[] = {
      // "门禁" in GB18030, from a device that does not say it sends GB18030.
      {"GB18030", 69, "~MaxAttLogCount=1\n~DeviceName=\xc3\xc5\xbd\xfb", "\u95e8\u7981"},
      {"UTF-8", 69, "~DeviceName=\u738b\u79c0\u82f1\r\n", "\u738b\u79c0\u82f1"},
      {"UTF-8 from a GB18030 device", 83, "~DeviceName=\u738b\u79c0\u82f1\r\n", "\u738b\u79c0\u82f1"},
      // Valid in both encodings: GB18030 it is.
      {"UTF-8 valid in both", 69, "~DeviceName=M\xc3\xbcller\r\n", "M\u7709ller"},
      {"stray byte", 69, "\xef\xbb\xbf~DeviceName=Gate\xff\nFirmVer=Ver 3.0", "Gate\u00ff"},
      {"GB18030 device, stray byte", 83, "~DeviceName=\xc3\xc5\xbd\xfb\xff", "\u95e8\u7981\u00ff"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry f;
    f.add_device("GBPANEL001");
    host::objects<host::Terminal>(f.conn()).update({{"sn", Value("GBPANEL001")}}, {{"language", Value(c.language)}});
    auto r = f.send("POST", "SN=GBPANEL001", c.body);
    EXPECT_EQ(r.body, "RegistryCode=Tq4wLm9ZbX\n");
    EXPECT_EQ(f.stored("GBPANEL001").terminal_name, c.terminal_name);
  }
}

TEST(RegistryEndpoint, LockRuleForProductType25) {
  struct Case {
    std::string name;
    int64_t product_type, controller_type;
    std::string lock_count;
    bool entry_deleted;
    std::string cached_option;
  } cases[] = {
      {"changed", 25, 2, "4", true, "4"},
      {"same count", 25, 4, "4", false, "2"},
      {"product type 5", 5, 2, "4", false, "2"},
      {"empty value", 25, 2, "", false, "2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry f;
    f.panel("LOCKPANEL1", c.product_type, c.controller_type, {{"LockFunOn", "2"}});
    const std::string pending_key = host::cache_key(host::TERMINAL_CACHE_LAST_ACTIVITY, "LOCKPANEL1");
    f.host().cache().set(pending_key, Value(1));
    auto r = f.send("POST", "SN=LOCKPANEL1", "LockCount=" + c.lock_count);
    EXPECT_EQ(r.body, "RegistryCode=Tq4wLm9ZbX\n");
    EXPECT_EQ(f.host().cache().get(pending_key).has_value(), !c.entry_deleted);
    auto cached = f.cached("LOCKPANEL1");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->option("LockFunOn", "(none)"), c.cached_option);
  }
}

TEST(RegistryEndpoint, FailuresAnswerError) {
  // A lock count that is no number: the parameter rows are stored first.
  {
    Registry f;
    f.panel("BADLOCK001", 25, 2);
    std::string out = printed([&] {
      auto r = f.send("POST", "SN=BADLOCK001", "FirmVer=Ver 2.0,LockCount=four");
      EXPECT_EQ(r.body, "ERROR");
      EXPECT_EQ(r.header("Content-Length"), "5");
    });
    EXPECT_NE(out.find("registry== LockFunOn: 'four' is not an integer"), std::string::npos) << out;
    EXPECT_EQ(f.rows("BADLOCK001").at("FWVersion"), "Ver 2.0");
    EXPECT_FALSE(f.cached("BADLOCK001"));
  }
  // A registration code that is not ten letters and digits is never sent.
  {
    Registry f("REGISTRY_CODE = \"abc\\nregistry=ok\"\n");
    f.add_device("BADCODE001");
    std::string out = printed([&] { EXPECT_EQ(f.send("POST", "SN=BADCODE001", "FirmVer=1").body, "ERROR"); });
    EXPECT_NE(out.find("registry== REGISTRY_CODE must be ten letters and digits"), std::string::npos) << out;
  }
}

TEST(RegistryEndpoint, OfflineDeviceStillGetsTheCode) {
  Registry f;
  auto d = f.add_device("OFFLINE001");
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"state", Value(host::TERMINAL_OFFLINE)}});
  EXPECT_EQ(f.send("POST", "SN=OFFLINE001", "FirmVer=1").body, "RegistryCode=Tq4wLm9ZbX\n");
}

TEST(RegistryEndpoint, BodyOverTheLimitNeverReachesTheHandler) {
  Registry f;
  f.add_device("BIGBODY001");
  host::ServerConfig defaults;
  auto r = f.send("POST", "SN=BIGBODY001", "FirmVer=" + std::string(defaults.max_body_bytes, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(f.rows("BIGBODY001").empty());
}

TEST(RegistryEndpoint, DebugLineMasksTheCode) {
  Registry f("DEBUG = 1\n");
  f.add_device("DEBUGREG01");
  std::string out = printed([&] { f.send("POST", "SN=DEBUGREG01", "FirmVer=Ver 1,RegistryCode=secret99"); });
  EXPECT_NE(out.find("registry rawdata= FWVersion=Ver 1?RegistryCode=******"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret99"), std::string::npos);
}

// The renames cost time in proportion to the body: a 4 MB body of names to
// rename takes at most a few times as long as a 1 MB one (in-place renames
// made it sixteen times, and seconds per megabyte). The process's CPU time
// is measured, not the clock's: on a loaded machine the time spent waiting
// for a core is no cost of the renames. Sizes are measured interleaved and
// the best of six kept; a larger body first lets the allocator keep
// buffers of both sizes, so that neither size pays for fresh pages the
// other does not.
TEST(RegistryEndpoint, RenamesTakeTimeLinearInTheBody) {
  Registry f;
  f.panel("LINEARREG1", host::ATTENDANCE_TERMINAL, 0);
  auto body = [](size_t bytes) {
    const std::string piece = "FirmVer";
    std::string b;
    while (b.size() + piece.size() <= bytes) b += piece;
    return b;
  };
  const std::string small = body(1 << 20), large = body(4 << 20);
  auto seconds = [&](const std::string& b) {
    const std::clock_t start = std::clock();
    EXPECT_EQ(f.send("POST", "SN=LINEARREG1", b).body, "RegistryCode=Tq4wLm9ZbX\n");
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  };
  seconds(body(7 << 20));
  double best_small = 1e9, best_large = 1e9;
  for (int round = 0; round < 6; ++round) {
    best_small = std::min(best_small, seconds(small));
    best_large = std::min(best_large, seconds(large));
  }
  EXPECT_LT(best_large / best_small, 6.0) << best_small << " s for 1 MB, " << best_large << " s for 4 MB";
}
