// The "transaction" table: access events, each a punch row of its person,
// or an Unregister row when it names nobody.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "access/access.h"
#include "access/detail.h"
#include "attendance/attendance.h"
#include "host/base/records.h"
#include "host/devices/devview.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/personnel.h"
#include "host/store/db.h"
#include "host/store/schema.h"
#include "host/store/sql.h"

namespace access_control {

using namespace host;

namespace {

// Events per piece: a body is read a piece at a time, and each piece's
// rows are committed before the next is read, so the write lock is never
// held for a whole large body nor while records are read, and only one
// piece's events are in memory.
constexpr size_t kEventsPerPiece = 1000;

// Events the panel reports about itself, never a person's passage.
bool dropped_code(const std::string* code) { return code && (*code == "105" || *code == "214"); }
// Codes whose PIN names no person (the panel's own doings).
bool anonymous_code(const std::string* code) {
  return code && (*code == "220" || *code == "221" || *code == "12" || *code == "13");
}
// Event 6 at these addresses is an alarm of the panel, not a passage.
bool panel_alarm(const std::string* code, const TextDict& flds) {
  if (!code || *code != "6") return false;
  const std::string* addr = flds.find("eventaddr");
  if (!addr) return false;
  for (std::string_view a : {"101", "102", "103", "104", "105", "106", "107", "108"})
    if (*addr == a) return true;
  return false;
}

const std::string* first_of(const TextDict& flds, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto* v = flds.find(key)) return v;
  return nullptr;
}

// One event as read, before its person is looked up.
struct Event {
  size_t number = 0;
  std::string_view record;
  TextDict flds;
  DateTime punch_time;
  std::optional<std::string> pin;  // formatted; none: the event names nobody
};

std::optional<Event> read_event(std::string_view record, size_t number) {
  Event e;
  e.number = number;
  e.record = record;
  e.flds = lineToDict(record.find("transaction") != std::string_view::npos ? detail::after_blank(record) : record);
  if (auto* seconds = e.flds.find("time_second")) {
    auto encoded = parse_int(*seconds);
    if (!encoded) throw ValueError(fmt::format("time_second '{}' is not an integer", *seconds));
    e.punch_time = OldDecodeTime(*encoded);
  } else {
    e.punch_time = attendance::read_punch_time(detail::field(e.flds, "time"));
  }
  const std::string* code = first_of(e.flds, {"event", "EventType", "eventtype"});
  if (dropped_code(code)) return std::nullopt;
  if (anonymous_code(code)) e.flds.set("pin", "");
  const std::string& pin = detail::field(e.flds, "pin");
  const bool nobody = pin == "0" || pin.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!nobody) e.pin = formatPIN(pin);
  if (panel_alarm(code, e.flds)) return std::nullopt;
  return e;
}

// The people of a piece's events, each PIN looked up once; a PIN without employee gets
// one created when the upload may create people.
class People {
 public:
  People(const gate::Module& m, const Terminal& device, bool new_record, const std::vector<Event>& events)
      : m_(m), device_(device), new_record_(new_record) {
    if (m.cloud_version) company_ = device.company_id;
    std::vector<std::string> pins;
    for (auto& e : events)
      if (e.pin && known_.emplace(*e.pin, std::nullopt).second) pins.push_back(*e.pin);
    for (auto& [pin, emp] : objByPINs(m.host, pins, company_)) known_[pin] = std::move(emp);
  }

  const std::optional<Employee>& find(const std::string& pin) {
    auto& emp = known_[pin];
    if (!emp && new_record_ && created_.insert(pin).second)
      emp = attendance::getEmployee(m_, pin, &device_, company_);
    return emp;
  }

  // Whether find(pin) creates the person.
  bool creates(const std::string& pin) const {
    auto it = known_.find(pin);
    return new_record_ && (it == known_.end() || !it->second) && !created_.contains(pin);
  }

  // Whether find(pin) gives a person: one known, or one created for it.
  bool finds(const std::string& pin) const {
    auto it = known_.find(pin);
    return (it != known_.end() && it->second) || creates(pin);
  }

