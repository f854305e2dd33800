/*
 * Builds the option maps and tokens the server sends devices. It also answers the two verification
 * services the server does not offer.
 */
#include "host/devices/server_options.h"

#include <cctype>

#include "host/base/errors.h"
#include "host/config/settings.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/models.h"

namespace host {

namespace {

// What a server without [att_params] sends.
const Map& att_defaults() {
  // Read from a default-constructed Settings once, on first use, and kept for the life of the
  // process.
  static const Map defaults = Settings().table("att_params");
  return defaults;
}

// Both values end up inside option lines that devices parse: nothing but
// the ten letters and digits they expect may reach them.
std::string panel_token(const Host& host, std::string_view setting) {
  std::string value = text(host.settings.get(setting));
  // The length must be exactly ten, and each byte must pass isalnum; a multi-byte character fails.
  bool plain = value.size() == 10;
  for (unsigned char c : value) plain = plain && std::isalnum(c);
  if (!plain) throw ValueError(std::string(setting) + " must be ten letters and digits");
  return value;
}

}  // namespace

std::string registry_code(const Host& host) { return panel_token(host, "REGISTRY_CODE"); }
std::string session_id(const Host& host) { return panel_token(host, "SESSION_ID"); }

Map getoptionsAttParam(const Host& host, const Terminal* /*device*/) {
  Map out = att_defaults();
  // Configured values override the defaults key by key; keys only the defaults have still go out.
  for (auto& [k, v] : att_params_sent(host.settings)) out.set(k, v);
  return out;
}

Map get_options_qrcode(const Host& host, const Terminal& /*device*/) {
  Map out;
  // Only these two keys are copied; any other [qrcode] entry is never sent.
  for (auto& [k, v] : host.settings.table("qrcode"))
    if (k == "QRCodeDecryptType" || k == "QRCodeDecryptKey") out.set(k, v);
  return out;
}

const std::vector<std::string>& REQUIRE_OPTIONS() {
  // Built once on first call and returned by reference thereafter.
  static const std::vector<std::string> names{
      "~DeviceName",        "FWVersion",        "IPAddress",          "PushVersion",
      "~Platform",          "~OEMVendor",       "Language",           "~MaxUserCount",
      "~MaxAttLogCount",    "~MaxFingerCount",  "UserCount",          "FPCount",
      "FaceCount",          "TransactionCount", "FingerFunOn",        "FaceFunOn",
      "PvFunOn",            "FvFunOn",          "LockFunOn",          "PhotoFunOn",
      "BioPhotoFun",        "BioDataFun",       "MultiBioDataSupport", "MultiBioPhotoSupport",
      "MultiBioVersion",    "FPVersion",        "FaceVersion",        "FvVersion",
      "PvVersion",          "MaskDetectionFunOn", "IRTempDetectionFunOn", "UserPicURLFunOn",
  };
  return names;
}

std::string processBackgroundServer(const Request& /*request*/, const Terminal& device) {
  // Writes one console line for every such request and answers an empty text.
  console_line("Background verification is not offered by this server: " + device.sn);
  return "";
}

std::string processAuthServer(const Request& /*request*/, const Terminal& device) {
  console_line("Device authentication is not offered by this server: " + device.sn);
  return "";
}

}  // namespace host
