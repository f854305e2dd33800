// The "transaction" table: access events as punch rows.
#include "access/fixture.h"
#include "host/base/constants.h"
#include "host/base/datetime.h"

using access_test::AccessFixture;
using access_test::Caller;
using host::Value;

namespace {

// Builds one body line in the "transaction" table format: the table name, a blank, the caller's
// tab-separated key=value items, then CRLF, so several calls can be concatenated into a
// multi-record body.
std::string event(const std::string& items) { return "transaction " + items + "\r\n"; }

// Loads every stored Transaction row and expects exactly one; when none was stored it returns a
// default PunchRow so the caller's field checks fail instead of reading front() of an empty
// vector.
host::PunchRow only_punch(AccessFixture& f) {
  auto rows = host::objects<host::Transaction>(f.conn()).filter();
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? host::PunchRow{} : rows.front();
}

}  // namespace

// Each case sends one event for a server that knows employee 101 and checks where it lands: a
// punch row, an unregistered row, or neither (codes 105 and 214, event 6 at eventaddr 103, unknown
// pin 555). A door given as "door=103" is treated differently from "eventaddr=103", and a pin of 0
// or empty counts as unregistered.
TEST(AccTransaction, EventCodeRules) {
  struct Case {
    std::string items;
    int64_t punches, unregistered;
  } cases[] = {
      {"pin=101\ttime=2024-03-15 08:00:00\tevent=0", 1, 0},
      {"pin=101\ttime=2024-03-15 08:00:00\tevent=105", 0, 0},
      {"time=2024-03-15 08:00:00\tevent=214", 0, 0},  // no pin needed
      {"pin=101\ttime=2024-03-15 08:00:00\tEventType=220", 0, 1},
      {"pin=101\ttime=2024-03-15 08:00:00\teventtype=221", 0, 1},
      {"pin=101\ttime=2024-03-15 08:00:00\tevent=12", 0, 1},
      {"pin=101\ttime=2024-03-15 08:00:00\tevent=13", 0, 1},
      {"pin=101\ttime=2024-03-15 08:00:00\tevent=6\teventaddr=103", 0, 0},
      {"pin=101\ttime=2024-03-15 08:00:00\tevent=6\teventaddr=109", 1, 0},
      {"pin=101\ttime=2024-03-15 08:00:00\tevent=6\tdoor=103", 1, 0},
      // "event" wins over "EventType".
      {"pin=101\ttime=2024-03-15 08:00:00\tevent=0\tEventType=105", 1, 0},
      {"pin=0\ttime=2024-03-15 08:00:00\tevent=0", 0, 1},
      {"pin=\ttime=2024-03-15 08:00:00\tevent=0", 0, 1},
      {"pin=555\ttime=2024-03-15 08:00:00\tevent=0", 0, 0},  // nobody the server knows
  };
  // Every case gets a fresh fixture, so the punch and unregistered counts start at zero and show
  // only this case's effect.
  for (auto& c : cases) {
    SCOPED_TRACE(c.items);
    AccessFixture f;
    f.add_employee("101");
    // The reply is "transaction=1" even in the cases that store nothing, so the reply shows only
    // that the record was read, not where it went.
    EXPECT_EQ(f.upload("transaction", event(c.items), "1").body, "transaction=1");
    EXPECT_EQ(f.punches(), c.punches);
    EXPECT_EQ(f.unregistered(), c.unregistered);
    // Every unregistered row, whatever the rule that put it there, carries no employee code, no
    // employee id and purpose 9.
    for (auto& u : host::objects<host::Unregister>(f.conn()).filter()) {
      EXPECT_EQ(u.emp_code, "");
      EXPECT_FALSE(u.emp_id);
      EXPECT_EQ(u.purpose, 9);
    }
  }
}

