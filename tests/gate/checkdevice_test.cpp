/*
 * Tests gate::checkDevice, which decides for each device request whether to serve a stored
 * terminal record, register a new one, or refuse the request. Each case builds a fresh GateFixture
 * and sends a query string through gate_request. It then inspects the returned device, the
 * response body and Content-Length, the terminal and parameter tables, the command queue and the
 * host caches. Some tests change rows, settings, cache entries or the fixture clock between calls
 * to play an operator or the passing of time, and one test calls gate::detail::register_device
 * directly.
 */
#include <gtest/gtest.h>

#include "gate/checkdevice.h"
#include "host/devices/commands.h"
#include "host/devices/devices.h"
#include "host/store/params.h"
#include "support/gate_fixture.h"

using host::Value;
using support::GateFixture;

namespace {

// Pairs what checkDevice returned with the response it filled in; device stays empty whenever the
// request was refused.
struct Outcome {
  std::optional<host::Terminal> device;
  host::Response response;
};

// The response starts as host::head_response() and checkDevice changes it in place, so the body
// and headers in the result are exactly what the gate wrote. An empty accept leaves HTTP_ACCEPT
// unset rather than set to an empty value.
Outcome gate_request(GateFixture& f, std::string_view query, std::string_view accept = "") {
  auto r = GateFixture::request(query);
  if (!accept.empty()) r.meta.set("HTTP_ACCEPT", std::string(accept));
  Outcome o;
  o.response = host::head_response();
  o.device = gate::checkDevice(f.m(), r, o.response);
  return o;
}

// An empty optional means the gate set no length, as for a served device or for the disabled
// refusal.
std::optional<std::string> length_of(const host::Response& r) { return r.header("Content-Length"); }

// True only when the device cache holds an entry for sn and that entry is marked negative; a
// missing entry counts as false.
bool has_negative_entry(GateFixture& f, const std::string& sn) {
  auto v = f.host().devices().get(sn);
  return v && v->negative();
}

int64_t device_count(GateFixture& f) { return host::objects<host::Terminal>(f.conn()).count(); }

}  // namespace

// Every case is refused before any terminal row is written, and negative_entry tells whether the
// refusal is remembered in the device cache. In these cases only a well-shaped serial is cached as
// negative: one without options=all, or one with options=all and an empty PIN. The Accept header
// case, the missing SN, and serials of the wrong length or with unfit characters leave no entry.
TEST(Gate, RefusalsWithoutRegistration) {
  struct Case {
    std::string name, query, accept;
    bool negative_entry;
  } cases[] = {
      {"access-control Accept header", "SN=AC0001&options=all", "application/push", false},
      {"no SN at all", "options=all", "", false},
      {"unknown SN, no full option request", "SN=NEW00001", "", true},
      {"unknown SN with an empty PIN", "SN=NEW00002&options=all&PIN=", "", true},
      // Serial numbers that could never register leave nothing behind.
      {"unknown SN of 5 characters", "SN=AB123&options=all", "", false},
      {"unknown SN with characters unfit for file names", "SN=NEW..%2F01&options=all", "", false},
      {"unknown SN of 65 characters", "SN=" + std::string(65, 'A') + "&options=all", "", false},
      {"unknown SN of 65 characters, no full option request", "SN=" + std::string(65, 'A'), "", false},
  };
  // A new fixture per case, so no cached entry or row carries over from an earlier case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateFixture f;
    auto o = gate_request(f, c.query, c.accept);
    EXPECT_FALSE(o.device);
    EXPECT_EQ(o.response.body, "UNKNOWN Device");
    // 14 is the byte length of "UNKNOWN Device", and the same for "Not Authorized".
    EXPECT_EQ(length_of(o.response), "14");
    EXPECT_EQ(device_count(f), 0);
    // The SN is parsed from the same query, so a percent-escaped serial is looked up as the gate
    // read it.
    auto sn = GateFixture::request(c.query).get("SN");
    EXPECT_EQ(has_negative_entry(f, sn), c.negative_entry);
  }
}

// enable_auto_add = 0 in the comm section turns registration off, so a well-formed new serial with
// options=all is refused like any unknown one.
TEST(Gate, AutoRegistrationSwitchedOff) {
  GateFixture f("[comm]\nenable_auto_add = 0\n");
  auto o = gate_request(f, "SN=NEW00003&options=all");
  EXPECT_EQ(o.response.body, "UNKNOWN Device");
  EXPECT_EQ(device_count(f), 0);
}

