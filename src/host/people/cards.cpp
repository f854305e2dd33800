/*
 * Turns the card texts devices send into a stored card number: get_cardno decodes the bracketed
 * form pair by pair, and getNormalCard maps the empty forms to "" and passes other text through.
 */
#include "host/people/cards.h"

#include "host/base/errors.h"
#include "host/base/value.h"

namespace host {

namespace {

// "[" plus eight hexadecimal digits plus "00]" or "01]".
constexpr size_t kBracketedLength = 12;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks only the two ends; get_cardno checks the length and the digits.
bool has_bracket_shape(std::string_view card) {
  if (card.empty() || card.front() != '[' || card.size() < 4) return false;
  std::string_view end = card.substr(card.size() - 3);
  return end == "00]" || end == "01]";
}

// Only `a` is lowercased, so `b` must already be lowercase, as "none" is.
bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> get_cardno(std::string_view card) {
  if (!has_bracket_shape(card) || char_count(card) != kBracketedLength) return std::nullopt;
  // Twelve characters but more bytes: a pair holds a character outside ASCII.
  if (card.size() != kBracketedLength) throw ValueError("card pair is not hexadecimal: " + std::string(card));
  uint32_t number = 0;
  // Pair 3 is read first and each step shifts by one byte, so pair 0 lands least significant:
  // "[0100000000]" gives 1.
  for (int pair = 3; pair >= 0; --pair) {
    const int hi = hex_digit(card[1 + 2 * pair]);
    const int lo = hex_digit(card[2 + 2 * pair]);
    if (hi < 0 || lo < 0) throw ValueError("card pair is not hexadecimal: " + std::string(card));
    number = number * 256 + static_cast<uint32_t>(hi * 16 + lo);
  }
  return number;
}

std::string getNormalCard(std::string_view card_no) {
  if (card_no.empty() || card_no == "0" || equals_nocase(card_no, "none")) return "";
  // A bracketed text that holds 0 means no card, as "0" does.
  if (auto number = get_cardno(card_no)) return *number == 0 ? "" : std::to_string(*number);
  return std::string(card_no);
}

}  // namespace host
