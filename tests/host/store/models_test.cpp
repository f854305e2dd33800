#include "host/store/models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <type_traits>

#include "host/base/errors.h"
#include "host/devices/commands.h"
#include "host/store/params.h"
#include "host/store/sql.h"
#include "support/temp_db.h"

using namespace host;

namespace {

class ModelsTest : public support::TempDbTest {
 protected:
  // Only the serial and the optional area are set, so every other column takes its default. The
  // returned copy carries the id that insert assigned, which later lookups by id depend on.
  Terminal add_terminal(const std::string& sn, std::optional<int64_t> area_id = std::nullopt) {
    Terminal t;
    t.sn = sn;
    t.area_id = area_id;
    objects<Terminal>(conn()).insert(t);
    return t;
  }
  Employee add_employee(const std::string& code, std::optional<int64_t> company_id = std::nullopt) {
    Employee e;
    e.emp_code = code;
    e.company_id = company_id;
    objects<Employee>(conn()).insert(e);
    return e;
  }
  // The name is derived from the code, so add_area("N") stores area_name "Area N".
  Area add_area(const std::string& code, bool is_default = false, std::optional<int64_t> company_id = std::nullopt) {
    Area a;
    a.area_code = code;
    a.area_name = "Area " + code;
    a.is_default = is_default;
    a.company_id = company_id;
    objects<Area>(conn()).insert(a);
    return a;
  }
};

// A terminal with every field away from its default.
Terminal busy_terminal() {
  Terminal t;
  t.sn = "CN0001";
  t.alias = "Front door";
  t.terminal_name = "TG200";
  t.product_type = 9;
  t.push_ver = "2.4.1";
  t.push_protocol = "2.4.1";
  t.language = 83;
  t.fw_ver = "Ver 3.4.7.0-20240402";
  t.platform = "PLAT220_TFT";
  t.style = "101";
  t.is_tft = true;
  t.controller_type = 2;
  t.lock_func = 1;
  t.fp_func_on = 1;
  t.face_func_on = 1;
  t.palm_func_on = 1;
  t.fv_func_on = 1;
  t.photo_func_on = 1;
  t.fp_alg_ver = "10";
  t.face_alg_ver = "7";
  t.fv_alg_ver = "3";
  t.palm_alg_ver = "12";
  t.user_count = 12;
  t.fp_count = 24;
  t.face_count = 5;
  t.palm_count = 2;
  t.fv_count = 3;
  t.transaction_count = 999;
  t.user_capacity = 3000;
  t.fp_capacity = 3000;
  t.face_capacity = 500;
  t.palm_capacity = 100;
  t.transaction_capacity = 100000;
  t.log_stamp = "0000123";
  t.op_log_stamp = "0456";
  t.capture_stamp = "0";
  t.state = TERMINAL_UPLOAD;
  // The microseconds (654321) let the round trip check that fractional seconds survive storage.
  t.last_activity = DateTime::make(2024, 3, 5, 7, 8, 9, 654321);
  t.real_ip = "10.0.0.7";
  t.ip_address = "192.0.2.201";
  t.heartbeat = 30;
  t.transfer_interval = 5;
  t.transfer_time = "00:00;14:05";
  t.transfer_mode = 0;
  t.terminal_tz = 0;
  t.mcdu = "m1";
  t.is_registration = true;
  t.gps_location = "22.5,113.25";
  t.create_time = DateTime::make(2023, 12, 31, 23, 59, 59);
  t.upload_time = DateTime::make(2024, 1, 1);
  return t;
}

}  // namespace

