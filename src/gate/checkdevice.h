#pragma once
// Shared between the gate and the automatic registration.
#include <optional>
#include <string>

#include "gate/gate.h"

namespace gate::detail {

// What one request asks of the gate.
struct Asked {
  std::string sn;
  std::string options;
  std::string optional;
  std::string pushver;  // "" when absent
  bool has_pushver = false;
  int64_t product_type = 0;  // the requested product type
};

// Writes a refusal text, with its Content-Length unless told otherwise.
void refuse(Response& response, std::string_view text, bool with_length = true);

// The known-device steps: liveness key, pending and disabled refusals,
// client address, the full-option-request work.
std::optional<Terminal> known_device(const Module& m, Request& request, Response& response,
                                     Terminal device, const Asked& asked, Refusal& why);

// An unregistered serial number: automatic registration or refusal. A
// device it may register that it does not (its registration failed, or
// [devices] max_waiting devices already wait in the default area) is held
// back: refused, its uploads too, until its next options request.
std::optional<Terminal> register_device(const Module& m, Request& request, Response& response,
                                        const Asked& asked, Refusal& why);

}  // namespace gate::detail
