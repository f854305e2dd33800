#pragma once
// Attendance and device-log ingestion: the punches of an attendance upload,
// the upload-log rows, the raw-punch archive, device error reports and GPS
// fixes. The upload endpoint and the access-control records call in here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gate/module.h"
#include "host/base/datetime.h"
#include "host/base/value.h"
#include "host/files/files.h"
#include "host/net/http.h"
#include "host/store/models.h"

namespace attendance {

// The column probe: FieldIsExist<host::Transaction>("company_id").
using host::FieldIsExist;

// ------------------------------------------------------------- punch lines

// A punch time text ("%Y-%m-%d %H:%M:%S") read by fixed character positions:
// year 0-3, month 5-6, day 8-9, hour 11-12, minute 14-15, second 17-18, each
// a decimal integer (blanks around it allowed); the separators are never
// looked at and anything after position 18 is ignored. A piece that is no
// number (too short a text included) or a date that does not exist throws
// ValueError.
host::DateTime read_punch_time(std::string_view text);

// One line of an attendance upload as the punch column dictionary, or none
// for a line to be ignored (the invalid-record rule, the IGNORE_LOG age
// rule, or the host hook's refusal). A PIN without employee, and a failing
// lookup, leave upload-log rows and give a punch without employee. A line
// that cannot be read throws. `new_record` is accepted and not used: punches
// never create employees.
std::optional<host::ColumnDict> lineToLog(const gate::Module& m, const host::Terminal& device,
                                          std::string_view line, bool new_record);

// The punch rows' company_id: the device's company id as text without "-",
// "" for a device without company.
std::string company_text(const host::Terminal& device);

// The punch state, unchanged.
host::Value normalState(host::Value state);
// The verify type: the value read as an integer, 1 when it does not read as
// one or is 201 or more. Never throws.
int64_t normalVerify(const host::Value& state);

// --------------------------------------------------------------- employees

// The employee the PIN denotes (formatted first), or none. `Device`, when
// given, lets the host create an employee for a PIN that has none. The
// company and the further arguments (`employee`: the user record the device
// sent) reach the host only in the multi-company edition. Failures of the
// PIN format and of the lookup reach the caller.
std::optional<host::Employee> getEmployee(const gate::Module& m, std::string_view pin,
                                          const host::Terminal* Device = nullptr,
                                          std::optional<int64_t> company_id = std::nullopt,
                                          const host::Employee* employee = nullptr, bool upload_name = true,
                                          bool update_card = true);

// ----------------------------------------------------------------- storing

struct SaveCounts {
  int64_t okc = 0;          // non-empty lines taken up
  int64_t total_error = 0;  // lines that failed to parse or to be stored
  std::string failure;      // why the first line that failed to be stored failed
  int64_t uncommitted = 0;  // lines whose rows wait for the request's commit
};

// The non-empty lines of an attendance body, as the storing routines count them.
int64_t punch_lines(std::string_view body);

// Stores the punches of one attendance upload body. Duplicates are no
// errors. The body is read and stored a few hundred lines at a time, each
// piece committed before the next is read; within a request the last piece
// is committed with the request's further writes (the stamp), elsewhere
// before the call returns. With no error the device's attendance stamp
// advances (the request's Stamp parameter, else the encoding of the latest
// punch time).
// In batch mode the attendance punches are inserted together after the
// lines, skipping those already stored. Failures outside the per-line
// handling reach the caller; the rows stored before stay.
SaveCounts save_transaction(const gate::Module& m, host::Terminal& device, std::string_view rawData,
                            const host::Request* request = nullptr, bool new_record = true,
                            bool batch_mode = false);

// Keeps `stamp` as the device's attendance stamp, in the record and in the
// database, when it is a stamp (host::stamp_to_keep: one that is none gets a
// console line) other than the one kept: the option block hands the stamp
// back to the device as a number. The callers pass a stamp
// only when no punch failed, so it never moves past punches the device must
// send again.
void keep_log_stamp(host::Connection& conn, host::Terminal& device, std::string_view stamp);

// Writes `text` into the file `fn`, after its content (append) or in place
// of it. The file is walked to without following links, as the file stores'
// files are (host::open_to_write; no folder is made): a file that cannot be
// opened throws FileError, a link LinkRefused; a write that fails is
// dropped. `ctlsize` is accepted and has no effect.
void saveLogToFile(const host::StoredFile& fn, std::string_view text, bool append = true, bool ctlsize = false);

// One upload-log row (TerminalUploadLog), values as given. Never fails:
// the failure's text when the row was not stored, for a caller that must
// not go on writing (a held lock would be waited for again).
std::optional<std::string> saveDevLog(const gate::Module& m, int64_t terminal, int64_t cnt, int64_t ecnt,
                                      std::string_view obj, std::string_view op);
// Notes in the default cache, for four hours, at which device an employee
// last punched ("EMP_TRANS_<empId>"). Never fails.
void marker_emp_trans(const gate::Module& m, int64_t empId, std::string_view sn);

// ------------------------------------------------------------- device logs

// Stores one error-report line ("ERRORLOG ..." or "errorlog ...") that names
// a command, as an ErrorCommandLog row; a report stored before (resent) is
// not stored again. A line that is no such report stores nothing. A
// database failure throws DatabaseError.
void line2error_log(const gate::Module& m, const host::Terminal& device, std::string_view line);

// Stores the GPS fixes of a LOCATION_INFO body, one TerminalLocation row per
// line with a readable Time, Latitude and Longitude (a fix of a time stored
// before, resent, is not stored again), and keeps the position of the
// latest fix in the device's gps_location. Answers "OK". A database failure
// throws DatabaseError; the fixes before it stay.
std::optional<std::string> saveLocationData(const gate::Module& m, const host::Request& request,
                                            host::Terminal& device, std::string_view rawData);

}  // namespace attendance
