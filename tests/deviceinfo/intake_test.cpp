// The intake's first pass: function flags, address, card and
// multi-biometric options, firmware text, and the parameter rows.
#include <functional>

#include "deviceinfo/fixture.h"
#include "host/base/errors.h"

using deviceinfo_test::Fixture;
using host::Terminal;
using Rows = std::map<std::string, std::string>;

TEST(DevInfoRows, FirstReportStoresEveryOptionButTheCounters) {
  Fixture f;
  auto d = f.add_device("ROWS0001");
  auto pd = f.save(d, "~MaxUserCount=30\nFlashSize=\nUserCount=12");
  EXPECT_EQ(pd, (host::TextDict{{"~MaxUserCount", "30"}, {"FlashSize", ""}, {"UserCount", "12"}}));
  EXPECT_EQ(f.rows(d), (Rows{{"~MaxUserCount", "30"}, {"FlashSize", ""}}));

  // None of the thirteen counters ever gets a row, even on a first report.
  auto e = f.add_device("ROWS0002");
  f.save(e,
         "UserCount=1\nFPCount=2\nTransactionCount=3\nfaceTempNumber=4\nFaceCount=5\nIdentifier=1\n"
         "UserPhotoCount=7\nATTPhotoCount=8\n~MaxAttLogCount=9\n~MaxFingerCount=10\nPvCount=11\nFvCount=12\n"
         "Language=13\nDtFmt=1");
  EXPECT_EQ(f.rows(e), (Rows{{"DtFmt", "1"}}));
}

TEST(DevInfoRows, FirstReportFlag) {
  // The user capacity the device carries decides whether this is its first report.
  struct Case {
    const char* capacity;  // nullptr: the device has no such option
    bool first;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"30", false}, {"abc", false}};
  Fixture f;
  int n = 0;
  for (auto& c : cases) {
    auto d = f.add_device("FIRST00" + std::to_string(n++));
    if (c.capacity) d.set_option("~MaxUserCount", c.capacity);
    f.save(d, "FlashSize=128");
    EXPECT_EQ(f.rows(d).count("FlashSize"), c.first ? 1u : 0u) << (c.capacity ? c.capacity : "absent");
  }
}

// A device keeps at most [devices] max_parameters rows, of names of at most
// 64 characters; the rest are skipped with one console line per report. A
// name it has a row of is still updated when the bound is reached.
TEST(DevInfoRows, RowsPerDeviceAreBounded) {
  Fixture f("[devices]\nmax_parameters = 3\n");
  auto d = f.add_device("BOUND001");
  const std::string long_name(65, 'N'), longest_name(64, 'L');
  testing::internal::CaptureStdout();
  f.save(d, "A=1\n" + long_name + "=x\n" + longest_name + "=2\nUserCount=5\nB=3\nC=4");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.rows(d), (Rows{{"A", "1"}, {longest_name, "2"}, {"B", "3"}}));
  EXPECT_NE(out.find("[*]Device BOUND001 reported 2 option names not kept as parameters"), std::string::npos) << out;
  // Only what became a row rides along with the device.
  EXPECT_TRUE(d.has_option("B"));
  EXPECT_FALSE(d.has_option("C"));
  EXPECT_FALSE(d.has_option(long_name));

  // Still a first report (no user capacity): known names are updated, new ones skipped.
  testing::internal::CaptureStdout();
  f.save(d, "A=9\nD=1");
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.rows(d), (Rows{{"A", "9"}, {longest_name, "2"}, {"B", "3"}}));
  EXPECT_NE(out.find("reported 1 option names not kept"), std::string::npos) << out;

  // Nothing skipped, nothing printed.
  testing::internal::CaptureStdout();
  f.save(d, "A=10");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A later report writes the row of an option only when its rule found a change.
