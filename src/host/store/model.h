#pragma once
// The model layer under the host's records (models.h): each table's
// metadata, records to and from rows, and a small query layer (Manager).
// Every column name that reaches SQL text here is checked against the
// model's metadata first; values are bound.
//
// A struct's visit(f) calls f("column", member) for every column, in table
// order; the generic code converts structs to and from rows with it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/base/datetime.h"
#include "host/base/errors.h"
#include "host/base/ordered_dict.h"
#include "host/base/value.h"
#include "host/store/db.h"

namespace host {

// Column name -> value, in the order the statement should name them.
using ColumnDict = OrderedDict<Value>;

// ------------------------------------------------------------------ metadata

// What a text past its column's width gets: device input is refused for
// its content (PastBound); a text the server builds, or copies from its own
// records, is cut.
enum class Past { refuse, cut };

// The most bytes a write puts into a text column. A device's input fills
// most of them, so every text column of a model declares one (make_meta
// fails naming a column without); a column only an operator or the server
// fills declares kNotFromDevices and is not bounded here.
struct Width {
  size_t bytes = 0;  // 0: not bounded
  Past past = Past::refuse;
};
constexpr Width refused_past(size_t bytes) { return {bytes, Past::refuse}; }
constexpr Width cut_past(size_t bytes) { return {bytes, Past::cut}; }
inline constexpr Width kNotFromDevices{};

struct ColumnWidth {
  std::string_view column;
  Width width;
};

struct FieldMeta {
  std::string name;    // "area"
  std::string column;  // "area_id"
  bool is_text = false;
  Width width;
};

struct ModelMeta {
  std::string db_table;
  std::vector<FieldMeta> fields;

  // The field whose column, or else whose name, is `name`; nullptr when none.
  const FieldMeta* find(std::string_view name) const;
  bool has_column(std::string_view column) const;
};

// True when one of the model's fields has that database column name (the
// column, not the field name: "area_id", not "area").
bool FieldIsExist(std::string_view column, const ModelMeta& meta);
template <class T>
bool FieldIsExist(std::string_view column) {
  return FieldIsExist(column, T::meta());
}

// Every model, and the one whose table is `db_table` (nullptr when none).
const std::vector<const ModelMeta*>& all_models();
const ModelMeta* find_model(std::string_view db_table);

namespace detail {

Value field_value(int64_t v);
Value field_value(const std::optional<int64_t>& v);
Value field_value(double v);
Value field_value(const std::optional<double>& v);
Value field_value(const std::string& v);
Value field_value(const std::optional<std::string>& v);
Value field_value(bool v);
Value field_value(const std::optional<DateTime>& v);

// Reads a stored or cached value into a field. Texts are read as numbers or
// date-times where the field asks for one; a value that cannot be read
// throws ValueError naming the column. None gives the empty value (0, "",
// false, nullopt).
void assign(int64_t& f, const Value& v, std::string_view column);
void assign(std::optional<int64_t>& f, const Value& v, std::string_view column);
void assign(double& f, const Value& v, std::string_view column);
void assign(std::optional<double>& f, const Value& v, std::string_view column);
void assign(std::string& f, const Value& v, std::string_view column);
void assign(std::optional<std::string>& f, const Value& v, std::string_view column);
void assign(bool& f, const Value& v, std::string_view column);
void assign(std::optional<DateTime>& f, const Value& v, std::string_view column);

template <class M>
inline constexpr bool is_text_member =
    std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>;

// std::logic_error naming the table and column when a text column has no
// declared width, or a width names no column.
ModelMeta make_meta(std::string db_table, const std::vector<std::pair<std::string, bool>>& columns,
                    std::initializer_list<std::string_view> relations, std::initializer_list<ColumnWidth> widths);

template <class T>
ModelMeta make_meta(std::string db_table, std::initializer_list<std::string_view> relations,
                    std::initializer_list<ColumnWidth> widths) {
  std::vector<std::pair<std::string, bool>> columns;
  T probe{};
  probe.visit([&](const char* column, const auto& member) {
    columns.emplace_back(column, is_text_member<std::decay_t<decltype(member)>>);
  });
  return make_meta(std::move(db_table), columns, relations, widths);
}


}  // namespace detail

// The value as a write may put it into the field's column: a text past the
// column's width throws PastBound naming the column (Past::refuse) or comes
// back cut, never inside a UTF-8 character (Past::cut). Every statement
// builder of the store applies it; a writer of its own SQL calls it.
Value fit_width(const ModelMeta& meta, const FieldMeta& field, Value v);
// The same by column name (ValueError for a column the model lacks).
Value fit_width(const ModelMeta& meta, std::string_view column, Value v);
// The declared width of a column in bytes (0: not bounded).
size_t width_of(const ModelMeta& meta, std::string_view column);

// ------------------------------------------------------ rows, values, fields

// Every column of the record, in table order.
template <class T>
Map to_row(const T& obj) {
  Map row;
  obj.visit([&](const char* column, const auto& member) { row.set(column, detail::field_value(member)); });
  return row;
}

// A record from a row (or a cached map); columns the row lacks keep their
// defaults, extra entries are ignored.
template <class T>
T from_row(const Map& row) {
  T obj{};
  auto next = row.begin();
  obj.visit([&](const char* column, auto& member) {
    const Value* v = nullptr;
    // Rows of our own SELECTs come in visit order; look up only otherwise.
    if (next != row.end() && next->first == column) {
      v = &next->second;
      ++next;
    } else {
      v = row.find(column);
    }
    if (v) detail::assign(member, *v, column);
  });
  return obj;
}

// The cache form of a record: a map of every column.
template <class T>
Value to_value(const T& obj) {
  return Value(to_row(obj));
}
template <class T>
T from_value(const Value& v) {
  return from_row<T>(v.as_map());
}

// A field by column or field name ("area_id" or "area"); none when the model
// has no such field.
template <class T>
std::optional<Value> get_field(const T& obj, std::string_view name) {
  const FieldMeta* f = T::meta().find(name);
  if (!f) return std::nullopt;
  std::optional<Value> out;
  obj.visit([&](const char* column, const auto& member) {
    if (column == f->column) out = detail::field_value(member);
  });
  return out;
}

// The first text field of `obj` past its column's width whose value differs
// from the one in `before` (a stored value older than its width stays, and
// the row keeps taking changes); nullptr when none.
template <class T>
const FieldMeta* field_past_width(const T& obj, const T& before) {
  const FieldMeta* out = nullptr;
  size_t i = 0;
  obj.visit([&](const char*, const auto& member) {
    const FieldMeta& f = T::meta().fields[i++];
    if (out || f.width.bytes == 0) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      if (member.size() > f.width.bytes && get_field(before, f.column) != detail::field_value(member)) out = &f;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::optional<std::string>>) {
      if (member && member->size() > f.width.bytes && get_field(before, f.column) != detail::field_value(member))
        out = &f;
    }
  });
  return out;
}

