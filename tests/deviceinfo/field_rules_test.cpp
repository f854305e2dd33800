// The intake's field rules: reported options onto the device record, the
// change mark, the save of what changed, the failure guard.
#include <functional>
#include <optional>

#include "deviceinfo/fixture.h"
#include "host/base/constants.h"
#include "host/cache.h"
#include "host/devices/devices.h"

using deviceinfo_test::Fixture;
using deviceinfo_test::printed;
using host::Terminal;
using host::Value;

namespace {

host::Request with_accept(std::optional<std::string> accept) {
  host::Request r;
  if (accept) r.meta.set("HTTP_ACCEPT", *accept);
  return r;
}

constexpr std::string_view kErrorLine = "[*]Saving terminal information error: ";

}  // namespace

// Each rule with its effect on the device and whether the record was saved
// (it is when the call changed a field, marked by a rule or not).
TEST(DevInfoFieldRules, RuleTable) {
  using Check = std::function<void(const Terminal& device, const Terminal& row)>;
  const host::Request push = with_accept("application/push");
  const host::Request plain = with_accept("text/plain");
  const host::Request no_accept = with_accept(std::nullopt);
  const std::string long_text(40, 'x');
  struct Case {
    std::string text;
    std::function<void(Terminal&)> before;
    bool saved;
    Check check;
    const host::Request* request = nullptr;
  } cases[] = {
      {"", {}, false,
       [](const Terminal& d, const Terminal& row) {
         EXPECT_EQ(d.fp_alg_ver, "10");
         EXPECT_EQ(row.fp_alg_ver, "");
       }},
      {"~Platform=PLAT100_TFT", {}, true,
       [](const Terminal& d, const Terminal&) {
         EXPECT_TRUE(d.is_tft);
         EXPECT_EQ(d.platform, "PLAT100_TFT");
       }},
      {"~Platform=PLAT100", [](Terminal& d) { d.is_tft = true; }, true,
       [](const Terminal& d, const Terminal&) { EXPECT_TRUE(d.is_tft); }},
      {"Language=83", {}, true, [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.language, 83); }},
      {"Language=x", [](Terminal& d) { d.language = 1; }, false,
       [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.language, 1); }},
      {"~IsOnlyRFMachine=1", [](Terminal& d) { d.fp_func_on = 1; }, true,
       [](const Terminal& d, const Terminal&) {
         EXPECT_EQ(d.fp_func_on, 0);
         EXPECT_EQ(d.option("FingerFunOn"), "0");
       }},
      {"~DeviceName=Front door", {}, true,
       [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.terminal_name, "Front door"); }},
      {"FPVersion=12", {}, true, [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.fp_alg_ver, "12"); }},
      {"~XQFPVersion=10", {}, false, {}},
      {"FPVersion=12-1", {}, false, {}},
      {"FPVersion=12", [](Terminal& d) { d.set_option("MultiBioVersion", "0:10"); }, false,
       [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.fp_alg_ver, "10"); }},
      {"FaceVersion=7", {}, true, [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.face_alg_ver, "7"); }},
      {"XQFaceVersion=-1", {}, false, {}},
      {"XQFaceVersion=7", [](Terminal& d) { d.set_option("MultiBioDataSupport", "0:0:0:0:0:0:0:0:0:1"); }, false,
       {}},
      {"FvVersion=3", {}, true, [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.fv_alg_ver, "3"); }},
      {"FvVersion=3", [](Terminal& d) { d.fv_alg_ver = "03"; }, false, {}},
      {"FvVersion=3", [](Terminal& d) { d.fv_alg_ver = "abc"; }, false, {}},
      {"FvVersion=", {}, false, {}},
      {"PvVersion=5", {}, false, [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.palm_alg_ver, ""); }},
      {"PvVersion=5", [](Terminal& d) { d.set_option("MultiBioDataSupport", "0:1"); }, true,
       [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.palm_alg_ver, "5"); }},
      {"PvVersion=5", [](Terminal& d) { d.set_option("MultiBioDataSupport", "0:1:0:0:0:0:0:0:0:0:1"); }, false, {}},
      // The first pass has switched the face function on already: saved all the same.
      {"FaceFunOn=1", {}, true,
       [](const Terminal& d, const Terminal& row) {
         EXPECT_EQ(d.face_func_on, 1);
         EXPECT_EQ(row.face_func_on, 1);
       }},
      {"FaceCount=24", [](Terminal& d) { d.fw_ver = "Ver 2.0.12-20150101"; }, true,
       [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.face_count, 2); }},
      {"FaceCount=24",
       [](Terminal& d) {
         d.fw_ver = "Ver 2.0.12-20150101";
         d.set_option("FWVersion", "Ver 2.0.12-20160803");
       },
       true, [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.face_count, 24); }},
      {"FaceCount=24", [](Terminal& d) { d.face_count = 24; }, false, {}},
      {"FaceCount=many", {}, false, {}},
      {"Identifier=11100", {}, true,
       [](const Terminal& d, const Terminal& row) {
         EXPECT_EQ(row.fp_func_on, 1);
         EXPECT_EQ(row.face_func_on, 1);
         EXPECT_EQ(row.photo_func_on, 1);
         EXPECT_EQ(d.option("FingerFunOn"), "1");
         EXPECT_EQ(d.option("FaceFunOn"), "1");
         EXPECT_EQ(d.option("BioPhotoFun"), "0");
         EXPECT_EQ(d.option("BioDataFun"), "0");
       }},
      // A changed bio-data digit alone does not mark.
      {"Identifier=00001",
       [](Terminal& d) {
         d.set_option("BioPhotoFun", "0");
         d.set_option("BioDataFun", "0");
       },
       false, [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.option("BioDataFun"), "1"); }},
      // A face function already on: the second character is not read.
      {"Identifier=0a1", [](Terminal& d) { d.face_func_on = 1; }, true,
       [](const Terminal&, const Terminal& row) {
         EXPECT_EQ(row.photo_func_on, 1);
         EXPECT_EQ(row.face_func_on, 0);  // the copy's own value, not this call's change
       }},
      {"LockFunOn=2", [](Terminal& d) { d.product_type = 9; }, true,
       [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.controller_type, 0); }},
      {"LockFunOn=2", [](Terminal& d) { d.product_type = host::CONTROL_PANEL_PUSH; }, true,
       [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.controller_type, 2); }},
      {"LockFunOn=", [](Terminal& d) { d.product_type = host::PROFESSIONAL_ACCESS_PUSH; }, false, {}},
      {"MachineType=101", {}, true,
       [](const Terminal&, const Terminal& row) {
         EXPECT_EQ(row.style, "101");
         EXPECT_EQ(row.product_type, 25);
       },
       &push},
      {"MachineType=7", {}, true, [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.product_type, 5); },
       &push},
      {"MachineType=101", {}, true,
       [](const Terminal&, const Terminal& row) {
         EXPECT_EQ(row.style, "101");
         EXPECT_EQ(row.product_type, host::ATTENDANCE_TERMINAL);
       }},
      {"MachineType=101", {}, true,
       [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.product_type, host::ATTENDANCE_TERMINAL); }, &plain},
      // A request without an Accept header is no push panel's; the pass goes on.
      {"MachineType=101\nUserCount=4", {}, true,
       [](const Terminal&, const Terminal& row) {
         EXPECT_EQ(row.product_type, host::ATTENDANCE_TERMINAL);
         EXPECT_EQ(row.user_count, 4);
       },
       &no_accept},
      {"MachineType=101", [](Terminal& d) { d.style = "101"; }, false, {}, &plain},
      // Order matters: the machine type decides the product type the lock rule sees.
      {"MachineType=101\nLockFunOn=3", {}, true,
       [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.controller_type, 3); }, &push},
      {"LockFunOn=3\nMachineType=101", {}, true,
       [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.controller_type, 0); }, &push},
      {"FWVersion=" + long_text, {}, true,
       [&](const Terminal&, const Terminal& row) { EXPECT_EQ(row.fw_ver, long_text.substr(0, 30)); }},
      // Longer than the record keeps: marks on every report.
      {"FWVersion=" + long_text, [&](Terminal& d) { d.fw_ver = long_text.substr(0, 30); }, false, {}},
      // Stored by the first pass already: no mark of its own.
      {"FWVersion=Ver 2", [](Terminal& d) { d.fw_ver = "Ver 1"; }, true,
       [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.fw_ver, "Ver 2"); }},
      {"PushVersion=" + long_text, {}, true,
       [&](const Terminal& d, const Terminal&) { EXPECT_EQ(d.push_ver, long_text.substr(0, 30)); }},
      {"~MaxAttLogCount=10", {}, true,
       [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.transaction_capacity, 100000); }},
      {"~MaxUserCount=30", {}, true, [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.user_capacity, 3000); }},
      {"~MaxUserCount=30", [](Terminal& d) { d.user_capacity = 3000; }, false, {}},
      {"~MaxFingerCount=30", {}, true, [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.fp_capacity, 3000); }},
      {"~MaxFingerCount=30", [](Terminal& d) { d.set_option("MaxMultiBioDataCount", "0:5"); }, true,
       [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.fp_capacity, 3000); }},
      {"~MaxFingerCount=30", [](Terminal& d) { d.set_option("MaxMultiBioDataCount", ""); }, true, {}},
      {"~OEMVendor=Acme\n~AlgVer=RW9.0", {}, false, {}},
      {"IsTFT=0", {}, true, [](const Terminal&, const Terminal& row) { EXPECT_TRUE(row.is_tft); }},
      {"IsTFT=", [](Terminal& d) { d.is_tft = true; }, true,
       [](const Terminal& d, const Terminal&) { EXPECT_FALSE(d.is_tft); }},
      {"UserCount=12", [](Terminal& d) { d.user_count = 12; }, false, {}},
      {"UserCount=13\nFPCount=7\nPvCount=2", {}, true,
       [](const Terminal&, const Terminal& row) {
         EXPECT_EQ(row.user_count, 13);
         EXPECT_EQ(row.fp_count, 7);
         EXPECT_EQ(row.palm_count, 2);
       }},
      // Options without a record field live in the option map, and only
      // when the device has them already.
      {"FlashSize=256", [](Terminal& d) { d.set_option("FlashSize", "128"); }, false,
       [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.option("FlashSize"), "256"); }},
      {"FlashSize=256", [](Terminal& d) { d.set_option("FlashSize", "256"); }, false, {}},
      {"MaxMultiBioDataCount=0:100:0:0:0:0:0:0:50:200:30", {}, true,
       [](const Terminal&, const Terminal& row) {
         EXPECT_EQ(row.fp_capacity, 100);
         EXPECT_EQ(row.face_capacity, 200);
         EXPECT_EQ(row.palm_capacity, 30);
       }},
      // The palm entry ignores its own failure.
      {"MaxMultiBioDataCount=0:100:0:0:0:0:0:0:50:200:x", {}, true,
       [](const Terminal&, const Terminal& row) {
         EXPECT_EQ(row.face_capacity, 200);
         EXPECT_EQ(row.palm_capacity, 0);
       }},
      {"MultiBioVersion=0:12.5:0:0:0:0:0:0:0:7:3", [](Terminal& d) { d.fp_alg_ver = "12"; }, true,
       [](const Terminal& d, const Terminal& row) {
         EXPECT_EQ(d.fp_alg_ver, "12");
         EXPECT_EQ(row.face_alg_ver, "7");
         EXPECT_EQ(row.palm_alg_ver, "3");
       }},
      {"MultiBioVersion=0:12.5", {}, true,
       [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.fp_alg_ver, "12"); }},
      {"MultiBioVersion=0:12.5:0:0:0:0:0:0:0:7:3",
       [](Terminal& d) {
         d.fp_alg_ver = "12";
         d.face_alg_ver = "7";
         d.set_option("MultiBioVersion", "0:12.5:0:0:0:0:0:0:0:7:3");
       },
       true, [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.palm_alg_ver, "3"); }},
      {"MultiBioDataCount=0:5:0:0:0:0:0:0:8:9:10", {}, true,
       [](const Terminal&, const Terminal& row) {
         EXPECT_EQ(row.fp_count, 5);
         EXPECT_EQ(row.face_count, 9);
         EXPECT_EQ(row.palm_count, 10);
       }},
      {"MultiBioDataCount=0:5:0:0:0:0:0:0:8:9", {}, true,
       [](const Terminal&, const Terminal& row) { EXPECT_EQ(row.palm_count, 8); }},
      {"MultiBioDataCount=", {}, false, {}},
      {"SubcontractingUpgradeFunOn=1", {}, false,
       [](const Terminal& d, const Terminal&) { EXPECT_EQ(d.option("SubcontractingUpgradeFunOn"), "1"); }},
      // This product never has the face function; the step itself does not mark.
      {"FaceFunOn=1", [](Terminal& d) { d.product_type = host::INS_TERMINAL; }, false,
       [](const Terminal& d, const Terminal&) {
         EXPECT_EQ(d.face_func_on, 0);
         EXPECT_EQ(d.option("FaceFunOn"), "0");
       }},
      {"FaceFunOn=1\nUserCount=3",
       [](Terminal& d) {
         d.product_type = host::INS_TERMINAL;
         d.face_func_on = 1;
       },
       true,
       [](const Terminal& d, const Terminal& row) {
         EXPECT_EQ(d.face_func_on, 0);
         EXPECT_EQ(row.user_count, 3);
       }},
  };
  Fixture f;
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every device has the same database row; `before` shapes the copy the
    // caller holds, as a cached copy may differ from the row.
    auto d = f.known_device("RULE" + std::to_string(n++));
    if (c.before) c.before(d);
    std::string out = printed([&] { f.save(d, c.text, c.request); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(f.saved(d), c.saved);
    if (c.check) c.check(d, f.stored(d));
  }
}

