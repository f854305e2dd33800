#pragma once
// User and biometric-template ingestion: the lines of an operation-log
// table upload (users, templates, photos, operation records), the user
// merge shared with the access-control tables, card numbers, and the
// per-user download a device asks for.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gate/module.h"
#include "host/net/http.h"
#include "host/store/models.h"

namespace users {

// What one line did: a short text (none for a device without a proper area)
// and the employee whose data it changed (none when nothing changed).
using LineResult = std::pair<std::optional<std::string>, std::optional<host::Employee>>;

// A template record past a bound on what one person may keep: a template
// longer than [users] max_template_bytes, a field kept beside it longer
// than a device sends, a new member of a full multi-template row, a new
// row past [users] max_template_rows of its type, or more text than the
// person may keep ([users] max_person_template_chars). Refused for its
// content; nothing stored changes.
class TemplateRefused : public host::PastBound {
 public:
  using host::PastBound::PastBound;
};

// One line of an "OPERLOG" body ("USER ...", "FP ...", "FACE ...", "FVEIN
// ...", "BIODATA ...", "BIOPHOTO ...", "USERPIC ...", "OPLOG ..."), stored
// where it belongs. `new_record`: the upload may create employees.
// Failures of the lookup and of the storing reach the caller, which counts
// the line as failed (TemplateRefused for a template past a bound) and
// undoes what the line wrote, the employee it created among it (one
// host::RecordUnit per line).
LineResult lineToUser(const gate::Module& m, host::Terminal& device, std::string_view line, bool new_record,
                      bool upload_card = true, bool upload_name = true);

// The monthly file the PINs without employee of a device go to:
// "emp_invalid_<sn>_<YYYYMM>.txt".
std::string emp_invalid_file(const host::Terminal& device);

// Merges one uploaded user record into `emp` (found for the formatted PIN
// `pin`): the changed columns in one update, then the employee's cache
// entries dropped. The text is "Employee Info_" and the employee (at most
// 30 characters); the employee is `emp` when a column changed. A record
// without "Passwd" and a failing update throw.
LineResult save_user(const gate::Module& m, host::Terminal& device, std::string_view pin, host::Employee& emp,
                     const host::TextDict& flds, bool update_card = false, bool upload_name = true);

// A card as uploaded, in the stored form: a bracketed hexadecimal card
// becomes its decimal number, "0" becomes "", anything else stays.
// ValueError for a bracketed card whose pairs are not hexadecimal.
std::string cardToNum(std::string_view card);

// Stores one operation record (the text after "OPLOG "); a record stored
// before (resent) is not stored again, and one that cannot be read is
// skipped with a console line. Always "Operation Log"; a database failure
// throws DatabaseError.
std::string lineToOpLog(const gate::Module& m, const host::Terminal& device, std::string_view flds);

// The user line and the templates of the person the request's PIN names,
// as GB18030 bytes; none without PIN or employee (in the multi-company
// edition an employee of the device's company). The templates sent hold at
// most [users] max_person_template_chars of stored text: the rows of a
// person stored past it are sent up to the first that would pass it, with a
// console line.
std::optional<std::string> getBioDataForDevice(const gate::Module& m, const host::Request& request,
                                               const host::Terminal& device);

}  // namespace users
