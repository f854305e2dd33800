#pragma once
// A host with the module loaded, one attendance device in an ordinary area,
// and shortcuts for employees, punch rows, upload-log rows and files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "attendance/attendance.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/store/models.h"
#include "support/gate_fixture.h"

namespace attendance_test {

inline constexpr std::string_view kSn = "ATT0001";

class AttendanceFixture : public support::GateFixture {
 public:
  explicit AttendanceFixture(std::string_view toml = "") : GateFixture(toml) {
    add_device(std::string(kSn));
    dev = host::load_device(conn(), kSn);
  }

  host::Employee add_employee(std::string code, std::optional<int64_t> company = {}, int64_t status = 0) {
    host::Employee e;
    e.emp_code = std::move(code);
    e.company_id = company;
    e.status = status;
    host::objects<host::Employee>(conn()).insert(e);
    return e;
  }

  std::vector<host::Row> rows(std::string_view table) {
    return conn().query("SELECT * FROM " + std::string(table) + " ORDER BY id");
  }
  std::vector<host::Row> punches() { return rows("vantic_transaction"); }
  std::vector<host::Row> unregistered() { return rows("vantic_unregister"); }
  std::vector<host::TerminalUploadLog> upload_logs() {
    return host::objects<host::TerminalUploadLog>(conn()).filter({}, "id");
  }
  // The device row as stored.
  host::Terminal stored_device() { return host::load_device(conn(), dev.sn); }

  // Content of a diagnostic file, "" when it does not exist.
  std::string log_file(const std::string& name) {
    std::ifstream in(host().files.path_of(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool log_exists(const std::string& name) { return std::filesystem::exists(host().files.path_of(name)); }

  attendance::SaveCounts save(std::string_view body, const host::Request* request = nullptr,
                              bool batch_mode = false) {
    return attendance::save_transaction(m(), dev, body, request, true, batch_mode);
  }
  std::optional<host::ColumnDict> parse(std::string_view line) { return attendance::lineToLog(m(), dev, line, false); }

  host::Terminal dev;
};

// Today's and this month's parts of the diagnostic file names.
inline std::string today() { return host::strftime(host::DateTime::now(), "%Y%m%d"); }
inline std::string this_month() { return host::strftime(host::DateTime::now(), "%Y%m"); }

}  // namespace attendance_test