  // A person created for an event that was then refused is gone with it:
  // the PIN's next event creates it anew.
  void forget(const std::string& pin) {
    known_[pin].reset();
    created_.erase(pin);
  }

 private:
  const gate::Module& m_;
  const Terminal& device_;
  const bool new_record_;
  std::optional<int64_t> company_;
  std::unordered_map<std::string, std::optional<Employee>> known_;
  std::unordered_set<std::string> created_;
};

// A panel's temperature reading: a plain number, a decimal comma read as a
// point. Anything else (a sensor's "LOW", a unit, a value beyond a double)
// is no reading.
std::optional<double> temperature_reading(std::string text) {
  std::replace(text.begin(), text.end(), ',', '.');
  return parse_decimal(text);
}

// The names a panel gives one field, the name the store reads first leading:
// the two callers may send one event under either.
const std::vector<std::vector<std::string_view>> kFieldNames = {
    {"event", "EventType", "eventtype"}, {"verifytype", "verified"}, {"inoutstatus", "inoutstate"}};

// An access event's identity within its device and second: a hash of every
// field its record carries, so two records that differ in anything (a door,
// a card, a record number) are two events, and a record sent again is the
// same one. Each field counts under its first name (a second name given
// with the same value counts once); the time counts as the punch time,
// which the key holds apart. Stable across builds and hosts: it is stored.
int64_t event_hash(const TextDict& flds) {
  std::vector<std::pair<std::string_view, std::string_view>> items;
  items.reserve(flds.size());
  for (auto& [key, value] : flds) {
    if (key == "time" || key == "time_second") continue;
    std::string_view name = key;
    bool counted = false;
    for (auto& names : kFieldNames) {
      if (std::find(names.begin(), names.end(), key) == names.end()) continue;
      const std::string* read = nullptr;
      for (auto n : names)
        if ((read = flds.find(n))) break;
      if (read == &value)
        name = names.front();
      else
        counted = *read == value;
    }
    if (!counted) items.emplace_back(name, value);
  }
  std::sort(items.begin(), items.end());
  // 64-bit FNV-1a over "name=value" items ended by a tab, which neither a
  // name nor a value holds.
  uint64_t h = 14695981039346656037ull;
  auto add = [&](std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  };
  for (auto& [name, value] : items) {
    add(name);
    add("=");
    add(value);
    add("\t");
  }
  return static_cast<int64_t>(h);
}

ColumnDict punch_row(const Event& e, const Terminal& device, const std::string& area_name, const Employee* emp) {
  ColumnDict d;
  d.set("emp_code", emp ? emp->emp_code : std::string());
  d.set("punch_time", e.punch_time);
  const std::string* state = first_of(e.flds, {"inoutstatus", "inoutstate"});
  d.set("punch_state", state ? Value(*state) : Value(0));
  const std::string* verify = first_of(e.flds, {"linkevent", "verifytype", "verified"});
  d.set("verify_type", attendance::normalVerify(verify ? Value(*verify) : Value(200)));
  d.set("terminal_sn", device.sn);
  d.set("terminal_alias", device.alias);
  d.set("area_alias", area_name);
  d.set("work_code", 0);
  d.set("crc", "");
  d.set("upload_time", DateTime::now());
  d.set("purpose", 9);
  d.set("emp_id", emp ? Value(emp->id) : Value());
  d.set("terminal_id", device.id);
  d.set("source", 1);
  if (FieldIsExist<Transaction>("company_id")) d.set("company_id", attendance::company_text(device));
  if (device.has_option("MaskDetectionFunOn") && FieldIsExist<Transaction>("temperature")) {
    if (auto* mask = e.flds.find("maskflag"); mask && *mask != "255") d.set("mask_flag", *mask);
    if (auto* t = e.flds.find("temperature"); t && !t->empty() && *t != "255") {
      // An optional sensor value never costs the passage.
      if (auto reading = temperature_reading(*t))
        d.set("temperature", *reading);
      else
        console_line(mask_secrets(fmt::format("save_rtlog {} transaction record {}: temperature '{}' is not a number, "
                                              "stored without it",
                                              device.sn, e.number, cut_chars(*t, 32))));
    }
  }
  // What tells one event from another of the same second; a resend carries
  // the same values.
  const std::string* code = first_of(e.flds, {"event", "EventType", "eventtype"});
  d.set("event_code", code ? *code : std::string());
  d.set("event_point", e.flds.get("eventaddr", ""));
  d.set("card_no", e.flds.get("cardno", ""));
  d.set("event_hash", event_hash(e.flds));
  return d;
}

