/*
 * Checks how the store builds SQL and runs it. getSQL_insert_new and getSQL_update_new turn a
 * ColumnDict into a quoted statement with numbered :pN placeholders and a matching Params list.
 * Table and column names are checked against the known models, and values travel only as
 * parameters. customSql and customSqlEx run such a pair on a connection, and isDBDuplicate sorts
 * the error texts that come back.
 */
#include "host/store/sql.h"

#include <gtest/gtest.h>

#include "host/base/errors.h"
#include "support/temp_db.h"

using namespace host;

namespace {

// Tests that run statements use this fixture and reach its database through conn().
class SqlTest : public support::TempDbTest {};

}  // namespace

TEST(Sql, InsertStatement) {
  const DateTime when = DateTime::make(2024, 3, 5, 7, 8, 9);
  ColumnDict d{{"emp_code", "1"}, {"punch_time", when}, {"work_code", 0}, {"emp_id", None{}}};
  // Placeholders follow the dictionary's order, so emp_code is :p1 and emp_id is :p4. A None value
  // is bound as an empty Value, not dropped.
  auto [sql, params] = getSQL_insert_new("vantic_transaction", d);
  EXPECT_EQ(sql,
            "INSERT INTO \"vantic_transaction\" (\"emp_code\", \"punch_time\", \"work_code\", \"emp_id\") "
            "VALUES (:p1, :p2, :p3, :p4)");
  // A time is bound as its stored text.
  EXPECT_EQ(params, (Params{Value("1"), Value("2024-03-05 07:08:09"), Value(0), Value()}));
  // An empty dictionary gives an empty statement and no parameters. The runners treat that as
  // nothing to do.
  EXPECT_EQ(getSQL_insert_new("vantic_transaction", ColumnDict{}), (std::pair<std::string, Params>{}));
}

TEST(Sql, UpdateStatement) {
  // Selection keys first, as the template writers build them; they end up
  // in the WHERE part, after the set values.
  ColumnDict d{{"whereemployee_id", 5}, {"wherebio_no", "6"}, {"wheremajor_ver", 10}, {"wherebio_type", 1},
               {"bio_tmp", "TPL"}, {"sn", "CN1"}, {"status", 0}};
  // The where prefix is stripped to give the column name. Set values are numbered first (:p1 to
  // :p3) and selections after them (:p4 to :p7), even though the selections come first in the
  // dictionary.
  auto [sql, params] = getSQL_update_new("vantic_biodata", d);
  EXPECT_EQ(sql,
            "UPDATE \"vantic_biodata\" SET \"bio_tmp\" = :p1, \"sn\" = :p2, \"status\" = :p3 "
            "WHERE \"employee_id\" = :p4 AND \"bio_no\" = :p5 AND \"major_ver\" = :p6 AND \"bio_type\" = :p7");
  EXPECT_EQ(params, (Params{Value("TPL"), Value("CN1"), Value(0), Value(5), Value("6"), Value(10), Value(1)}));

  // A None selection becomes IS NULL and takes no placeholder, so only the set value is bound.
  auto [by_null, null_params] = getSQL_update_new("vantic_terminal", ColumnDict{{"alias", "x"}, {"wherearea_id", None{}}});
  EXPECT_EQ(by_null, "UPDATE \"vantic_terminal\" SET \"alias\" = :p1 WHERE \"area_id\" IS NULL");
  EXPECT_EQ(null_params, (Params{Value("x")}));

  // With selections but nothing to set, the builder returns the empty pair instead of throwing.
  EXPECT_EQ(getSQL_update_new("vantic_terminal", ColumnDict{{"wheresn", "x"}}), (std::pair<std::string, Params>{}));
}

// Every case must throw ValueError. This covers names outside the model list, an internal table,
// names carrying SQL, a model field name that is not a column (area rather than area_id), an empty
// name after the where prefix, and an update with no selection.
TEST(Sql, BuildersRefuseUnknownNames) {
  struct Case {
    const char* what;
    std::string table;
    ColumnDict d;
    bool update;
  } cases[] = {
      {"unknown table", "vantic_nothing", ColumnDict{{"sn", "x"}}, false},
      {"internal table", "termgate_schema", ColumnDict{{"version", 2}}, false},
      {"table with a statement", "vantic_terminal; DROP TABLE vantic_terminal", ColumnDict{{"sn", "x"}}, false},
      {"unknown column", "vantic_terminal", ColumnDict{{"sn", "x"}, {"nosuch", 1}}, false},
      {"field name, not column", "vantic_terminal", ColumnDict{{"sn", "x"}, {"area", 1}}, false},
      {"column with a statement", "vantic_terminal", ColumnDict{{"sn\") VALUES ('x'); --", "x"}}, false},
      {"unknown set column", "vantic_biodata", ColumnDict{{"whereid", 1}, {"nosuch", 1}}, true},
      {"unknown selection column", "vantic_biodata", ColumnDict{{"wherenosuch", 1}, {"sn", "x"}}, true},
      {"bare where", "vantic_biodata", ColumnDict{{"where", 1}, {"sn", "x"}}, true},
      {"no selection", "vantic_biodata", ColumnDict{{"sn", "x"}}, true},
      {"unknown table for update", "nothing", ColumnDict{{"whereid", 1}, {"sn", "x"}}, true},
  };
  for (auto& c : cases) {
    if (c.update)
      EXPECT_THROW(getSQL_update_new(c.table, c.d), ValueError) << c.what;
    else
      EXPECT_THROW(getSQL_insert_new(c.table, c.d), ValueError) << c.what;
  }
}

