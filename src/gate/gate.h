#pragma once
// The device gate and liveness: which device is speaking, whether it may be
// served, and the caches that remember it between requests.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gate/module.h"
#include "host/net/http.h"
#include "host/store/models.h"

namespace gate {

using host::Request;
using host::Response;
using host::Terminal;

inline constexpr std::string_view kUnknownDevice = "UNKNOWN Device";
inline constexpr std::string_view kNotAuthorized = "Not Authorized";

// Why the gate refused a device.
enum class Refusal {
  unknown,    // no device of that serial number, or none it could serve
  waiting,    // registered, waiting in the default area for an operator
  disabled,   // disabled by an operator
  held_back,  // a new device the server did not register for its own reasons
              // (a failure of the server, the waiting bound): its next
              // options request registers it
};

// The gate: the device record to serve, or none after writing the refusal
// into `response` (and its kind into `why`, when given). What it wrote is
// committed before it returns a device (within a request), so the handler
// reads its body off the writer.
std::optional<Terminal> checkDevice(const Module& m, Request& request, Response& response,
                                    Refusal* why = nullptr);

// The client address: the first non-empty item of the forwarded-for header
// when the peer is a trusted proxy and that item is an IPv4 or IPv6 address,
// else the peer address.
std::string get_real_ip(const Module& m, const Request& request);
// An access-control device of the push family, recognised by its Accept header.
bool is_ac_device(const Request& request);

// Liveness after a served request: last contact in the caches at once, and
// the record (taken over) into the device cache once the request's writes
// are committed (host::after_commit); a request that fails leaves the cached
// record as it was.
void checkAndSave(const Module& m, Terminal&& device);
// The field names in which two records differ (model order; alias, area,
// purpose and push_time left out).
std::vector<std::string> get_update_fields(const Terminal& device, const Terminal& pre_device);
// Sets Content-Length to the text's byte count and writes it.
Response& responseStr(Response& response, std::string_view str);

// Device feature test by feature name ("fptemp", "face", "push", ...).
bool DevIdentity(const Terminal& dev, std::string_view itype);

// Deletes the per-area cache entries of the areas of `emp`, or else of the
// employees in `id_list`.
void clear_area_device_cache(const Module& m, const host::Employee* emp,
                             const std::vector<int64_t>* id_list = nullptr, bool is_adding = true);

// ------------------------------------------------------------- handler frame

// What a handler built for a served device.
struct Answer {
  std::string text;
  // Refresh liveness and cache the device (checkAndSave) before answering.
  bool save_device = true;
};

using Work = std::function<Answer(Terminal& device)>;
// Turns the gate's refusal into the handler's own answer, when it has one.
using OnRefused = std::function<Response(Response refused)>;

// The frame every device handler follows: a new response, the gate, then
// for a served device the handler's work, checkAndSave, Content-Length and
// the answer. A refused request returns the gate's response (or what
// `on_refused` makes of it).
Response device_frame(const Module& m, Request& request, const Work& work,
                      const OnRefused& on_refused = {});

}  // namespace gate
