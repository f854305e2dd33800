#pragma once
// host/devices: the device services (lookup, options, support lists,
// commands and their data); includes host/ and the folders below it, and
// host/people.
//
// The host's device lookup and the per-company settings the gate reads.
#include <optional>
#include <string>
#include <string_view>

#include "host/base/codec.h"
#include "host/store/models.h"

namespace host {

class Host;
class Request;

// An operator's change to a device row (area, state, alias) reaches a cached
// device after at most this many seconds.
inline constexpr int64_t kDeviceRecheckSeconds = 60;

// The device record of a serial number: the device cache entry first, else
// the database row with its stored parameter rows as option attributes.
// A cached record whose row was last read more than kDeviceRecheckSeconds
// ago gets its operator fields read again (one indexed query).
// Returns none while the gate's negative entry (a serial-number text) lives;
// throws ObjectDoesNotExist for an unregistered serial number.
std::optional<Terminal> getDevice(Host& host, std::string_view sn);

// The database row of a device, with its area's default flag, its option
// attributes and the check time set. Throws ObjectDoesNotExist.
Terminal load_device(Connection& conn, std::string_view sn);

// A communication setting ([comm] in the settings); in the multi-company
// edition a company's own value in [comm.companies.<id>] comes first.
Value get_comm_setting(const Host& host, std::string_view name, Value fallback,
                       std::optional<int64_t> company_id = std::nullopt);

// A body the device sent, as text, read by decode_device_text: the same way
// on every device, whatever its language (that decides only the encoding of
// what the server sends).
std::string device_text(const Terminal& device, std::string_view body, TextOrder order = TextOrder::utf8_first);

// The company a request belongs to: the one whose host name equals the
// request's Host header (with or without its port). None when no company
// has that name.
std::optional<Company> get_company(Host& host, const Request& request);

}  // namespace host
