#include "host/base/codec.h"

#include <fmt/core.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/base/errors.h"
#include "host/base/records.h"

namespace host {

std::optional<Utf8Char> read_utf8(std::string_view s, size_t pos) {
  if (pos >= s.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return Utf8Char{b0, 1};

  size_t length;
  char32_t code;
  char32_t smallest;  // below this the sequence is an overlong form
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, code = b0 & 0x1F, smallest = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, smallest = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, code = b0 & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Utf8Char{code, length};
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

namespace {

// Offset of the first byte that does not start a valid UTF-8 character, or npos.
size_t first_invalid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    // ASCII, the bulk of every body, eight bytes at a time.
    uint64_t word;
    if (s.size() - pos >= sizeof word) {
      std::memcpy(&word, s.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto c = read_utf8(s, pos);
    if (!c) return pos;
    pos += c->length;
  }
  return std::string_view::npos;
}

// One conversion descriptor per call: descriptors carry shift state and must
// not be shared between threads.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw EncodingError(fmt::format("no conversion from {} to {}", from, to));
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all of `in`. A byte sequence the source encoding does not hold
  // goes to `bad(errno, offset of its first byte)`, which throws
  // EncodingError or gives the text that stands for that first byte; the
  // conversion goes on after it.
  template <class Bad>
  std::string run(std::string_view in, Bad bad) {
    // Sized for text that keeps its length; grows on E2BIG.
    std::string out(in.size() + 16, '\0');
    size_t used = 0;
    char* in_ptr = const_cast<char*>(in.data());
    size_t in_left = in.size();
    // With the input done, one more call writes any pending shift sequence.
    bool flushing = false;
    for (;;) {
      char* out_ptr = out.data() + used;
      size_t out_left = out.size() - used;
      size_t r = flushing ? iconv(cd_, nullptr, nullptr, &out_ptr, &out_left)
                          : iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left);
      used = static_cast<size_t>(out_ptr - out.data());
      if (r != static_cast<size_t>(-1)) {
        if (flushing) break;
        flushing = true;
      } else if (errno == E2BIG) {
        out.resize(out.size() * 2);
      } else {
        const std::string stand_in = bad(errno, static_cast<size_t>(in_ptr - in.data()));
        if (out.size() - used < stand_in.size()) out.resize(out.size() * 2 + stand_in.size());
        std::copy(stand_in.begin(), stand_in.end(), out.begin() + static_cast<std::ptrdiff_t>(used));
        used += stand_in.size();
        ++in_ptr;
        --in_left;
      }
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t cd_;
};

// Some bytes as text in one encoding, each byte not in it read as Latin-1,
// and how many bytes were so read.
struct Reading {
  std::string text;
  size_t unread = 0;
};

Reading read_gb18030(Converter& conv, std::string_view bytes) {
  Reading r;
  r.text = conv.run(bytes, [&](int, size_t at) {
    ++r.unread;
    return decode_latin1(bytes.substr(at, 1));
  });
  return r;
}

constexpr std::string_view kB64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> b64_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kB64Alphabet.size(); ++i)
    t[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Table = b64_table();

}  // namespace

bool is_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

std::string decode_utf8(std::string_view bytes) {
  if (auto bad = first_invalid_utf8(bytes); bad != std::string_view::npos)
    throw EncodingError(fmt::format("invalid UTF-8 at byte {}", bad));
  return std::string(bytes);
}

std::string decode_gb18030(std::string_view bytes) {
  Converter conv("UTF-8", "GB18030");
  return conv.run(bytes, [](int err, size_t at) -> std::string {
    throw EncodingError(err == EINVAL ? fmt::format("incomplete GB18030 sequence at byte {}", at)
                                      : fmt::format("invalid GB18030 at byte {}", at));
  });
}

std::string decode_gb18030_or_latin1(std::string_view bytes) {
  Converter conv("UTF-8", "GB18030");
  return read_gb18030(conv, bytes).text;
}

std::string encode_gb18030(std::string_view utf8) {
  // Checked here first: the converter's own UTF-8 reader is more lenient.
  if (auto bad = first_invalid_utf8(utf8); bad != std::string_view::npos)
    throw EncodingError(fmt::format("invalid UTF-8 at byte {}", bad));
  Converter conv("GB18030", "UTF-8");
  return conv.run(utf8, [](int, size_t at) -> std::string {
    throw EncodingError(fmt::format("character at byte {} cannot be encoded in GB18030", at));
  });
}

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string decode_utf8_or_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos;
    } else if (auto valid = read_utf8(bytes, pos)) {
      out.append(bytes.substr(pos, valid->length));
      pos += valid->length;
    } else {
      append_utf8(out, c);
      ++pos;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF", kGb18030Mark = "\x84\x31\x95\x33";

}  // namespace

size_t byte_order_mark_size(std::string_view bytes) {
  for (const std::string_view mark : {kUtf8Mark, kGb18030Mark})
    if (bytes.starts_with(mark)) return mark.size();
  return 0;
}

namespace {

size_t stray_utf8_bytes(std::string_view bytes) {
  size_t stray = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
    } else if (auto c = read_utf8(bytes, pos)) {
      pos += c->length;
    } else {
      ++stray, ++pos;
    }
  }
  return stray;
}

// One record of a body valid in neither encoding: valid UTF-8, else valid
// GB18030, else read in the one that leaves fewer bytes unread (on a tie
// UTF-8). ASCII records, most of any body, cost one scan.
void append_record(std::string& out, std::string_view record, Converter& gb) {
  if (is_utf8(record)) {
    out.append(record);
    return;
  }
  Reading as_gb = read_gb18030(gb, record);
  if (as_gb.unread == 0) {
    out.append(as_gb.text);
    return;
  }
  out.append(stray_utf8_bytes(record) <= as_gb.unread ? decode_utf8_or_latin1(record) : as_gb.text);
}

std::string decode_body(std::string_view bytes, TextOrder order) {
  // Most bodies are ASCII, so valid UTF-8: read once, copied once.
  if (order == TextOrder::utf8_first && is_utf8(bytes)) return std::string(bytes);
  Converter gb("UTF-8", "GB18030");
  Reading as_gb = read_gb18030(gb, bytes);
  if (as_gb.unread == 0) return std::move(as_gb.text);
  if (order == TextOrder::gb18030_first && is_utf8(bytes)) return std::string(bytes);

  // Valid in neither: each record on its own, its line end kept as sent.
  std::string out;
  out.reserve(as_gb.text.size());
  size_t pos = 0;
  while (auto record = next_line(bytes, pos)) {
    append_record(out, *record, gb);
    const size_t record_end = static_cast<size_t>(record->data() - bytes.data()) + record->size();
    out.append(bytes.substr(record_end, pos - record_end));
  }
  return out;
}

}  // namespace