TEST_F(SqlTest, ValuesAreBoundNotFormatted) {
  // These values contain quotes, comment marks, placeholder text, an empty string and multibyte
  // UTF-8. The SQL text stays the same for every one of them, and each is read back byte for byte.
  const std::vector<std::string> hostile = {
      "O'Brien", "x'); DROP TABLE vantic_terminal; --", "' OR 1=1 --", "\"quoted\"", "semi;colon", ":p1", "%s", "",
      "\xe5\xbc\xa0\xe4\xb8\x89"};
  for (size_t i = 0; i < hostile.size(); ++i) {
    auto [sql, params] = getSQL_insert_new(
        "vantic_terminal", ColumnDict{{"sn", "H" + std::to_string(i)}, {"alias", hostile[i]}, {"fw_ver", hostile[i]}});
    EXPECT_EQ(sql, "INSERT INTO \"vantic_terminal\" (\"sn\", \"alias\", \"fw_ver\") VALUES (:p1, :p2, :p3)");
    customSql(conn(), sql, params);
  }
  auto terminals = objects<Terminal>(conn());
  ASSERT_EQ(terminals.count(), static_cast<int64_t>(hostile.size()));
  for (size_t i = 0; i < hostile.size(); ++i) {
    Terminal t = terminals.get({{"sn", "H" + std::to_string(i)}});
    EXPECT_EQ(t.alias, hostile[i]);
    EXPECT_EQ(t.fw_ver, hostile[i]);
  }
  // The same through an update, selecting by a hostile value.
  auto [sql, params] = getSQL_update_new("vantic_terminal", ColumnDict{{"wherealias", "' OR 1=1 --"}, {"alias", "x"}});
  // customSqlEx returns the number of rows changed. Only one alias equals the literal text, so the
  // count is 1.
  EXPECT_EQ(customSqlEx(conn(), sql, params), 1);
  EXPECT_EQ(terminals.count({{"alias", "x"}}), 1);
}

TEST_F(SqlTest, DuplicateRecognition) {
  const DateTime when = DateTime::make(2024, 3, 5, 7, 8, 9);
  auto [sql, params] = getSQL_insert_new("vantic_transaction", ColumnDict{{"emp_code", "1"}, {"punch_time", when}});
  // The first insert changes one row. Sending the same parameters again breaks the unique key on
  // punch_time, company_id and emp_code.
  EXPECT_EQ(customSqlEx(conn(), sql, params), 1);
  std::string real;
  try {
    customSqlEx(conn(), sql, params);
  } catch (const DatabaseError& e) {
    real = e.what();
  }
  EXPECT_EQ(real, "UNIQUE constraint failed: vantic_transaction.punch_time, vantic_transaction.company_id, "
                  "vantic_transaction.emp_code");

  struct Case {
    std::string text;
    bool duplicate;
  } cases[] = {
      {real, true},
      {"column sn is not unique", true},
      {"duplicate key value violates unique constraint \"vantic_transaction_punch\"", true},
      {"NOT NULL constraint failed: vantic_transaction.emp_code", false},
      {"FOREIGN KEY constraint failed", false},
      {"database is locked", false},
      {"", false},
  };
  // Duplicates are recognised in several database wordings of a unique-key failure. Other
  // constraint failures, a lock error and an empty text are not duplicates.
  for (auto& c : cases) EXPECT_EQ(isDBDuplicate(c.text), c.duplicate) << c.text;
}

TEST_F(SqlTest, RunnersReportTheDatabaseMessage) {
  // The secret goes into a bound column. The error text must name the failing constraint and never
  // echo a bound value.
  const std::string secret = "Passwd-9f8e7d";
  auto [sql, params] = getSQL_insert_new("vantic_transaction", ColumnDict{{"emp_code", None{}}, {"crc", secret},
                                                                          {"punch_time", DateTime::make(2024, 1, 1)}});
  for (auto run : {&customSql, &customSqlEx}) {
    try {
      run(conn(), sql, params);
      ADD_FAILURE() << "no failure";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), "NOT NULL constraint failed: vantic_transaction.emp_code");
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
    }
  }
  // An empty statement (a builder with nothing to do) runs nothing.
  const auto before = conn().statements();
  // The statements() counter stays unchanged, which shows an empty statement never reaches the
  // database.
  EXPECT_EQ(customSql(conn(), "", {}), 0);
  EXPECT_EQ(conn().statements(), before);
}
