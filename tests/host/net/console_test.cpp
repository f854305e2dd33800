// Device text on the console, through the real server: whatever bytes a
// device puts in a text, the event that shows it is one console line that
// starts as the server writes it, with the text's control characters shown
// as '?', so no device can write a line of its own nor drive the operator's
// terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "commands/fixture.h"
#include "support/console_capture.h"

namespace {

constexpr std::string_view kSn = "CONS0001";

// A text a device sends, and how a console line shows it.
struct Sent {
  std::string what;
  std::string text;
  std::string shown;
};

const std::string kForged =
    "[*]New device EVIL0001 from 192.0.2.66 waits in the default area; approve it by moving it into an area: "
    "UPDATE vantic_terminal SET area_id = 2 WHERE sn = 'EVIL0001'";

const std::vector<Sent> kTexts = {
    {"line feed", "a\ntermgate stopped", "a?termgate stopped"},
    {"CR LF and a line of the server's form", "a\r\n" + kForged, "a??" + kForged},
    {"carriage return", "a\rtermgate stopped", "a?termgate stopped"},
    {"screen-clearing escapes", "a\x1b[2J\x1b[Htermgate stopped", "a?[2J?[Htermgate stopped"},
    {"other C0 bytes", std::string("a\0\x07\x08\x0b\x0c\x1f\tb", 9), "a???????b"},
    {"DEL", "a\x7f" "b", "a?b"},
    {"C1 next line in UTF-8", "a\xc2\x85termgate stopped", "a?termgate stopped"},
};

// One way device text reaches the console: the body that carries `text`
// (for a command of the device queued by `queue`), and the lines it prints,
// each by the start the server gives it.
struct Path {
  std::string what;
  std::string settings;
  std::function<int64_t(cmdtest::CommandServer&, const host::Terminal&)> queue;
  std::function<std::string(const std::string& id, const std::string& text)> body;
  std::string endpoint;  // "devicecmd" or "cdata"
  std::vector<std::string> line_starts;
};

std::vector<Path> paths() {
  using cmdtest::CommandServer;
  auto data_command = [](CommandServer& f, const host::Terminal& d) { return f.queue(d, "DATA USER PIN=1"); };
  return {
      {"a GetFile result sent again after its answer, with another Return", "",
       [](CommandServer& f, const host::Terminal& d) {
         const int64_t id = f.queue(d, "GetFile /mnt/a.txt");
         const std::string first =
             "ID=" + std::to_string(id) + "\nReturn=3\nCMD=GetFile\nFILENAME=a.txt\nContent=abc";
         EXPECT_EQ(f.post_result(std::string(kSn), first).body, "OK");
         return id;
       },
       [](const std::string& id, const std::string& text) {
         return "ID=" + id + "\nReturn=4\nCMD=GetFile\nFILENAME=a.txt\nContent=" + text;
       },
       "devicecmd", {"[*]devpost= result skipped, its command has its result already: "}},
      {"a result whose Return is not an integer", "", data_command,
       [](const std::string& id, const std::string& text) {
         return "ID=" + id + "\nReturn=x\nCMD=DATA\nContent=" + text;
       },
       "devicecmd", {"[*]devpost= result skipped, its Return is not an integer: "}},
      {"a result without CMD", "", data_command,
       [](const std::string& id, const std::string& text) { return "ID=" + id + "\nReturn=0\nContent=" + text; },
       "devicecmd", {"[*]devpost= result skipped, it has no CMD: "}},
      {"a result without ID", "", data_command,
       [](const std::string&, const std::string& text) { return "Return=0\nCMD=DATA\nContent=" + text; },
       "devicecmd", {"[*]devpost= result skipped, it has no ID: "}},
      {"a device notice shown at DEBUG", "DEBUG = 1\n", [](CommandServer&, const host::Terminal&) { return int64_t{0}; },
       [](const std::string&, const std::string& text) { return "Notice=" + text; }, "cdata",
       {"rawdata from device " + std::string(kSn) + " deviceinfo: ", "deviceinfo== "}},
  };
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(Console, DeviceTextIsShownEscapedOneEventOneLine) {
  for (const Path& path : paths()) {
    SCOPED_TRACE(path.what);
    cmdtest::CommandServer f(path.settings);
    const host::Terminal device = f.device(std::string(kSn));
    for (const Sent& sent : kTexts) {
      SCOPED_TRACE(sent.what);
      const std::string id = std::to_string(path.queue(f, device));
      const std::string body = path.body(id, sent.text);
      support::HttpResponse r;
      const std::string out = support::stdout_of([&] {
        r = path.endpoint == "devicecmd" ? f.post_result(std::string(kSn), body)
                                         : f.post("cdata", "SN=" + std::string(kSn) + "&table=deviceinfo", body);
      });
      EXPECT_EQ(r.status, 200);
      for (unsigned char c : out) {
        if (c == '\n') continue;
        EXPECT_FALSE(c < 0x20 || c == 0x7f) << "raw control byte " << int(c) << " in:\n" << out;
      }
      EXPECT_EQ(out.find("\xc2\x85"), std::string::npos) << out;
      const std::vector<std::string> lines = lines_of(out);
      EXPECT_EQ(lines.size(), path.line_starts.size()) << out;
      for (size_t i = 0; i < std::min(lines.size(), path.line_starts.size()); ++i) {
        EXPECT_TRUE(lines[i].starts_with(path.line_starts[i])) << lines[i];
        EXPECT_NE(lines[i].find(sent.shown), std::string::npos) << lines[i];
      }
    }
  }
}