// Rows stored before events carried their hash keep the key they were
// stored under: their person and second (with the device when nameless),
// and once events had a key of their own also its code, door, in/out state,
// verify type and, when nameless, card. The rest of their record was not
// kept, so a resend of one is known by that key, with its device. Nothing
// writes such rows any more: the latest of a device's is read once per body,
// and only events up to it are looked up.
class StoredBefore {
 public:
  StoredBefore(Connection& conn, const Terminal& device) : conn_(conn), device_(device) {}

  bool holds(const std::string& table, const ColumnDict& d) {
    Table& t = table_of(table);
    if (!t.latest || d.at("punch_time").as_datetime() > *t.latest) return false;
    Params params{Value(device_.sn),  d.at("punch_time"),  d.at("emp_code"),    d.get("company_id", Value("")),
                  d.at("event_code"), d.at("event_point"), d.at("punch_state"), d.at("verify_type")};
    if (t.nameless) params.push_back(d.at("card_no"));
    return conn_.query_one(t.lookup, params).has_value();
  }

 private:
  struct Table {
    bool nameless = false;
    std::optional<DateTime> latest;
    std::string lookup;
  };

  Table& table_of(const std::string& name) {
    auto [it, added] = tables_.try_emplace(name);
    Table& t = it->second;
    if (!added) return t;
    const std::string rows = " FROM " + name + " WHERE terminal_sn = " + placeholder(1);
    const std::string before = std::string(" AND ") + kEventStoredBefore;
    auto row = conn_.query_one("SELECT MAX(punch_time) AS latest" + rows + before, {Value(device_.sn)});
    if (const Value* latest = row ? row->find("latest") : nullptr; latest && !latest->is_none())
      t.latest = latest->is_datetime() ? latest->as_datetime() : parse_db_timestamp(text(*latest));
    t.nameless = name == Unregister::meta().db_table;
    t.lookup = "SELECT 1 AS found" + rows + " AND punch_time = " + placeholder(2) + " AND emp_code = " +
               placeholder(3) + " AND company_id = " + placeholder(4) + before +
               " AND (event_code IS NULL OR (event_code = " + placeholder(5) + " AND event_point = " +
               placeholder(6) + " AND punch_state = " + placeholder(7) + " AND verify_type = " + placeholder(8) +
               (t.nameless ? " AND card_no = " + placeholder(9) : std::string()) + "))";
    return t;
  }

  Connection& conn_;
  const Terminal& device_;
  std::unordered_map<std::string, Table> tables_;
};

// The inserts of one body, a piece at a time. What was inserted before a
// failure is committed; the failure goes on to the caller.
class EventWriter {
 public:
  explicit EventWriter(Connection& conn) : conn_(conn), owns_(!conn.in_transaction()), pacing_(conn, kEventsPerPiece) {}
  ~EventWriter() {
    if (!owns_ || !conn_.in_transaction()) return;
    try {
      conn_.commit();
    } catch (const Error&) {
      try {
        conn_.rollback();
      } catch (const Error&) {
      }
    }
  }

  // Before each event, outside the event's own unit: rows that held the
  // writer for a pacing turn are committed before the next, as at a
  // piece's end, and the piece's transaction is open.
  void before_event() {
    pacing_.before_write();
    if (owns_ && !conn_.in_transaction()) conn_.begin();
  }

  // A resent event is already stored: the access-event key keeps it once.
  void insert(const std::string& table, const ColumnDict& d) {
    customSqlEx(conn_, statement(table, d), insert_params(table, d));
  }

