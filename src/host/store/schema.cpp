#include "host/store/schema.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <chrono>
#include <string>
#include <vector>

#include "host/base/constants.h"
#include "host/base/errors.h"
#include "host/base/json.h"
#include "host/net/console.h"
#include "host/store/db.h"

namespace host {

namespace {

// SQLite dialect: the key column. AUTOINCREMENT keeps ids from being reused
// after the newest row is deleted, so a device that posts the result of a
// deleted command never hits a newer one. (PostgreSQL: BIGSERIAL PRIMARY KEY.)
constexpr std::string_view kPrimaryKey = "INTEGER PRIMARY KEY AUTOINCREMENT";

// The two punch tables share their columns; only their keys differ.
constexpr std::string_view kPunchColumns = R"(
  id %PK%,
  emp_code TEXT NOT NULL,
  punch_time timestamp NOT NULL,
  punch_state TEXT NOT NULL DEFAULT '',
  verify_type INTEGER NOT NULL DEFAULT 0,
  terminal_sn TEXT NOT NULL DEFAULT '',
  terminal_alias TEXT NOT NULL DEFAULT '',
  area_alias TEXT NOT NULL DEFAULT '',
  work_code TEXT NOT NULL DEFAULT '',
  crc TEXT NOT NULL DEFAULT '',
  upload_time timestamp,
  purpose INTEGER,
  emp_id INTEGER REFERENCES personnel_employee (id) ON DELETE SET NULL,
  terminal_id INTEGER REFERENCES vantic_terminal (id) ON DELETE SET NULL,
  source INTEGER NOT NULL DEFAULT 1,
  company_id TEXT NOT NULL DEFAULT '',
  mask_flag TEXT,
  temperature REAL,
  longitude TEXT,
  latitude TEXT
))";