// Checks how punch_state and verify_type are derived. Without inoutstatus the state is "0" and the
// verify type is 200. inoutstatus wins over inoutstate, and verified is read as the verify type.
// linkevent=4 overrides verifytype=15, and 255 or a non-number both become 1.
TEST(AccTransaction, PunchRowColumns) {
  struct Case {
    std::string items;
    std::string punch_state;
    int64_t verify_type;
  } cases[] = {
      {"pin=101\ttime=2024-03-15 08:00:00", "0", 200},
      {"pin=101\ttime=2024-03-15 08:00:00\tinoutstatus=1\tinoutstate=2\tverifytype=15", "1", 15},
      {"pin=101\ttime=2024-03-15 08:00:00\tinoutstate=2\tverified=4", "2", 4},
      {"pin=101\ttime=2024-03-15 08:00:00\tverifytype=15\tlinkevent=4", "0", 4},
      {"pin=101\ttime=2024-03-15 08:00:00\tverifytype=255", "0", 1},
      {"pin=101\ttime=2024-03-15 08:00:00\tverifytype=abc", "0", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.items);
    AccessFixture f;
    auto emp = f.add_employee("101");
    f.upload("transaction", event(c.items));
    // only_punch also asserts that each case stored exactly one row.
    auto p = only_punch(f);
    EXPECT_EQ(p.emp_code, "101");
    EXPECT_EQ(p.emp_id, emp.id);
    // punch_time is dereferenced, so every punch from a valid time must carry one.
    EXPECT_EQ(text_form(*p.punch_time), "2024-03-15 08:00:00");
    EXPECT_EQ(p.punch_state, c.punch_state);
    EXPECT_EQ(p.verify_type, c.verify_type);
    // The columns from here on are the same for every case: the fixture's serial, an alias "dev "
    // plus that serial, the area alias, work code "0", an empty crc, purpose 9 and source 1.
    EXPECT_EQ(p.terminal_sn, AccessFixture::kSn);
    EXPECT_EQ(p.terminal_alias, "dev ACP0000001");
    EXPECT_EQ(p.area_alias, "Area office");
    EXPECT_EQ(p.work_code, "0");
    EXPECT_EQ(p.crc, "");
    EXPECT_EQ(p.purpose, 9);
    EXPECT_EQ(p.source, 1);
    // With no MaskDetectionFunOn parameter on the panel, mask and temperature stay empty; see
    // MaskAndTemperatureColumns.
    EXPECT_FALSE(p.mask_flag);
    EXPECT_FALSE(p.temperature);
  }
}

// When both are present, time_second takes precedence over the text time. An OldEncodeTime value
// for 2024-05-06 07:08:09 beats the text 2024-03-15 08:00:00.
TEST(AccTransaction, TimeSecondWinsOverTime) {
  AccessFixture f;
  f.add_employee("101");
  const auto t = host::DateTime::make(2024, 5, 6, 7, 8, 9);
  // The encoded seconds are written as a decimal string, the same way the table-style upload sends
  // them.
  f.upload("transaction", event("pin=101\ttime=2024-03-15 08:00:00\ttime_second=" + std::to_string(host::OldEncodeTime(t))));
  EXPECT_EQ(text_form(*only_punch(f).punch_time), "2024-05-06 07:08:09");
}

// Mask and temperature are kept only when the panel has a MaskDetectionFunOn parameter. The value
// 255 in either field means no reading. A comma is accepted as the decimal mark, but "36,5,1" is
// not. Unparseable or out-of-range temperatures (-, LOW, 37.2C, nan, 1e400) leave the column empty
// while the punch is still stored.
TEST(AccTransaction, MaskAndTemperatureColumns) {
  struct Case {
    bool option;
    std::string items;
    std::optional<std::string> mask;
    std::optional<double> temperature;
    bool unreadable = false;  // the event is stored without it, with a console line
  } cases[] = {
      {true, "maskflag=1\ttemperature=36.5", "1", 36.5},
      {true, "maskflag=255\ttemperature=255", std::nullopt, std::nullopt},
      {true, "maskflag=0\ttemperature=", "0", std::nullopt},
      {false, "maskflag=1\ttemperature=36.5", std::nullopt, std::nullopt},
      {true, "maskflag=1\ttemperature=36,5", "1", 36.5},
      {true, "maskflag=1\ttemperature=-", "1", std::nullopt, true},
      {true, "maskflag=1\ttemperature=LOW", "1", std::nullopt, true},
      {true, "maskflag=1\ttemperature=37.2C", "1", std::nullopt, true},
      {true, "maskflag=1\ttemperature=nan", "1", std::nullopt, true},
      {true, "maskflag=1\ttemperature=1e400", "1", std::nullopt, true},
      {true, "maskflag=1\ttemperature=36,5,1", "1", std::nullopt, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.items);
    AccessFixture f;
    f.add_employee("101");
    // Presence is enough, whatever the option's value.
    if (c.option) {
      host::TerminalParameter p;
      // The parameter row must point at the terminal's database id, so the fixture's serial is
      // resolved through load_device first.
      p.terminal_id = host::load_device(f.conn(), std::string(AccessFixture::kSn)).id;
      p.param_name = "MaskDetectionFunOn";
      p.param_value = "0";
      host::objects<host::TerminalParameter>(f.conn()).insert(p);
    }
    // console_of returns what the upload printed to the console, which is the only place an
    // unreadable temperature is reported.
    const std::string console = access_test::console_of([&] {
      EXPECT_EQ(f.upload("transaction", event("pin=101\ttime=2024-03-15 08:00:00\t" + c.items)).body,
                "transaction=1");
    });
    auto p = only_punch(f);
    EXPECT_EQ(p.mask_flag, c.mask);
    EXPECT_EQ(p.temperature, c.temperature);
    // The console text is streamed on failure so a missing or unexpected message can be seen.
    EXPECT_EQ(console.find("is not a number, stored without it") != std::string::npos, c.unreadable) << console;
  }
}

