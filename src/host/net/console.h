#pragma once
// The one way to print a console line. Lines go to stdout, failure reports
// to stderr; each call writes one whole line in one write, so lines of
// concurrent requests do not interleave. A line shows every control
// character of its text (line breaks and tabs too) as '?': one call is one
// line, and no device text can start a line of its own or drive the
// operator's terminal. A text of several lines (a body shown at DEBUG)
// is one line so.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace host {

void console_line(std::string_view text);
void console_error(std::string_view text);
// A failure report: the error's kind and message and the operation it
// happened in ("traceback" where the behaviour asks for one).
void console_report(const std::exception& e, std::string_view operation);

// A line about a record a request skipped. A device controls how many it
// sends, so a request prints at most kSkippedLinesPerRequest of them and one
// line with the count of the rest when it ends (SkippedLines). Outside a
// request every line is printed.
inline constexpr size_t kSkippedLinesPerRequest = 10;
void skipped_record_line(std::string_view text);

// The count of one request's skipped-record lines, on the fiber (or thread)
// that serves it, from construction to destruction.
class SkippedLines {
 public:
  SkippedLines();
  ~SkippedLines();
  SkippedLines(const SkippedLines&) = delete;
  SkippedLines& operator=(const SkippedLines&) = delete;

  void line(std::string_view text);

 private:
  size_t printed_ = 0;
  size_t held_back_ = 0;
  SkippedLines* outer_;
};

// Masks the values of the secret items (Passwd, password, QRCodeDecryptKey,
// RegistryCode, registrycode, SessionID) in device-sent or device-bound text,
// each whole up to the item separator of that text (TAB or line end in record
// lines; "&" in queries, "," in lists, else the line end).
std::string mask_secrets(std::string_view text);

}  // namespace host
