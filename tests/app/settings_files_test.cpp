// The files the settings name (the one --config names, CONFIG_FILE) are
// checked at start, before the port is bound: a regular file the server can
// read, of a bounded size, or the start stops naming the entry and why. The
// values the settings give devices go out in their plain form. The real
// binary runs, listening on loopback only.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "host/config/settings.h"
#include "support/file_reads.h"
#include "support/http_client.h"
#include "support/termgate_process.h"

namespace {

namespace fs = std::filesystem;
using support::kListening;
using support::Termgate;

// The example settings on a free loopback port.
struct Site : support::OperatorFolder {
  Site() : OperatorFolder("\nhost = \"0.0.0.0\"\n", "\nhost = \"127.0.0.1\"\n") {}
  // Replaces the lines that match `pattern`, which the example must have.
  Site& set(const std::string& pattern, const std::string& with) {
    const std::string text = support::read_bytes(dir / "termgate.toml");
    if (!std::regex_search(text, std::regex(pattern))) throw std::logic_error("the example has no " + pattern);
    std::ofstream(dir / "termgate.toml") << std::regex_replace(text, std::regex(pattern), with);
    return *this;
  }
};

const std::string kConfigFileLine = "\n# CONFIG_FILE = [^\n]*\n";

// `text` followed by a comment that makes it exactly `bytes` long.
std::string padded(const std::string& text, int64_t bytes) {
  const auto pad = static_cast<size_t>(bytes) - text.size() - 2;
  return text + "#" + std::string(pad, 'x') + "\n";
}

const std::string kBound = std::to_string(host::kMaxSettingsFileBytes >> 20) + " MiB";

// One kind of path a setting may name, made in the site's folder: the path
// to name ("" to skip the case here), and the reason the start gives.
struct Named {
  const char* what;
  std::function<std::string(const fs::path& dir)> make;
  std::string why;
};

const std::vector<Named>& kinds() {
  static const std::vector<Named> kinds = {
      {"a FIFO",
       [](const fs::path& dir) {
         ::mkfifo((dir / "named").c_str(), 0644);
         return std::string("named");
       },
       "expected a regular file of at most " + kBound + ", found a FIFO"},
      {"a device", [](const fs::path&) { return std::string("/dev/zero"); },
       "expected a regular file of at most " + kBound + ", found a character device"},
      {"a folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "named");
         return std::string("named");
       },
       "expected a regular file of at most " + kBound + ", found a folder"},
      {"a file one byte over the bound",
       [](const fs::path& dir) {
         const std::string settings = support::read_bytes(dir / "termgate.toml");
         std::ofstream(dir / "named") << padded(settings, host::kMaxSettingsFileBytes + 1);
         return std::string("named");
       },
       "expected a regular file of at most " + kBound + ", found " +
           std::to_string(host::kMaxSettingsFileBytes + 1) + " bytes"},
      {"nothing", [](const fs::path&) { return std::string("named"); },
       "the file cannot be read: No such file or directory"},
      {"a path through a file",
       [](const fs::path& dir) {
         std::ofstream(dir / "plain") << "[SYS]\n";
         return std::string("plain/named");
       },
       "the file cannot be read: Not a directory"},
      {"a loop of links",
       [](const fs::path& dir) {
         fs::create_symlink("other", dir / "named");
         fs::create_symlink("named", dir / "other");
         return std::string("named");
       },
       "the file cannot be read: Too many levels of symbolic links"},
      // Modes do not stop root, who runs the tests on some machines.
      {"a file without the right to read it",
       [](const fs::path& dir) {
         if (::geteuid() == 0) return std::string();
         std::ofstream(dir / "named") << "[SYS]\nSAVE_PUNCH = 1\n";
         fs::permissions(dir / "named", fs::perms::none);
         return std::string("named");
       },
       "the file cannot be read: Permission denied"},
  };
  return kinds;
}

// Each kind, named by --config and by CONFIG_FILE, stops the start with the
// entry and the reason, before the port is bound: no "listening" line and
// nothing created. A FIFO is not waited on, a device not read.
TEST(SettingsFiles, WhatTheSettingsNameIsCheckedAtStart) {
  for (const Named& kind : kinds()) {
    for (const bool config_file : {false, true}) {
      SCOPED_TRACE(std::string(kind.what) + (config_file ? " as CONFIG_FILE" : " as --config"));
      Site site;
      const std::string path = kind.make(site.dir);
      if (path.empty()) continue;
      const std::string shown = "\"" + path + "\"";
      std::vector<std::string> args{"--config", path};
      std::string entry = "--config " + shown;
      if (config_file) {
        site.set(kConfigFileLine, "\nCONFIG_FILE = " + shown + "\n");
        args = {"--config", "termgate.toml"};
        entry = "CONFIG_FILE = " + shown;
      }
      Termgate server(site.dir, args);
      EXPECT_EQ(server.wait_exit(std::chrono::seconds(10)), 1) << server.out();
      EXPECT_NE(server.err().find("settings: " + entry + ": " + kind.why), std::string::npos) << server.err();
      EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
      EXPECT_FALSE(fs::exists(site.dir / "data")) << "nothing created";
    }
  }
}