// Date-times are declared "timestamp" (read back as DateTime), booleans are
// integers 0/1, device stamps are text so leading zeros survive. Company ids
// in the punch and visitor tables are text, '' for none: a NULL would make
// every punch of a company-less device unique.
const std::vector<std::string> kVersion1 = {
    R"(CREATE TABLE cloud_company (
  id %PK%,
  company_code TEXT NOT NULL DEFAULT '',
  company_name TEXT NOT NULL DEFAULT '',
  host TEXT NOT NULL DEFAULT ''
))",
    // A request belongs to the company whose host name it was sent to.
    R"(CREATE UNIQUE INDEX cloud_company_host ON cloud_company (host) WHERE host <> '')",

    R"(CREATE TABLE personnel_area (
  id %PK%,
  area_code TEXT NOT NULL,
  area_name TEXT NOT NULL DEFAULT '',
  is_default INTEGER NOT NULL DEFAULT 0,
  company_id INTEGER REFERENCES cloud_company (id) ON DELETE SET NULL
))",
    R"(CREATE UNIQUE INDEX personnel_area_code ON personnel_area (area_code, (COALESCE(company_id, 0))))",

    R"(CREATE TABLE vantic_terminal (
  id %PK%,
  sn TEXT NOT NULL,
  alias TEXT NOT NULL DEFAULT '',
  terminal_name TEXT NOT NULL DEFAULT '',
  area_id INTEGER REFERENCES personnel_area (id) ON DELETE SET NULL,
  company_id INTEGER REFERENCES cloud_company (id) ON DELETE SET NULL,
  product_type INTEGER,
  push_ver TEXT NOT NULL DEFAULT '',
  push_protocol TEXT NOT NULL DEFAULT '',
  language INTEGER,
  fw_ver TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  style TEXT NOT NULL DEFAULT '',
  is_tft INTEGER NOT NULL DEFAULT 0,
  controller_type INTEGER NOT NULL DEFAULT 0,
  lock_func INTEGER NOT NULL DEFAULT 0,
  fp_func_on INTEGER NOT NULL DEFAULT 0,
  face_func_on INTEGER NOT NULL DEFAULT 0,
  palm_func_on INTEGER NOT NULL DEFAULT 0,
  fv_func_on INTEGER NOT NULL DEFAULT 0,
  photo_func_on INTEGER NOT NULL DEFAULT 0,
  fp_alg_ver TEXT NOT NULL DEFAULT '',
  face_alg_ver TEXT NOT NULL DEFAULT '',
  fv_alg_ver TEXT NOT NULL DEFAULT '',
  palm_alg_ver TEXT NOT NULL DEFAULT '',
  user_count INTEGER NOT NULL DEFAULT 0,
  fp_count INTEGER NOT NULL DEFAULT 0,
  face_count INTEGER NOT NULL DEFAULT 0,
  palm_count INTEGER NOT NULL DEFAULT 0,
  fv_count INTEGER NOT NULL DEFAULT 0,
  transaction_count INTEGER NOT NULL DEFAULT 0,
  user_capacity INTEGER NOT NULL DEFAULT 0,
  fp_capacity INTEGER NOT NULL DEFAULT 0,
  face_capacity INTEGER NOT NULL DEFAULT 0,
  palm_capacity INTEGER NOT NULL DEFAULT 0,
  transaction_capacity INTEGER NOT NULL DEFAULT 0,
  log_stamp TEXT NOT NULL DEFAULT '',
  op_log_stamp TEXT NOT NULL DEFAULT '',
  capture_stamp TEXT NOT NULL DEFAULT '',
  state INTEGER NOT NULL DEFAULT 1,
  last_activity timestamp,
  real_ip TEXT NOT NULL DEFAULT '',
  ip_address TEXT NOT NULL DEFAULT '',
  heartbeat INTEGER NOT NULL DEFAULT 10,
  transfer_interval INTEGER NOT NULL DEFAULT 1,
  transfer_time TEXT NOT NULL DEFAULT '',
  transfer_mode INTEGER NOT NULL DEFAULT 1,
  terminal_tz INTEGER,
  mcdu TEXT NOT NULL DEFAULT '',
  is_registration INTEGER NOT NULL DEFAULT 0,
  gps_location TEXT NOT NULL DEFAULT '',
  create_time timestamp,
  upload_time timestamp
))",
    R"(CREATE UNIQUE INDEX vantic_terminal_sn ON vantic_terminal (sn))",
    R"(CREATE INDEX vantic_terminal_area ON vantic_terminal (area_id))",

    R"(CREATE TABLE personnel_employee (
  id %PK%,
  emp_code TEXT NOT NULL,
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  device_password TEXT NOT NULL DEFAULT '',
  dev_privilege INTEGER NOT NULL DEFAULT 0,
  card_no TEXT NOT NULL DEFAULT '',
  acc_group TEXT NOT NULL DEFAULT '1',
  acc_timezone TEXT NOT NULL DEFAULT '0000000000000000',
  verify_mode INTEGER NOT NULL DEFAULT 0,
  validity_start timestamp,
  validity_end timestamp,
  enroll_sn TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  company_id INTEGER REFERENCES cloud_company (id) ON DELETE SET NULL,
  create_time timestamp,
  update_time timestamp
))",
    // One PIN per company; the single-company edition (no company) keeps
    // PINs unique too, which a plain NULL in the key would not.
    R"(CREATE UNIQUE INDEX personnel_employee_code ON personnel_employee (emp_code, (COALESCE(company_id, 0))))",

    R"(CREATE TABLE personnel_employee_area (
  id %PK%,
  employee_id INTEGER NOT NULL REFERENCES personnel_employee (id) ON DELETE CASCADE,
  area_id INTEGER NOT NULL REFERENCES personnel_area (id) ON DELETE CASCADE
))",
    R"(CREATE UNIQUE INDEX personnel_employee_area_pair ON personnel_employee_area (employee_id, area_id))",
    R"(CREATE INDEX personnel_employee_area_area ON personnel_employee_area (area_id))",

    R"(CREATE TABLE vantic_terminalparameter (
  id %PK%,
  terminal_id INTEGER NOT NULL REFERENCES vantic_terminal (id) ON DELETE CASCADE,
  param_name TEXT NOT NULL,
  param_value TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE UNIQUE INDEX vantic_terminalparameter_name ON vantic_terminalparameter (terminal_id, param_name))",

    R"(CREATE TABLE vantic_terminalcommand (
  id %PK%,
  terminal_id INTEGER NOT NULL REFERENCES vantic_terminal (id) ON DELETE CASCADE,
  content TEXT NOT NULL DEFAULT '',
  commit_time timestamp,
  transfer_time timestamp,
  return_time timestamp,
  return_value INTEGER
))",
    // The poll's "pending commands of this device, oldest first".
    R"(CREATE INDEX vantic_terminalcommand_pending ON vantic_terminalcommand (terminal_id, return_value, id))",

    R"(CREATE TABLE vantic_terminallog (
  id %PK%,
  terminal_id INTEGER REFERENCES vantic_terminal (id) ON DELETE CASCADE,
  terminal_tz INTEGER,
  admin TEXT NOT NULL DEFAULT '',
  action_name TEXT NOT NULL DEFAULT '',
  action_time timestamp,
  object TEXT NOT NULL DEFAULT '',
  param1 TEXT NOT NULL DEFAULT '',
  param2 TEXT NOT NULL DEFAULT '',
  param3 TEXT NOT NULL DEFAULT '',
  upload_time timestamp
))",
    R"(CREATE INDEX vantic_terminallog_terminal ON vantic_terminallog (terminal_id))",

    R"(CREATE TABLE vantic_terminaluploadlog (
  id %PK%,
  terminal_id INTEGER REFERENCES vantic_terminal (id) ON DELETE CASCADE,
  upload_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  content TEXT NOT NULL DEFAULT '',
  upload_time timestamp,
  event TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE INDEX vantic_terminaluploadlog_terminal ON vantic_terminaluploadlog (terminal_id))",

    R"(CREATE TABLE vantic_terminalworkcode (
  id %PK%,
  code TEXT NOT NULL DEFAULT '',
  alias TEXT NOT NULL DEFAULT '',
  last_activity timestamp
))",
    R"(CREATE INDEX vantic_terminalworkcode_code ON vantic_terminalworkcode (code))",

    R"(CREATE TABLE vantic_terminallocation (
  id %PK%,
  terminal_id INTEGER REFERENCES vantic_terminal (id) ON DELETE CASCADE,
  gps_time timestamp,
  latitude TEXT NOT NULL DEFAULT '',
  longitude TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE INDEX vantic_terminallocation_terminal ON vantic_terminallocation (terminal_id))",

    R"(CREATE TABLE vantic_errorcommandlog (
  id %PK%,
  terminal_id INTEGER REFERENCES vantic_terminal (id) ON DELETE CASCADE,
  error_code TEXT NOT NULL DEFAULT '',
  error_msg TEXT NOT NULL DEFAULT '',
  data_origin TEXT NOT NULL DEFAULT '',
  cmd TEXT NOT NULL DEFAULT '',
  additional TEXT NOT NULL DEFAULT '',
  upload_time timestamp
))",
    R"(CREATE INDEX vantic_errorcommandlog_terminal ON vantic_errorcommandlog (terminal_id))",

    // A punch a device sends again is the same row: the key is who, when
    // and, in the multi-company edition, for which company.
    std::string("CREATE TABLE vantic_transaction (") + std::string(kPunchColumns),
    R"(CREATE UNIQUE INDEX vantic_transaction_punch ON vantic_transaction (company_id, emp_code, punch_time))",
    R"(CREATE INDEX vantic_transaction_device ON vantic_transaction (terminal_sn, punch_time))",
    R"(CREATE INDEX vantic_transaction_emp ON vantic_transaction (emp_id))",

    // Punches without a person: the device is part of the key, since the
    // PIN ("" or "0", or an unknown one) names nobody.
    std::string("CREATE TABLE vantic_unregister (") + std::string(kPunchColumns),
    R"(CREATE UNIQUE INDEX vantic_unregister_punch ON vantic_unregister (company_id, terminal_sn, emp_code, punch_time))",
    R"(CREATE INDEX vantic_unregister_device ON vantic_unregister (terminal_sn, punch_time))",

    R"(CREATE TABLE vantic_transactionproofcmd (
  id %PK%,
  terminal_id INTEGER REFERENCES vantic_terminal (id) ON DELETE CASCADE,
  action_time timestamp,
  start_time TEXT NOT NULL DEFAULT '',
  end_time TEXT NOT NULL DEFAULT '',
  terminal_count INTEGER NOT NULL DEFAULT 0,
  server_count INTEGER NOT NULL DEFAULT 0,
  flag INTEGER NOT NULL DEFAULT 0
))",

    R"(CREATE TABLE vantic_biodata (
  id %PK%,
  employee_id INTEGER NOT NULL REFERENCES personnel_employee (id) ON DELETE CASCADE,
  bio_type INTEGER NOT NULL DEFAULT 0,
  bio_no INTEGER NOT NULL DEFAULT 0,
  bio_index INTEGER NOT NULL DEFAULT 0,
  major_ver TEXT NOT NULL DEFAULT '',
  minor_ver TEXT NOT NULL DEFAULT '0',
  bio_format INTEGER NOT NULL DEFAULT 0,
  bio_tmp TEXT NOT NULL DEFAULT '',
  valid INTEGER NOT NULL DEFAULT 1,
  duress INTEGER NOT NULL DEFAULT 0,
  sn TEXT NOT NULL DEFAULT '',
  update_time timestamp,
  status INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE INDEX vantic_biodata_row ON vantic_biodata (employee_id, bio_type, bio_no, bio_index, major_ver))",

    R"(CREATE TABLE visitors_visitor (
  id %PK%,
  visitor_code TEXT NOT NULL,
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  company_id TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE INDEX visitors_visitor_code ON visitors_visitor (visitor_code, company_id))",

    R"(CREATE TABLE base_sysparam (
  id %PK%,
  param_name TEXT NOT NULL,
  param_value TEXT NOT NULL DEFAULT ''
))",
    R"(CREATE UNIQUE INDEX base_sysparam_name ON base_sysparam (param_name))",

    // A new installation holds one area, the default one: devices that
    // register themselves land there and wait until moved.
    R"(INSERT INTO personnel_area (area_code, area_name, is_default)