TEST_F(ModelsTest, TerminalSavesAndReadsBackEveryField) {
  auto terminals = objects<Terminal>(conn());
  Terminal t = busy_terminal();
  // area_id must name an existing area, so the default area already in the test database is used.
  t.area_id = get_default_area(conn())->id;
  terminals.save(t);  // no id yet: an insert
  ASSERT_GT(t.id, 0);
  // Comparing whole rows via to_row checks every column at once, not just the serial.
  EXPECT_EQ(to_row(terminals.get({{"sn", "CN0001"}})), to_row(t));

  // save() of a known record updates every column.
  t.alias = "Back door";
  // Setting both optionals to nullopt checks that save writes NULL rather than leaving the old
  // values in place.
  t.terminal_tz = std::nullopt;
  t.last_activity = std::nullopt;
  const auto writes = conn().writes();
  terminals.save(t);
  // A record with an id takes exactly one write, a single update.
  EXPECT_EQ(conn().writes(), writes + 1);
  EXPECT_EQ(terminals.count(), 1);
  EXPECT_EQ(to_row(terminals.get({{"id", t.id}})), to_row(t));

  // A fresh record carries the table's defaults.
  Terminal fresh = add_terminal("CN0002");
  Terminal stored = terminals.get({{"id", fresh.id}});
  // Only the serial was given, so these values come from the column defaults: heartbeat 10,
  // transfer_interval 1, no area.
  EXPECT_EQ(stored.heartbeat, 10);
  EXPECT_EQ(stored.transfer_interval, 1);
  EXPECT_EQ(stored.state, TERMINAL_NORMAL);
  EXPECT_EQ(stored.log_stamp, "");
  EXPECT_FALSE(stored.area_id);
}

TEST_F(ModelsTest, InsertNeverUpdates) {
  Terminal a = add_terminal("SAME01");
  Terminal b;
  b.sn = "SAME01";
  try {
    objects<Terminal>(conn()).insert(b);
    FAIL() << "a second device with the same serial number";
  } catch (const DatabaseError& e) {
    // The serial is unique, so the second insert must fail with an error that isDBDuplicate
    // recognizes.
    EXPECT_TRUE(isDBDuplicate(e.what())) << e.what();
  }
  // An insert with an id that is taken fails rather than overwrite the row.
  Terminal c;
  // Reusing a's id with a new serial shows that insert does not fall back to an update; the read
  // below proves row a is unchanged.
  c.id = a.id;
  c.sn = "OTHER1";
  EXPECT_THROW(objects<Terminal>(conn()).insert(c), DatabaseError);
  EXPECT_EQ(objects<Terminal>(conn()).get({{"id", a.id}}).sn, "SAME01");
}

TEST_F(ModelsTest, GetWantsExactlyOneRow) {
  add_terminal("A00001");
  add_terminal("B00001");
  auto terminals = objects<Terminal>(conn());
  const auto before = conn().statements();
  EXPECT_EQ(terminals.get({{"sn", "A00001"}}).sn, "A00001");
  // A successful get costs exactly one statement.
  EXPECT_EQ(conn().statements(), before + 1);
  EXPECT_THROW(terminals.get({{"sn", "nobody"}}), ObjectDoesNotExist);
  // Both serials match, so get refuses rather than picking one.
  EXPECT_THROW(terminals.get({{"sn__in", List{Value("A00001"), Value("B00001")}}}), MultipleObjectsReturned);
  // An empty Where matches both rows, so it also counts as multiple.
  EXPECT_THROW(terminals.get({}), MultipleObjectsReturned);
}

