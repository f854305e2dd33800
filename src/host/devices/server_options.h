#pragma once
// What the server tells devices about itself: its attendance options, the
// QR-code settings, the options it wants devices to report, and the two
// verification services it does not offer.
#include <string>
#include <vector>

#include "host/base/value.h"

namespace host {

class Host;
class Request;
struct Terminal;

// The server's attendance options ([att_params] over built-in defaults):
// "ErrorDelay", "Delay", "TransTimes", "TransInterval", "TransType",
// "Realtime", a whole number given as a text in its plain form. The device
// is accepted for a per-device policy later.
Map getoptionsAttParam(const Host& host, const Terminal* device = nullptr);

// The QR-code settings sent to devices ([qrcode] QRCodeDecryptType,
// QRCodeDecryptKey); only the entries the settings have.
Map get_options_qrcode(const Host& host, const Terminal& device);

// The options this server reads from the device-information text.
const std::vector<std::string>& REQUIRE_OPTIONS();

// The registration code and the session identifier access panels are sent
// (settings REGISTRY_CODE and SESSION_ID), read each time. Each must be ten
// letters and digits; anything else is a ValueError naming the setting.
std::string registry_code(const Host& host);
std::string session_id(const Host& host);

// Background verification and device authentication: this server offers
// neither, so both answer an empty text and grant nothing.
std::string processBackgroundServer(const Request& request, const Terminal& device);
std::string processAuthServer(const Request& request, const Terminal& device);

}  // namespace host
