#pragma once
// Device information: what a device reports about itself (functions,
// versions, capacities, counts, options) turned into device-record fields,
// option attributes and the device's stored parameter rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gate/module.h"
#include "host/base/ordered_dict.h"
#include "host/net/http.h"
#include "host/store/models.h"

namespace deviceinfo {

// Takes a device-information text (name=value lines; callers turn a device's
// commas into line breaks first) into the device, which is changed in place
// and which the caller goes on with. Returns the options as read, without
// the items skipped for a width.
//
// An item past the width of what it fills (a parameter value, a field of the
// record) is skipped whole, with a console line: no parameter row, option
// attribute or field of it is kept.
//
// Parameter rows are written at once (every option on a device's first
// report, later only the ones whose value changed; never the counters). The
// record is written only when a field rule found a change, and then only the
// fields this call changed, with last_activity. `frm` names the caller
// ("INFO", "DEVCMD", "registry", "type", or "") and changes nothing.
//
// A report the field rules cannot read is printed ("[*]Saving terminal
// information error: ...") and ends them unsaved. Failures of the database
// (a parameter row, the record's save) reach the caller, as do those before
// the rules (an unreadable IPAddressByDevice setting or VerifyStyles): the
// caller answers a failure and caches nothing of the report.
host::TextDict saveDevInfo(const gate::Module& m, host::Terminal& device, std::string_view pdata,
                           std::string_view frm = "", const host::Request* request = nullptr);

// Stores a set of options as the device's parameter rows: changed values in
// one bulk update, new names in one bulk insert, counters skipped, equal
// values untouched. A failure of either bulk write is dropped (the other
// still runs); a failure reading the rows reaches the caller.
void update_device_parameters(const gate::Module& m, const host::Terminal& device, const host::TextDict& data);

// The value of the first "key=value" item for `key` (matched at the start of
// the item, case-sensitively), or "".
std::string getValueFrom(const std::vector<std::string>& data, std::string_view key);

// A device time zone as the offset text devices are sent: -12..12 counts
// hours ("+0800"), anything beyond counts minutes ("+0530"); 0 is "-0000".
std::string makeTZAdj(int64_t tz);
// The same for the record's terminal_tz; ValueError when it has no value.
std::string makeTZAdj(const std::optional<int64_t>& tz);

// ------------------------------------------------------------- endpoints

// {URL_PREFIX}/registry: a device posts its device information (GB18030,
// commas or line breaks between entries) and is answered
// "RegistryCode={code}\n"; "ERROR" when anything fails after the method
// test. Other methods get an empty answer without the gate.
host::Response registry(const gate::Module& m, host::Request& request);

// {URL_PREFIX}/push: the push option block of a known device (11 lines).
// Failures reach the host.
host::Response push(const gate::Module& m, host::Request& request);

// {URL_PREFIX}/device_params: the push option block from the server's
// options alone, for anyone; no gate, no device.
host::Response query_device_params(const gate::Module& m, host::Request& request);

// {URL_PREFIX}/rtdata: "type=time" is answered with the current UTC time
// in the device time encoding and the device's zone; any other type "OK".
// The device is not re-cached.
host::Response rtdata(const gate::Module& m, host::Request& request);

// {URL_PREFIX}/ping: "OK" to every request that reaches it.
host::Response getping(host::Request& request);

}  // namespace deviceinfo
