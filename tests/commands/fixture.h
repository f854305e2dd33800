/*
 * Starts the server with the project's routes and gives shortcuts for the command channel.
 * device() adds a device and saves the given product type, language and time zone on its row.
 * queue() stores a command for it. poll() and post_result() reach the getrequest and devicecmd
 * routes with an SN query. The readers fetch command rows back, and line() builds the text of one
 * expected answer line.
 */
#pragma once
// The real server with the project's routes, and shortcuts for the command
// channel: devices of a product type, queued commands, polls and posts.
#include <string>
#include <vector>

#include "host/devices/commands.h"
#include "support/server_fixture.h"

namespace cmdtest {

using host::Value;

class CommandServer : public support::ServerFixture {
 public:
  explicit CommandServer(std::string_view toml = "", host::ServerConfig config = loopback_config())
      : ServerFixture(toml, config) {}

  // A served device; the fields given are stored on its row.
  host::Terminal device(std::string sn, int64_t product_type = host::ATTENDANCE_TERMINAL,
                        std::optional<int64_t> language = std::nullopt,
                        std::optional<int64_t> terminal_tz = std::nullopt) {
    // The fields are set after add_device and then saved, so the stored row and the returned copy
    // agree.
    host::Terminal d = add_device(std::move(sn));
    d.product_type = product_type;
    d.language = language;
    d.terminal_tz = terminal_tz;
    host::objects<host::Terminal>(conn()).save(d);
    return d;
  }

  int64_t queue(const host::Terminal& d, std::string_view content) { return host::saveCmd(conn(), d.id, content); }

  host::TerminalCommand command(int64_t id) {
    return host::objects<host::TerminalCommand>(conn()).get({{"id", Value(id)}});
  }
  std::vector<host::TerminalCommand> commands_of(const host::Terminal& d) {
    // Ordered by id, which is the order the commands were queued.
    return host::objects<host::TerminalCommand>(conn()).filter({{"terminal_id", Value(d.id)}}, "id");
  }
  std::vector<std::string> contents_of(const host::Terminal& d) {
    std::vector<std::string> out;
    for (auto& c : commands_of(d)) out.push_back(c.content);
    return out;
  }

  support::HttpResponse poll(const std::string& sn, const std::string& extra = "") {
    // The extra query is joined with "&" only when given: poll("A", "MCDU=7") requests
    // "SN=A&MCDU=7".
    return get("getrequest", "SN=" + sn + (extra.empty() ? "" : "&" + extra));
  }
  support::HttpResponse post_result(const std::string& sn, const std::string& body) {
    return post("devicecmd", "SN=" + sn, body);
  }
};

// "C:{id}:{text}{end}"
inline std::string line(int64_t id, std::string_view text, std::string_view end = "\n") {
  // For example, line(5, "INFO") gives "C:5:INFO\n".
  return "C:" + std::to_string(id) + ":" + std::string(text) + std::string(end);
}

}  // namespace cmdtest