// Events of one second that differ in what happened are each kept; the
// same body sent again adds nothing.
TEST(AccTransaction, DistinctEventsOfOneSecondAreKeptOnce) {
  // Five events in the same second: three with pin 0 (doors 1 and 2, and a card event) become
  // unregistered rows. Two for employee 800 (event 22, and event 0 at door 2 with status 1) become
  // punches.
  AccessFixture f;
  f.add_employee("800");
  const std::string at = "\ttime=2024-03-15 08:00:00";
  const std::string body = event("pin=0\tevent=8\teventaddr=1\tinoutstatus=0\tverifytype=200" + at) +
                           event("pin=0\tevent=8\teventaddr=2\tinoutstatus=0\tverifytype=200" + at) +
                           event("pin=0\tcardno=1234567\tevent=27\teventaddr=1\tinoutstatus=0\tverifytype=4" + at) +
                           event("pin=800\tevent=22\teventaddr=1\tinoutstatus=0\tverifytype=1" + at) +
                           event("pin=800\tevent=0\teventaddr=2\tinoutstatus=1\tverifytype=1" + at);
  // The second pass, through querydata, sends the identical body; the counts stay at 3 and 2, so a
  // resend through the other caller adds no rows.
  for (Caller caller : {Caller::cdata, Caller::querydata}) {
    SCOPED_TRACE(access_test::caller_name(caller));
    EXPECT_EQ(f.upload("transaction", body, "5", caller).body, "transaction=5");
    EXPECT_EQ(f.unregistered(), 3);
    EXPECT_EQ(f.punches(), 2);
  }
  // Ordered by id, the rows follow body order, so event 22 comes before event 0.
  auto rows = host::objects<host::Transaction>(f.conn()).filter({}, "id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_code, "22");
  EXPECT_EQ(rows[1].event_code, "0");
  EXPECT_EQ(rows[1].event_point, "2");
  EXPECT_EQ(rows[1].punch_state, "1");

  // Each identifying field on its own tells an event from the stored ones;
  // the event without a code or door is an event too.
  const std::string more[] = {
      "pin=0\tcardno=7654321\tevent=27\teventaddr=1\tinoutstatus=0\tverifytype=4",  // card
      "pin=800\tevent=0\teventaddr=2\tinoutstatus=0\tverifytype=1",                 // in/out
      "pin=800\tevent=0\teventaddr=2\tinoutstatus=1\tverifytype=4",                 // verify type
      "pin=800",
  };
  // Each extra record differs from every stored one in a single field and is sent twice. The total
  // must grow by exactly one per record: after entry 0 it is 5+0+1 = 6, and after the last (i = 3)
  // it is 9.
  for (size_t i = 0; i < std::size(more); ++i) {
    SCOPED_TRACE(more[i]);
    for (int round = 0; round < 2; ++round) f.upload("transaction", event(more[i] + at));
    EXPECT_EQ(f.punches() + f.unregistered(), static_cast<int64_t>(5 + i + 1));
  }
}

// Records of one second that differ in any field they carry are events of
// their own, also in fields the rows do not keep (a door under another key,
// a card, the panel's record number) and from two panels; each is stored
// once however often and through whichever caller it comes again.
TEST(AccTransaction, RecordsThatDifferInAnyFieldAreKeptApartAndEachOnce) {
  // A second panel serial, so the same record text can arrive from two devices.
  constexpr std::string_view kOther = "ACP0000002";
  const std::string at = "\ttime=2024-03-15 08:00:00";
  struct Record {
    std::string_view sn;
    std::string items;
  };
  struct Case {
    std::string name;
    std::vector<Record> records;
    int64_t punches, unregistered;
  } cases[] = {
      {"an alarm opening four doors",
       {{AccessFixture::kSn, "pin=0\tevent=8\tdoor=1"},
        {AccessFixture::kSn, "pin=0\tevent=8\tdoor=2"},
        {AccessFixture::kSn, "pin=0\tevent=8\tdoor=3"},
        {AccessFixture::kSn, "pin=0\tevent=8\tdoor=4"}},
       0, 4},
      {"two door ids",
       {{AccessFixture::kSn, "pin=800\tevent=0\tdoorid=1"}, {AccessFixture::kSn, "pin=800\tevent=0\tdoorid=2"}},
       2, 0},
      {"two cards",
       {{AccessFixture::kSn, "pin=800\tevent=0\tcardno=905"}, {AccessFixture::kSn, "pin=800\tevent=0\tcardno=906"}},
       2, 0},
      {"two record numbers",
       {{AccessFixture::kSn, "pin=800\tevent=0\teventaddr=1\tindex=101"},
        {AccessFixture::kSn, "pin=800\tevent=0\teventaddr=1\tindex=102"}},
       2, 0},
      {"two panels",
       {{AccessFixture::kSn, "pin=800\tevent=0\teventaddr=1"}, {kOther, "pin=800\tevent=0\teventaddr=1"},
        {AccessFixture::kSn, "pin=0\tevent=8\tdoor=1"}, {kOther, "pin=0\tevent=8\tdoor=1"}},
       2, 2},
  };
  // Each case uses a fresh fixture with employee 800 and the second serial registered as a push
  // control panel, so both serials are accepted.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessFixture f;
    f.add_employee("800");
    f.add_device(std::string(kOther));
    f.set_panel("product_type", Value(host::CONTROL_PANEL_PUSH), kOther);
    // Each panel's records in one body, then each record alone through the
    // other caller, then the bodies again.
    auto send_bodies = [&](Caller caller) {
      for (std::string_view sn : {AccessFixture::kSn, kOther}) {
        std::string body;
        for (auto& r : c.records)
          if (r.sn == sn) body += event(r.items + at);
        if (!body.empty()) {
          EXPECT_EQ(f.upload("transaction", body, "1", caller, sn).body, "transaction=1");
        }
      }
    };
    send_bodies(Caller::cdata);
    EXPECT_EQ(f.punches(), c.punches);
    EXPECT_EQ(f.unregistered(), c.unregistered);
    // Each record is then resent alone through querydata, and both bodies once more through cdata.
    // The counts must not move, so neither the caller nor the grouping into bodies makes a record
    // new.
    for (auto& r : c.records) f.upload("transaction", event(r.items + at), "1", Caller::querydata, r.sn);
    send_bodies(Caller::cdata);
    EXPECT_EQ(f.punches(), c.punches);
    EXPECT_EQ(f.unregistered(), c.unregistered);
  }
}

