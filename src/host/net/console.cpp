#include "host/net/console.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "host/base/errors.h"
#include "host/base/text.h"
#include "host/net/fibers.h"

namespace host {

namespace {

void write_line(std::FILE* out, std::string_view text) {
  std::string line = printable(text);
  line.push_back('\n');
  // One fwrite per line: stdio locks the stream for the call.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

constexpr std::string_view kSecretKeys[] = {"Passwd", "password", "QRCodeDecryptKey",
                                            "RegistryCode", "registrycode", "SessionID"};

bool is_item_start(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ' ' || c == '?' ||
         c == ';';
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The character that ends a secret value besides a line end: the text's own
// item separator. A record text (one holding a TAB) separates by TAB, a query
// by "&", a list by ","; after a blank, ";" or at the start of a line the value
// runs to the line end. A separator of another kind inside the value is part
// of it ("Passwd=Sec1,Leak2&Leak3" is one password).
char value_end(std::string_view text, size_t item_start) {
  if (text.find('\t') != std::string_view::npos) return '\t';
  const char opener = item_start == 0 ? '\n' : text[item_start - 1];
  if (opener == '&' || opener == '?') return '&';
  if (opener == ',') return ',';
  return '\n';
}

}  // namespace

void console_line(std::string_view text) { write_line(stdout, text); }

void console_error(std::string_view text) { write_line(stderr, text); }

namespace {

SkippedLines*& current_skipped_lines() {
  return reinterpret_cast<SkippedLines*&>(fibers::local(fibers::Slot::console));
}

}  // namespace

void skipped_record_line(std::string_view text) {
  if (SkippedLines* counter = current_skipped_lines()) return counter->line(text);
  write_line(stdout, cut_line(text));
}

SkippedLines::SkippedLines() : outer_(current_skipped_lines()) { current_skipped_lines() = this; }

SkippedLines::~SkippedLines() {
  current_skipped_lines() = outer_;
  if (held_back_ > 0)
    write_line(stdout, fmt::format("[*]{} more skipped-record lines of this request not printed", held_back_));
}

void SkippedLines::line(std::string_view text) {
  if (printed_ >= kSkippedLinesPerRequest) {
    ++held_back_;
    return;
  }
  ++printed_;
  write_line(stdout, cut_line(text));
}

void console_report(const std::exception& e, std::string_view operation) {
  std::string line = "Traceback: ";
  line += error_kind(e);
  line += ": ";
  line += e.what();
  line += " (in ";
  line += operation;
  line += ")";
  write_line(stderr, line);
}

std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    if (i == 0 || is_item_start(text[i - 1])) {
      for (auto key : kSecretKeys) {
        if (text.compare(i, key.size(), key) == 0 && i + key.size() < text.size() &&
            text[i + key.size()] == '=') {
          const char end = value_end(text, i);
          out.append(key);
          out.append("=******");
          i += key.size() + 1;
          while (i < text.size() && text[i] != end && !is_line_end(text[i])) ++i;
          masked = true;
          break;
        }
      }
    }
    if (!masked) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace host