SELECT '1', 'Default', 1 WHERE NOT EXISTS (SELECT 1 FROM personnel_area))",
};

// One row per work code (per company in the multi-company edition), kept so
// by a unique key under concurrent uploads. A file may hold a code several
// times from before: its newest row (latest name and time) stays.
const std::vector<std::string> kVersion2 = {
    R"(ALTER TABLE vantic_terminalworkcode ADD COLUMN company_id TEXT NOT NULL DEFAULT '')",
    R"(DELETE FROM vantic_terminalworkcode
WHERE id NOT IN (SELECT MAX(id) FROM vantic_terminalworkcode GROUP BY company_id, code))",
    R"(DROP INDEX IF EXISTS vantic_terminalworkcode_code)",
    R"(CREATE UNIQUE INDEX vantic_terminalworkcode_code ON vantic_terminalworkcode (company_id, code))",
};

// Version 3: one template row per person, type, template number and
// algorithm version, and the last send of a command beside its first.
// Rows that concurrent uploads doubled are merged into the newest of them
// first (see merge_duplicate_templates).
const std::vector<std::string> kVersion3 = {
    R"(DROP INDEX IF EXISTS vantic_biodata_row)",
    R"(CREATE UNIQUE INDEX vantic_biodata_key ON vantic_biodata (employee_id, bio_type, bio_no, major_ver, minor_ver))",
    // A command without a result goes out again one resend delay after its
    // last send; transfer_time keeps the first.
    R"(ALTER TABLE vantic_terminalcommand ADD COLUMN last_send_time timestamp)",
};

// Version 4: a device's poll finds its waiting commands in the pending
// index alone; sent ones waiting for their resend time are passed over
// there without reading their rows.
const std::vector<std::string> kVersion4 = {
    R"(DROP INDEX IF EXISTS vantic_terminalcommand_pending)",
    R"(CREATE INDEX vantic_terminalcommand_pending ON vantic_terminalcommand
(terminal_id, return_value, id, transfer_time, last_send_time))",
};