// A panel sends its live events with one set of names and its table with
// another; an event that comes both ways is one row, and its fields' order
// does not matter.
TEST(AccTransaction, OneEventUnderEitherCallersNamesIsOneRow) {
  // The same event arrives as a live cdata line, as a querydata table line with other names, and
  // as a line carrying both names. Each pair is equivalent: event and eventtype, inoutstatus and
  // inoutstate, verifytype and verified, time and time_second. Field order differs between the
  // lines, and together they still yield one punch.
  AccessFixture f;
  f.add_employee("800");
  const auto t = host::DateTime::make(2024, 3, 15, 8, 0, 0);
  const std::string live = "time=2024-03-15 08:00:00\tpin=800\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=1"
                           "\tverifytype=15\tindex=7\r\n";
  // The table form gives the time only as OldEncodeTime seconds of 2024-03-15 08:00:00, matching
  // the live line's text time.
  const std::string table = "transaction cardno=0\tpin=800\tverified=15\teventaddr=1\teventtype=0\tinoutstate=1"
                            "\ttime_second=" + std::to_string(host::OldEncodeTime(t)) + "\tindex=7\r\n";
  // The same names given twice with one value are one field.
  const std::string twice = "transaction index=7\tpin=800\tcardno=0\teventaddr=1\tevent=0\tEventType=0"
                            "\tinoutstatus=1\tverifytype=15\tverified=15\ttime=2024-03-15 08:00:00\r\n";
  EXPECT_EQ(f.upload("transaction", live, "1", Caller::cdata).body, "transaction=1");
  EXPECT_EQ(f.upload("transaction", table, "1", Caller::querydata).body, "transaction=1");
  EXPECT_EQ(f.upload("transaction", twice, "1", Caller::cdata).body, "transaction=1");
  EXPECT_EQ(f.punches(), 1);
  // Another value under the second name is a field of its own.
  f.upload("transaction", event("index=7\tpin=800\tcardno=0\teventaddr=1\tevent=0\tEventType=4\tinoutstatus=1"
                                "\tverifytype=15\ttime=2024-03-15 08:00:00"));
  // EventType=4 beside event=0 no longer repeats one field, so the record counts as a new event
  // and adds a second punch.
  EXPECT_EQ(f.punches(), 2);
}

