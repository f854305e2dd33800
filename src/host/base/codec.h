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

// Which encoding a whole body is tried in first: UTF-8, as for every body a
// device sends, or GB18030, as for a registration body.
enum class TextOrder { utf8_first, gb18030_first };

// The one decoder of device bodies, whatever the device's language: a body
// valid in the first encoding of the order is read in it, else a body valid
// in the other; a body valid in neither is read record by record (each line,
// its line end kept as sent): a record valid in UTF-8 is UTF-8, else one
// valid in GB18030 is GB18030, else it is read in the one that leaves fewer
// bytes unread (on a tie UTF-8), each unread byte as Latin-1. So a stray byte touches its own
// record only and no body is refused for its bytes. A byte-order mark at the
// start is no text. Linear in the body; an ASCII body is one scan and a copy.
std::string decode_device_text(std::string_view bytes, TextOrder order = TextOrder::utf8_first);

// Length of the byte-order mark, in UTF-8's or GB18030's form, that starts
// the bytes; 0 when none does.
size_t byte_order_mark_size(std::string_view bytes);

// Lenient Base64 reader: characters outside the alphabet are skipped, the
// first "=" that completes a group ends the data. A final group that cannot
// be completed throws ValueError("Incorrect padding").
std::string b64decode(std::string_view text);
// Standard alphabet, padded with "=".
std::string b64encode(std::string_view bytes);

}  // namespace host