// Version 5: the pending index holds only commands without a result. The
// answered ones, which pile up over the years, no longer sit between one
// device's pending commands and the next device's: a poll and a claim read
// and write fewer of its pages. (Deleting a device now reads the whole
// command table for its rows: no index leads with the device alone.)
const std::vector<std::string> kVersion5 = {
    R"(DROP INDEX IF EXISTS vantic_terminalcommand_pending)",
    R"(CREATE INDEX vantic_terminalcommand_pending ON vantic_terminalcommand
(terminal_id, id, transfer_time, last_send_time) WHERE return_value IS NULL)",
};

// Version 6: the punch tables' keys lead with the punch time. New punches
// of many people then land next to each other at the end of the key
// instead of at each person's place in it: a commit writes a few pages of
// the key, not one per punch. The same columns make a punch unique; nothing
// looks punches up by person in the key (by employee, the emp_id index
// serves). The key is built anew on an existing file, once.
const std::vector<std::string> kVersion6 = {
    R"(DROP INDEX IF EXISTS vantic_transaction_punch)",
    R"(CREATE UNIQUE INDEX vantic_transaction_punch ON vantic_transaction (punch_time, company_id, emp_code))",
    R"(DROP INDEX IF EXISTS vantic_unregister_punch)",
    R"(CREATE UNIQUE INDEX vantic_unregister_punch ON vantic_unregister
(punch_time, company_id, terminal_sn, emp_code))",
};

// Version 7: access events carry their own identity. A panel reports several
// events of one person, or of no person, in one second (a refused attempt
// and the passage after it, two doors, two cards): the key of an access
// event is its time, person or device, event code, event point, in/out state
// and verify type, with the card when it names nobody. Attendance punches
// (event_code NULL) keep their key of when and who. Rows stored before keep
// event_code NULL and so stay under the attendance key. The access keys
// lead with the time too, for the same reason as the punch keys.
const std::vector<std::string> kVersion7 = {
    R"(ALTER TABLE vantic_transaction ADD COLUMN event_code TEXT)",
    R"(ALTER TABLE vantic_transaction ADD COLUMN event_point TEXT NOT NULL DEFAULT '')",
    R"(ALTER TABLE vantic_transaction ADD COLUMN card_no TEXT NOT NULL DEFAULT '')",
    R"(DROP INDEX IF EXISTS vantic_transaction_punch)",
    R"(CREATE UNIQUE INDEX vantic_transaction_punch ON vantic_transaction (punch_time, company_id, emp_code)
WHERE event_code IS NULL)",
    R"(CREATE UNIQUE INDEX vantic_transaction_event ON vantic_transaction
(punch_time, company_id, emp_code, event_code, event_point, punch_state, verify_type) WHERE event_code IS NOT NULL)",

    R"(ALTER TABLE vantic_unregister ADD COLUMN event_code TEXT)",
    R"(ALTER TABLE vantic_unregister ADD COLUMN event_point TEXT NOT NULL DEFAULT '')",
    R"(ALTER TABLE vantic_unregister ADD COLUMN card_no TEXT NOT NULL DEFAULT '')",
    R"(DROP INDEX IF EXISTS vantic_unregister_punch)",
    R"(CREATE UNIQUE INDEX vantic_unregister_punch ON vantic_unregister
(punch_time, company_id, terminal_sn, emp_code) WHERE event_code IS NULL)",
    R"(CREATE UNIQUE INDEX vantic_unregister_event ON vantic_unregister
(punch_time, company_id, terminal_sn, emp_code, event_code, event_point, punch_state, verify_type, card_no)
WHERE event_code IS NOT NULL)",
};

// Version 8: an error report, an operation record and a GPS fix that a
// device sends again (its answer lost, or a failure answered) are the rows
// stored before. Error reports carry no time of their own: the report is
// all it says. Rows a file doubled before keep their first copy. The keys
// lead with the device, so its own index goes.
const std::vector<std::string> kVersion8 = {
    R"(DELETE FROM vantic_errorcommandlog WHERE id NOT IN (SELECT MIN(id) FROM vantic_errorcommandlog
GROUP BY terminal_id, cmd, error_code, error_msg, data_origin, additional))",
    R"(DROP INDEX IF EXISTS vantic_errorcommandlog_terminal)",
    R"(CREATE UNIQUE INDEX vantic_errorcommandlog_report ON vantic_errorcommandlog
(terminal_id, cmd, error_code, error_msg, data_origin, additional))",
    R"(DELETE FROM vantic_terminallog WHERE id NOT IN (SELECT MIN(id) FROM vantic_terminallog
GROUP BY terminal_id, action_time, action_name, admin, object, param1, param2, param3))",
    R"(DROP INDEX IF EXISTS vantic_terminallog_terminal)",
    R"(CREATE UNIQUE INDEX vantic_terminallog_record ON vantic_terminallog
(terminal_id, action_time, action_name, admin, object, param1, param2, param3))",
    R"(DELETE FROM vantic_terminallocation WHERE id NOT IN (SELECT MIN(id) FROM vantic_terminallocation
GROUP BY terminal_id, gps_time))",
    R"(DROP INDEX IF EXISTS vantic_terminallocation_terminal)",
    R"(CREATE UNIQUE INDEX vantic_terminallocation_fix ON vantic_terminallocation (terminal_id, gps_time))",
};