TEST_F(ModelsTest, WhereConditions) {
  auto terminals = objects<Terminal>(conn());
  Terminal t1 = add_terminal("T1XXXX");
  Terminal t2 = add_terminal("T2XXXX", get_default_area(conn())->id);
  Terminal t3 = add_terminal("T3XXXX");
  // After this setup T3 has heartbeat 60 and a May 1 activity, T1 an April 1 activity, and T2 the
  // only area; the rest are defaults, with heartbeat 10.
  t3.last_activity = DateTime::make(2024, 5, 1, 12, 0, 0);
  t3.heartbeat = 60;
  terminals.save(t3);
  t1.last_activity = DateTime::make(2024, 4, 1, 12, 0, 0);
  terminals.save(t1);

  // Returns the serials in the given order; the default limit of 0 yields every row, as the "no
  // condition" case shows.
  auto sns = [&](const Where& w, std::string_view order = "id", int64_t limit = 0) {
    std::vector<std::string> out;
    for (auto& t : terminals.filter(w, order, limit)) out.push_back(t.sn);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    Where where;
    V expected;
  } cases[] = {
      {"equality", {{"sn", "T2XXXX"}}, V{"T2XXXX"}},
      {"field name for column", {{"area", t2.area_id}}, V{"T2XXXX"}},
      {"none is null", {{"area_id", None{}}}, V{"T1XXXX", "T3XXXX"}},
      {"isnull false", {{"area_id__isnull", false}}, V{"T2XXXX"}},
      {"in", {{"id__in", List{Value(t1.id), Value(t3.id), Value(999)}}}, V{"T1XXXX", "T3XXXX"}},
      {"empty in", {{"id__in", List{}}}, V{}},
      {"range of date-times",
       {{"last_activity__range", List{Value(DateTime::make(2024, 4, 1)), Value(DateTime::make(2024, 4, 30))}}},
       V{"T1XXXX"}},
      {"range of texts", {{"last_activity__range", List{Value("2024-04-01"), Value("2024-05-02")}}},
       V{"T1XXXX", "T3XXXX"}},
      {"gt", {{"heartbeat__gt", 10}}, V{"T3XXXX"}},
      {"gte and lt", {{"heartbeat__gte", 10}, {"id__lt", t3.id}}, V{"T1XXXX", "T2XXXX"}},
      {"no condition", {}, V{"T1XXXX", "T2XXXX", "T3XXXX"}},
  };
  // Worked cases: "range of date-times" ends at April 30 midnight, which keeps T1 (April 1 noon)
  // and drops T3 (May 1). The text upper bound 2024-05-02 takes in T3 as well. "gt" 10 leaves only
  // T3's 60. "gte and lt" matches all three heartbeats, then id < t3.id drops T3. Id 999 in "in"
  // matches nothing, and an empty list yields no rows without an error.
  for (auto& c : cases) EXPECT_EQ(sns(c.where), c.expected) << c.what;

  EXPECT_EQ(sns({}, "-id"), (V{"T3XXXX", "T2XXXX", "T1XXXX"}));
  // T3 (60) leads, then T1 and T2 tie at heartbeat 10 and are split by serial.
  EXPECT_EQ(sns({}, "-heartbeat, sn"), (V{"T3XXXX", "T1XXXX", "T2XXXX"}));
  EXPECT_EQ(sns({}, "-id", 2), (V{"T3XXXX", "T2XXXX"}));
  EXPECT_EQ(terminals.first({}, "-heartbeat")->sn, "T3XXXX");
  // With no order given, first returns the lowest id.
  EXPECT_EQ(terminals.first()->sn, "T1XXXX");
  // No match gives an empty result, not an exception.
  EXPECT_FALSE(terminals.first({{"sn", "none"}}));
  EXPECT_EQ(terminals.count({{"area_id__isnull", true}}), 2);
  EXPECT_TRUE(terminals.exists({{"sn", "T1XXXX"}}));
  EXPECT_FALSE(terminals.exists({{"sn", "T9XXXX"}}));
}

TEST_F(ModelsTest, OutsideNamesNeverReachSql) {
  auto terminals = objects<Terminal>(conn());
  const auto before = conn().statements();
  const std::string hostile = "sn = 'x' OR 1=1 --";
  // Each unknown field, malformed lookup, bad order string or unknown column must throw ValueError
  // before any SQL; the unchanged statement count below proves that.
  EXPECT_THROW(terminals.filter({{"nosuch", 1}}), ValueError);
  EXPECT_THROW(terminals.filter({{hostile, 1}}), ValueError);
  EXPECT_THROW(terminals.filter({{"sn__in", "not a list"}}), ValueError);
  EXPECT_THROW(terminals.filter({{"sn__range", List{Value(1)}}}), ValueError);
  EXPECT_THROW(terminals.filter({}, "sn; DROP TABLE vantic_terminal"), ValueError);
  EXPECT_THROW(terminals.filter({}, "-nosuch"), ValueError);
  EXPECT_THROW(terminals.update({}, ColumnDict{{"nosuch", 1}}), ValueError);
  EXPECT_THROW(terminals.values_list({}, hostile), ValueError);
  // options is readable through the Terminal struct but has no column, so it cannot be filtered
  // on.
  EXPECT_THROW(terminals.count({{"options", 1}}), ValueError);  // not a column
  // A lookup that uses __in cannot serve as the key of an upsert.
  EXPECT_THROW(terminals.update_or_create({{"sn__in", List{}}}), ValueError);
  EXPECT_EQ(conn().statements(), before);
  try {
    terminals.filter({{"nosuch", 1}});
  } catch (const ValueError& e) {
    // The message names the offending field.
    EXPECT_NE(std::string(e.what()).find("nosuch"), std::string::npos);
  }
}