// In fixture time, 99 seconds after the refusal the cached entry still refuses a full option
// request. At 101 seconds the same request registers the device, which is then answered "Not
// Authorized" because it lands in the default area.
TEST(Gate, NegativeEntryLivesOneHundredSeconds) {
  GateFixture f;
  // Refused once (no full option request): cached as unknown.
  EXPECT_EQ(gate_request(f, "SN=LATE0001").response.body, "UNKNOWN Device");
  // A full option request inside the 100 seconds is refused from the cache...
  f.test_host().advance(99);
  EXPECT_EQ(gate_request(f, "SN=LATE0001&options=all").response.body, "UNKNOWN Device");
  EXPECT_EQ(device_count(f), 0);
  // ...and registers once the entry is gone.
  f.test_host().advance(2);
  auto o = gate_request(f, "SN=LATE0001&options=all");
  EXPECT_EQ(o.response.body, "Not Authorized");
  EXPECT_EQ(device_count(f), 1);
}

// A device registered into an area flagged is_default is stored but not served. Its row takes
// pushver as push_protocol and the fixture's peer address as both address fields, gets the "Auto
// add" alias, attendance type and normal state, and a last-activity cache entry is written.
TEST(Gate, RegistrationIntoDefaultAreaThenPending) {
  GateFixture f;
  auto o = gate_request(f, "SN=TGX0000000001&options=all&pushver=2.4.1");
  EXPECT_FALSE(o.device);
  EXPECT_EQ(o.response.body, "Not Authorized");
  EXPECT_EQ(length_of(o.response), "14");
  auto row = host::objects<host::Terminal>(f.conn()).get({{"sn", Value("TGX0000000001")}});
  EXPECT_EQ(row.area_id, f.default_area_id());
  EXPECT_EQ(row.alias, "Auto add");
  EXPECT_EQ(row.fp_alg_ver, "10");
  EXPECT_EQ(row.fp_func_on, 1);
  EXPECT_EQ(row.push_protocol, "2.4.1");
  EXPECT_EQ(row.ip_address, "192.0.2.10");
  EXPECT_EQ(row.real_ip, "192.0.2.10");
  EXPECT_EQ(row.product_type, host::ATTENDANCE_TERMINAL);
  EXPECT_EQ(row.state, host::TERMINAL_NORMAL);
  EXPECT_TRUE(f.host().cache().get(host::cache_key(host::TERMINAL_CACHE_LAST_ACTIVITY, row.sn)));

  // Its next request is refused as pending, and both contact keys are written.
  f.host().cache().erase(host::cache_key(host::TERMINAL_CACHE_LAST_ACTIVITY, row.sn));
  // With the last-activity key erased, a plain request of the pending device is refused, yet both
  // contact keys are written again.
  auto next = gate_request(f, "SN=TGX0000000001");
  EXPECT_FALSE(next.device);
  EXPECT_EQ(next.response.body, "UNKNOWN Device");
  EXPECT_EQ(length_of(next.response), "14");
  EXPECT_TRUE(f.host().cache().get("TGX0000000001_last_activity"));
  EXPECT_TRUE(f.host().cache().get(host::cache_key(host::TERMINAL_CACHE_LAST_ACTIVITY, row.sn)));
}

// Once no area is flagged default, registration serves the new record at once: a positive id, an
// empty body and no Content-Length.
TEST(Gate, RegistrationIntoOrdinaryAreaServesTheStoredRecord) {
  GateFixture f;
  // The first area by id is the one a new device gets: make it ordinary.
  host::objects<host::Area>(f.conn()).update({{"id", Value(f.default_area_id())}}, {{"is_default", Value(false)}});
  auto o = gate_request(f, "SN=FRESH0001&options=all");
  ASSERT_TRUE(o.device);
  EXPECT_GT(o.device->id, 0);
  EXPECT_EQ(o.response.body, "");
  EXPECT_FALSE(length_of(o.response));
}