// Version 9: an access event is told from another by every field its record
// carries, within its device: the key is the time, the device and a hash of
// the record's fields (event_hash, see the access-event store). Two panels'
// events never meet, nor two doors, cards or record numbers of one panel.
// Rows stored before hold only some of their record's fields, so no hash
// can be given them: they keep event_hash NULL, and a resend of one finds it
// under the key it was stored with, with its device, through an index of
// those rows (version 10's).
const std::vector<std::string> kVersion9 = [] {
  std::vector<std::string> out;
  for (std::string table : {"vantic_transaction", "vantic_unregister"}) {
    out.push_back("ALTER TABLE " + table + " ADD COLUMN event_hash BIGINT");
    out.push_back("DROP INDEX IF EXISTS " + table + "_event");
    out.push_back("CREATE UNIQUE INDEX " + table + "_event ON " + table +
                  " (punch_time, terminal_sn, event_hash) WHERE event_hash IS NOT NULL");
  }
  return out;
}();

// Version 10: the index of the access events stored before the hash.
// Earlier builds of version 9 built it on every row of purpose 9 without a
// hash, and a device that asks for its options as an attendance terminal of
// that type stores its attendance punches so: its access events of the
// same person and second were then taken for resends. The index now holds
// the access events stored before the hash only (see kEventStoredBefore).
// Those stored once events had a code carry one; those stored before are
// marked here. Nothing written since version 7 is one of them: rows after
// the first one with a code in their table are attendance punches. Before
// that row (or in a table without one) a punch of purpose 9 is an event
// only by its device: one registered as an access panel when the upgrade
// runs. The rows of a device deleted since, or of any other type (a type
// may have been changed, and nothing keeps the earlier one), are left
// unmarked, since dropping its new events as resends costs more than
// storing a very old event of its twice.
const std::string kOfTypeNine = "terminal_sn IN (SELECT sn FROM vantic_terminal WHERE product_type = 9)";
const std::string kOfAccessPanel =
    fmt::format("terminal_sn IN (SELECT sn FROM vantic_terminal WHERE product_type IN ({}, {}))", CONTROL_PANEL_PUSH,
                PROFESSIONAL_ACCESS_PUSH);
const std::vector<std::string> kVersion10 = [] {
  std::vector<std::string> out;
  for (std::string table : {"vantic_transaction", "vantic_unregister"}) {
    out.push_back("ALTER TABLE " + table + " ADD COLUMN event_before_code INTEGER");
    out.push_back("UPDATE " + table +
                  " SET event_before_code = 1 WHERE event_hash IS NULL AND purpose = 9 AND event_code IS NULL "
                  "AND id < COALESCE((SELECT MIN(id) FROM " + table + " WHERE event_code IS NOT NULL), "
                  "(SELECT MAX(id) FROM " + table + ") + 1) AND " + kOfAccessPanel);
    out.push_back("DROP INDEX IF EXISTS " + table + "_event_before");
    out.push_back("CREATE INDEX " + table + "_event_before ON " + table +
                  " (terminal_sn, punch_time, emp_code) WHERE " + kEventStoredBefore);
  }
  return out;
}();

// Version 11: the earlier step 10 marked the punches of type-9 devices too;
// their marks go, as version 10 now leaves them. On a file that version 10
// brought here in the same start, nothing changes.
const std::vector<std::string> kVersion11 = [] {
  std::vector<std::string> out;
  for (std::string table : {"vantic_transaction", "vantic_unregister"})
    out.push_back("UPDATE " + table + " SET event_before_code = NULL WHERE event_before_code = 1 AND " + kOfTypeNine);
  return out;
}();

// Version 12: the earlier steps 10 and 11 marked the punches of devices
// deleted before the upgrade, and of devices of any type but 9: their marks
// go, as version 10 now leaves them. Only marked rows are read (through the
// index of the rows stored before the hash).
const std::vector<std::string> kVersion12 = [] {
  std::vector<std::string> out;
  for (std::string table : {"vantic_transaction", "vantic_unregister"})
    out.push_back("UPDATE " + table + " SET event_before_code = NULL WHERE " + kEventStoredBefore +
                  " AND event_before_code = 1 AND NOT " + kOfAccessPanel);
  return out;
}();

// The newest row of each doubled key keeps the template last written (the
// latest update time, then the highest id); a multi-template row also takes
// the members only older rows hold, the newer row's template winning for an
// index both hold. The older rows go; the number of them.
int64_t merge_duplicate_templates(Connection& conn) {
  const auto rows = conn.query(
      "SELECT b.id, b.bio_type, b.bio_tmp, b.employee_id, b.bio_no, b.major_ver, b.minor_ver "
      "FROM vantic_biodata b JOIN (SELECT employee_id, bio_type, bio_no, major_ver, minor_ver "
      "FROM vantic_biodata GROUP BY employee_id, bio_type, bio_no, major_ver, minor_ver "
      "HAVING COUNT(*) > 1) d ON d.employee_id = b.employee_id AND d.bio_type = b.bio_type "
      "AND d.bio_no = b.bio_no AND d.major_ver = b.major_ver AND d.minor_ver = b.minor_ver "
      "ORDER BY b.employee_id, b.bio_type, b.bio_no, b.major_ver, b.minor_ver, "
      "b.update_time IS NULL DESC, b.update_time, b.id");
  auto same_key = [](const Row& a, const Row& b) {
    for (auto column : {"employee_id", "bio_type", "bio_no", "major_ver", "minor_ver"})
      if (a.at(column) != b.at(column)) return false;
    return true;
  };
  int64_t removed = 0;
  for (size_t first = 0; first < rows.size();) {
    size_t end = first + 1;
    while (end < rows.size() && same_key(rows[first], rows[end])) ++end;
    const Row& newest = rows[end - 1];
    if (is_multi_template_type(to_int(newest.at("bio_type")))) {
      Map merged;
      bool any_object = false;
      for (size_t i = first; i < end; ++i) {
        Value members;
        try {
          members = json_parse(text(rows[i].at("bio_tmp")));
        } catch (const std::exception&) {
          continue;
        }
        if (!members.is_map()) continue;
        any_object = true;
        for (auto& [index, tmp] : members.as_map()) merged.set(index, tmp);
      }
      if (any_object)
        conn.exec("UPDATE vantic_biodata SET bio_tmp = " + placeholder(1) + " WHERE id = " + placeholder(2),
                  {Value(json_dump(Value(std::move(merged)))), newest.at("id")});
    }
    for (size_t i = first; i + 1 < end; ++i)
      removed += conn.exec("DELETE FROM vantic_biodata WHERE id = " + placeholder(1), {rows[i].at("id")});
    first = end;
  }
  return removed;
}

