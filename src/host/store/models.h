#pragma once
// The host's records: one plain struct per table, over the model layer of
// model.h. The default member values are the table's column defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/base/datetime.h"
#include "host/store/db.h"
#include "host/store/model.h"

namespace host {

// Device states (Terminal::state).
inline constexpr int64_t TERMINAL_OFFLINE = 0;
inline constexpr int64_t TERMINAL_NORMAL = 1;
inline constexpr int64_t TERMINAL_UPLOAD = 2;
inline constexpr int64_t TERMINAL_DISABLE = 3;

// -------------------------------------------------------------------- models

struct Company {
  int64_t id = 0;
  std::string company_code;
  std::string company_name;
  // The host name requests of this company are sent to.
  std::string host;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("company_code", s.company_code);
    f("company_name", s.company_name);
    f("host", s.host);
  }
};

// A company's default area is its area with is_default set; the areas
// without company serve the single-company edition.
struct Area {
  int64_t id = 0;
  std::string area_code;
  std::string area_name;
  bool is_default = false;
  std::optional<int64_t> company_id;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("area_code", s.area_code);
    f("area_name", s.area_name);
    f("is_default", s.is_default);
    f("company_id", s.company_id);
  }
};

struct Terminal {
  int64_t id = 0;
  std::string sn;
  std::string alias;
  std::string terminal_name;
  std::optional<int64_t> area_id;
  std::optional<int64_t> company_id;
  std::optional<int64_t> product_type;
  std::string push_ver;
  std::string push_protocol;
  std::optional<int64_t> language;
  std::string fw_ver;
  std::string platform;
  std::string style;
  bool is_tft = false;
  int64_t controller_type = 0;
  int64_t lock_func = 0;
  int64_t fp_func_on = 0;
  int64_t face_func_on = 0;
  int64_t palm_func_on = 0;
  int64_t fv_func_on = 0;
  int64_t photo_func_on = 0;
  std::string fp_alg_ver;
  std::string face_alg_ver;
  std::string fv_alg_ver;
  std::string palm_alg_ver;
  int64_t user_count = 0;
  int64_t fp_count = 0;
  int64_t face_count = 0;
  int64_t palm_count = 0;
  int64_t fv_count = 0;
  int64_t transaction_count = 0;
  int64_t user_capacity = 0;
  int64_t fp_capacity = 0;
  int64_t face_capacity = 0;
  int64_t palm_capacity = 0;
  int64_t transaction_capacity = 0;
  std::string log_stamp;
  std::string op_log_stamp;
  std::string capture_stamp;
  int64_t state = TERMINAL_NORMAL;
  std::optional<DateTime> last_activity;
  std::string real_ip;
  std::string ip_address;
  int64_t heartbeat = 10;
  int64_t transfer_interval = 1;
  std::string transfer_time;  // the "TransTimes" text, "" = the server's
  int64_t transfer_mode = 1;  // "Realtime"
  std::optional<int64_t> terminal_tz;
  std::string mcdu;
  bool is_registration = false;
  std::string gps_location;  // "latitude,longitude" of the latest fix
  std::optional<DateTime> create_time;
  std::optional<DateTime> upload_time;

  // The device's option attributes, under the names the device reports
  // ("FingerFunOn", "~MaxUserCount", ...). Not stored in the table; they
  // travel with the record through the device cache.
  TextDict options;
  // Kept with the cached record, never stored in the row: whether the
  // device's area is the default area, and when the row was last read.
  std::optional<bool> area_is_default;
  std::optional<DateTime> checked_at;
  // The cached snapshot (or the row as read) this copy started from: only
  // what a request changed against it goes back into the device cache.
  std::shared_ptr<const Terminal> origin;

