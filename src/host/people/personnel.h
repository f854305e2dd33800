#pragma once
// host/people: the personnel services (employees, cards, templates, photos,
// visitors); includes host/ and the folders below it.
//
// The personnel side of the host: the stored form of a PIN and the lookup of
// the employee a PIN denotes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/store/models.h"

namespace host {

class Host;

// Longest PIN the installation stores, in characters.
inline constexpr size_t kMaxPinLength = 24;

// The PIN in the form Employee::emp_code stores: the PIN without surrounding
// blanks. Leading zeros and letters stay, so "0123" and "123" are different
// people. Formatting a formatted PIN changes nothing. An empty PIN (blanks
// only included), one longer than kMaxPinLength characters, and one holding
// a control character throw ValueError.
std::string formatPIN(std::string_view pin);

// The arguments of the employee lookup besides the formatted PIN.
struct ObjByPinArgs {
  // The device on whose behalf the lookup runs: when given, a PIN without
  // employee gets one created.
  const Terminal* terminal = nullptr;
  // The company searched in the multi-company edition (none: the employees
  // without company); the single-company edition ignores it.
  std::optional<int64_t> company_id;
  // The user record the device sent, when the caller holds one: a created
  // employee takes its name (upload_name) and card (update_card).
  const Employee* employeeofdevice = nullptr;
  bool upload_name = true;
  bool update_card = true;
};

// Whether objByPIN takes the upload_name / update_card / employeeofdevice
// arguments (older hosts took the device and the company only).
inline constexpr bool kObjByPinTakesUploadName = true;

// The employee whose emp_code is `pin` (already formatted), and in the
// multi-company edition (CLOUD_VERSION present) whose company is
// args.company_id; the lowest id when several match. Without one, and with a
// device given, a new employee with that emp_code is created in the device's
// company and put into the device's area; without a device, none. Created
// within a record's unit (host::RecordUnit), the employee is undone with a
// refused record.
std::optional<Employee> objByPIN(Host& host, std::string_view pin, const ObjByPinArgs& args = {});

// The lookup half of objByPIN for many formatted PINs at once (one query
// per few hundred PINs): each PIN that has an employee maps to the one
// objByPIN would find. Creates nobody.
std::unordered_map<std::string, Employee> objByPINs(Host& host, const std::vector<std::string>& pins,
                                                    std::optional<int64_t> company_id = std::nullopt);

}  // namespace host
