/*
 * Turns a request target into the Request's path, its decoded query and its raw QUERY_STRING, and
 * checks method names and IP address texts for the server. set_target strips the scheme and
 * authority of an absolute-form target and splits at the first '?'. It hands the rest to
 * parse_query, which decodes each item through url_unquote.
 */
#include "host/net/http.h"

#include <arpa/inet.h>

namespace host {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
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
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    // A repeated key keeps its first position and its last value.
    query.set(url_unquote(key, true), url_unquote(value, true));
  }
}

void Request::set_target(std::string_view target) {
  // An absolute-form target names the same path as its origin form.
  for (std::string_view scheme : {"http://", "https://"})
    if (starts_with_nocase(target, scheme)) {
      size_t slash = target.find('/', scheme.size());
      target = slash == target.npos ? std::string_view("/") : target.substr(slash);
    }
  size_t question = target.find('?');
  // The path is decoded without plus_as_blank, so a '+' in it stays '+'; meta keeps the query
  // undecoded.
  path = url_unquote(target.substr(0, question));
  std::string_view raw_query = question == target.npos ? std::string_view{} : target.substr(question + 1);
  parse_query(raw_query);
  meta.set("QUERY_STRING", std::string(raw_query));
}

bool is_known_method(std::string_view method) {
  // Walks kKnownMethods item by item at each ", "; the match is exact, so an empty or lower-case
  // method is refused.
  for (std::string_view rest = kKnownMethods; !rest.empty();) {
    const size_t comma = rest.find(", ");
    if (rest.substr(0, comma) == method) return true;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return false;
}

Response head_response() { return Response{}; }

bool is_ip_address(std::string_view text) {
  // inet_pton reads a C string: a NUL inside would end the text early.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string whole(text);
  // The buffer is sized for an IPv6 address, which also holds the four bytes of IPv4; inet_pton
  // returns 1 only for a whole valid address.
  unsigned char bytes[sizeof(in6_addr)];
  return inet_pton(AF_INET, whole.c_str(), bytes) == 1 || inet_pton(AF_INET6, whole.c_str(), bytes) == 1;
}

}  // namespace host
