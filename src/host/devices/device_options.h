#pragma once
// What the host knows about the options devices report about themselves:
// which option names stand for device-record fields, the verification-style
// text, the stored parameter rows written in bulk, and the device's
// attendance-record count kept in the "cmd" cache.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/models.h"

namespace host {

class Cache;
class Host;

struct OptionField {
  std::string_view option;  // as the device reports it
  std::string_view field;   // Terminal field
};

// Reported option name -> the device-record field it stands for. Every other
// option lives in the record's option map only.
inline constexpr OptionField TERMINAL_PARAMTER2MODEL[] = {
    {"TransactionCount", "transaction_count"},
    {"IsTFT", "is_tft"},
    {"UserCount", "user_count"},
    {"FPCount", "fp_count"},
    {"FaceCount", "face_count"},
    {"PvCount", "palm_count"},
    {"FvCount", "fv_count"},
    {"IPAddress", "ip_address"},
};

// The record fields a reported option may write at all. Identity, area,
// company, state and stamps are the server's and never follow a device's
// report, whatever the table above says.
inline constexpr std::string_view kDeviceReportedFields[] = {
    "transaction_count", "is_tft", "user_count", "fp_count", "face_count", "palm_count", "fv_count", "ip_address",
};

// The record field a reported option writes: its table entry when that field
// is on the allow-list; none otherwise.
std::optional<std::string_view> terminal_field_for(std::string_view option);

// The verification styles a device reports: a hexadecimal bit mask (bit n
// set = verification mode n supported). Stored in canonical form: upper-case
// hex digits, at least eight, so a mask reads the same whether it came from
// the device or back from the stored form. ValueError for any other text.
std::string xq_get_VerifyStyles(std::string_view value);

// The parameter rows' param_value set in bulk, by id; one UPDATE per batch
// of rows, all batches in one transaction. Nothing for an empty list.
// DatabaseError on failure (nothing of the call stays then).
void bulk_update_parameters(Connection& conn, const std::vector<TerminalParameter>& rows);
// New parameter rows (terminal_id, param_name, param_value) in bulk: one
// multi-row INSERT per batch, all batches in one transaction; the rows' ids
// are not read back. DatabaseError on failure (a name the device already has
// included; nothing of the call stays then).
void bulk_create_parameters(Connection& conn, const std::vector<TerminalParameter>& rows);

// The device's attendance-record count in the "cmd" cache, without expiry.
inline constexpr std::string_view TRANSACTION_COUNT_CACHE = "transaction_count_%s";


}  // namespace host
