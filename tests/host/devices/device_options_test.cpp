/*
 * Tests the table that maps device options to Terminal fields, the normalising of reported
 * VerifyStyles, bulk writes of per-device parameters and the lookup of the command cache.
 * ParamTable gives the bulk tests one stored Terminal and a way to make and read back its
 * parameter rows; the bulk tests count statements through the connection.
 */
#include "host/devices/device_options.h"

#include <gtest/gtest.h>

#include "host/base/constants.h"
#include "host/base/errors.h"
#include "host/cache.h"
#include "host/host.h"
#include "support/test_host.h"

using host::TerminalParameter;
using host::Value;

// Every table entry must name a field Terminal declares and map back from its option; lookup is by
// option name only, so a field name such as "transaction_count" or "state" maps to nothing.
TEST(DeviceOptions, OptionFieldTable) {
  // Every entry names a real field on the allow-list.
  for (auto& entry : host::TERMINAL_PARAMTER2MODEL) {
    EXPECT_NE(host::Terminal::meta().find(entry.field), nullptr) << entry.field;
    EXPECT_EQ(host::terminal_field_for(entry.option), entry.field) << entry.option;
  }
  for (auto field : host::kDeviceReportedFields) EXPECT_NE(host::Terminal::meta().find(field), nullptr) << field;
  // What the server owns is never on the allow-list.
  for (auto owned : {"id", "sn", "alias", "area_id", "company_id", "state", "log_stamp", "op_log_stamp",
                     "capture_stamp", "last_activity", "product_type", "is_registration", "heartbeat"})
    for (auto field : host::kDeviceReportedFields) EXPECT_NE(field, owned);

  EXPECT_EQ(host::terminal_field_for("TransactionCount"), "transaction_count");
  EXPECT_EQ(host::terminal_field_for("IsTFT"), "is_tft");
  EXPECT_EQ(host::terminal_field_for("FlashSize"), std::nullopt);
  EXPECT_EQ(host::terminal_field_for("transaction_count"), std::nullopt);
  EXPECT_EQ(host::terminal_field_for("state"), std::nullopt);
}

// Accepted: 1 to 16 hex digits, surrounding blanks trimmed, upper-cased and zero-padded to 8, as
// "1f" to "0000001F". Refused: 17 digits, empty or blank input, a "0x" prefix, an inner space, a
// sign.
TEST(DeviceOptions, VerifyStyles) {
  struct Case {
    const char* reported;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"FB1E1F00", "FB1E1F00"}, {"fb1e1f00", "FB1E1F00"}, {"1f", "0000001F"}, {" ff\r", "000000FF"},
      {"0123456789abcdef", "0123456789ABCDEF"}, {"0123456789abcdef0", nullptr}, {"", nullptr},
      {"  ", nullptr}, {"0x1f", nullptr}, {"1 f", nullptr}, {"-1", nullptr},
  };
  for (auto& c : cases) {
    if (c.stored) {
      EXPECT_EQ(host::xq_get_VerifyStyles(c.reported), c.stored) << c.reported;
      // The stored form reads back as itself.
      EXPECT_EQ(host::xq_get_VerifyStyles(c.stored), c.stored);
    } else {
      EXPECT_THROW(host::xq_get_VerifyStyles(c.reported), host::ValueError) << c.reported;
    }
  }
}

namespace {

// One Terminal row whose id all made parameters share; make names them prefix plus index, so
// make(3, "opt", ...) gives opt0 to opt2.
struct ParamTable {
  support::TestHost t;
  int64_t device = 0;

  ParamTable() {
    host::Terminal d;
    d.sn = "BULK0001";
    host::objects<host::Terminal>(conn()).insert(d);
    device = d.id;
  }
  host::Connection& conn() { return t.host().conn(); }
  std::vector<TerminalParameter> make(int count, std::string_view prefix, std::string_view value) {
    std::vector<TerminalParameter> out;
    for (int i = 0; i < count; ++i) {
      TerminalParameter p;
      p.terminal_id = device;
      p.param_name = std::string(prefix) + std::to_string(i);
      p.param_value = std::string(value);
      out.push_back(p);
    }
    return out;
  }
  std::vector<TerminalParameter> stored() {
    // Ordered by id, which is the insert order.
    return host::objects<TerminalParameter>(conn()).filter({{"terminal_id", Value(device)}}, "id");
  }
};

}  // namespace

TEST(DeviceOptions, BulkCreateAndUpdate) {
  ParamTable p;
  auto statements = p.conn().statements();
  // Empty input must issue no statement at all.
  host::bulk_create_parameters(p.conn(), {});
  host::bulk_update_parameters(p.conn(), {});
  EXPECT_EQ(p.conn().statements(), statements);

  host::bulk_create_parameters(p.conn(), p.make(3, "opt", "a"));
  EXPECT_EQ(p.conn().statements() - statements, 1u);
  auto rows = p.stored();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].param_name, "opt2");

  rows[0].param_value = "x";
  rows[2].param_value = "";
  statements = p.conn().statements();
  // Two of three rows change in one statement; the middle one keeps "a" and an empty value is
  // stored as empty.
  host::bulk_update_parameters(p.conn(), {rows[0], rows[2]});
  EXPECT_EQ(p.conn().statements() - statements, 1u);
  auto after = p.stored();
  EXPECT_EQ(after[0].param_value, "x");
  EXPECT_EQ(after[1].param_value, "a");
  EXPECT_EQ(after[2].param_value, "");
}

// Large sets go in batches, in one transaction: all or nothing.
TEST(DeviceOptions, BulkWritesInBatches) {
  ParamTable p;
  auto statements = p.conn().statements();
  host::bulk_create_parameters(p.conn(), p.make(700, "n", "v"));
  // 700 rows take three statements.
  EXPECT_EQ(p.conn().statements() - statements, 3u);
  auto rows = p.stored();
  ASSERT_EQ(rows.size(), 700u);
  for (auto& r : rows) r.param_value = "w";
  host::bulk_update_parameters(p.conn(), rows);
  for (auto& r : p.stored()) ASSERT_EQ(r.param_value, "w");

  // The last batch holds a name the device has already: nothing stays.
  auto more = p.make(650, "m", "v");
  // The last of 650 new rows repeats n5, already stored: the error undoes the earlier batches too,
  // leaving 700 rows and no open transaction.
  more.back().param_name = "n5";
  EXPECT_THROW(host::bulk_create_parameters(p.conn(), more), host::DatabaseError);
  EXPECT_EQ(p.stored().size(), 700u);
  EXPECT_FALSE(p.conn().in_transaction());
}

TEST(DeviceOptions, CmdCache) {
  support::TestHost t;
  EXPECT_NE(t.host().cmd_cache(), nullptr);
  // By default the command cache is the one the host built under the name "cmd".
  EXPECT_EQ(t.host().cmd_cache(), t.host().caches.named("cmd"));
  // Named in the settings, but the host built no such cache.
  host::Settings without;
  without.set("CACHES", Value(host::Map{{"default", Value(host::Map{})}}));
  // The caches are rebuilt without "cmd" while the host's settings still name it, so the lookup
  // fails with KeyError.
  t.host().caches = host::Caches(without);
  EXPECT_THROW(t.host().cmd_cache(), host::KeyError);
  // Not named in the settings: the plain path.
  t.host().settings.set("CACHES", Value(host::Map{{"default", Value(host::Map{})}}));
  // Once the settings no longer name "cmd" either, there is no command cache and the lookup gives
  // nullptr.
  EXPECT_EQ(t.host().cmd_cache(), nullptr);
}