// Version 13: earlier builds kept the CR of a CR LF line end in the line's
// last item, and devices send their items in any order, so any text column a
// record line fills may end in one: a card "777\r", a work code "8\r", a
// template or a member index "0\r". One trailing CR comes off each such
// value (a CR inside a value stays). A row that then equals another under
// its table's key is the same record stored twice (once with CR LF, once
// with LF): the newer row stays, the older goes. PINs never held one (a
// control character in a PIN was always refused), and integer columns
// never did (SQLite stored "6\r" as 6).
struct LineEndTrim {
  struct Key {
    std::vector<std::string_view> columns;
    // The rows the key holds (a partial index's condition), "1" for all.
    std::string rows;
  };
  std::string_view table;
  std::vector<std::string_view> columns;
  std::vector<Key> keys;
};

std::string ends_in_cr(std::string_view column) { return fmt::format("substr({}, -1) = char(13)", column); }

const std::vector<LineEndTrim> kLineEndTrims = {
    {"personnel_employee", {"first_name", "last_name", "device_password", "card_no", "acc_group", "acc_timezone"}, {}},
    // An attendance line's work code, mask flag and CRC; its PIN, time,
    // state and verify type always have items after them. Access events
    // were always split at CR LF.
    {"vantic_transaction", {"work_code", "crc", "mask_flag"}, {}},
    {"vantic_unregister", {"work_code", "crc", "mask_flag"}, {}},
    {"vantic_terminalworkcode", {"code", "alias"}, {{{"company_id", "code"}, "1"}}},
    {"vantic_terminallog",
     {"admin", "action_name", "object", "param1", "param2", "param3"},
     {{{"terminal_id", "action_time", "action_name", "admin", "object", "param1", "param2", "param3"}, "1"}}},
    // An error report's detail is the text its Base64 item decodes to: a CR
    // at its end was sent so.
    {"vantic_errorcommandlog",
     {"error_code", "error_msg", "data_origin", "cmd"},
     {{{"terminal_id", "cmd", "error_code", "error_msg", "data_origin", "additional"}, "1"}}},
    {"vantic_terminallocation", {"latitude", "longitude"}, {}},
};

// Rows are read a batch at a time in id order, each batch from where the
// last ended: one pass over the table, and a batch's rows in memory.
constexpr int64_t kTrimBatch = 500;