TEST(DevInfoRows, LaterReportWritesChangedOptionsOnly) {
  struct Case {
    std::string name;
    std::function<void(Terminal&)> before;
    std::string text;
    Rows rows;
    std::function<void(const Terminal&)> check;
  } cases[] = {
      {"unchanging option", {}, "FlashSize=128\nVerifyStyles=ff\nBioDataFun=1", {}, {}},
      {"card option changed", [](Terminal& d) { d.set_option("MIFARE", "0"); }, "~MIFARE=1", {{"~MIFARE", "1"}},
       [](const Terminal& d) { EXPECT_EQ(d.option("MIFARE"), "1"); }},
      {"card option empty", {}, "~MIFARE=", {}, [](const Terminal& d) { EXPECT_FALSE(d.has_option("MIFARE")); }},
      {"card option equal to the default", {}, "CardProtFormat=0", {}, {}},
      {"lock unchanged", [](Terminal& d) { d.lock_func = 1; }, "LockFunOn=1", {}, {}},
      {"lock switched off", [](Terminal& d) { d.lock_func = 1; }, "LockFunOn=0", {{"LockFunOn", "0"}},
       [](const Terminal& d) { EXPECT_EQ(d.lock_func, 0); }},
      {"any name around LockFunOn", {}, "~XLockFunOnY=1", {{"~XLockFunOnY", "1"}},
       [](const Terminal& d) { EXPECT_EQ(d.lock_func, 1); }},
      {"function flags", {}, "PvFunOn=1\nFvFunOn=1\nFingerFunOn=1\nFaceFunOn=1",
       {{"PvFunOn", "1"}, {"FvFunOn", "1"}, {"FingerFunOn", "1"}, {"FaceFunOn", "1"}}, {}},
      {"address", {}, "IPAddress=10.1.2.3", {{"IPAddress", "10.1.2.3"}}, {}},
      {"multi-biometric support", [](Terminal& d) { d.set_option("MultiBioDataSupport", "0:1"); },
       "MultiBioDataSupport=0:1\nMultiBioPhotoSupport=0:0:1\nUserPicURLFunOn=", {{"MultiBioPhotoSupport", "0:0:1"}},
       {}},
      {"user card count", [](Terminal& d) { d.set_option("UserCardCount", "2"); }, "UserCardCount=3",
       {{"UserCardCount", "3"}}, {}},
      {"user card count first seen", {}, "UserCardCount=3", {},
       [](const Terminal& d) { EXPECT_EQ(d.option("UserCardCount"), "3"); }},
      {"firmware", [](Terminal& d) { d.fw_ver = "Ver 1"; }, "FWVersion=Ver 2", {{"FWVersion", "Ver 2"}}, {}},
  };
  Fixture f;
  int n = 0;
  for (auto& c : cases) {
    auto d = f.known_device("LATER" + std::to_string(n++));
    if (c.before) c.before(d);
    f.save(d, c.text);
    EXPECT_EQ(f.rows(d), c.rows) << c.name;
    if (c.check) c.check(d);
  }
}

TEST(DevInfoRows, RowsKeepNameAndValueAsReported) {
  Fixture f;
  auto d = f.add_device("ASIS0001");
  std::string firmware(40, 'v');
  f.save(d, "~MaxUserCount= 30 \nFWVersion=" + firmware + "\nVerifyStyles=ff");
  EXPECT_EQ(f.rows(d), (Rows{{"~MaxUserCount", " 30 "}, {"FWVersion", firmware}, {"VerifyStyles", "ff"}}));
  EXPECT_EQ(d.option("VerifyStyles"), "000000FF");
  // The field rules keep 30 characters of the firmware text in the record.
  EXPECT_EQ(f.stored(d).fw_ver, std::string(30, 'v'));
}