// DeviceType sets the product type of the new row and is matched case-sensitively, so "ACC" and
// unknown values fall back to attendance. optional=all, with or without options=all, yields 11
// even when DeviceType is acc.
TEST(Gate, RequestedProductType) {
  struct Case {
    std::string query;
    int64_t product_type;
  } cases[] = {
      {"options=all&DeviceType=acc", 42},
      {"options=all&DeviceType=ins", host::INS_TERMINAL},
      {"options=all&DeviceType=ai", host::AI_CAMERA},
      {"options=all&DeviceType=att", 9},
      {"options=all&DeviceType=mtg", 43},
      {"options=all&DeviceType=ACC", host::ATTENDANCE_TERMINAL},
      {"options=all&DeviceType=zzz", host::ATTENDANCE_TERMINAL},
      {"options=all&DeviceType=acc&optional=all", 11},
      {"optional=all&DeviceType=acc", 11},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    GateFixture f;
    // Each case registers its own serial, and the row is then found by that serial.
    std::string sn = "TYPE00" + std::to_string(n++);
    gate_request(f, "SN=" + sn + "&" + c.query);
    auto row = host::objects<host::Terminal>(f.conn()).get({{"sn", Value(sn)}});
    EXPECT_EQ(row.product_type, c.product_type);
  }
}

// Four stored devices cover a known serial in each state: pending in the default area, without an
// area, disabled, and served.
TEST(Gate, KnownDeviceStates) {
  GateFixture f;
  auto pending = f.add_device("PEND0001", f.default_area_id());
  auto no_area = f.add_device("NOAREA01");
  // The area is cleared after creation, so the row exists but points at no area.
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(no_area.id)}}, {{"area_id", Value()}});
  auto disabled = f.add_device("DISA0001");
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(disabled.id)}}, {{"state", Value(host::TERMINAL_DISABLE)}});
  f.add_device("GOOD0001");

  for (auto sn : {"PEND0001", "NOAREA01"}) {
    auto o = gate_request(f, std::string("SN=") + sn);
    EXPECT_FALSE(o.device) << sn;
    EXPECT_EQ(o.response.body, "UNKNOWN Device") << sn;
    EXPECT_EQ(length_of(o.response), "14") << sn;
  }
  auto d = gate_request(f, "SN=DISA0001");
  EXPECT_FALSE(d.device);
  EXPECT_EQ(d.response.body, "UNKNOWN Device");
  EXPECT_FALSE(length_of(d.response));  // the disabled refusal sets no length of its own
  // A disabled device still has its contact time recorded, though it is refused.
  EXPECT_TRUE(f.host().cache().get("DISA0001_last_activity"));

  auto g = gate_request(f, "SN=GOOD0001");
  ASSERT_TRUE(g.device);
  EXPECT_EQ(g.device->real_ip, "192.0.2.10");
  EXPECT_EQ(g.response.body, "");
  EXPECT_TRUE(f.host().cache().get("GOOD0001_last_activity"));
  // Refusals delete nothing: all four rows remain.
  EXPECT_EQ(device_count(f), 4);
}

// Serving a plain request creates one UserCardCount parameter row with an empty value and puts the
// empty option on the device. The second request finds that row through the loaded device and
// writes nothing, as the unchanged writes() counter shows.
TEST(Gate, UserCardCountRowOnOrdinaryRequests) {
  GateFixture f;
  f.add_device("CARD0001");
  auto o = gate_request(f, "SN=CARD0001");
  ASSERT_TRUE(o.device);
  EXPECT_EQ(o.device->option("UserCardCount"), "");
  auto rows = host::objects<host::TerminalParameter>(f.conn()).filter({{"param_name", Value("UserCardCount")}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].param_value, "");
  // Loaded again from the database, the device carries the row as its option.
  auto before = f.conn().writes();
  EXPECT_TRUE(gate_request(f, "SN=CARD0001").device);
  EXPECT_EQ(f.conn().writes(), before);
}