// Sets a field by column or field name; false when the model has no such
// field. A value the field cannot take throws ValueError.
template <class T>
bool set_field(T& obj, std::string_view name, const Value& v) {
  const FieldMeta* f = T::meta().find(name);
  if (!f) return false;
  obj.visit([&](const char* column, auto& member) {
    if (column == f->column) detail::assign(member, v, column);
  });
  return true;
}

// ------------------------------------------------------------------- queries

// One condition: "column" (equality; None means IS NULL), or "column__op"
// with op one of in (a List; an empty list matches nothing), isnull (a truth
// value), range (a List of two: BETWEEN), gt, gte, lt, lte. A field name
// ("terminal") stands for its column ("terminal_id").
struct Cond {
  std::string key;
  Value value;
};
// Conditions ANDed, in order.
using Where = std::vector<Cond>;

// Values bound per statement for an "in" list that a body sizes: well below
// the database's limit of bound values, and a statement's cost grows with
// the square of its parameters, so a long list goes a piece at a time.
inline constexpr size_t kValuesPerStatement = 500;

// Calls `each` with the values as Lists of at most kValuesPerStatement, in
// order.
template <class T, class Each>
void for_each_piece(const std::vector<T>& values, Each&& each) {
  for (size_t start = 0; start < values.size(); start += kValuesPerStatement) {
    const size_t end = std::min(values.size(), start + kValuesPerStatement);
    each(List(values.begin() + static_cast<std::ptrdiff_t>(start), values.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

namespace detail {

// The checked field, or column, of a field or column name; ValueError
// naming it otherwise.
const FieldMeta& field_of(const ModelMeta& meta, std::string_view name);
const std::string& column_of(const ModelMeta& meta, std::string_view name);
// " WHERE ..." (or ""), its values appended to params.
std::string where_clause(const ModelMeta& meta, const Where& where, Params& params);
// " ORDER BY ..." (or "") from "col", "-col" or a comma-separated list of them.
std::string order_clause(const ModelMeta& meta, std::string_view order_by);

std::vector<Row> select_rows(Connection& conn, const ModelMeta& meta, const Where& where,
                             std::string_view order_by, int64_t limit);
int64_t count_rows(Connection& conn, const ModelMeta& meta, const Where& where);
bool any_row(Connection& conn, const ModelMeta& meta, const Where& where);
int64_t update_rows(Connection& conn, const ModelMeta& meta, const Where& where, const ColumnDict& set);
std::vector<Value> column_values(Connection& conn, const ModelMeta& meta, const Where& where,
                                 std::string_view column, bool distinct, std::string_view order_by);
int64_t delete_rows(Connection& conn, const ModelMeta& meta, const Where& where);
// INSERT of every column of the row; "id" only when it is not 0. The new id.
int64_t insert_row(Connection& conn, const ModelMeta& meta, Map row);
// The same, leaving the table as it is when a row of the same unique key is
// there: the new id, or none then.
std::optional<int64_t> insert_row_or_ignore(Connection& conn, const ModelMeta& meta, Map row);
// UPDATE of every column but "id", on the row with that id; rows changed.
int64_t update_row(Connection& conn, const ModelMeta& meta, Map row);
// The equality conditions of a lookup as a column dictionary; ValueError
// for an operator condition (update_or_create must be able to create).
ColumnDict lookup_columns(const ModelMeta& meta, const Where& lookup);
bool is_duplicate(const DatabaseError& e);

}  // namespace detail

template <class T>
class Manager {
 public:
  explicit Manager(Connection& conn) : conn_(conn) {}

  // limit 0: no limit.
  std::vector<T> filter(const Where& where = {}, std::string_view order_by = "", int64_t limit = 0) const {
    const auto rows = detail::select_rows(conn_, T::meta(), where, order_by, limit);
    std::vector<T> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(from_row<T>(row));
    return out;
  }
  // The first row in that order (by id unless told), or none.
  std::optional<T> first(const Where& where = {}, std::string_view order_by = "id") const {
    auto rows = detail::select_rows(conn_, T::meta(), where, order_by, 1);
    if (rows.empty()) return std::nullopt;
    return from_row<T>(rows.front());
  }
  // Exactly one row: ObjectDoesNotExist when none, MultipleObjectsReturned
  // when several. One statement.
  T get(const Where& where) const {
    auto rows = detail::select_rows(conn_, T::meta(), where, "", 2);
    if (rows.empty()) throw ObjectDoesNotExist(T::meta().db_table + " matching query does not exist");
    if (rows.size() > 1) throw MultipleObjectsReturned("get() returned more than one " + T::meta().db_table + " row");
    return from_row<T>(rows.front());
  }
  int64_t count(const Where& where = {}) const { return detail::count_rows(conn_, T::meta(), where); }
  bool exists(const Where& where = {}) const { return detail::any_row(conn_, T::meta(), where); }
  // Sets the columns on every matching row; rows changed. An empty `set`
  // runs nothing.
  int64_t update(const Where& where, const ColumnDict& set) const {
    return detail::update_rows(conn_, T::meta(), where, set);
  }
  std::vector<Value> values_list(const Where& where, std::string_view column, bool distinct = false,
                                 std::string_view order_by = "") const {
    return detail::column_values(conn_, T::meta(), where, column, distinct, order_by);
  }
  // The one row matching the lookup gets `defaults` set (one UPDATE of those
  // columns only); without a match a row of the lookup's and the defaults'
  // values is inserted. A concurrent insert of the same unique key turns
  // into the update. MultipleObjectsReturned when several rows match.
  std::pair<T, bool> update_or_create(const Where& lookup, const ColumnDict& defaults = {}) const {
    const ColumnDict given = detail::lookup_columns(T::meta(), lookup);
    for (int attempt = 0;; ++attempt) {
      auto rows = detail::select_rows(conn_, T::meta(), lookup, "", 2);
      if (rows.size() > 1)
        throw MultipleObjectsReturned("update_or_create() matched more than one " + T::meta().db_table + " row");
      if (rows.size() == 1) {
        T obj = from_row<T>(rows.front());
        if (!defaults.empty()) {
          update({{"id", obj.id}}, defaults);
          for (auto& [k, v] : defaults) set_field(obj, k, v);
        }
        return {obj, false};
      }
      T obj{};
      for (auto& [k, v] : given) set_field(obj, k, v);
      for (auto& [k, v] : defaults) set_field(obj, k, v);
      try {
        insert(obj);
        return {obj, true};
      } catch (const DatabaseError& e) {
        if (attempt > 0 || !detail::is_duplicate(e)) throw;
      }
    }
  }
  // UPDATE of every column by id; a record without id (0) is inserted, and
  // so is one whose id no longer has a row.
  void save(T& obj) const {
    if (obj.id != 0 && detail::update_row(conn_, T::meta(), to_row(obj)) > 0) return;
    insert(obj);
  }
  // Always an INSERT (a unique key already taken fails); sets the id.
  void insert(T& obj) const { obj.id = detail::insert_row(conn_, T::meta(), to_row(obj)); }
  // An INSERT that stores nothing when a row of the same unique key is
  // there (a record sent again); whether it stored the row, whose id it sets.
  bool insert_or_ignore(T& obj) const {
    auto id = detail::insert_row_or_ignore(conn_, T::meta(), to_row(obj));
    if (id) obj.id = *id;
    return id.has_value();
  }
  int64_t erase(const Where& where) const { return detail::delete_rows(conn_, T::meta(), where); }

 private:
  Connection& conn_;
};

template <class T>
Manager<T> objects(Connection& conn) {
  return Manager<T>(conn);
}

}  // namespace host
