// Device text on the console, through the real server: whatever bytes a
// device puts in a text, the event that shows it is one console line that
// starts as the server writes it, with the text's control characters shown
// as '?', so no device can write a line of its own nor drive the operator's
// terminal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "commands/fixture.h"
#include "host/base/codec.h"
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
    // Raw bytes of no encoding a device uses (a blank or "0m" after them is
    // no second byte of a character), so every device shows them as Latin-1.
    {"a raw next-line byte", "a\x85 termgate stopped", "a? termgate stopped"},
    {"a raw 8-bit CSI", "a\x9b" "0mtermgate stopped", "a?0mtermgate stopped"},
    {"bytes that are no text", "a\xff\xc3 termgate stopped", "a\xc3\xbf\xc3\x83 termgate stopped"},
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

// What in a console line could drive the operator's terminal or break the
// line: a byte that is no UTF-8, a C0 or C1 control, DEL, a line or
// paragraph separator. "" when there is none.
std::string harm_in(std::string_view line) {
  for (size_t pos = 0; pos < line.size();) {
    const auto c = host::read_utf8(line, pos);
    if (!c) return fmt::format("byte {:#04x} at {} is no UTF-8", static_cast<unsigned char>(line[pos]), pos);
    const char32_t u = c->code;
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029)
      return fmt::format("control U+{:04X} at {}", static_cast<uint32_t>(u), pos);
    pos += c->length;
  }
  return "";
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
      const std::vector<std::string> lines = lines_of(out);
      for (const std::string& line : lines) EXPECT_EQ(harm_in(line), "") << line;
      EXPECT_EQ(lines.size(), path.line_starts.size()) << out;
      for (size_t i = 0; i < std::min(lines.size(), path.line_starts.size()); ++i) {
        EXPECT_TRUE(lines[i].starts_with(path.line_starts[i])) << lines[i];
        EXPECT_NE(lines[i].find(sent.shown), std::string::npos) << lines[i];
      }
    }
  }
}

namespace {

// Every byte but letters and digits percent-encoded, as a query carries it.
std::string query_text(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return out;
}

// A device text the server shows, sent one way: at a DEBUG level, by a
// request carrying `text`, and the line that shows it (by its start).
struct Route {
  std::string what;
  int debug;
  std::function<void(cmdtest::CommandServer&, const std::string& text)> send;
  std::string line_start;
  // What else must hold once the text is sent, if anything.
  std::function<void(cmdtest::CommandServer&)> after = nullptr;
};

std::vector<Route> routes() {
  using cmdtest::CommandServer;
  const std::string sn(kSn);
  auto device_result = [sn](CommandServer& f, const std::string& text) {
    const int64_t id = f.queue(f.device(sn), "DATA USER PIN=1");
    f.post_result(sn, "ID=" + std::to_string(id) + "\nReturn=0\nCMD=DATA\nContent=" + text);
  };
  return {
      {"a stamp that is no stamp", 0,
       [sn](CommandServer& f, const std::string& text) {
         f.device(sn);
         f.post("cdata", "SN=" + sn + "&table=ATTLOG&Stamp=S" + query_text(text),
                "1001\t2024-03-15 08:00:00\t0\t1\t0\t0\t0\n");
       },
       "[*]Stamp 'S"},
      {"a new device behind a trusted proxy that forwards no address", 0,
       [](CommandServer& f, const std::string& text) {
         f.get("cdata", "SN=NEWCONS01&options=all", {{"X-Forwarded-For", "198.51.100.7" + text}});
       },
       "[*]New device NEWCONS01 from 127.0.0.1 waits in the default area",
       [](CommandServer& f) {
         // What the proxy named is no address: the peer's is stored, as without the header.
         const auto row = host::objects<host::Terminal>(f.conn()).get({{"sn", host::Value("NEWCONS01")}});
         EXPECT_EQ(row.ip_address, "127.0.0.1");
         EXPECT_EQ(row.real_ip, "127.0.0.1");
       }},
      {"the serial number of an unknown device", 1,
       [](CommandServer& f, const std::string& text) { f.get("getrequest", "SN=X" + query_text(text)); },
       "==============checkDevice=SN=,auto registry= X"},
      {"the name of an access-control table", 1,
       [sn](CommandServer& f, const std::string& text) {
         f.device(sn);
         f.post("cdata", "SN=" + sn + "&table=tabledata&count=1&tablename=t" + query_text(text), "x=1\n");
       },
       "saveAccTableData t"},
      {"a command result dumped at DEBUG 2", 2, device_result, "vantic devicecmd= "},
      {"a command result dumped at DEBUG 3", 3, device_result, "vantic devicecmd= "},
      {"an upload dumped at DEBUG 2", 2,
       [sn](CommandServer& f, const std::string& text) {
         f.device(sn);
         f.post("cdata", "SN=" + sn + "&table=OPERLOG", "OPLOG " + text + "\n");
       },
       "rawData== "},
  };
}

const std::vector<Sent> kRawTexts = {
    {"a raw next-line byte", "a\x85" "b", ""},
    {"a raw 8-bit CSI clearing the screen", "a\x9b[2Jb", ""},
    {"a line separator", "a\xe2\x80\xa8" "b", ""},
    {"a paragraph separator", "a\xe2\x80\xa9" "b", ""},
    {"bytes that are no UTF-8", "a\xff\xc3(\xed\xa0\x80" "b", ""},
};

}  // namespace

// Whatever bytes a device sends in a query, a header or a body, each line
// the server prints is valid UTF-8 without a control character, and the
// event prints as many lines as it does for plain text.
TEST(Console, EveryLineIsUtf8WithoutControlsWhateverTheDeviceSends) {
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.what);
    const std::string settings = fmt::format("DEBUG = {}\n", route.debug);
    auto printed = [&](const std::string& text) {
      cmdtest::CommandServer f(settings);
      const std::string out = support::stdout_of([&] { route.send(f, text); });
      if (route.after) route.after(f);
      return lines_of(out);
    };
    const std::vector<std::string> plain = printed("ab");
    EXPECT_EQ(std::count_if(plain.begin(), plain.end(),
                            [&](const std::string& l) { return l.starts_with(route.line_start); }),
              1)
        << testing::PrintToString(plain);
    for (const Sent& sent : kRawTexts) {
      SCOPED_TRACE(sent.what);
      const std::vector<std::string> lines = printed(sent.text);
      EXPECT_EQ(lines.size(), plain.size()) << testing::PrintToString(lines);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.starts_with(route.line_start); }),
                1)
          << testing::PrintToString(lines);
      for (const std::string& line : lines) EXPECT_EQ(harm_in(line), "") << line;
    }
  }
}