// Records 2 to 7 are each broken in one way (short time, no time, no pin, control bytes as PIN,
// non-numeric time_second, no blank after the table name). Only records 1 and 8 become punches,
// and the reply still acknowledges all 8.
TEST(AccTransaction, UnreadableEventsAreSkippedAndTheRestStored) {
  AccessFixture f;
  f.add_employee("101");
  f.add_employee("102");
  f.add_employee("103");
  const std::string body = event("pin=101\ttime=2024-03-15 08:00:00") +
                           event("pin=102\ttime=2024-03-15 8:00") +             // 2: time
                           event("pin=102\tevent=105") +                        // 3: no time at all
                           event("time=2024-03-15 08:02:00\tevent=0") +         // 4: no pin
                           event("pin=\x01\x02\ttime=2024-03-15 08:03:00") +    // 5: PIN
                           event("pin=102\ttime_second=soon") +                 // 6: time_second
                           "transaction_without_blank\r\n" +                    // 7
                           event("pin=103\ttime=2024-03-15 08:04:00");
  std::string console = access_test::console_of([&] {
    EXPECT_EQ(f.upload("transaction", body, "8").body, "transaction=8");
  });
  EXPECT_EQ(f.punches(), 2);
  // Each skipped record is logged with the panel serial and its 1-based position in the body.
  for (int n : {2, 3, 4, 5, 6, 7})
    EXPECT_NE(console.find("save_rtlog ACP0000001 transaction record " + std::to_string(n) + " skipped"), std::string::npos)
        << n << "\n" << console;
}

// With enable_employee_upload set, events from the unknown pins 300 to 303 create those four
// employees instead of being left out. Pin 0 still goes to unregistered.
TEST(AccTransaction, ResentBodyAndCreation) {
  AccessFixture f("[comm]\nenable_employee_upload = 1\n");
  std::string body;
  // Minutes are padded by hand: i = 5 gives "09:05:00" and i = 12 gives "09:12:00", so all 20
  // events have distinct times.
  for (int i = 0; i < 20; ++i)
    body += event("pin=" + std::to_string(300 + i % 4) + "\ttime=2024-03-15 09:" + (i < 10 ? "0" : "") +
                  std::to_string(i) + ":00\tevent=0");
  body += event("pin=0\ttime=2024-03-15 10:00:00\tevent=0");
  // The same 21-record body goes through cdata, querydata and cdata again. The counts after the
  // first pass (20 punches, 1 unregistered, 4 employees) never change.
  for (Caller caller : {Caller::cdata, Caller::querydata, Caller::cdata}) {
    EXPECT_EQ(f.upload("transaction", body, "21", caller).body, "transaction=21");
    EXPECT_EQ(f.punches(), 20);
    EXPECT_EQ(f.unregistered(), 1);
    EXPECT_EQ(f.employees(), 4);
  }
}