std::string without_line_end(std::string value) {
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

// One table's values without their line-end CR, twins folded into the
// newer row; the rows removed.
int64_t trim_line_ends(Connection& conn, const LineEndTrim& t) {
  std::vector<std::string_view> read = t.columns;
  for (auto& key : t.keys)
    for (auto column : key.columns)
      if (std::find(read.begin(), read.end(), column) == read.end()) read.push_back(column);
  std::string select = "SELECT id";
  // As text, so that a value bound back compares as stored whatever its
  // column's declared type (date-times among them).
  for (auto column : read) select += fmt::format(", {0} || '' AS {0}", column);
  for (size_t k = 0; k < t.keys.size(); ++k) select += fmt::format(", ({}) AS key{}", t.keys[k].rows, k);
  std::string any_cr;
  for (auto column : t.columns) any_cr += (any_cr.empty() ? "" : " OR ") + ends_in_cr(column);
  const std::string batch = fmt::format("{} FROM {} WHERE id > {} AND ({}) ORDER BY id LIMIT {}", select, t.table,
                                        placeholder(1), any_cr, kTrimBatch);
  const std::string remove = fmt::format("DELETE FROM {} WHERE id = {}", t.table, placeholder(1));

  int64_t removed = 0;
  int64_t last = 0;
  for (;;) {
    const auto rows = conn.query(batch, {Value(last)});
    if (rows.empty()) break;
    for (const Row& row : rows) {
      const int64_t id = to_int(row.at("id"));
      last = id;
      Map values;
      for (auto column : read) {
        const Value& v = row.at(column);
        values.set(column, v.is_none() ? v : Value(without_line_end(text(v))));
      }
      bool gone = false;
      for (size_t k = 0; k < t.keys.size() && !gone; ++k) {
        if (!truth(row.at(fmt::format("key{}", k)))) continue;
        std::string twin = fmt::format("SELECT id FROM {} WHERE id <> {}", t.table, placeholder(1));
        Params params{Value(id)};
        for (auto column : t.keys[k].columns) {
          params.push_back(values.at(column));
          twin += fmt::format(" AND {} IS {}", column, placeholder(params.size()));
        }
        twin += fmt::format(" AND ({})", t.keys[k].rows);
        const auto found = conn.query_one(twin, params);
        if (!found) continue;
        const int64_t other = to_int(found->at("id"));
        removed += conn.exec(remove, {Value(other > id ? id : other)});
        gone = other > id;
      }
      if (gone) continue;
      std::string set;
      Params params;
      for (auto column : t.columns) {
        const Value& v = row.at(column);
        if (v.is_none() || !text(v).ends_with('\r')) continue;
        params.push_back(values.at(column));
        set += fmt::format("{}{} = {}", set.empty() ? "" : ", ", column, placeholder(params.size()));
      }
      params.emplace_back(id);
      conn.exec(fmt::format("UPDATE {} SET {} WHERE id = {}", t.table, set, placeholder(params.size())), params);
    }
  }
  return removed;
}

// A multi-template row's members without the CR on their index or template:
// members whose indexes then meet are one, the later one's template
// winning, in the earlier one's place. Text that is no JSON object loses
// its own line-end CR. The stored text as it was when nothing changes (its
// JSON is not written anew).
std::string template_without_line_ends(int64_t bio_type, const std::string& stored) {
  if (!is_multi_template_type(bio_type)) return without_line_end(stored);
  Value members;
  try {
    members = json_parse(stored);
  } catch (const std::exception&) {
    return without_line_end(stored);
  }
  if (!members.is_map()) return stored;
  Map trimmed;
  bool changed = false;
  for (auto& [index, tmp] : members.as_map()) {
    std::string key = without_line_end(index);
    Value value = tmp.is_text() ? Value(without_line_end(tmp.as_text())) : tmp;
    changed = changed || key != index || value != tmp;
    trimmed.set(key, std::move(value));
  }
  return changed ? json_dump(Value(std::move(trimmed))) : stored;
}

// Template rows: their key's versions and their templates. The key is
// dropped meanwhile (the statements of the step build it again), so that
// rows whose versions now meet are merged as doubled rows are.
int64_t trim_template_line_ends(Connection& conn) {
  conn.exec("DROP INDEX IF EXISTS vantic_biodata_key");
  // A CR inside a JSON text is written as the escape \r.
  const std::string batch = fmt::format(
      "SELECT id, bio_type, major_ver, minor_ver, bio_tmp FROM vantic_biodata WHERE id > {} AND ({} OR {} OR {} "
      "OR instr(bio_tmp, '\\r') > 0) ORDER BY id LIMIT {}",
      placeholder(1), ends_in_cr("major_ver"), ends_in_cr("minor_ver"), ends_in_cr("bio_tmp"), kTrimBatch);
  int64_t last = 0;
  for (;;) {
    const auto rows = conn.query(batch, {Value(last)});
    if (rows.empty()) break;
    for (const Row& row : rows) {
      last = to_int(row.at("id"));
      conn.exec(fmt::format("UPDATE vantic_biodata SET major_ver = {}, minor_ver = {}, bio_tmp = {} WHERE id = {}",
                            placeholder(1), placeholder(2), placeholder(3), placeholder(4)),
                {Value(without_line_end(text(row.at("major_ver")))), Value(without_line_end(text(row.at("minor_ver")))),
                 Value(template_without_line_ends(to_int(row.at("bio_type")), text(row.at("bio_tmp")))), Value(last)});
    }
  }
  return merge_duplicate_templates(conn);
}

int64_t trim_all_line_ends(Connection& conn) {
  int64_t removed = trim_template_line_ends(conn);
  for (auto& t : kLineEndTrims) removed += trim_line_ends(conn, t);
  return removed;
}

const std::vector<std::string> kVersion13 = {
    R"(CREATE UNIQUE INDEX vantic_biodata_key ON vantic_biodata (employee_id, bio_type, bio_no, major_ver, minor_ver))",
};

// Step n brings a file from version n-1 to version n: its own work first
// (when it has any; it answers the rows it removed), then its statements.
// `what` names it on the console when it runs on an existing file.
struct Step {
  std::string_view what;
  const std::vector<std::string>* statements;
  int64_t (*work)(Connection&) = nullptr;
};
const std::vector<Step> kSteps = {
    {"tables of a new database", &kVersion1},
    {"unique key for work codes", &kVersion2},
    {"unique key for template rows, last send of a command", &kVersion3, &merge_duplicate_templates},
    {"pending-command index with the send times", &kVersion4},
    {"pending-command index of unanswered commands only", &kVersion5},
    {"punch keys led by the punch time", &kVersion6},
    {"access-event keys of code, door, state and verify type", &kVersion7},
    {"unique keys for error reports, operation records and GPS fixes", &kVersion8},
    {"access events keyed by all their fields within their device", &kVersion9},
    {"lookup of access events stored before their hash without attendance punches", &kVersion10},
    {"no mark of an access event stored before its code on the punches of type-9 devices", &kVersion11},
    {"marks of access events stored before their code on the punches of access panels only", &kVersion12},
    {"values without the CR of a CR LF line end, rows stored twice so folded", &kVersion13, &trim_all_line_ends}};
static_assert(kSchemaVersion == 13, "add the step of the new version to kSteps");

std::string with_dialect(std::string sql) {
  const std::string token = "%PK%";
  for (auto pos = sql.find(token); pos != std::string::npos; pos = sql.find(token, pos))
    sql.replace(pos, token.size(), kPrimaryKey);
  return sql;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void ensure_version_table(Connection& conn) {
  conn.exec("CREATE TABLE IF NOT EXISTS termgate_schema (version INTEGER NOT NULL)");
}

// The folder SQLite writes the steps' temporary files to, found as it finds
// it: the first of these that is a folder the process may write in.
std::string temporary_folder() {
  std::vector<const char*> candidates = {std::getenv("SQLITE_TMPDIR"), std::getenv("TMPDIR"), "/var/tmp",
                                         "/usr/tmp", "/tmp"};
  for (const char* dir : candidates) {
    struct stat st;
    if (dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK | X_OK) == 0) return dir;
  }
  return ".";
}

// Free bytes of the disk holding `folder`, as this process may use them
// (root may use the part kept for it); none when it cannot be read.
std::optional<uint64_t> free_bytes(const std::string& folder) {
  struct statvfs st;
  if (statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(geteuid() == 0 ? st.f_bfree : st.f_bavail) * st.f_frsize;
}

std::string size_text(std::optional<uint64_t> bytes) {
  if (!bytes) return "an unknown amount";
  return fmt::format("{:.1f} MiB", static_cast<double>(*bytes) / (1 << 20));
}

// A disk left with less than this after a failed write is the one that
// filled: a write fails when what is left is less than its pages.
constexpr uint64_t kNearlyFull = 1 << 20;

// Where a failed step ran out of room. SQLite's message says a disk was
// full or failed, not whose: the file's own (its log takes the step's
// changes) or the temporary files' (the step's sorts). The log keeps what
// was written before the failure, while the temporary files are removed
// with it: the file's own disk still shows full afterwards, theirs no
// longer does.
std::string failure_place(const DatabaseError& e, const std::string& file) {
  const std::string temporary = temporary_folder();
  const std::string_view message = e.what();
  if (message.find("database or disk is full") == std::string_view::npos &&
      message.find("disk I/O error") == std::string_view::npos)
    return "its temporary files go to " + temporary;
  std::string folder = std::filesystem::path(file).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat own, theirs;
  const auto own_free = free_bytes(folder);
  if (stat(folder.c_str(), &own) == 0 && stat(temporary.c_str(), &theirs) == 0 && own.st_dev == theirs.st_dev)
    return fmt::format("the file and its temporary files ({}) share the disk of {}, with {} free", temporary, folder,
                       size_text(own_free));
  const std::string both = fmt::format("the disk of the file's folder {} has {} free, that of its temporary files "
                                       "({}) {} now that they are removed",
                                       folder, size_text(own_free), temporary, size_text(free_bytes(temporary)));
  if (own_free && *own_free < kNearlyFull) return "the file's own disk is full: " + both;
  return both;
}

}  // namespace

int64_t schema_version(Connection& conn) {
  // SQLite dialect: the catalogue table. (PostgreSQL: information_schema.tables.)
  auto exists = conn.query_one(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'termgate_schema'");
  if (!exists) return 0;
  auto row = conn.query_one("SELECT MAX(version) AS version FROM termgate_schema");
  if (!row) return 0;
  const Value& v = row->at("version");
  return v.is_none() ? 0 : to_int(v);
}

namespace {

void refuse_newer(int64_t version) {
  if (version > kSchemaVersion)
    throw DatabaseError("the database file has schema version " + std::to_string(version) +
                        ", newer than this program's " + std::to_string(kSchemaVersion));
}

}  // namespace

void migrate(Connection& conn) { migrate(conn, kSchemaVersion); }

void migrate(Connection& conn, int64_t version) {
  const int64_t found = schema_version(conn);
  refuse_newer(found);
  if (found >= version) return;
  ensure_version_table(conn);
  const auto began = std::chrono::steady_clock::now();
  const size_t last = static_cast<size_t>(std::min(version, kSchemaVersion));
  for (size_t step = 1; step <= last; ++step) {
    const auto step_began = std::chrono::steady_clock::now();
    const Step& s = kSteps[step - 1];
    int64_t removed = 0;
    DbTransaction tx(conn);
    // Read inside the write lock: another process may have migrated meanwhile.
    const int64_t current = schema_version(conn);
    refuse_newer(current);
    if (current >= static_cast<int64_t>(step)) continue;
    try {
      removed = s.work ? s.work(conn) : 0;
      for (const auto& sql : *s.statements) {
        const int64_t changed = conn.exec(with_dialect(sql));
        // The count of another statement is the last change's, not its own.
        if (sql.starts_with("DELETE")) removed += changed;
      }
      conn.exec("DELETE FROM termgate_schema");
      conn.exec("INSERT INTO termgate_schema (version) VALUES (" + placeholder(1) + ")",
                {static_cast<int64_t>(step)});
      tx.commit();
    } catch (const DatabaseError& e) {
      throw DatabaseError(
          fmt::format("schema step {} ({}) failed: {}; {}", step, s.what, e.what(), failure_place(e, conn.file())));
    }
    // An upgrade may keep a large file from being served for a while, and
    // may drop rows a file held twice: the operator sees both.
    if (found > 0)
      console_line(fmt::format("schema step {}: {}: {:.2f} s, {} duplicate rows removed", step, s.what,
                               seconds_since(step_began), removed));
    // After the last step too: a stop sent during it ends the start before
    // the server serves, as during any other.
    if (stop_signal_pending())
      throw StopRequested(fmt::format("stopped after schema step {} of {}: {}", step, last,
                                      step < last ? fmt::format("the next start goes on with step {}", step + 1)
                                                  : std::string("the upgrade is complete")));
  }
  if (found == 0)
    console_line(fmt::format("new database: schema version {} created in {:.2f} s", std::min(version, kSchemaVersion),
                             seconds_since(began)));
}

}  // namespace host
