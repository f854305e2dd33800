// The bulk parameter-row store and the value lookup offered to the host.
#include "deviceinfo/fixture.h"

using deviceinfo_test::Fixture;
using host::TextDict;
using Rows = std::map<std::string, std::string>;

// Counter names are skipped. Existing rows whose value differs go out in one update and unseen
// names in one insert, so a call costs zero, one or two writes.
TEST(DevInfoParameters, StoresChangedAndNewOptionsInTwoWrites) {
  struct Case {
    const char* name;
    Rows existing;
    TextDict data;
    Rows expected;
    // Expected write statements. In the last case FWVersion and VOLUME are updated and FlashSize
    // and ~OEMVendor inserted, giving 2; DtFmt is unchanged and adds nothing.
    uint64_t writes;
  } cases[] = {
      {"new rows, counters skipped", {}, {{"~MaxUserCount", "30"}, {"UserCount", "12"}}, {{"~MaxUserCount", "30"}}, 1},
      {"same value again", {{"FWVersion", "Ver 8"}}, {{"FWVersion", "Ver 8"}}, {{"FWVersion", "Ver 8"}}, 0},
      {"nothing given", {{"FWVersion", "Ver 8"}}, {}, {{"FWVersion", "Ver 8"}}, 0},
      {"only counters", {}, {{"FPCount", "1"}, {"Language", "83"}, {"Identifier", "1"}}, {}, 0},
      {"changed and new together",
       {{"FWVersion", "Ver 8"}, {"DtFmt", "1"}, {"VOLUME", "5"}},
       {{"FWVersion", "Ver 9"}, {"DtFmt", "1"}, {"VOLUME", ""}, {"FlashSize", "128"}, {"~OEMVendor", "Acme"}},
       {{"FWVersion", "Ver 9"}, {"DtFmt", "1"}, {"VOLUME", ""}, {"FlashSize", "128"}, {"~OEMVendor", "Acme"}},
       2},
  };
  Fixture f;
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = f.add_device("PARAM" + std::to_string(n++));
    // Rows are seeded directly before the counter is read, so their inserts are not counted
    // against the store.
    for (auto& [name, value] : c.existing) {
      host::TerminalParameter p;
      p.terminal_id = d.id;
      p.param_name = name;
      p.param_value = value;
      host::objects<host::TerminalParameter>(f.conn()).insert(p);
    }
    auto writes = f.conn().writes();
    deviceinfo::update_device_parameters(f.m(), d, c.data);
    EXPECT_EQ(f.conn().writes() - writes, c.writes);
    EXPECT_EQ(f.rows(d), c.expected);
  }
}

// The two bulk writes fail on their own: the insert runs after a failed
// update, and the caller hears of neither.
TEST(DevInfoParameters, FailedBulkWritesAreDropped) {
  Fixture f;
  auto d = f.add_device("PFAIL001");
  // This gives the device a FWVersion row, so the next call needs an update for it.
  deviceinfo::update_device_parameters(f.m(), d, {{"FWVersion", "Ver 8"}});
  // The trigger aborts every update on the parameter table, so the store's update statement fails.
  f.conn().exec(
      "CREATE TRIGGER refuse_param_update BEFORE UPDATE ON vantic_terminalparameter "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The update fails and FWVersion stays at Ver 8, yet the insert of DtFmt still runs and nothing
  // is thrown.
  EXPECT_NO_THROW(deviceinfo::update_device_parameters(f.m(), d, {{"FWVersion", "Ver 9"}, {"DtFmt", "1"}}));
  EXPECT_EQ(f.rows(d), (Rows{{"FWVersion", "Ver 8"}, {"DtFmt", "1"}}));

  // A row another writer inserted meanwhile makes the insert fail as a whole.
  f.conn().exec("DROP TRIGGER refuse_param_update");
  auto e = f.add_device("PFAIL002");
  // After any update, the trigger adds a VOLUME row for the same device, so VOLUME already exists
  // by the time the store's insert runs.
  f.conn().exec(
      "CREATE TRIGGER sneak_in AFTER UPDATE ON vantic_terminalparameter BEGIN "
      "INSERT INTO vantic_terminalparameter (terminal_id, param_name, param_value) "
      "VALUES (NEW.terminal_id, 'VOLUME', 'x'); END");
  // This gives e its FWVersion row, so the next call performs an update and fires the trigger.
  deviceinfo::update_device_parameters(f.m(), e, {{"FWVersion", "Ver 8"}});
  EXPECT_NO_THROW(
      deviceinfo::update_device_parameters(f.m(), e, {{"FWVersion", "Ver 9"}, {"VOLUME", "5"}, {"A", "1"}}));
  // The update landed at Ver 9, but the insert of VOLUME and A failed together: A is absent and
  // VOLUME keeps the trigger's x.
  EXPECT_EQ(f.rows(e), (Rows{{"FWVersion", "Ver 9"}, {"VOLUME", "x"}}));
}

// A lookup returns the text after '=' of the first item whose name equals the key exactly, case
// included. A key with no match, or an item with no '=', yields the empty string.
TEST(DevInfoParameters, GetValueFrom) {
  const std::vector<std::string> items = {"UserCount=12", "~MaxUserCount=30", "~MaxUserCount=40", "Empty=",
                                          "Count=7", "count=8", "Plain"};
  struct Case {
    std::string key;
    std::string expected;
  } cases[] = {
      {"~MaxUserCount", "30"},  // the first item wins
      {"Empty", ""},
      {"Count", "7"},  // "UserCount=12" merely ends with the key
      {"count", "8"},
      {"Plain", ""},
      {"Missing", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(deviceinfo::getValueFrom(items, c.key), c.expected) << c.key;
  // An empty key matches an item whose name is empty.
  EXPECT_EQ(deviceinfo::getValueFrom({"=x"}, ""), "x");
  EXPECT_EQ(deviceinfo::getValueFrom({}, "Count"), "");
}
