// A device-information item skipped as too long for the field it fills
// leaves nothing behind, through the real server on every path a report
// takes: the device ends as a device sent the rest of the report alone
// (record fields, option attributes, parameter rows, the cached copy).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "host/devices/commands.h"
#include "host/devices/devices.h"
#include "support/console_capture.h"
#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

namespace {

// How a report reaches the server, items given one a line.
struct Path {
  std::string name;
  std::function<support::HttpResponse(ServerFixture&, const std::string& sn, const std::string& lines)> send;
  std::string answer;  // how the answer starts
};

std::string commas(std::string lines) {
  std::replace(lines.begin(), lines.end(), '\n', ',');
  return lines;
}

std::vector<Path> paths() {
  return {
      {"options upload",
       [](ServerFixture& f, const std::string& sn, const std::string& lines) {
         return f.post("cdata", "SN=" + sn + "&table=options", commas(lines));
       },
       "OK\n"},
      {"INFO command result",
       [](ServerFixture& f, const std::string& sn, const std::string& lines) {
         const int64_t id = host::saveCmd(f.conn(), host::load_device(f.conn(), sn).id, "INFO");
         EXPECT_NE(f.get("getrequest", "SN=" + sn).body.find("INFO"), std::string::npos);
         return f.post("devicecmd", "SN=" + sn, fmt::format("ID={}&Return=0&CMD=INFO\n{}", id, lines));
       },
       "OK"},
      {"options posted to querydata",
       [](ServerFixture& f, const std::string& sn, const std::string& lines) {
         return f.post("querydata", "SN=" + sn + "&type=options", commas(lines));
       },
       "OK"},
      {"registration",
       [](ServerFixture& f, const std::string& sn, const std::string& lines) {
         return f.post("registry", "SN=" + sn, commas(lines));
       },
       "RegistryCode="},
  };
}

// Items whose rules set more than one thing, each refused part way: the
// console line it gets, and the item that leaves the device as it should
// (nothing, or one refused before any effect).
struct Item {
  std::string line, console, control;
};

std::vector<Item> items() {
  return {
      // One byte past the platform column: would turn the TFT flag on.
      {"~Platform=" + std::string(253, 'P') + "_TFT", "reported ~Platform too long for platform", ""},
      // Past the style column: would mark a change that writes the punch count.
      {"MachineType=" + std::string(65, '7'), "reported MachineType too long for style", ""},
      // The fingerprint version fits, the face version does not; the
      // multi-biometric option would silence later fingerprint versions.
      {"MultiBioVersion=0:12:0:0:0:0:0:0:0:" + std::string(64, '1') + "0:0",
       "reported MultiBioVersion too long for face_alg_ver", ""},
      // Unreadable at its third flag, after the fingerprint and face flags:
      // it ends the rules as one unreadable at its first.
      {"Identifier=11x", "Identifier: 'x' at position 2 is not a digit", "Identifier=x"},
  };
}

// What the rest of the report sets.
constexpr std::string_view kRest = "~DeviceName=Door 7\nFWVersion=V2.1.7\nOther=1";

// A device's fields, without what only tells devices apart or moves with time.
std::map<std::string, std::string> fields_of(const host::Terminal& d) {
  std::map<std::string, std::string> out;
  for (auto& [column, value] : host::to_row(d))
    if (column != "id" && column != "sn" && column != "alias" && column != "last_activity" &&
        column != "create_time" && column != "upload_time")
      out[column] = host::text(value);
  return out;
}

std::map<std::string, std::string> stored_fields(ServerFixture& f, const std::string& sn) {
  return fields_of(host::objects<host::Terminal>(f.conn()).get({{"sn", Value(sn)}}));
}

std::map<std::string, std::string> cached_fields(ServerFixture& f, const std::string& sn) {
  auto cached = f.cached(sn);
  EXPECT_TRUE(cached) << sn;
  return cached ? fields_of(*cached) : std::map<std::string, std::string>{};
}

std::map<std::string, std::string> parameters_of(ServerFixture& f, const std::string& sn) {
  std::map<std::string, std::string> out;
  const int64_t id = host::load_device(f.conn(), sn).id;
  for (auto& p : host::objects<host::TerminalParameter>(f.conn()).filter({{"terminal_id", Value(id)}}))
    out[p.param_name] = p.param_value;
  return out;
}

std::map<std::string, std::string> cached_options(ServerFixture& f, const std::string& sn) {
  std::map<std::string, std::string> out;
  auto cached = f.cached(sn);
  EXPECT_TRUE(cached) << sn;
  if (cached)
    for (auto& [name, value] : cached->options) out[name] = value;
  return out;
}

}  // namespace

// Each item on each path, on a device reporting for the first time (every
// item gets its parameter row) and on one reporting again: refused with its
// console line, and the device, stored and cached, is the one that got the
// rest of the report with the control item.
TEST(SkippedItems, LeaveNothingBehindOnAnyPath) {
  ServerFixture f;
  int n = 0;
  for (const Path& path : paths()) {
    for (const bool again : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", path.name, again ? "reporting again" : "first report"));
      for (const Item& item : items()) {
        SCOPED_TRACE(item.line.substr(0, 24));
        const std::string control = fmt::format("SKC{:07}", ++n);
        const std::string sn = fmt::format("SKP{:07}", n);
        for (const std::string& d : {control, sn}) {
          f.add_device(d);
          if (again) {
            ASSERT_TRUE(path.send(f, d, "~MaxUserCount=30").body.starts_with(path.answer));
          }
        }
        support::HttpResponse rest;
        support::stdout_of([&] { rest = path.send(f, control, item.control + "\n" + std::string(kRest)); });
        ASSERT_TRUE(rest.body.starts_with(path.answer)) << rest.body;
        ASSERT_EQ(cached_fields(f, control).at("fw_ver"), "V2.1.7");

        support::HttpResponse r;
        const std::string console =
            support::stdout_of([&] { r = path.send(f, sn, item.line + "\n" + std::string(kRest)); });
        EXPECT_TRUE(r.body.starts_with(path.answer)) << r.body;
        EXPECT_NE(console.find(item.console), std::string::npos) << console;
        EXPECT_EQ(stored_fields(f, sn), stored_fields(f, control));
        EXPECT_EQ(cached_fields(f, sn), cached_fields(f, control));
        EXPECT_EQ(parameters_of(f, sn), parameters_of(f, control));
        EXPECT_EQ(cached_options(f, sn), cached_options(f, control));
      }
    }
  }
}