// What the first pass leaves on the device object, one option at a time.
TEST(DevInfoFirstPass, OptionRules) {
  struct Case {
    std::string text;
    std::function<void(Terminal&)> before;
    std::function<void(const Terminal&)> check;
  } cases[] = {
      {"FingerFunOn=1", {},
       [](const Terminal& d) {
         EXPECT_EQ(d.fp_func_on, 1);
         EXPECT_FALSE(d.has_option("FingerFunOn"));
       }},
      {"FingerFunOn=", [](Terminal& d) { d.fp_func_on = 1; },
       [](const Terminal& d) {
         EXPECT_EQ(d.fp_func_on, 0);
         EXPECT_EQ(d.option("FingerFunOn"), "0");
       }},
      {"FaceFunOn=abc", [](Terminal& d) { d.face_func_on = 1; d.set_option("FaceFunOn", "1"); },
       [](const Terminal& d) {
         EXPECT_EQ(d.face_func_on, 0);
         EXPECT_EQ(d.option("FaceFunOn"), "1");
       }},
      {"FaceFunOn=", [](Terminal& d) { d.face_func_on = 1; },
       [](const Terminal& d) {
         EXPECT_EQ(d.face_func_on, 0);
         EXPECT_EQ(d.option("FaceFunOn"), "0");
       }},
      {"PvFunOn=", [](Terminal& d) { d.palm_func_on = 1; },
       [](const Terminal& d) {
         EXPECT_EQ(d.palm_func_on, 0);
         EXPECT_EQ(d.option("PvFunOn"), "0");
       }},
      {"FvFunOn= 2 ", {},
       [](const Terminal& d) {
         EXPECT_EQ(d.fv_func_on, 2);
         EXPECT_EQ(d.option("FvFunOn"), "2");
       }},
      {"LockFunOn=", [](Terminal& d) { d.lock_func = 1; }, [](const Terminal& d) { EXPECT_EQ(d.lock_func, 0); }},
      {"LockFunOn=x", [](Terminal& d) { d.lock_func = 1; }, [](const Terminal& d) { EXPECT_EQ(d.lock_func, 0); }},
      {"AccSupportFunList=0000000", {},
       [](const Terminal& d) {
         EXPECT_EQ(d.option("AccSupportFunList"), "0000000");
         EXPECT_FALSE(d.has_option("MulCardUser"));
       }},
      {"AccSupportFunList=00000001", {}, [](const Terminal& d) { EXPECT_EQ(d.option("MulCardUser"), "1"); }},
      {"VerifyStyles=", {}, [](const Terminal& d) { EXPECT_FALSE(d.has_option("VerifyStyles")); }},
      // The field rules then keep a listed option's text as reported, when the device has it.
      {"BioDataFun=", {}, [](const Terminal& d) { EXPECT_FALSE(d.has_option("BioDataFun")); }},
      {"BioDataFun=x", {}, [](const Terminal& d) { EXPECT_EQ(d.option("BioDataFun"), "x"); }},
      {"VisilightFun=", {}, [](const Terminal& d) { EXPECT_EQ(d.option("VisilightFun"), "0"); }},
      {"VisilightFun=1", {}, [](const Terminal& d) { EXPECT_EQ(d.option("VisilightFun"), "1"); }},
      {"MaskDetectionFunOn=1\nUserPhotoCount=4\nATTPhotoCount=5", {},
       [](const Terminal& d) {
         EXPECT_EQ(d.option("MaskDetectionFunOn"), "1");
         EXPECT_EQ(d.option("UserPhotoCount"), "4");
         EXPECT_EQ(d.option("ATTPhotoCount"), "5");
       }},
      {"MultiBioPhotoSupport=", [](Terminal& d) { d.set_option("MultiBioPhotoSupport", "0:1"); },
       [](const Terminal& d) { EXPECT_EQ(d.option("MultiBioPhotoSupport"), "0:1"); }},
      {"~RFCardOn=1\n~MIFAREID=2\nIRTempDetectionFunOn=1", {},
       [](const Terminal& d) {
         EXPECT_EQ(d.option("RFCardOn"), "1");
         EXPECT_EQ(d.option("MIFAREID"), "2");
         EXPECT_EQ(d.option("IRTempDetectionFunOn"), "1");
       }},
  };
  Fixture f;
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = f.known_device("PASS" + std::to_string(n++));
    if (c.before) c.before(d);
    f.save(d, c.text);
    c.check(d);
  }
}

// The address is taken only as a dotted quad, whatever IPAddressByDevice
// says, and never in a multi-company edition whose CLOUD_VERSION is true.
TEST(DevInfoFirstPass, Address) {
  struct Case {
    const char* toml;
    const char* reported;
    const char* expected;
  } cases[] = {
      {"", "10.1.2.3", "10.1.2.3"},
      {"", "10.1.2", "192.0.2.1"},
      {"", "device.example", "192.0.2.1"},
      {"", "10.1.2.3.4", "192.0.2.1"},
      {"", "", "192.0.2.1"},
      {"IPAddressByDevice = 0\n", "10.1.2.3", "10.1.2.3"},
      {"CLOUD_VERSION = 1\n", "10.1.2.3", "192.0.2.1"},
      {"CLOUD_VERSION = 0\n", "10.1.2.3", "10.1.2.3"},
  };
  for (auto& c : cases) {
    Fixture f(c.toml);
    auto d = f.known_device("ADDR0001");
    d.ip_address = "192.0.2.1";
    f.save(d, std::string("IPAddress=") + c.reported);
    EXPECT_EQ(d.ip_address, c.expected) << c.toml << c.reported;
  }
}