TEST_F(ModelsTest, UpdateValuesListAndErase) {
  auto terminals = objects<Terminal>(conn());
  Terminal a = add_terminal("U1XXXX");
  add_terminal("U2XXXX");
  add_terminal("U3XXXX");
  // update returns the number of rows changed: two of the three match.
  EXPECT_EQ(terminals.update({{"sn__in", List{Value("U1XXXX"), Value("U2XXXX")}}},
                             ColumnDict{{"state", TERMINAL_DISABLE}, {"alias", "off"}}),
            2);
  // An empty set of columns changes nothing and returns 0.
  EXPECT_EQ(terminals.update({{"sn", "U3XXXX"}}, ColumnDict{}), 0);
  EXPECT_EQ(terminals.get({{"id", a.id}}).state, TERMINAL_DISABLE);
  // U3 keeps the default empty alias and the other two read "off". With the third argument true,
  // "off" comes back once, ordered by alias.
  EXPECT_EQ(terminals.values_list({}, "alias", true, "alias"), (std::vector<Value>{Value(""), Value("off")}));
  // With the third argument false, each of the two disabled rows gives its own id.
  EXPECT_EQ(terminals.values_list({{"state", TERMINAL_DISABLE}}, "id", false, "-id").size(), 2u);
  // erase returns how many rows it removed.
  EXPECT_EQ(terminals.erase({{"alias", "off"}}), 2);
  EXPECT_EQ(terminals.count(), 1);
}

TEST_F(ModelsTest, UpdateOrCreate) {
  Terminal t = add_terminal("P1XXXX");
  auto params = objects<TerminalParameter>(conn());

  // The lookup uses the field name "terminal"; the second call uses the column name "terminal_id"
  // and still finds the same row.
  auto [created, was_created] =
      params.update_or_create({{"terminal", t.id}, {"param_name", "~MaxUserCount"}}, ColumnDict{{"param_value", "30"}});
  EXPECT_TRUE(was_created);
  EXPECT_EQ(created.terminal_id, t.id);
  EXPECT_EQ(created.param_value, "30");

  const auto before = conn().statements();
  auto [updated, second_created] = params.update_or_create({{"terminal_id", t.id}, {"param_name", "~MaxUserCount"}},
                                                           ColumnDict{{"param_value", "40"}});
  EXPECT_FALSE(second_created);
  EXPECT_EQ(updated.id, created.id);
  EXPECT_EQ(updated.param_value, "40");
  // An existing row costs one read and one write.
  EXPECT_EQ(conn().statements(), before + 2);  // one read, one write
  EXPECT_EQ(params.get({{"id", created.id}}).param_value, "40");
  EXPECT_EQ(params.count(), 1);

  // All values in the lookup, none in defaults: an existing row is left as it is.
  const DateTime now = DateTime::make(2024, 6, 1, 8, 0, 0, 1);
  auto codes = objects<TerminalWorkCode>(conn());
  // All values are in the lookup, so the second call must find the row, including the date-time
  // with 1 microsecond, and create nothing.
  Where lookup = {{"code", "7"}, {"alias", "Overtime"}, {"last_activity", now}};
  EXPECT_TRUE(codes.update_or_create(lookup).second);
  EXPECT_FALSE(codes.update_or_create(lookup).second);
  EXPECT_EQ(codes.count(), 1);
  EXPECT_EQ(codes.get({{"code", "7"}}).last_activity, now);
}