// A full option request with pushver 2.4.0 queues one SET OPTION command and stores abc_sent_<sn>
// = 1 as a parameter. An identical second request sees the stored flag and queues nothing more.
// The request's pushver is also copied onto the served device.
TEST(Gate, FullOptionRequestQueuesAbcPinOnceAfterTheQueueSucceeded) {
  GateFixture f;
  auto d = f.add_device("ABC00001");
  // Seeded so the test can show that the entry survives for a device that is no push panel.
  f.host().cache().set("syn_device_time-ABC00001", Value(1));
  auto o = gate_request(f, "SN=ABC00001&options=all&pushver=2.4.0");
  ASSERT_TRUE(o.device);
  EXPECT_EQ(o.device->push_protocol, "2.4.0");
  auto cmds = host::objects<host::TerminalCommand>(f.conn()).filter({{"terminal_id", Value(d.id)}});
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].content, "SET OPTION IsSupportABCPin=1");
  EXPECT_EQ(host::get_param_value(f.conn(), "abc_sent_ABC00001", "0"), "1");
  // The clock-sync entry is only dropped for push panels (5, 25).
  EXPECT_TRUE(f.host().cache().get("syn_device_time-ABC00001"));

  gate_request(f, "SN=ABC00001&options=all&pushver=2.4.0");
  EXPECT_EQ(host::objects<host::TerminalCommand>(f.conn()).count({{"terminal_id", Value(d.id)}}), 1);
}

// Settings, pushver and product type choose the command. A numeric IS_SUPPORTABCPIN = 0 turns the
// value to 0, while the quoted "0" leaves it at 1. Versions compare part by part as numbers, so
// 2.10.0 queues a command while 2.2.9 and an empty version queue nothing.
TEST(Gate, AbcPinRules) {
  struct Case {
    std::string settings, pushver;
    int64_t product_type;
    std::string expected;  // "" = nothing queued
  } cases[] = {
      {"", "2.3.0", 1, "SET OPTION IsSupportABCPin=1"},
      {"IS_SUPPORTABCPIN = 0\n", "2.3.0", 9, "SET OPTION IsSupportABCPin=0"},
      {"IS_SUPPORTABCPIN = \"0\"\n", "2.3.0", 1, "SET OPTION IsSupportABCPin=1"},
      {"", "2.2.9", 1, ""},
      {"", "2.10.0", 1, "SET OPTION IsSupportABCPin=1"},
      {"", "", 1, ""},
      // A panel: only when the requested type (attendance by default) qualifies.
      {"", "2.4.0", 5, "SET OPTION IsSupportABCPin=1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.settings + " pushver " + c.pushver);
    GateFixture f(c.settings);
    auto d = f.add_device("RULE0001");
    // The stored product type is set per case before the request.
    host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"product_type", Value(c.product_type)}});
    gate_request(f, "SN=RULE0001&options=all&pushver=" + c.pushver);
    auto cmds = host::objects<host::TerminalCommand>(f.conn()).filter({{"terminal_id", Value(d.id)}});
    if (c.expected.empty()) {
      EXPECT_TRUE(cmds.empty());
    } else {
      ASSERT_EQ(cmds.size(), 1u);
      EXPECT_EQ(cmds[0].content, c.expected);
    }
  }
}

// A trigger makes every insert into the command table abort, so checkDevice throws DatabaseError.
// The abc_sent flag must stay 0 so that, once the trigger is dropped, the next request queues
// exactly one command.
TEST(Gate, AbcPinFlagStaysUnsetWhenQueueingFails) {
  GateFixture f;
  auto d = f.add_device("FAIL0001");
  // Commands cannot be queued while the table refuses inserts.
  f.conn().exec(
      "CREATE TRIGGER no_cmds BEFORE INSERT ON vantic_terminalcommand BEGIN SELECT RAISE(ABORT, 'queue down'); END");
  auto r = GateFixture::request("SN=FAIL0001&options=all&pushver=2.4.0");
  auto resp = host::head_response();
  EXPECT_THROW(gate::checkDevice(f.m(), r, resp), host::DatabaseError);
  EXPECT_EQ(host::get_param_value(f.conn(), "abc_sent_FAIL0001", "0"), "0");
  f.conn().exec("DROP TRIGGER no_cmds");
  EXPECT_TRUE(gate_request(f, "SN=FAIL0001&options=all&pushver=2.4.0").device);
  EXPECT_EQ(host::objects<host::TerminalCommand>(f.conn()).count({{"terminal_id", Value(d.id)}}), 1);
}

// For product type 25 a full option request removes the syn_device_time-<sn> cache entry, where
// the type used in the test above keeps it.
TEST(Gate, PushPanelFullRequestDropsClockSync) {
  GateFixture f;
  auto d = f.add_device("PANEL001");
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"product_type", Value(25)}});
  f.host().cache().set("syn_device_time-PANEL001", Value(1));
  EXPECT_TRUE(gate_request(f, "SN=PANEL001&options=all").device);
  EXPECT_FALSE(f.host().cache().get("syn_device_time-PANEL001"));
}