TEST(DevInfoFieldRules, TransactionCountGoesToTheCmdCache) {
  Fixture f;
  auto d = f.known_device("TRANS001");
  f.save(d, "TransactionCount=250");
  EXPECT_EQ(d.transaction_count, 250);
  EXPECT_FALSE(f.saved(d));
  auto* cmd = f.host().caches.named("cmd");
  EXPECT_EQ(cmd->get("transaction_count_TRANS001", Value()), Value(250));
  // Without expiry: still there long after the cache's default time-out.
  f.test_host().advance(100000);
  EXPECT_EQ(cmd->get("transaction_count_TRANS001", Value()), Value(250));
  f.save(d, "TransactionCount=");
  EXPECT_EQ(d.transaction_count, 0);
  EXPECT_EQ(cmd->get("transaction_count_TRANS001", Value()), Value(0));

  // Settings without a "cmd" cache: the count stays on the record only.
  f.host().settings.set("CACHES", Value(host::Map{{"default", Value(host::Map{})}}));
  f.save(d, "TransactionCount=7");
  EXPECT_EQ(d.transaction_count, 7);
  EXPECT_EQ(cmd->get("transaction_count_TRANS001", Value()), Value(0));
}

// A failure outside a rule's own guard ends the pass: one console line, the
// rest of the report and the save skipped, what was set stays in memory,
// and the caller still gets the options.
TEST(DevInfoFieldRules, FailureEndsThePass) {
  const char* failures[] = {
      "Identifier=x",
      "~MaxUserCount=",
      "~MaxAttLogCount=ten",
      "~MaxFingerCount=1.5",
      "TransactionCount=x",
      "MaxMultiBioDataCount=0:x",
      "MaxMultiBioDataCount=0:1:0:0:0:0:0:0:0:x",
      "MultiBioVersion=0:abc",
      "MultiBioDataCount=0:1:0:0:0:0:0:0:x",
      "MultiBioDataCount=0:x:0:0:0:0:0:0:0:0:0",
      // The record's count is an integer: an empty count cannot be stored.
      "FaceCount=",
  };
  Fixture f;
  int n = 0;
  for (auto failure : failures) {
    SCOPED_TRACE(failure);
    auto d = f.known_device("FAIL" + std::to_string(n++));
    d.product_type = host::INS_TERMINAL;
    d.face_func_on = 1;
    host::TextDict pd;
    std::string out = printed([&] { pd = f.save(d, std::string("IsTFT=1\n") + failure + "\nUserCount=99"); });
    EXPECT_EQ(out.rfind(kErrorLine, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(pd.size(), 3u);
    EXPECT_TRUE(d.is_tft);          // applied before the failure, kept in memory
    EXPECT_EQ(d.user_count, 0);     // after it: not applied
    EXPECT_EQ(d.face_func_on, 1);   // the end step skipped
    EXPECT_FALSE(f.saved(d));
    EXPECT_FALSE(f.stored(d).is_tft);
  }

  // The lock rule of a push panel, and a digit of a face function that is off.
  auto panel = f.known_device("FAILLOCK");
  panel.product_type = host::CONTROL_PANEL_PUSH;
  EXPECT_NE(printed([&] { f.save(panel, "LockFunOn=x"); }).find(kErrorLine), std::string::npos);
  auto reader = f.known_device("FAILFACE");
  EXPECT_NE(printed([&] { f.save(reader, "Identifier=0a"); }).find(kErrorLine), std::string::npos);
}

// A save the database refuses reaches the caller, which answers a failure
// (and so caches nothing of the report).
TEST(DevInfoFieldRules, FailedSaveReachesTheCaller) {
  Fixture f;
  auto d = f.known_device("SAVEFAIL");
  f.conn().exec(
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON vantic_terminal BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::string out = printed([&] { EXPECT_THROW(f.save(d, "UserCount=5"), host::DatabaseError); });
  EXPECT_EQ(out.find(kErrorLine), std::string::npos) << out;
  EXPECT_FALSE(f.saved(d));
}

// The save writes what this call changed and last_activity, in one
// statement: an operator's change made meanwhile survives a cached copy.
TEST(DevInfoFieldRules, SaveWritesOnlyWhatThisCallChanged) {
  Fixture f;
  auto d = f.known_device("ONLY0001");
  d.fp_alg_ver = "10";
  int64_t other_area = f.add_area("store");
  host::objects<Terminal>(f.conn()).update(
      {{"id", Value(d.id)}},
      {{"alias", Value("Renamed")}, {"state", Value(host::TERMINAL_DISABLE)}, {"area_id", Value(other_area)},
       {"heartbeat", Value(30)}, {"fw_ver", Value("Ver 9")}});

  auto writes = f.conn().writes();
  auto statements = f.conn().statements();
  f.save(d, "UserCount=13\n~DeviceName=Hall");
  EXPECT_EQ(f.conn().writes() - writes, 1u);
  EXPECT_EQ(f.conn().statements() - statements, 1u);

  auto row = f.stored(d);
  EXPECT_EQ(row.user_count, 13);
  EXPECT_EQ(row.terminal_name, "Hall");  // unmarked, but changed by this call
  EXPECT_EQ(row.last_activity, d.last_activity);
  EXPECT_EQ(row.alias, "Renamed");
  EXPECT_EQ(row.state, host::TERMINAL_DISABLE);
  EXPECT_EQ(row.area_id, other_area);
  EXPECT_EQ(row.heartbeat, 30);
  EXPECT_EQ(row.fw_ver, "Ver 9");  // not reported, not changed by this call
  EXPECT_EQ(row.fp_alg_ver, "");   // the copy's own value, not changed by this call
}

// A device that reports the same information twice: the second call does
// not touch the database at all.
TEST(DevInfoFieldRules, SameReportTwiceWritesNothing) {
  const std::string options =
      "~DeviceName=Hall\n~MaxUserCount=30\n~MaxAttLogCount=10\n~MaxFingerCount=30\nFWVersion=Ver 3.4.7.1-20240611\n"
      "IPAddress=192.0.2.201\nLockFunOn=0\nFingerFunOn=1\nFaceFunOn=1\nPvFunOn=0\nVerifyStyles=fb1e1f00\n"
      "MultiBioDataSupport=0:1:1:0:0:0:0:0:1:1:1\nMaxMultiBioDataCount=0:3000:0:0:0:0:0:0:100:500:100\n"
      "MultiBioVersion=0:10:0:0:0:0:0:0:0:7:3\nMultiBioDataCount=0:5:0:0:0:0:0:0:8:9:10\n~Platform=PLAT220_TFT\n"
      "Language=83\nFlashSize=1024\nIsTFT=1\nMachineType=7\nUserCardCount=0\nBioPhotoFun=0\nBioDataFun=1";
  const std::string info =
      "FWVersion=Ver 3.4.7.1-20240611\nUserCount=12\nFPCount=5\nTransactionCount=400\nIPAddress=192.0.2.201\n"
      "~XQFPVersion=10\nXQFaceVersion=7\nfaceTempNumber=12\nFaceCount=9\nIdentifier=11101\nUserCardCount=0\n"
      "UserPhotoCount=1\nATTPhotoCount=2\n";
  Fixture f;
  auto d = f.add_device("TWICE001");
  const host::Request request = with_accept("application/push");
  for (auto* text : {&options, &info}) {
    SCOPED_TRACE(*text);
    f.save(d, *text, &request);
    auto writes = f.conn().writes();
    auto statements = f.conn().statements();
    f.save(d, *text, &request);
    EXPECT_EQ(f.conn().statements() - statements, 0u);
    EXPECT_EQ(f.conn().writes() - writes, 0u);
  }

  // The same holds for the device as a reload from the database gives it.
  auto reloaded = host::load_device(f.conn(), "TWICE001");
  auto statements = f.conn().statements();
  f.save(reloaded, options, &request);
  f.save(reloaded, info, &request);
  EXPECT_EQ(f.conn().statements() - statements, 0u);
}
