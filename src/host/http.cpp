/*
 * Decodes percent escapes, splits a raw query string into the request's query dictionary, and
 * makes the empty default response.
 */
#include "host/http.h"

namespace host {

namespace {

// The value of one hex digit in either case, or -1 for any other character; a -1 leaves the escape
// undecoded.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_unquote(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_blank) {
      out.push_back(' ');
      continue;
    }
    // A '%' needs two characters after it, so "%4" at the end or "%zz" is copied as written; "%4a"
    // gives 4*16+10 = 74, 'J'.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

void Request::parse_query(std::string_view raw) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Empty items, as between "&&", add nothing; an item without '=' gets an empty value.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    // A repeated key keeps its first position and its last value.
    query.set(url_unquote(key, true), url_unquote(value, true));
  }
}

Response head_response() { return Response{}; }

}  // namespace host
