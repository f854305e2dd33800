#pragma once
// The one way to print a console line. Lines go to stdout, failure reports
// to stderr; each call writes one whole line in one write, so lines of
// concurrent requests do not interleave.
#include <exception>
#include <string>
#include <string_view>

namespace host {

void console_line(std::string_view text);
void console_error(std::string_view text);
// A failure report: the error's kind and message and the operation it
// happened in ("traceback" where the behaviour asks for one).
void console_report(const std::exception& e, std::string_view operation);

// Masks the values of the secret items (Passwd, password, QRCodeDecryptKey,
// RegistryCode, registrycode, SessionID) in device-sent or device-bound text,
// each whole up to the item separator of that text (TAB or line end in record
// lines; "&" in queries, "," in lists, else the line end).
std::string mask_secrets(std::string_view text);

}  // namespace host
