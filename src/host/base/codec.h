#pragma once
// Text encodings the devices use (UTF-8, GB18030, Latin-1) and Base64.
// Decoders return UTF-8; the strict ones throw EncodingError.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// One UTF-8 character: its code point and its length in bytes.
struct Utf8Char {
  char32_t code;
  size_t length;
};
// The character starting at s[pos], or nullopt when the bytes there are not a
// valid sequence (overlong, surrogate, above U+10FFFF, truncated, stray byte).
std::optional<Utf8Char> read_utf8(std::string_view s, size_t pos);
// Appends the UTF-8 form of a code point (which must be a valid scalar value).
void append_utf8(std::string& out, char32_t code);

bool is_utf8(std::string_view bytes);
// The bytes unchanged when they are valid UTF-8; throws EncodingError otherwise.
std::string decode_utf8(std::string_view bytes);

// GB18030 bytes to UTF-8; invalid or incomplete sequences throw EncodingError.
std::string decode_gb18030(std::string_view bytes);
// UTF-8 to GB18030; invalid UTF-8 or an unencodable character throws EncodingError.
std::string encode_gb18030(std::string_view utf8);

// Any bytes as readable text: GB18030 where they are valid GB18030, every
// other byte read as Latin-1.
std::string decode_gb18030_or_latin1(std::string_view bytes);

// Latin-1 bytes to UTF-8: every byte is the code point of the same number.
std::string decode_latin1(std::string_view bytes);
// Any bytes as readable text: UTF-8 where they are valid UTF-8, every other
// byte read as Latin-1.
std::string decode_utf8_or_latin1(std::string_view bytes);

// The one decoder of device bodies: text in the device's encoding (GB18030
// for a GB18030 device, UTF-8 for any other) stays as sent, and every byte
// not valid in it reads as Latin-1, so a stray byte touches its own record
// only and no body is refused for its bytes. A body of another device that is
// wholly valid GB18030, and holds no more bytes of UTF-8 characters than
// bytes outside them, is read as GB18030: older devices send GB18030 without
// saying so; a GB18030 device's body that is valid UTF-8 and not valid
// GB18030 is read as UTF-8. A byte-order mark at the start is no text.
std::string decode_device_text(std::string_view bytes, bool gb18030);

// Lenient Base64 reader: characters outside the alphabet are skipped, the
// first "=" that completes a group ends the data. A final group that cannot
// be completed throws ValueError("Incorrect padding").
std::string b64decode(std::string_view text);
// Standard alphabet, padded with "=".
std::string b64encode(std::string_view bytes);

}  // namespace host