// A value an option's rule cannot read (a VerifyStyles that is no
// hexadecimal mask of at most 16 digits) skips that option alone, with a
// console line: the options after it are applied and get their rows.
TEST(DevInfoFirstPass, AnUnreadableValueSkipsItsOptionAlone) {
  for (const std::string styles : {"zz", "0x1F", "-1", "12345678901234567"}) {
    SCOPED_TRACE(styles);
    Fixture f;
    auto d = f.add_device("SKIP0001");
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(f.save(d, "DtFmt=1\nVerifyStyles=" + styles + "\nFWVersion=Ver 8.0.1"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[*]Saving terminal information error: VerifyStyles: " + styles), std::string::npos) << out;
    EXPECT_EQ(f.rows(d), (Rows{{"DtFmt", "1"}, {"FWVersion", "Ver 8.0.1"}}));
    EXPECT_FALSE(d.has_option("VerifyStyles"));
    EXPECT_EQ(d.fw_ver, "Ver 8.0.1");
  }
}

// Failures before the field rules reach the caller; rows already written stay.
TEST(DevInfoFirstPass, UnguardedFailuresReachTheCaller) {
  Fixture g("IPAddressByDevice = \"yes\"\n");
  auto e = g.add_device("FAIL0002");
  EXPECT_THROW(g.save(e, "DtFmt=1"), host::ValueError);
  EXPECT_TRUE(g.rows(e).empty());
}

TEST(DevInfoFirstPass, NothingReported) {
  Fixture f;
  auto d = f.add_device("NONE0001");
  auto writes = f.conn().writes();
  EXPECT_TRUE(f.save(d, "").empty());
  EXPECT_TRUE(f.save(d, "no option here\n\n").empty());
  EXPECT_EQ(f.conn().writes(), writes);
  EXPECT_EQ(d.fp_alg_ver, "10");  // the field rules' default, in memory only
}

// Changes no rule marks reach the row in the call that made them (the
// cached copy holds them from then on); an unchanged report then writes
// nothing.
TEST(DevInfoSave, EveryFieldThatDiffersFromTheStoredRowIsWritten) {
  Fixture f;
  auto d = f.known_device("SAVE0001");
  struct Case {
    std::string name, report;
    std::function<void(host::Terminal&)> check;
  } cases[] = {
      {"short firmware text", "FWVersion=Ver 3.4.7",
       [](host::Terminal& t) { EXPECT_EQ(t.fw_ver, "Ver 3.4.7"); }},
      {"address", "IPAddress=192.0.2.77", [](host::Terminal& t) { EXPECT_EQ(t.ip_address, "192.0.2.77"); }},
      {"name, platform, language, protocol version",
       "~DeviceName=Hall\n~Platform=PLAT220_TFT\nLanguage=69\nPushVersion=2.4.1",
       [](host::Terminal& t) {
         EXPECT_EQ(t.terminal_name, "Hall");
         EXPECT_EQ(t.platform, "PLAT220_TFT");
         EXPECT_EQ(t.language, 69);
       }},
      {"function flags", "FingerFunOn=1\nFvFunOn=1\nPvFunOn=1", [](host::Terminal& t) {
         EXPECT_EQ(t.fp_func_on, 1);
         EXPECT_EQ(t.fv_func_on, 1);
         EXPECT_EQ(t.palm_func_on, 1);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.save(d, c.report);
    auto row = f.stored(d);
    c.check(row);
    // Again, from the record as the cache keeps it: nothing differs, nothing is written.
    const auto writes = f.conn().writes();
    f.save(d, c.report);
    EXPECT_EQ(f.conn().writes(), writes);
  }
  // The operator's fields stay as the operator left them.
  host::objects<host::Terminal>(f.conn()).update({{"id", host::Value(d.id)}}, {{"alias", host::Value("Front door")}});
  f.save(d, "FWVersion=Ver 3.4.8");
  EXPECT_EQ(f.stored(d).alias, "Front door");
  EXPECT_EQ(f.stored(d).fw_ver, "Ver 3.4.8");
}