  bool has_option(std::string_view name) const { return options.contains(name); }
  std::optional<std::string> option(std::string_view name) const {
    if (auto* v = options.find(name)) return *v;
    return std::nullopt;
  }
  std::string option(std::string_view name, std::string_view fallback) const {
    if (auto* v = options.find(name)) return *v;
    return std::string(fallback);
  }
  void set_option(std::string_view name, std::string value) { options.set(name, std::move(value)); }

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("sn", s.sn);
    f("alias", s.alias);
    f("terminal_name", s.terminal_name);
    f("area_id", s.area_id);
    f("company_id", s.company_id);
    f("product_type", s.product_type);
    f("push_ver", s.push_ver);
    f("push_protocol", s.push_protocol);
    f("language", s.language);
    f("fw_ver", s.fw_ver);
    f("platform", s.platform);
    f("style", s.style);
    f("is_tft", s.is_tft);
    f("controller_type", s.controller_type);
    f("lock_func", s.lock_func);
    f("fp_func_on", s.fp_func_on);
    f("face_func_on", s.face_func_on);
    f("palm_func_on", s.palm_func_on);
    f("fv_func_on", s.fv_func_on);
    f("photo_func_on", s.photo_func_on);
    f("fp_alg_ver", s.fp_alg_ver);
    f("face_alg_ver", s.face_alg_ver);
    f("fv_alg_ver", s.fv_alg_ver);
    f("palm_alg_ver", s.palm_alg_ver);
    f("user_count", s.user_count);
    f("fp_count", s.fp_count);
    f("face_count", s.face_count);
    f("palm_count", s.palm_count);
    f("fv_count", s.fv_count);
    f("transaction_count", s.transaction_count);
    f("user_capacity", s.user_capacity);
    f("fp_capacity", s.fp_capacity);
    f("face_capacity", s.face_capacity);
    f("palm_capacity", s.palm_capacity);
    f("transaction_capacity", s.transaction_capacity);
    f("log_stamp", s.log_stamp);
    f("op_log_stamp", s.op_log_stamp);
    f("capture_stamp", s.capture_stamp);
    f("state", s.state);
    f("last_activity", s.last_activity);
    f("real_ip", s.real_ip);
    f("ip_address", s.ip_address);
    f("heartbeat", s.heartbeat);
    f("transfer_interval", s.transfer_interval);
    f("transfer_time", s.transfer_time);
    f("transfer_mode", s.transfer_mode);
    f("terminal_tz", s.terminal_tz);
    f("mcdu", s.mcdu);
    f("is_registration", s.is_registration);
    f("gps_location", s.gps_location);
    f("create_time", s.create_time);
    f("upload_time", s.upload_time);
  }
};

struct Employee {
  int64_t id = 0;
  std::string emp_code;  // the formatted PIN
  std::string first_name;
  std::string last_name;
  std::string device_password;
  int64_t dev_privilege = 0;
  std::string card_no;
  std::string acc_group = "1";
  std::string acc_timezone = "0000000000000000";
  int64_t verify_mode = 0;
  std::optional<DateTime> validity_start;
  std::optional<DateTime> validity_end;
  std::string enroll_sn;
  int64_t status = 0;
  std::optional<int64_t> company_id;
  std::optional<DateTime> create_time;
  std::optional<DateTime> update_time;

  // The person's number as written to devices.
  std::string pin() const { return emp_code; }
  // The display text: the number, and the first name when there is one.
  std::string display() const { return first_name.empty() ? emp_code : emp_code + " " + first_name; }

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("emp_code", s.emp_code);
    f("first_name", s.first_name);
    f("last_name", s.last_name);
    f("device_password", s.device_password);
    f("dev_privilege", s.dev_privilege);
    f("card_no", s.card_no);
    f("acc_group", s.acc_group);
    f("acc_timezone", s.acc_timezone);
    f("verify_mode", s.verify_mode);
    f("validity_start", s.validity_start);
    f("validity_end", s.validity_end);
    f("enroll_sn", s.enroll_sn);
    f("status", s.status);
    f("company_id", s.company_id);
    f("create_time", s.create_time);
    f("update_time", s.update_time);
  }
};

// The employees' areas (many to many).
struct EmployeeArea {
  int64_t id = 0;
  int64_t employee_id = 0;
  int64_t area_id = 0;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("employee_id", s.employee_id);
    f("area_id", s.area_id);
  }
};

struct TerminalParameter {
  int64_t id = 0;
  int64_t terminal_id = 0;
  std::string param_name;
  std::string param_value;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("terminal_id", s.terminal_id);
    f("param_name", s.param_name);
    f("param_value", s.param_value);
  }
};

struct TerminalCommand {
  int64_t id = 0;
  int64_t terminal_id = 0;
  std::string content;
  std::optional<DateTime> commit_time;
  std::optional<DateTime> transfer_time;  // the first send
  std::optional<DateTime> return_time;
  // None: not answered yet; 0 success; -1100 closed by the server unsent.
  std::optional<int64_t> return_value;
  std::optional<DateTime> last_send_time;  // the latest send

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("terminal_id", s.terminal_id);
    f("content", s.content);
    f("commit_time", s.commit_time);
    f("transfer_time", s.transfer_time);
    f("return_time", s.return_time);
    f("return_value", s.return_value);
    f("last_send_time", s.last_send_time);
  }
};