TEST(Models, UpdateOrCreateUnderConcurrentWriters) {
  // Every thread upserts the same parameter names in the same order, each on
  // its own connection: inserts race, and the losers must turn into updates.
  support::TempDb tmp;
  Terminal t;
  t.sn = "RACE01";
  objects<Terminal>(tmp.conn()).insert(t);
  constexpr int kThreads = 8, kNames = 120;
  std::atomic<int> failures{0}, creations{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread opens its own connection, so the inserts really race.
      auto params = objects<TerminalParameter>(tmp.db().conn());
      for (int n = 0; n < kNames; ++n) {
        try {
          // The value is the thread index, so whichever thread writes last wins. Only the row
          // count is checked.
          auto [row, created] = params.update_or_create({{"terminal_id", t.id}, {"param_name", "opt" + std::to_string(n)}},
                                                        ColumnDict{{"param_value", std::to_string(i)}});
          if (created) ++creations;
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads make 960 calls, yet each of the 120 names is created exactly once and every losing
  // insert turns into an update without an error.
  EXPECT_EQ(creations.load(), kNames);
  EXPECT_EQ(objects<TerminalParameter>(tmp.conn()).count(), kNames);
}

TEST_F(ModelsTest, UpdateOrCreateGivesUpOnAKeyTheLookupCannotSee) {
  // The insert meets a unique key outside the lookup; the retry finds nothing
  // to update, so the failure comes through instead of a loop.
  add_employee("100");
  auto employees = objects<Employee>(conn());
  try {
    // No employee has first_name Ann, so an insert follows and collides on emp_code 100. The retry
    // still finds no Ann, and the duplicate error is raised.
    employees.update_or_create({{"first_name", "Ann"}}, ColumnDict{{"emp_code", "100"}});
    FAIL() << "no failure";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(isDBDuplicate(e.what())) << e.what();
  }
  // The failed upsert left no row behind.
  EXPECT_EQ(employees.count(), 1);
}

TEST_F(ModelsTest, TerminalOptionsAnswerByName) {
  Terminal t = busy_terminal();
  t.set_option("FingerFunOn", "1");
  // An empty value still counts as set.
  t.set_option("UserPicURLFunOn", "");
  EXPECT_EQ(t.option("FingerFunOn"), "1");
  EXPECT_TRUE(t.has_option("UserPicURLFunOn"));
  EXPECT_FALSE(t.has_option("FaceFunOn"));
  // The second argument is returned for an option that is absent.
  EXPECT_EQ(t.option("FaceFunOn", "0"), "0");
}

TEST_F(ModelsTest, FieldsByName) {
  Terminal t;
  // set_field returns true when the name is known and converts the value to the member's type:
  // text to integer, bool or date-time, and 2.5 truncated to 2.
  EXPECT_TRUE(set_field(t, "fw_ver", Value("Ver 1")));
  EXPECT_TRUE(set_field(t, "area", Value(5)));         // field name of area_id
  EXPECT_TRUE(set_field(t, "face_count", Value(2.5)));  // a fractional count keeps its whole part
  EXPECT_TRUE(set_field(t, "language", Value("83")));
  EXPECT_TRUE(set_field(t, "is_tft", Value("1")));
  EXPECT_TRUE(set_field(t, "last_activity", Value("2024-01-02 03:04:05")));
  // An unknown name returns false and leaves the struct as it is.
  EXPECT_FALSE(set_field(t, "FlashSize", Value("8")));
  EXPECT_EQ(t.fw_ver, "Ver 1");
  EXPECT_EQ(t.area_id, 5);
  EXPECT_EQ(t.face_count, 2);
  EXPECT_EQ(t.language, 83);
  EXPECT_TRUE(t.is_tft);
  EXPECT_EQ(t.last_activity, DateTime::make(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(get_field(t, "area_id"), Value(5));
  // An empty optional reads back as a none Value, while an unknown name gives an empty result.
  EXPECT_EQ(get_field(t, "terminal_tz"), Value());
  EXPECT_FALSE(get_field(t, "FlashSize"));
  // Text that cannot be parsed as the member's type throws ValueError instead of storing a
  // default.
  EXPECT_THROW(set_field(t, "heartbeat", Value("often")), ValueError);
  EXPECT_THROW(set_field(t, "create_time", Value("yesterday")), ValueError);
}

TEST(Models, MetadataAndColumnProbe) {
  EXPECT_EQ(Terminal::meta().db_table, "vantic_terminal");
  // find takes the field name "area", and the metadata maps it to the column area_id.
  const FieldMeta* area = Terminal::meta().find("area");
  ASSERT_TRUE(area);
  EXPECT_EQ(area->name, "area");
  EXPECT_EQ(area->column, "area_id");

  struct Case {
    const ModelMeta& meta;
    const char* column;
    bool exists;
  } cases[] = {
      {Transaction::meta(), "company_id", true}, {Transaction::meta(), "longitude", true},
      {Transaction::meta(), "temperature", true}, {Unregister::meta(), "mask_flag", true},
      {Terminal::meta(), "gps_location", true},  {Terminal::meta(), "area_id", true},
      {Terminal::meta(), "area", false},         {Terminal::meta(), "options", false},
      {Employee::meta(), "validity_start", true}, {BioData::meta(), "employee_id", true},
      {BioData::meta(), "employee", false},
  };
  // FieldIsExist checks column names only, so the field names "area" and "employee" and the
  // non-column "options" all report false.
  for (auto& c : cases) EXPECT_EQ(FieldIsExist(c.column, c.meta), c.exists) << c.meta.db_table << "." << c.column;
  EXPECT_TRUE(FieldIsExist<Transaction>("emp_id"));
  // find_model looks a model up by table name and returns the address of its metadata, or null.
  EXPECT_EQ(find_model("vantic_biodata"), &BioData::meta());
  EXPECT_EQ(find_model("vantic_nothing"), nullptr);
}

namespace {

// The struct, its metadata and the table agree: same columns in the same
// order, date-time members on "timestamp" columns, and member defaults equal
// to the column defaults (a NULL default on an optional member).
template <class T>
void expect_matches_table(Connection& conn) {
  const ModelMeta& meta = T::meta();
  auto columns = conn.query("PRAGMA table_info(" + quote_ident(meta.db_table) + ")");
  ASSERT_EQ(columns.size(), meta.fields.size()) << meta.db_table;
  // A default-constructed T, turned into a row keyed by column, gives the member defaults to
  // compare with the column defaults.
  const Map defaults = to_row(T{});
  std::set<std::string> time_columns;
  T{}.visit([&](const char* column, const auto& member) {
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::optional<DateTime>>) time_columns.insert(column);
  });
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string name = columns[i].at("name").as_text();
    SCOPED_TRACE(meta.db_table + "." + name);
    EXPECT_EQ(name, meta.fields[i].column);
    const Value& member = defaults.at(name);
    EXPECT_EQ(columns[i].at("type").as_text() == "timestamp", time_columns.count(name) == 1);
    // id is checked for name and type only, never for a default.
    if (name == "id") continue;
    const Value& dflt = columns[i].at("dflt_value");
    const bool not_null = to_int(columns[i].at("notnull")) != 0;
    // A nullable column without a default requires a none member. A NOT NULL column without a
    // default leaves the member unchecked.
    if (dflt.is_none()) {
      if (!not_null) {
        EXPECT_TRUE(member.is_none());
      }
      continue;
    }
    std::string literal = dflt.as_text();
    // Quoted text defaults lose their quotes, so '0000000000000000' compares as 0000000000000000.
    if (literal.size() >= 2 && literal.front() == '\'') literal = literal.substr(1, literal.size() - 2);
    // Bools are written as 1 or 0 to match how the column default is spelled.
    const std::string mine = member.is_bool() ? (member.as_bool() ? "1" : "0") : text(member);
    EXPECT_EQ(mine, literal);
  }
}

}  // namespace

TEST_F(ModelsTest, StructsMatchTheirTables) {
  auto& c = conn();
  expect_matches_table<Company>(c);
  expect_matches_table<Area>(c);
  expect_matches_table<Terminal>(c);
  expect_matches_table<Employee>(c);
  expect_matches_table<EmployeeArea>(c);
  expect_matches_table<TerminalParameter>(c);
  expect_matches_table<TerminalCommand>(c);
  expect_matches_table<TerminalLog>(c);
  expect_matches_table<TerminalUploadLog>(c);
  expect_matches_table<TerminalWorkCode>(c);
  expect_matches_table<TerminalLocation>(c);
  expect_matches_table<ErrorCommandLog>(c);
  expect_matches_table<Transaction>(c);
  expect_matches_table<Unregister>(c);
  expect_matches_table<TransactionProofCmd>(c);
  expect_matches_table<BioData>(c);
  expect_matches_table<Visitor>(c);
  expect_matches_table<SysParam>(c);
  // The 18 types checked above match the size of all_models(), so each registered model has been
  // checked.
  EXPECT_EQ(all_models().size(), 18u);
}

TEST_F(ModelsTest, PunchIdentity) {
  Company acme;
  acme.company_name = "Acme";
  objects<Company>(conn()).insert(acme);
  const DateTime when = DateTime::make(2024, 3, 5, 7, 8, 9);
  auto punch = [&](const std::string& table, const std::string& pin, const std::string& sn, const std::string& company,
                   DateTime at) {
    // company_id is passed as text, "" or "1", as the case table gives it.
    ColumnDict d{{"emp_code", pin}, {"punch_time", at}, {"punch_state", "0"}, {"verify_type", 1},
                 {"terminal_sn", sn}, {"company_id", company}};
    auto [sql, params] = getSQL_insert_new(table, d);
    try {
      customSqlEx(conn(), sql, params);
      return std::string("stored");
    } catch (const DatabaseError& e) {
      // Duplicates collapse to "duplicate" and other errors show their message, so an unexpected
      // failure shows up in the outcome column.
      return std::string(isDBDuplicate(e.what()) ? "duplicate" : e.what());
    }
  };
  struct Case {
    const char* what;
    std::string table, pin, sn, company;
    DateTime at;
    std::string outcome;
  } cases[] = {
      {"first punch", "vantic_transaction", "1", "S1", "", when, "stored"},
      {"sent again", "vantic_transaction", "1", "S1", "", when, "duplicate"},
      {"sent again through another device", "vantic_transaction", "1", "S2", "", when, "duplicate"},
      {"another person", "vantic_transaction", "2", "S1", "", when, "stored"},
      {"another second", "vantic_transaction", "1", "S1", "", when.plus_seconds(1), "stored"},
      {"another company", "vantic_transaction", "1", "S1", "1", when, "stored"},
      {"unregistered", "vantic_unregister", "0", "S1", "", when, "stored"},
      {"unregistered again", "vantic_unregister", "0", "S1", "", when, "duplicate"},
      {"unregistered, other device", "vantic_unregister", "0", "S2", "", when, "stored"},
  };
  // For punches, sending through another device is still a duplicate, while another person, second
  // or company is not. Unregistered punches also count the device: S2 is stored.
  for (auto& c : cases) EXPECT_EQ(punch(c.table, c.pin, c.sn, c.company, c.at), c.outcome) << c.what;
  // Four stored punches: the first, another person, another second and another company.
  EXPECT_EQ(objects<Transaction>(conn()).count(), 4);
  EXPECT_EQ(objects<Unregister>(conn()).count(), 2);
  // Punches read back typed.
  Transaction t = objects<Transaction>(conn()).get({{"emp_code", "2"}});
  EXPECT_EQ(t.punch_time, when);
  EXPECT_EQ(t.verify_type, 1);
  // No source was inserted, so 1 comes from the column default.
  EXPECT_EQ(t.source, 1);
  EXPECT_FALSE(t.emp_id);
}

TEST_F(ModelsTest, AreaRelations) {
  const Area dflt = *get_default_area(conn());
  Area north = add_area("N");
  Area south = add_area("S");
  Company acme;
  acme.host = "acme.example.com";
  objects<Company>(conn()).insert(acme);
  Area acme_default = add_area("1", true, acme.id);  // same code, other company

  Employee ann = add_employee("1"), bob = add_employee("2"), cid = add_employee("3");
  add_employee_area(conn(), ann.id, south.id);
  add_employee_area(conn(), ann.id, north.id);
  // Adding a link that already exists raises no error, and the link is still listed once below.
  add_employee_area(conn(), ann.id, north.id);  // already there
  add_employee_area(conn(), bob.id, north.id);
  // Ids come back in ascending order: north was created first, though south was linked to Ann
  // first.
  EXPECT_EQ(employee_area_ids(conn(), ann.id), (std::vector<int64_t>{north.id, south.id}));
  EXPECT_TRUE(employee_area_ids(conn(), cid.id).empty());
  // The areas of several employees are merged and each is listed once; an empty input gives an
  // empty list.
  EXPECT_EQ(employees_area_ids(conn(), {ann.id, bob.id, cid.id}), (std::vector<int64_t>{north.id, south.id}));
  EXPECT_TRUE(employees_area_ids(conn(), {}).empty());

  add_terminal("NORTH2", north.id);
  add_terminal("NORTH1", north.id);
  add_terminal("SOUTH1", south.id);
  // NORTH2 comes before NORTH1, so the serials follow insertion order, not alphabetical order.
  EXPECT_EQ(area_terminal_sns(conn(), north.id), (std::vector<std::string>{"NORTH2", "NORTH1"}));
  EXPECT_TRUE(area_terminal_sns(conn(), dflt.id).empty());

  EXPECT_EQ(get_default_area(conn())->id, dflt.id);
  EXPECT_EQ(get_default_area(conn(), acme.id)->id, acme_default.id);
  // A company without its own default area falls back to the general default.
  EXPECT_EQ(get_default_area(conn(), acme.id + 1)->id, dflt.id);  // a company without one
  EXPECT_EQ(first_area(conn())->id, dflt.id);
  objects<Area>(conn()).erase({});
  EXPECT_FALSE(first_area(conn()));
  EXPECT_FALSE(get_default_area(conn()));
  // Deleting the areas detached the devices and the employees.
  EXPECT_EQ(objects<Terminal>(conn()).count({{"area_id__isnull", true}}), 3);
  EXPECT_TRUE(employee_area_ids(conn(), ann.id).empty());
}

TEST_F(ModelsTest, EmployeeCodeIsUniquePerCompany) {
  Company acme;
  objects<Company>(conn()).insert(acme);
  add_employee("7");
  add_employee("7", acme.id);
  EXPECT_THROW(add_employee("7"), DatabaseError);
  EXPECT_THROW(add_employee("7", acme.id), DatabaseError);
  // A None company_id selects the employee with no company, out of the two with code 7.
  Employee e = objects<Employee>(conn()).get({{"emp_code", "7"}, {"company_id", None{}}});
  // pin() returns the employee code, here "7".
  EXPECT_EQ(e.pin(), "7");
  EXPECT_EQ(e.acc_group, "1");
  EXPECT_EQ(e.acc_timezone, "0000000000000000");
}

TEST_F(ModelsTest, CommandQueue) {
  Terminal t = add_terminal("CMD001");
  const DateTime before = DateTime::now();
  // The text is stored as given, %s included.
  const int64_t first = saveCmd(conn(), t.id, "SET OPTIONS DateTime=%s,MachineTZ=%s");
  const int64_t second = saveCmd(conn(), t.id, "DATA QUERY ATTLOG");
  EXPECT_GT(second, first);
  // Commands with no return value yet are the pending ones.
  auto pending = objects<TerminalCommand>(conn()).filter({{"terminal_id", t.id}, {"return_value", None{}}}, "id");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, first);
  EXPECT_EQ(pending[0].content, "SET OPTIONS DateTime=%s,MachineTZ=%s");
  // Saving a command sets commit_time but not transfer_time.
  EXPECT_FALSE(pending[0].transfer_time);
  ASSERT_TRUE(pending[0].commit_time);
  EXPECT_GE(*pending[0].commit_time, before);
  // A terminal id that does not exist is refused by the database.
  EXPECT_THROW(saveCmd(conn(), t.id + 100, "INFO"), DatabaseError);  // no such device
}

TEST_F(ModelsTest, SystemParameters) {
  // A missing parameter yields the default passed in.
  EXPECT_EQ(get_param_value(conn(), "abc_sent_CN1", "0"), "0");
  set_param_value(conn(), "abc_sent_CN1", "1");
  EXPECT_EQ(get_param_value(conn(), "abc_sent_CN1", "0"), "1");
  // An empty string is stored as a value, not treated as missing.
  set_param_value(conn(), "abc_sent_CN1", "");
  EXPECT_EQ(get_param_value(conn(), "abc_sent_CN1", "0"), "");
  // Setting the same name again updates the one row instead of adding another.
  EXPECT_EQ(objects<SysParam>(conn()).count(), 1);
}
