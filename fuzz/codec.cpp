// The text codecs: strict UTF-8 and GB18030, Latin-1, Base64. Each decoder
// either refuses or gives UTF-8 that encodes back to the same bytes; the
// lenient ones give UTF-8 always, the strict decoder's text where it has one.
// The device-text decoder gives UTF-8 with the body's line ends and "="
// signs where they were (a result's file is found by them), and a console
// line of any bytes is UTF-8 without a control character.
#include <algorithm>

#include "fuzz_host.h"
#include "host/base/codec.h"
#include "host/base/errors.h"
#include "host/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);

  const bool utf8 = host::is_utf8(in);
  try {
    if (host::decode_utf8(in) != in || !utf8) __builtin_trap();
  } catch (const host::EncodingError&) {
    if (utf8) __builtin_trap();
  }
  const std::string lenient_gb = host::decode_gb18030_or_latin1(in);
  if (!host::is_utf8(lenient_gb)) __builtin_trap();
  try {
    const std::string text = host::decode_gb18030(in);
    if (!host::is_utf8(text)) __builtin_trap();
    if (host::encode_gb18030(text) != in) __builtin_trap();
    if (lenient_gb != text) __builtin_trap();
  } catch (const host::EncodingError&) {
  }
  if (utf8 && host::decode_gb18030(host::encode_gb18030(in)) != in) __builtin_trap();
  if (!host::is_utf8(host::decode_latin1(in))) __builtin_trap();
  const std::string readable = host::decode_utf8_or_latin1(in);
  if (!host::is_utf8(readable) || (utf8 && readable != in)) __builtin_trap();

  const auto count = [](std::string_view s, char c) { return std::count(s.begin(), s.end(), c); };
  for (const auto order : {host::TextOrder::utf8_first, host::TextOrder::gb18030_first}) {
    const std::string text = host::decode_device_text(in, order);
    if (!host::is_utf8(text)) __builtin_trap();
    if (count(text, '\n') != count(in, '\n') || count(text, '=') != count(in, '=')) __builtin_trap();
  }
  const std::string shown = host::printable(in);
  if (!host::is_utf8(shown) || host::has_control_chars(shown)) __builtin_trap();

  if (host::b64decode(host::b64encode(in)) != in) __builtin_trap();
  try {
    host::b64decode(in);
  } catch (const host::Error&) {
  }
  return 0;
}
