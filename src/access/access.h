#pragma once
// Access-control records: the tables that access panels upload (users, name
// extensions, access events, templates, photos, error reports), through the
// upload endpoint ("tabledata") and the query-data endpoint.
#include <cstdint>
#include <string>
#include <string_view>

#include "gate/module.h"
#include "host/net/http.h"
#include "host/store/models.h"

namespace access_control {

// Stores the table the request's `tablename` names from its body and
// answers "<tablename>=<count>" (the table name without control
// characters, `count` as an integer), "OK" for "facev7" and "errorlog" (any
// letter case), or "formatPin" when a user record's PIN cannot be formatted.
// A record that cannot be read or is refused for its content is skipped
// with a console line. Throws, leaving what was stored before: a body that
// is not UTF-8, a `count` that is not an integer, and a failure of the
// database or of a file write (the device must send the table again).
std::string saveAccTableData(const gate::Module& m, const host::Request& request, host::Terminal& device);

// Stores the access events of a "transaction" body (one record per body
// line) as punch rows: a person's event as a Transaction row, an event
// naming nobody as an Unregister row; events of people the lookup does not
// find, and the events the panels report for their own doings, are dropped.
// A resent event is not stored twice. `new_record`: the lookup may create
// employees. The body is read and stored a thousand records at a time,
// each piece committed before the next is read. Returns the device time
// encoding of the call's start. A database failure throws; the events
// committed before stay.
int64_t save_rtlog(const gate::Module& m, const host::Request& request, const host::Terminal& device,
                   std::string_view rawDatas, bool new_record = true);

}  // namespace access_control