// Covers two registration failures. With no area rows, the request gets the usual 14-byte refusal,
// no row is written, and the cache keeps a held-back entry instead of a negative one, so the next
// options request tries again. Without DEFAULT_DEVICE_ALIAS the record cannot be built, and the
// body stays empty with no row.
TEST(Gate, RegistrationFailuresServeNothing) {
  // No area at all: the new record cannot be placed.
  GateFixture f;
  f.conn().exec("DELETE FROM personnel_area");
  auto o = gate_request(f, "SN=NOPLACE01&options=all");
  EXPECT_FALSE(o.device);
  EXPECT_EQ(o.response.body, "UNKNOWN Device");
  EXPECT_EQ(length_of(o.response), "14");
  EXPECT_EQ(device_count(f), 0);
  // Held back, not refused as unknown: its next options request tries again.
  ASSERT_TRUE(f.host().devices().get("NOPLACE01"));
  EXPECT_TRUE(f.host().devices().get("NOPLACE01")->held_back);
  // get() finds the held-back entry, but copy() yields no device record for it.
  EXPECT_FALSE(f.host().devices().copy("NOPLACE01"));

  // A record that cannot be built (no alias setting): nothing written at all.
  GateFixture g;
  g.host().settings.erase("DEFAULT_DEVICE_ALIAS");
  auto p = gate_request(g, "SN=NOALIAS1&options=all");
  EXPECT_FALSE(p.device);
  EXPECT_EQ(p.response.body, "");
  EXPECT_EQ(device_count(g), 0);
}

// Plays a lost race by calling register_device while the row already exists. The step returns that
// row (same id and alias) with this request's address, leaves the body empty and adds no second
// row.
TEST(Gate, ConcurrentFirstRequestFindsTheRowAndGoesOnAsKnown) {
  GateFixture f;
  // Another request of the same device registered it after our lookup missed:
  // the registration step meets the row already there.
  auto first = f.add_device("RACE00001");
  gate::detail::Asked asked;
  asked.sn = "RACE00001";
  asked.options = "all";
  asked.product_type = host::ATTENDANCE_TERMINAL;
  auto r = GateFixture::request("SN=RACE00001&options=all");
  auto resp = host::head_response();
  gate::Refusal why = gate::Refusal::unknown;
  auto served = gate::detail::register_device(f.m(), r, resp, asked, why);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->id, first.id);
  EXPECT_EQ(served->alias, first.alias);
  EXPECT_EQ(served->real_ip, "192.0.2.10");
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(device_count(f), 1);
}

// With CLOUD_VERSION = 1 the company comes from the Host header, and the header
// "c1.example.org:8081" still matches the domain "c1.example.org". The new row gets that company,
// the company's own default area, log_stamp "9999" and the offline state.
TEST(Gate, MultiCompanyRegistration) {
  GateFixture f("CLOUD_VERSION = 1\n");
  const int64_t company = f.add_company("C1", "c1.example.org");
  int64_t own_default = f.add_area("c1-default", true, company);

  auto r = GateFixture::request("SN=CLOUD0001&options=all");
  r.meta.set("HTTP_HOST", "c1.example.org:8081");
  auto resp = host::head_response();
  EXPECT_FALSE(gate::checkDevice(f.m(), r, resp));
  EXPECT_EQ(resp.body, "Not Authorized");
  auto row = host::objects<host::Terminal>(f.conn()).get({{"sn", Value("CLOUD0001")}});
  EXPECT_EQ(row.company_id, company);
  EXPECT_EQ(row.log_stamp, "9999");
  EXPECT_EQ(row.state, host::TERMINAL_OFFLINE);
  EXPECT_EQ(row.area_id, own_default);

  // No company for the Host header and no DEFAULT_COMPANY_ID: nothing at all.
  auto lost = GateFixture::request("SN=CLOUD0002&options=all");
  lost.meta.set("HTTP_HOST", "elsewhere.example.org");
  auto resp2 = host::head_response();
  EXPECT_FALSE(gate::checkDevice(f.m(), lost, resp2));
  EXPECT_EQ(resp2.body, "");
  EXPECT_EQ(device_count(f), 1);

  // The per-company switch is read for the company.
  f.host().settings.set_in("comm", "companies", Value(host::Map{{std::to_string(company), Value(host::Map{{"enable_auto_add", Value(0)}})}}));
  auto off = GateFixture::request("SN=CLOUD0003&options=all");
  off.meta.set("HTTP_HOST", "c1.example.org");
  auto resp3 = host::head_response();
  gate::checkDevice(f.m(), off, resp3);
  EXPECT_EQ(resp3.body, "UNKNOWN Device");
}

