#include "host/files/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/base/errors.h"
#include "host/net/console.h"

namespace fs = std::filesystem;

TEST(Files, NameGuard) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"logs_invalid_A1_202403.txt", true},
      {"abc_46325031.txt", true},
      {"CN-12_x.txt", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"..\\x", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
      {"tab\tx", false},
      {"del\x7f", false},
      {"next\xc2\x85line", false},
      {"raw\x9b[2J", false},
      {"sep\xe2\x80\xa8x", false},
      {"\xc4\x85\xe2\x80\xa6.jpg", true},  // later bytes 0x80..0x9F in plain characters
  };
  for (auto& c : cases) {
    EXPECT_EQ(host::is_safe_file_name(c.name), c.safe) << c.name;
    if (!c.safe) {
      EXPECT_THROW(host::check_file_name(c.name), host::FileError) << c.name;
    }
  }
}

// A long name of bytes that are not UTF-8 (the fuzz target's find: one lead
// byte, then continuation bytes) is cut at the bound, not emptied.
TEST(Files, ALongNameThatIsNotUtf8StillMakesASafeName) {
  const std::string name = "\xa5" + std::string(211, '\xa9');
  const std::string safe = host::safe_file_name(name, "file", 160);
  EXPECT_TRUE(host::is_safe_file_name(safe));
  EXPECT_EQ(safe.size(), 160u);
}

// A file removed because its record was not kept goes only while it is the
// one that write made: a later write of the same path stays.
TEST(Files, RemovingAWrittenFileLeavesALaterWriteOfItsPath) {
  auto dir = fs::temp_directory_path() / ("tg-written-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const host::StoredFile file{dir, fs::path("A1") / "7_a.log"};
  const auto first = host::write_whole(file, "first");
  const auto second = host::write_whole(file, "second");
  host::remove_written(file, first);
  ASSERT_TRUE(fs::exists(file.path()));
  EXPECT_EQ(fs::file_size(file.path()), 6u);
  host::remove_written(file, second);
  EXPECT_FALSE(fs::exists(file.path()));
  host::remove_written(file, second);  // gone already: nothing to do
  EXPECT_TRUE(fs::is_empty(dir / "A1"));
  fs::remove_all(dir);
}

TEST(Files, TempFileAndAppendFileWriteUnderTheirFolder) {
  auto dir = fs::temp_directory_path() / ("tg-files-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  host::Files files((dir / "logs").string());
  files.tempFile("lines_db_A1.txt", "one");
  files.tempFile("lines_db_A1.txt", "two\n");
  files.appendFile("TABLELOCK(cdata):database is locked;1\t2024", "A1");
  files.appendFile("ERROR(cdata):x;2", "A1");

  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read(dir / "logs" / "lines_db_A1.txt"), "onetwo\n");
  EXPECT_EQ(read(dir / "logs" / "A1.txt"),
            "TABLELOCK(cdata):database is locked;1\t2024\nERROR(cdata):x;2\n");

  EXPECT_THROW(files.tempFile("../escape.txt", "x"), host::FileError);
  EXPECT_THROW(files.appendFile("x", "../A1"), host::FileError);
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  fs::remove_all(dir);
}

TEST(Console, MasksSecretItems) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"USER PIN=1\tName=Ann Lee\tPasswd=1234\tCard=9", "USER PIN=1\tName=Ann Lee\tPasswd=******\tCard=9"},
      {"SN=A1&password=s3cret&x=1", "SN=A1&password=******&x=1"},
      {"RegistryCode=Tq4wLm9ZbX\nSessionID=507318264B\n", "RegistryCode=******\nSessionID=******\n"},
      {"a=1,QRCodeDecryptKey=abc,registrycode=xyz", "a=1,QRCodeDecryptKey=******,registrycode=******"},
      {"Passwd=", "Passwd=******"},
      // The whole value up to the text's own separator: other separators
      // inside it are part of the secret.
      {"Passwd=Sec1,Leak2&Leak3", "Passwd=******"},
      {"USER PIN=1\tPasswd=Sec1,Leak2&Leak3\tCard=9\r\n", "USER PIN=1\tPasswd=******\tCard=9\r\n"},
      {"USER PIN=1\tPasswd=Sec1 Leak2;Leak3\nUSER PIN=2\tPasswd=x", "USER PIN=1\tPasswd=******\nUSER PIN=2\tPasswd=******"},
      {"SN=A1&password=s3c,ret&x=1", "SN=A1&password=******&x=1"},
      {"/vantic/push?SessionID=a,b&SN=1", "/vantic/push?SessionID=******&SN=1"},
      {"linetoUser===Exception Passwd=Sec1,Leak2&Leak3 end", "linetoUser===Exception Passwd=******"},
      // Only whole item names: a longer name ending in a secret name stays.
      {"OldPasswd=1\tPasswdHint=2", "OldPasswd=1\tPasswdHint=2"},
      {"no secrets here", "no secrets here"},
  };
  for (auto& c : cases) EXPECT_EQ(host::mask_secrets(c.in), c.out) << c.in;
}