std::string decode_device_text(std::string_view bytes, TextOrder order) {
  if (bytes.starts_with(kUtf8Mark)) bytes.remove_prefix(kUtf8Mark.size());
  std::string text = decode_body(bytes, order);
  // Read as GB18030, its mark is U+FEFF now; read otherwise, it is text.
  if (bytes.starts_with(kGb18030Mark) && text.starts_with(kUtf8Mark)) text.erase(0, kUtf8Mark.size());
  return text;
}

std::string b64decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;  // data characters read in the current group of four
  int pads = 0;      // "=" seen since the last data character
  uint32_t left = 0;
  for (char ch : text) {
    if (ch == '=') {
      // "=" only counts once two data characters of the group are in; when it
      // completes the group, the data ends here and the rest is ignored.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int v = kB64Table[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = static_cast<uint32_t>(v);
        quad_pos = 1;
        break;
      case 1:
        out += static_cast<char>((left << 2) | (v >> 4));
        left = v & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (v >> 2));
        left = v & 0x03;
        quad_pos = 3;
        break;
      default:
        out += static_cast<char>((left << 6) | v);
        quad_pos = 0;
        break;
    }
  }
  if (quad_pos != 0) throw ValueError("Incorrect padding");
  return out;
}

std::string b64encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64Alphabet[n >> 18];
    out += kB64Alphabet[(n >> 12) & 0x3F];
    out += kB64Alphabet[(n >> 6) & 0x3F];
    out += kB64Alphabet[n & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out += kB64Alphabet[n >> 18];
    out += kB64Alphabet[(n >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64Alphabet[n >> 18];
    out += kB64Alphabet[(n >> 12) & 0x3F];
    out += kB64Alphabet[(n >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

}  // namespace host