// After checkAndSave a cached device is served without any query, even after an operator disabled
// its row. Once checked_at is more than a minute old, the gate reads the row once, refuses the
// request and stores the fresh state in the cache, so the following request is refused with no
// further query.
TEST(Gate, OperatorChangesReachACachedDeviceWithinAMinute) {
  GateFixture f;
  auto d = f.add_device("OPER0001");
  auto o = gate_request(f, "SN=OPER0001");
  ASSERT_TRUE(o.device);
  gate::checkAndSave(f.m(), std::move(*o.device));

  // Disabled by an operator: the fresh cache entry still serves...
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"state", Value(host::TERMINAL_DISABLE)}});
  auto before = f.conn().statements();
  EXPECT_TRUE(gate_request(f, "SN=OPER0001").device);
  EXPECT_EQ(f.conn().statements(), before);  // a cached known device costs no query

  // ...until its row is a minute old: then the row is read again.
  auto cached = *f.host().devices().copy("OPER0001");
  // 61 seconds puts the entry just past the one-minute recheck time.
  cached.checked_at = host::DateTime::now().plus_seconds(-61);
  f.host().devices().set(cached);
  auto after = gate_request(f, "SN=OPER0001");
  EXPECT_FALSE(after.device);
  EXPECT_EQ(after.response.body, "UNKNOWN Device");
  // before + 1: exactly one statement for the recheck.
  EXPECT_EQ(f.conn().statements(), before + 1);
  // The recheck is kept although the refused request stores nothing.
  EXPECT_EQ(f.host().devices().copy("OPER0001")->state, host::TERMINAL_DISABLE);
  EXPECT_FALSE(gate_request(f, "SN=OPER0001").device);
  EXPECT_EQ(f.conn().statements(), before + 1);
}

// The device is registered into the default area and so stays pending and uncached; moving its row
// to an ordinary area takes effect on the very next request.
TEST(Gate, OperatorMovesAPendingDevice) {
  GateFixture f;
  gate_request(f, "SN=MOVE00001&options=all");  // registered, pending
  EXPECT_FALSE(f.host().devices().get("MOVE00001"));  // pending devices are not cached
  host::objects<host::Terminal>(f.conn()).update({{"sn", Value("MOVE00001")}}, {{"area_id", Value(f.ordinary_area())}});
  EXPECT_TRUE(gate_request(f, "SN=MOVE00001").device);
}

// An operator deleting an area by hand (the sqlite3 shell, foreign keys off)
// leaves devices pointing at nothing: they wait as pending, whether their
// record is read afresh or rechecked from the cache.
TEST(Gate, DeviceOfADeletedAreaIsPending) {
  // The same check runs once through the fresh read and once through the cache recheck.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "rechecked from the cache" : "read afresh");
    GateFixture f;
    const int64_t area = f.add_area("gone");
    f.add_device("GONE0001", area);
    ASSERT_TRUE(gate_request(f, "SN=GONE0001").device);
    if (cached) {
      // Cached while the area stood, read longer ago than the recheck time.
      auto device = host::load_device(f.conn(), "GONE0001");
      // One second past kDeviceRecheckSeconds forces a recheck on the next request.
      device.checked_at = host::DateTime::now().plus_seconds(-host::kDeviceRecheckSeconds - 1);
      f.host().devices().set(device);
    }

    // A separate connection with foreign keys off lets the area row go while the terminal row
    // still refers to it.
    host::Connection shell(f.host().db.config().path, 5000, false);
    shell.exec("PRAGMA foreign_keys = OFF");
    shell.exec("DELETE FROM personnel_area WHERE id = " + std::to_string(area));

    auto o = gate_request(f, "SN=GONE0001");
    EXPECT_FALSE(o.device);
    EXPECT_EQ(o.response.body, "UNKNOWN Device");
  }
}
