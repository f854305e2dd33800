/*
 * Tests how photos sent by devices are stored. savePhoto stores a user photo and returns its
 * answer text. It checks every part of the record that becomes part of a path or content first,
 * and on any refusal it throws before writing a file. saveAdPhoto stores a biometric photo only
 * for a known employee, and writes again only when the content differs. Each test uses its own
 * test host, and helpers read files back and count regular files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/base/codec.h"
#include "host/base/errors.h"
#include "host/people/photos.h"
#include "support/test_host.h"

namespace fs = std::filesystem;
using host::TextDict;

namespace {

const std::string kBytes = "\x89PNG\r\n\x1a\n-image";

host::Terminal device(std::string sn = "P0001") {
  host::Terminal d;
  d.sn = std::move(sn);
  return d;
}

// Size is always "16", whatever the content, so these cases do not exercise it.
TextDict record(std::string pin, std::string file_name, std::string content) {
  return TextDict{{"PIN", pin}, {"FileName", file_name}, {"Size", "16"}, {"Content", content}};
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only regular files are counted, so folders left behind by a refusal do not count.
size_t files_under(const fs::path& p) {
  if (!fs::exists(p)) return 0;
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) ++n;
  return n;
}

}  // namespace

// The photo limit is 64 bytes, above the sample's decoded size.
TEST(Photos, UserPhotoIsStoredUnderCheckedPieces) {
  support::TestHost t("[files]\nmax_photo_bytes = 64\n");
  // The PIN " 77 " is trimmed to 77, and the extension .JPG is lowered to .jpg. The base name
  // keeps its case, dash and underscore.
  auto answer = host::savePhoto(t.host(), device(), record(" 77 ", "Face-1_a.JPG", host::b64encode(kBytes)));
  EXPECT_EQ(answer, "UserPic_77");
  EXPECT_EQ(read(t.dir() / "photos" / "userpic" / "P0001" / "77" / "Face-1_a.jpg"), kBytes);
  EXPECT_EQ(files_under(t.dir() / "photos"), 1u);
}

// Each refusal throws a host::Error, whether it concerns the file name, the PIN, the serial
// number, the Base64 content or a missing field.
TEST(Photos, RecordsBreakingTheRulesAreRefused) {
  const std::string ok = host::b64encode(kBytes);
  struct Case {
    std::string name, sn;
    TextDict flds;
  } cases[] = {
      {"path in the file name", "P0001", record("1", "../x.jpg", ok)},
      {"file type not an image", "P0001", record("1", "x.exe", ok)},
      {"no extension", "P0001", record("1", "x", ok)},
      {"empty base name", "P0001", record("1", ".jpg", ok)},
      {"blank in the base name", "P0001", record("1", "a b.jpg", ok)},
      {"base name too long", "P0001", record("1", std::string(65, 'a') + ".jpg", ok)},
      {"PIN with a slash", "P0001", record("a/b", "x.jpg", ok)},
      {"PIN that is a parent folder", "P0001", record("..", "x.jpg", ok)},
      {"serial number with a slash", "P/01", record("1", "x.jpg", ok)},
      {"Base64 of a wrong length", "P0001", record("1", "x.jpg", ok.substr(1))},
      {"character outside Base64", "P0001", record("1", "x.jpg", "ab*d" + ok)},
      {"padding in the middle", "P0001", record("1", "x.jpg", "ab==" + ok)},
      {"line break inside", "P0001", record("1", "x.jpg", ok.substr(0, 4) + "\n" + ok.substr(4))},
      {"empty content", "P0001", record("1", "x.jpg", "")},
      {"too large", "P0001", record("1", "x.jpg", host::b64encode(std::string(65, 'x')))},
      {"no PIN", "P0001", TextDict{{"FileName", "x.jpg"}, {"Content", ok}}},
      {"no file name", "P0001", TextDict{{"PIN", "1"}, {"Content", ok}}},
      {"no content", "P0001", TextDict{{"PIN", "1"}, {"FileName", "x.jpg"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TestHost t("[files]\nmax_photo_bytes = 64\n");
    EXPECT_THROW(host::savePhoto(t.host(), device(c.sn), c.flds), host::Error);
    // A refused record must leave no regular file anywhere under photos.
    EXPECT_EQ(files_under(t.dir() / "photos"), 0u);
  }
}

// The file name key is accepted both as "filename" and as "FileName". The stored name comes from
// it under biophoto, the serial number and the PIN.
TEST(Photos, BiometricPhotoIsStoredOncePerContent) {
  support::TestHost t;
  host::Employee emp;
  emp.emp_code = "1";
  const fs::path stored = t.dir() / "photos" / "biophoto" / "P0001" / "1" / "9_1.jpg";
  TextDict first{{"PIN", "1"}, {"filename", "9_1.jpg"}, {"Type", "9"}, {"Content", host::b64encode("one")}};
  TextDict second{{"PIN", "1"}, {"FileName", "9_1.jpg"}, {"Type", "9"}, {"Content", host::b64encode("two")}};

  // Without an employee nothing is written and no answer is returned.
  EXPECT_EQ(host::saveAdPhoto(t.host(), device(), first, nullptr), std::nullopt);
  EXPECT_FALSE(fs::exists(stored));

  EXPECT_EQ(host::saveAdPhoto(t.host(), device(), first, &emp), "BioPhoto_1");
  EXPECT_EQ(read(stored), "one");
  // Content equal to what is stored gives no answer and no second file.
  EXPECT_EQ(host::saveAdPhoto(t.host(), device(), first, &emp), std::nullopt);
  // A different photo of a known person replaces the stored one.
  EXPECT_EQ(host::saveAdPhoto(t.host(), device(), second, &emp), "BioPhoto_1");
  EXPECT_EQ(read(stored), "two");
  EXPECT_EQ(files_under(t.dir() / "photos"), 1u);
}