// One operation-log record of a device.
struct TerminalLog {
  int64_t id = 0;
  std::optional<int64_t> terminal_id;
  std::optional<int64_t> terminal_tz;
  std::string admin;
  std::string action_name;
  std::optional<DateTime> action_time;
  std::string object;
  std::string param1;
  std::string param2;
  std::string param3;
  std::optional<DateTime> upload_time;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("terminal_id", s.terminal_id);
    f("terminal_tz", s.terminal_tz);
    f("admin", s.admin);
    f("action_name", s.action_name);
    f("action_time", s.action_time);
    f("object", s.object);
    f("param1", s.param1);
    f("param2", s.param2);
    f("param3", s.param3);
    f("upload_time", s.upload_time);
  }
};

struct TerminalUploadLog {
  int64_t id = 0;
  std::optional<int64_t> terminal_id;
  int64_t upload_count = 0;
  int64_t error_count = 0;
  std::string content;
  std::optional<DateTime> upload_time;
  std::string event;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("terminal_id", s.terminal_id);
    f("upload_count", s.upload_count);
    f("error_count", s.error_count);
    f("content", s.content);
    f("upload_time", s.upload_time);
    f("event", s.event);
  }
};

// One row per work code (per company in the multi-company edition).
struct TerminalWorkCode {
  int64_t id = 0;
  std::string code;
  std::string alias;
  std::optional<DateTime> last_activity;
  std::string company_id;  // text like the punches' company_id, "" for none

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("code", s.code);
    f("alias", s.alias);
    f("last_activity", s.last_activity);
    f("company_id", s.company_id);
  }
};

// One GPS fix; the coordinates stay the texts the device sent.
struct TerminalLocation {
  int64_t id = 0;
  std::optional<int64_t> terminal_id;
  std::optional<DateTime> gps_time;
  std::string latitude;
  std::string longitude;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("terminal_id", s.terminal_id);
    f("gps_time", s.gps_time);
    f("latitude", s.latitude);
    f("longitude", s.longitude);
  }
};

struct ErrorCommandLog {
  int64_t id = 0;
  std::optional<int64_t> terminal_id;
  std::string error_code;
  std::string error_msg;
  std::string data_origin;
  std::string cmd;
  std::string additional;
  std::optional<DateTime> upload_time;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("terminal_id", s.terminal_id);
    f("error_code", s.error_code);
    f("error_msg", s.error_msg);
    f("data_origin", s.data_origin);
    f("cmd", s.cmd);
    f("additional", s.additional);
    f("upload_time", s.upload_time);
  }
};

// The columns of a punch row, shared by Transaction and Unregister.
struct PunchRow {
  int64_t id = 0;
  std::string emp_code;
  std::optional<DateTime> punch_time;
  std::string punch_state;
  int64_t verify_type = 0;
  std::string terminal_sn;
  std::string terminal_alias;
  std::string area_alias;
  std::string work_code;
  std::string crc;
  std::optional<DateTime> upload_time;
  std::optional<int64_t> purpose;
  std::optional<int64_t> emp_id;
  std::optional<int64_t> terminal_id;
  int64_t source = 1;
  std::string company_id;  // text, "" for none
  std::optional<std::string> mask_flag;
  std::optional<double> temperature;
  std::optional<std::string> longitude;
  std::optional<std::string> latitude;
  // An access event's code, door and card, and the hash of all its
  // record's fields that tells it from others (none for attendance punches).
  std::optional<std::string> event_code;
  std::string event_point;
  std::string card_no;
  std::optional<int64_t> event_hash;
  // 1 on an access event stored before events had a code, which the
  // upgrade told apart; none on every row stored since.
  std::optional<int64_t> event_before_code;

  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("emp_code", s.emp_code);
    f("punch_time", s.punch_time);
    f("punch_state", s.punch_state);
    f("verify_type", s.verify_type);
    f("terminal_sn", s.terminal_sn);
    f("terminal_alias", s.terminal_alias);
    f("area_alias", s.area_alias);
    f("work_code", s.work_code);
    f("crc", s.crc);
    f("upload_time", s.upload_time);
    f("purpose", s.purpose);
    f("emp_id", s.emp_id);
    f("terminal_id", s.terminal_id);
    f("source", s.source);
    f("company_id", s.company_id);
    f("mask_flag", s.mask_flag);
    f("temperature", s.temperature);
    f("longitude", s.longitude);
    f("latitude", s.latitude);
    f("event_code", s.event_code);
    f("event_point", s.event_point);
    f("card_no", s.card_no);
    f("event_hash", s.event_hash);
    f("event_before_code", s.event_before_code);
  }
};