  // Ends the piece's transaction; within a request its rows are committed
  // with the request's next commit (give_back(), or the request's end).
  void end_piece() {
    if (owns_ && conn_.in_transaction()) conn_.commit();
  }

  // Commits what the request wrote so far and gives the writer back, so the
  // next piece is read without holding it.
  void give_back() { pacing_.end_turn(); }

 private:
  // The rows of one body share a few column lists: each statement is built
  // (and its columns checked) once.
  const std::string& statement(const std::string& table, const ColumnDict& d) {
    std::string shape = table;
    for (auto& [column, value] : d) shape += "," + column;
    auto it = statements_.find(shape);
    if (it == statements_.end())
      it = statements_.emplace(std::move(shape), getSQL_insert_new(table, d).first + " ON CONFLICT DO NOTHING").first;
    return it->second;
  }

  Connection& conn_;
  const bool owns_;
  std::unordered_map<std::string, std::string> statements_;
  WriterPacing pacing_;
};

void skipped(const Terminal& device, size_t number, std::string_view reason) {
  skipped_record_line(mask_secrets(fmt::format("save_rtlog {} transaction record {} skipped: {}", device.sn, number, reason)));
}

}  // namespace

int64_t save_rtlog(const gate::Module& m, const Request& /*request: not read*/, const Terminal& device,
                   std::string_view rawDatas, bool new_record) {
  const DateTime start = DateTime::now();
  auto& conn = m.host.conn();
  std::optional<std::string> area_name;  // read with the first event
  EventWriter writer(conn);
  StoredBefore stored_before(conn, device);
  std::vector<Event> events;
  size_t number = 0;
  for (size_t pos = 0; pos < rawDatas.size();) {
    if (pos > 0) writer.give_back();
    events.clear();
    for (size_t records = 0; records < kEventsPerPiece && pos < rawDatas.size();) {
      const std::string_view record = *next_line(rawDatas, pos);
      if (record.empty()) continue;
      ++records;
      ++number;
      try {
        if (auto e = read_event(record, number)) events.push_back(std::move(*e));
      } catch (const Error& e) {
        skipped(device, number, e.what());
      }
    }
    if (events.empty()) continue;

    if (!area_name) {
      if (!device.area_id) throw ObjectDoesNotExist("device " + device.sn + " has no area");
      area_name = objects<Area>(conn).get({{"id", *device.area_id}}).area_name;
    }
    People people(m, device, new_record, events);
    for (const Event& e : events) {
      // Events of people the server does not know are not kept: they take
      // no turn of the writer either.
      if (e.pin && !people.finds(*e.pin)) continue;
      writer.before_event();
      const Employee* emp = nullptr;
      ColumnDict d;
      auto store = [&] {
        if (e.pin) {
          const auto& found = people.find(*e.pin);
          // A creation may still give none: nothing to keep.
          if (!found) return false;
          emp = &*found;
        }
        d = punch_row(e, device, *area_name, emp);
        const std::string& table = emp ? Transaction::meta().db_table : Unregister::meta().db_table;
        if (!stored_before.holds(table, d)) writer.insert(table, d);
        return true;
      };
      const bool creates = e.pin && people.creates(*e.pin);
      try {
        // Refused (a value past its width) or unreadable, an event takes the
        // person created for it along.
        if (!as_one_record(conn, store)) continue;
      } catch (const ValueError& err) {
        if (creates) people.forget(*e.pin);
        skipped(device, e.number, err.what());
        continue;
      }
      try {
        ColumnDict copy = d;
        line_to_log_ex(m.host, copy, e.record, emp, device);
      } catch (...) {
        // The host's look at a stored event never undoes it.
      }
    }
    writer.end_piece();
  }
  return OldEncodeTime(start);
}

namespace detail {

void transaction_table(TableUpload& u) {
  try {
    save_rtlog(u.m, u.request, u.device, u.body, u.new_record);
  } catch (const DatabaseError&) {
    throw;
  } catch (const std::exception& e) {
    console_line(fmt::format("0000000 {}", e.what()));
  }
}

}  // namespace detail

}  // namespace access_control