// Files of exactly the bound are read whole: the settings file, and the
// CONFIG_FILE whose [SYS] SAVE_PUNCH turns the raw-punch archive on.
TEST(SettingsFiles, FilesOfTheBoundAreRead) {
  Site site;
  site.set(kConfigFileLine, "\nCONFIG_FILE = \"sys.toml\"\n");
  std::ofstream(site.dir / "sys.toml") << padded("[SYS]\nSAVE_PUNCH = 1\n", host::kMaxSettingsFileBytes);
  const std::string settings = support::read_bytes(site.dir / "termgate.toml");
  std::ofstream(site.dir / "termgate.toml") << padded(settings, host::kMaxSettingsFileBytes);
  ASSERT_EQ(fs::file_size(site.dir / "termgate.toml"), static_cast<uintmax_t>(host::kMaxSettingsFileBytes));

  Termgate server(site.dir, {"--config", "termgate.toml"});
  ASSERT_FALSE(server.wait_for(kListening).empty()) << server.out() << server.err();
  EXPECT_TRUE(fs::is_directory(site.dir / "data" / "files" / "transactions"));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// A whole number given as a text is sent as the number: the push and
// device_params answers carry the settings' Realtime as it is read.
TEST(SettingsFiles, AttendanceOptionsGoOutInTheirPlainForm) {
  struct Case {
    std::string realtime, delay, sent_realtime, sent_delay;
  } cases[] = {
      {"\"01\"", "\"025\"", "1", "25"},
      {"\"+1\"", "\"+25\"", "1", "25"},
      {"\" 1\"", "\" 25 \"", "1", "25"},
      {"\"-0\"", "25", "0", "25"},
      {"0", "25", "0", "25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.realtime);
    Site site;
    site.set("\nRealtime = 1\n", "\nRealtime = " + c.realtime + "\n").set("\nDelay = 10\n", "\nDelay = " + c.delay + "\n");
    site.add_device("PLAIN00001");
    Termgate server(site.dir, {"--config", "termgate.toml"});
    const std::string port = server.wait_for(kListening);
    ASSERT_FALSE(port.empty()) << server.out() << server.err();
    support::HttpClient client(static_cast<unsigned short>(std::stoi(port)));
    for (const char* endpoint : {"/vantic/push", "/vantic/device_params"}) {
      const auto r = client.get(endpoint, "SN=PLAIN00001");
      EXPECT_EQ(r.status, 200) << endpoint;
      EXPECT_NE(r.body.find("\nRequestDelay=" + c.sent_delay + "\n"), std::string::npos) << r.body;
      EXPECT_TRUE(r.body.ends_with("\nRealtime=" + c.sent_realtime + "\n")) << r.body;
    }
    client.close();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
  }
}

// The QR-code texts sent in every option block have a width, in characters,
// and hold no control character: neither C1 (NEL) nor the line and
// paragraph separators some readers end a line at.
TEST(SettingsFiles, QrCodeTextsHaveAWidthAndNoControlCharacters) {
  const std::string e_acute = "\xc3\xa9";
  std::string key_of_128;
  for (int i = 0; i < 128; ++i) key_of_128 += e_acute;
  struct Case {
    std::string key, type;
    bool taken;
  } cases[] = {
      {key_of_128, "2", true},  // 256 bytes, 128 characters
      {key_of_128 + "k", "2", false},
      {"k", std::string(16, '7'), true},
      {"k", std::string(17, '7'), false},
      {"k\xc2\x85" "ey", "2", false},  // NEL
      {"k\xe2\x80\xa8" "ey", "2", false},
      {"k\xe2\x80\xa9" "ey", "2", false},
      {"k", "2\xe2\x80\xa8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 8) + " " + c.type);
    Site site;
    site.set("\nQRCodeDecryptKey = \"\"\n", "\nQRCodeDecryptKey = \"" + c.key + "\"\n")
        .set("\nQRCodeDecryptType = \"2\"\n", "\nQRCodeDecryptType = \"" + c.type + "\"\n");
    site.add_device("QRTEXT0001");
    Termgate server(site.dir, {"--config", "termgate.toml"});
    if (!c.taken) {
      EXPECT_EQ(server.wait_exit(), 1) << server.out();
      EXPECT_TRUE(std::regex_search(server.err(), std::regex(R"(settings: \[qrcode\] QRCodeDecrypt(Key|Type) = .*: )"
                                                             R"(expected a text of at most (128|16) characters )"
                                                             R"(without control characters)")))
          << server.err();
      continue;
    }
    const std::string port = server.wait_for(kListening);
    ASSERT_FALSE(port.empty()) << server.out() << server.err();
    support::HttpClient client(static_cast<unsigned short>(std::stoi(port)));
    const auto r = client.get("/vantic/cdata", "SN=QRTEXT0001&options=all&pushver=2.4.1");
    EXPECT_NE(r.body.find("\nQRCodeDecryptType=" + c.type + "\nQRCodeDecryptKey=" + c.key + "\n"), std::string::npos)
        << r.body;
    client.close();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
  }
}

}  // namespace