// A punch of a person.
struct Transaction : PunchRow {
  static const ModelMeta& meta();
};

// A punch that names no person.
struct Unregister : PunchRow {
  static const ModelMeta& meta();
};

// An attendance-count reconciliation record.
struct TransactionProofCmd {
  int64_t id = 0;
  std::optional<int64_t> terminal_id;
  std::optional<DateTime> action_time;
  std::string start_time;  // as the device posted it
  std::string end_time;
  int64_t terminal_count = 0;
  int64_t server_count = 0;
  int64_t flag = 0;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("terminal_id", s.terminal_id);
    f("action_time", s.action_time);
    f("start_time", s.start_time);
    f("end_time", s.end_time);
    f("terminal_count", s.terminal_count);
    f("server_count", s.server_count);
    f("flag", s.flag);
  }
};

// One template row: a plain fingerprint template, or for the multi-template
// types a JSON object from template index to template.
struct BioData {
  int64_t id = 0;
  int64_t employee_id = 0;
  int64_t bio_type = 0;
  int64_t bio_no = 0;
  int64_t bio_index = 0;
  std::string major_ver;
  std::string minor_ver = "0";
  int64_t bio_format = 0;
  std::string bio_tmp;
  int64_t valid = 1;
  int64_t duress = 0;
  std::string sn;
  std::optional<DateTime> update_time;
  int64_t status = 0;

  // A fingerprint row's template text.
  const std::string& temp() const { return bio_tmp; }

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("employee_id", s.employee_id);
    f("bio_type", s.bio_type);
    f("bio_no", s.bio_no);
    f("bio_index", s.bio_index);
    f("major_ver", s.major_ver);
    f("minor_ver", s.minor_ver);
    f("bio_format", s.bio_format);
    f("bio_tmp", s.bio_tmp);
    f("valid", s.valid);
    f("duress", s.duress);
    f("sn", s.sn);
    f("update_time", s.update_time);
    f("status", s.status);
  }
};

struct Visitor {
  int64_t id = 0;
  std::string visitor_code;
  std::string first_name;
  std::string last_name;
  std::string company_id;  // text like the punches' company_id, "" for none

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("visitor_code", s.visitor_code);
    f("first_name", s.first_name);
    f("last_name", s.last_name);
    f("company_id", s.company_id);
  }
};

// A persistent named parameter of the installation (params.h).
struct SysParam {
  int64_t id = 0;
  std::string param_name;
  std::string param_value;

  static const ModelMeta& meta();
  template <class F> void visit(F&& f) { fields(*this, f); }
  template <class F> void visit(F&& f) const { fields(*this, f); }

 private:
  template <class S, class F>
  static void fields(S& s, F& f) {
    f("id", s.id);
    f("param_name", s.param_name);
    f("param_value", s.param_value);
  }
};

// ------------------------------------------------------------ relation reads

// The ids of the areas of one employee, ascending.
std::vector<int64_t> employee_area_ids(Connection& conn, int64_t employee_id);
// The ids of the areas of any of these employees, each once, ascending.
std::vector<int64_t> employees_area_ids(Connection& conn, const std::vector<int64_t>& employee_ids);
// Puts an employee into an area; nothing when already there.
void add_employee_area(Connection& conn, int64_t employee_id, int64_t area_id);
// The serial numbers of the devices of an area, by id.
std::vector<std::string> area_terminal_sns(Connection& conn, int64_t area_id);
// The default area (is_default set): of the company when one is given, the
// company-less one otherwise or when the company has none. Lowest id first.
std::optional<Area> get_default_area(Connection& conn, std::optional<int64_t> company_id = std::nullopt);
// The area with the lowest id, or none.
std::optional<Area> first_area(Connection& conn);

}  // namespace host