// Calls save_rtlog directly. The returned stamp lies between OldEncodeTime values taken just
// before and just after the call, not at the event's own 2001 time.
TEST(AccTransaction, SaveRtlogAnswersTheStartTime) {
  AccessFixture f;
  host::Terminal device = host::load_device(f.conn(), std::string(AccessFixture::kSn));
  auto before = host::OldEncodeTime(host::DateTime::now());
  auto request = f.request("SN=ACP0000001");
  auto stamp = access_control::save_rtlog(f.m(), request, device, event("pin=0\ttime=2001-01-01 00:00:00"), false);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, host::OldEncodeTime(host::DateTime::now()));
  // The pin-0 event is still stored as an unregistered row through this direct path.
  EXPECT_EQ(f.unregistered(), 1);
}

// A device that asks for its options as an attendance terminal of type 9
// stores its attendance punches with purpose 9 and no hash. Its access
// events of the same person and second are events of their own beside the
// punch, each stored once.
TEST(AccTransaction, PunchOfATypeNineDeviceHidesNoAccessEvent) {
  // A serial that registers through the attendance options request rather than through add_device.
  constexpr std::string_view kSn = "ATT9000001";
  AccessFixture f;
  f.add_employee("5101");
  // The options request with DeviceType=att is what gives this terminal product type 9, which the
  // assert below confirms.
  f.get("cdata", "SN=" + std::string(kSn) + "&options=all&pushver=2.4.1&DeviceType=att");
  f.set_panel("area_id", Value(f.ordinary_area()), kSn);
  ASSERT_EQ(host::load_device(f.conn(), std::string(kSn)).product_type, 9);

  // One ATTLOG line for employee 5101 at 08:00:00 is answered "OK:1" and stored with purpose 9.
  EXPECT_EQ(f.post("cdata", "SN=" + std::string(kSn) + "&table=ATTLOG&Stamp=1", "5101\t2025-02-03 08:00:00\t0\t1\t0\t0\t0\n")
                .body,
            "OK:1\n");
  ASSERT_EQ(only_punch(f).purpose, 9);

  // Two access events share the punch's second at different doors, and a third comes one second
  // later. Each becomes its own row beside the ATTLOG punch: 1 + 3 = 4, unchanged after the
  // querydata resend.
  const std::string body = event("time=2025-02-03 08:00:00\tpin=5101\tcardno=0\teventaddr=1\tevent=0\tindex=1") +
                           event("time=2025-02-03 08:00:00\tpin=5101\tcardno=0\teventaddr=2\tevent=0\tindex=2") +
                           event("time=2025-02-03 08:00:01\tpin=5101\tcardno=0\teventaddr=1\tevent=0\tindex=3");
  for (Caller caller : {Caller::cdata, Caller::querydata}) {
    SCOPED_TRACE(access_test::caller_name(caller));
    EXPECT_EQ(f.upload("transaction", body, "3", caller, kSn).body, "transaction=3");
    EXPECT_EQ(f.punches(), 4);
  }
  // Only the three access events carry an event_hash; the ATTLOG punch is stored without one.
  EXPECT_EQ(host::to_int(
                f.conn().query_one("SELECT COUNT(*) AS n FROM vantic_transaction WHERE event_hash IS NOT NULL")->at("n")),
            3);
}

// Events are body lines like every other table's records: a panel that ends
// them in a bare LF gets each one read on its own.
TEST(AccTransaction, EventsEndingInLineFeedsAreRecordsOfTheirOwn) {
  // LF, CRLF and a bare CR each end a record, so the three lines give three punches at 08:00,
  // 09:00 and 10:00.
  AccessFixture f;
  f.add_employee("101");
  const std::string body = "transaction pin=101\ttime=2024-03-15 08:00:00\tevent=0\n"
                           "transaction pin=101\ttime=2024-03-15 09:00:00\tevent=0\r\n"
                           "transaction pin=101\ttime=2024-03-15 10:00:00\tevent=0\r";
  EXPECT_EQ(f.upload("transaction", body, "3").body, "transaction=3");
  EXPECT_EQ(f.punches(), 3);
}
