#include "host/base/codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/base/errors.h"

namespace host {
namespace {

using namespace std::string_literals;

TEST(CodecUtf8, AcceptsValidTextUnchanged) {
  const std::string cases[] = {
      "",
      "plain ASCII",
      "nul\0inside"s,
      "\x7f",              // U+007F
      "\xc2\x80",          // U+0080
      "\xdf\xbf",          // U+07FF
      "\xe0\xa0\x80",      // U+0800
      "\xed\x9f\xbf",      // U+D7FF, just below the surrogates
      "\xee\x80\x80",      // U+E000, just above them
      "\xef\xbf\xbf",      // U+FFFF
      "\xf0\x90\x80\x80",  // U+10000
      "\xf4\x8f\xbf\xbf",  // U+10FFFF
      "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",
  };
  for (auto& s : cases) {
    EXPECT_TRUE(is_utf8(s)) << s;
    EXPECT_EQ(decode_utf8(s), s);
  }
}

TEST(CodecUtf8, RejectsMalformedSequences) {
  const char* cases[] = {
      "\xc0\xaf",            // overlong "/"
      "\xc1\xbf",            // overlong U+007F
      "\xe0\x80\xaf",        // overlong, three bytes
      "\xe0\x9f\xbf",        // overlong U+07FF
      "\xf0\x80\x80\xaf",    // overlong, four bytes
      "\xf0\x8f\xbf\xbf",    // overlong U+FFFF
      "\xed\xa0\x80",        // U+D800
      "\xed\xbf\xbf",        // U+DFFF
      "\xed\xa0\xbd\xed\xb8\x80",  // a surrogate pair written as two characters
      "\xf4\x90\x80\x80",    // U+110000
      "\xf5\x80\x80\x80",
      "\xe4\xb8",            // truncated at the end
      "\xf0\x9f\x98",
      "\xe4\xb8\x61",        // truncated before another character
      "\x80",                // stray continuation byte
      "\xff",
      "\xfe",
      "ok until here \xc3",
  };
  for (const char* s : cases) {
    EXPECT_FALSE(is_utf8(s)) << s;
    EXPECT_THROW(decode_utf8(s), EncodingError) << s;
  }
}

TEST(CodecUtf8, ReadsAndWritesCodePoints) {
  const char32_t codes[] = {0x0, 0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x4E2D, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  for (char32_t code : codes) {
    std::string s = "x";
    append_utf8(s, code);
    auto c = read_utf8(s, 1);
    ASSERT_TRUE(c) << static_cast<uint32_t>(code);
    EXPECT_EQ(c->code, code);
    EXPECT_EQ(c->length, s.size() - 1);
  }
  EXPECT_FALSE(read_utf8("abc", 3));
}

TEST(CodecGb18030, RoundTripsChineseText) {
  const struct {
    std::string utf8, gb;
  } cases[] = {
      {"", ""},
      {"ID=42\tName=x", "ID=42\tName=x"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xd6\xd0\xce\xc4"},        // two-byte codes
      {"\xe5\xbc\xa0\xe4\xb8\x89 01", "\xd5\xc5\xc8\xfd 01"},  // with ASCII
      {"\xc2\x80", "\x81\x30\x81\x30"},                        // four-byte codes
      {"\xf0\x9f\x98\x80", "\x94\x39\xfc\x36"},                // beyond the BMP
  };
  for (auto& c : cases) {
    EXPECT_EQ(encode_gb18030(c.utf8), c.gb) << c.utf8;
    EXPECT_EQ(decode_gb18030(c.gb), c.utf8) << c.utf8;
  }

  // Long enough for the output to outgrow the converter's first buffer.
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\xe8\x80\x83\xe5\x8b\xa4 ";
  const std::string gb = encode_gb18030(long_text);
  EXPECT_EQ(gb.size(), 5000u * 5);
  EXPECT_EQ(decode_gb18030(gb), long_text);
}

TEST(CodecGb18030, DecodeRejectsInvalidAndIncompleteBytes) {
  const char* cases[] = {
      "\x80",              // not a lead byte
      "\xff",
      "ab\xd6",            // lead byte without its trail
      "\xd6\x7f",          // trail byte out of range
      "\x81\x30",          // half of a four-byte code
      "\x81\x30\x81",
      "\x81\x30\xff\x30",
  };
  for (const char* s : cases) EXPECT_THROW(decode_gb18030(s), EncodingError) << s;

  try {
    decode_gb18030("ab\xd6");
    FAIL();
  } catch (const EncodingError& e) {
    EXPECT_NE(std::string(e.what()).find("byte 2"), std::string::npos) << e.what();
  }
}

// Text of a device with bytes not in its encoding: each such byte is read
// as Latin-1 and the text after it as GB18030 again.
TEST(CodecGb18030, LenientDecodeReadsStrayBytesAsLatin1) {
  const struct {
    std::string gb, utf8;
  } cases[] = {
      {"", ""},
      {"\xd6\xd0\xce\xc4", "\u4e2d\u6587"},
      {"\x80", "\u0080"},
      {"\xd6\xd0\xff\xce\xc4", "\u4e2d\u00ff\u6587"},  // a stray byte between two codes
      {"ab\xd6", "ab\u00d6"},                          // a lead byte without its trail
      {"\xd6\x0a\xd6\xd0", "\u00d6\n\u4e2d"},          // a lead byte before a line end
      {"\x81\x30\xd6\xd0", "\u00810\u4e2d"},           // half of a four-byte code
      {"\x81\x30\xff\x30", "\u00810\u00ff0"},
  };
  for (auto& c : cases) EXPECT_EQ(decode_gb18030_or_latin1(c.gb), c.utf8) << c.gb;

  // Stray bytes all along: their text outgrows the converter's first buffer.
  std::string gb, utf8;
  for (int i = 0; i < 20000; ++i) gb += "\xff\xd6\xd0", utf8 += "\u00ff\u4e2d";
  EXPECT_EQ(decode_gb18030_or_latin1(gb), utf8);
}

// The one reading of a device body, whatever the device: valid UTF-8 is
// UTF-8, else valid GB18030 is GB18030 (a registration body the other way
// round); a body valid in neither record by record in that order, a record
// valid in neither in the encoding that leaves fewer bytes unread (a tie:
// UTF-8), each unread byte as Latin-1.
TEST(CodecDeviceText, ReadsEachBodyUtf8FirstThenGb18030ThenRecordByRecord) {
  constexpr auto utf8_first = TextOrder::utf8_first, gb_first = TextOrder::gb18030_first;
  const struct {
    const char* name;
    std::string bytes;
    TextOrder order;
    std::string text;
  } cases[] = {
      {"ASCII", "USER PIN=1\n", utf8_first, "USER PIN=1\n"},
      {"UTF-8", "Jos\xc3\xa9 M\xc3\xbcller", utf8_first, "Jos\u00e9 M\u00fcller"},
      // Three-byte characters in even number: valid GB18030 too.
      {"UTF-8 valid in both", "\xe5\xbc\xa0\xe4\xbc\x9f", utf8_first, "\u5f20\u4f1f"},
      {"UTF-8 valid in both, registration", "\xe5\xbc\xa0\xe4\xbc\x9f", gb_first, "\u5bee\u72b1\u7d35"},
      {"UTF-8 only, registration", "5\xe2\x82\xac", gb_first, "5\u20ac"},
      {"GB18030", "\xd6\xd0\xce\xc4", utf8_first, "\u4e2d\u6587"},
      // Two of its three characters form UTF-8 characters by chance.
      {"GB18030 partly UTF-8", "\xd4\xac\xd3\xb1\xc5\xf4", utf8_first, "\u8881\u9896\u9e4f"},
      // A Latin-1 name and a Latin-1 byte that all make GB18030 codes.
      {"Latin-1 valid GB18030", "M\xfcller", utf8_first, "M\u9eeeler"},
      {"UTF-8 and a Latin-1 byte, valid GB18030", "Jos\xc3\xa9 M\xc3\xbcller\nRen\xe9""e\n", utf8_first,
       "Jos\u8305 M\u7709ller\nRen\u9591\n"},
      // Valid in neither: each record alone, the stray byte's own read as
      // Latin-1 and the others in their encodings.
      {"GB18030, one stray byte", "\xcd\xf5\xd0\xe3\xd3\xa2\n\xc0\xee\xff\r\n\xd4\xac\xd3\xb1\xc5\xf4\n", utf8_first,
       "\u738b\u79c0\u82f1\n\u674e\u00ff\r\n\u8881\u9896\u9e4f\n"},
      {"UTF-8 and GB18030 records, one stray byte", "\xc5\x81ucja\n\xd5\xc5\xce\xb0\nZofia\xff", utf8_first,
       "\u0141ucja\n\u5f20\u4f1f\nZofia\u00ff"},
      // Records of a registration body as well.
      {"UTF-8 and GB18030 records, one stray byte, registration", "\xc5\x81ucja\n\xd5\xc5\xce\xb0\n\xff", gb_first,
       "\u0141ucja\n\u5f20\u4f1f\n\u00ff"},
      // A record valid in neither: fewer bytes unread as GB18030 ...
      {"fewer unread as GB18030", "\xd6\xd0\xce\xc4\xff", utf8_first, "\u4e2d\u6587\u00ff"},
      // ... or as UTF-8 (a registration body too) ...
      {"fewer unread as UTF-8", "5\xe2\x82\xac\xff", gb_first, "5\u20ac\u00ff"},
      // ... or as many: UTF-8.
      {"a tie", "\xc3\xa9\xff", utf8_first, "\u00e9\u00ff"},
      {"a tie, registration", "\xc3\xa9\xff", gb_first, "\u00e9\u00ff"},
      {"Latin-1", "Ren\xe9\xff", utf8_first, "Ren\u00e9\u00ff"},
      // Line ends where they were: CR LF, LF, a CR inside a record, a final CR.
      {"line ends kept", "a\xc3\r\n\xd6\xd0\nx\ry\xff\n\xc3\xa9\r", utf8_first,
       "a\u00c3\r\n\u4e2d\nx\ry\u00ff\n\u00e9\r"},
      {"a stray byte before =", "\xd6=\xd6\xd0", utf8_first, "\u00d6=\u4e2d"},
      {"UTF-8 mark", "\xef\xbb\xbfUSER PIN=1", utf8_first, "USER PIN=1"},
      {"UTF-8 mark, GB18030 body", "\xef\xbb\xbf\xd6\xd0", utf8_first, "\u4e2d"},
      {"GB18030 mark", "\x84\x31\x95\x33\xd6\xd0", utf8_first, "\u4e2d"},
      {"GB18030 mark, registration", "\x84\x31\x95\x33\xd6\xd0", gb_first, "\u4e2d"},
      {"GB18030 mark, one stray byte", "\x84\x31\x95\x33\xd6\xd0\n\xff", utf8_first, "\u4e2d\n\u00ff"},
      {"mark later in the body", "a\xef\xbb\xbf", utf8_first, "a\ufeff"},
      {"only a mark", "\xef\xbb\xbf", utf8_first, ""},
  };
  for (auto& c : cases) EXPECT_EQ(decode_device_text(c.bytes, c.order), c.text) << c.name;
}

// Real names in many scripts, each body as a device sends it in UTF-8 and
// in GB18030: every name reads back as it was written, alone in its body
// and beside the others.
TEST(CodecDeviceText, NamesInEveryScriptSurviveBothEncodings) {
  const std::vector<std::string> names = {
      "张伟", "王芳", "李娜", "刘洋", "陈静", "杨磊", "赵敏", "黄勇", "周杰", "吴霞",  // Chinese, two characters
      "袁颖鹏", "王秀英", "李建国", "张丽华", "刘志强", "陈晓明", "杨秀兰", "赵海燕", "孙建华", "马云飞",
      "Łucja Wiśniewska", "Zofia Dąbrowska", "Paweł Kowalczyk", "Grzegorz Brzęczyszczykiewicz",  // Polish
      "Ольга Петренко", "Дмитрий Соколов", "Анна Кузнецова", "Юрій Шевченко",  // Cyrillic
      "Ελένη Παπαδοπούλου", "Γιώργος Νικολάου",                                   // Greek
      "محمد العلي", "فاطمة الزهراء",                                               // Arabic
      "דוד לוי", "שרה כהן",                                                        // Hebrew
      "佐藤 花子", "鈴木 一郎", "たなか ゆき",                                      // Japanese
      "김민준", "이서연", "박지훈",                                                // Korean
      "Nguyễn Văn Đức", "Trần Thị Hương",                                          // Vietnamese
      "Çağrı Öztürk", "Şule Yılmaz",                                               // Turkish
      "José Müller", "Jürgen Weiß", "Jiří Dvořák",                                 // Latin with accents
      "สมชาย ใจดี", "अनीता शर्मा", "Արամ Պետրոսյան", "ნინო ბერიძე",               // Thai, Devanagari, Armenian, Georgian
  };
  const auto record = [](const std::string& name) { return "USER PIN=1\tName=" + name + "\tPri=0\r\n"; };
  std::string all;
  size_t wrong = 0;
  for (const auto& name : names) {
    all += record(name);
    for (const std::string& body : {record(name), encode_gb18030(record(name))}) {
      const std::string text = decode_device_text(body);
      if (text != record(name)) ++wrong, ADD_FAILURE() << name << " read as " << text;
    }
  }
  EXPECT_EQ(decode_device_text(all), all);
  EXPECT_EQ(decode_device_text(encode_gb18030(all)), all);
  EXPECT_EQ(wrong, 0u) << "of " << names.size() * 2;
}

TEST(CodecGb18030, EncodeRejectsTextThatIsNotUtf8) {
  const char* cases[] = {
      "\xed\xa0\x80",    // a lone surrogate has no code
      "\xc0\xaf",        // overlong
      "\xe4\xb8",        // truncated
      "\xd6\xd0",        // already GB18030
      "\xf4\x90\x80\x80",
  };
  for (const char* s : cases) EXPECT_THROW(encode_gb18030(s), EncodingError) << s;
}

TEST(CodecLatin1, EveryByteIsItsOwnCodePoint) {
  EXPECT_EQ(decode_latin1("abc\0"s), "abc\0"s);
  EXPECT_EQ(decode_latin1("caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(decode_latin1("\xff"), "\xc3\xbf");

  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  const std::string out = decode_latin1(high);
  EXPECT_EQ(out.size(), 256u);
  size_t pos = 0;
  for (char32_t expected = 0x80; expected <= 0xFF; ++expected) {
    auto c = read_utf8(out, pos);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code, expected);
    pos += c->length;
  }
}

TEST(CodecBase64, Decode) {
  const struct {
    const char* in;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbA==", "hell"},
      {"aGVsbG8h", "hello!"},
      {"aGk=", "hi"},
      {"aGk==", "hi"},
      {"aG==", "h"},
      // Line breaks, blanks and other junk are skipped.
      {"aGVs\r\nbG8=\r\n", "hello"},
      {" aG Vs*bG8= ", "hello"},
      {"a-G_V.s!b@G8=", "hello"},
      // The first "=" that completes a group ends the data.
      {"aGVsbG8=junk", "hello"},
      {"aGk=aGk=", "hi"},
      // "=" before two data characters of a group is ignored.
      {"====", ""},
      {"=aGk=", "hi"},
      {"aG=V=", "he"},
      {"AP8A", "\0\xff\0"s},
  };
  for (auto& c : cases) EXPECT_EQ(b64decode(c.in), c.expected) << c.in;
}

TEST(CodecBase64, DecodeRejectsBrokenFinalGroup) {
  const char* cases[] = {
      "a",         // one character
      "aGVsb",     // a group of one after full groups
      "aGk",       // two or three characters without padding
      "aG",
      "aGVsbA=",   // not enough padding
      "aG=",
  };
  for (const char* s : cases) {
    try {
      b64decode(s);
      ADD_FAILURE() << "no failure for " << s;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Incorrect padding");
    }
  }
}

TEST(CodecBase64, EncodeAndRoundTrip) {
  const struct {
    std::string in;
    const char* expected;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  for (auto& c : cases) EXPECT_EQ(b64encode(c.in), c.expected);

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(b64decode(b64encode(all.substr(0, n))), all.substr(0, n));
}

}  // namespace
}  // namespace host
