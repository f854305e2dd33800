#pragma once
// Card numbers between the devices' forms and the stored one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The card number a bracketed card text holds: "[", four pairs of
// hexadecimal digits (least significant byte first), then "00]" or "01]",
// twelve characters in all. None for any other text; ValueError when a pair
// is not two hexadecimal digits.
std::optional<uint32_t> get_cardno(std::string_view card);

// The card text a device receives for a stored card number: empty for no
// card ("", "0", "none"), the decimal number for a bracketed text, else the
// stored text as it is. A bracketed text with a bad pair throws ValueError.
std::string getNormalCard(std::string_view card_no);

}  // namespace host
