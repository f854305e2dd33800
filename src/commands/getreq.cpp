// The command poll: a device reports its figures and takes the commands that
// wait for it.
#include <fmt/format.h>

#include <array>

#include "commands/commands.h"
#include "deviceinfo/deviceinfo.h"
#include "gate/gate.h"
#include "host/base/codec.h"
#include "host/host.h"
#include "host/net/console.h"

namespace commands {

using namespace host;

namespace {

// The INFO values by position.
constexpr std::array<std::string_view, 13> kInfoNames{
    "FWVersion",    "UserCount", "FPCount",    "TransactionCount", "IPAddress",      "~XQFPVersion",  "XQFaceVersion",
    "faceTempNumber", "FaceCount", "Identifier", "UserCardCount",    "UserPhotoCount", "ATTPhotoCount",
};

// "name=value\n" per value; empty when the device sent three values or fewer.
std::string figure_text(std::string_view info) {
  std::vector<std::string_view> values;
  size_t start = 0;
  for (size_t comma = info.find(','); comma != std::string_view::npos; comma = info.find(',', start)) {
    values.push_back(info.substr(start, comma - start));
    start = comma + 1;
  }
  values.push_back(info.substr(start));
  if (values.size() <= 3) return "";
  std::string out;
  for (size_t i = 0; i < values.size() && i < kInfoNames.size(); ++i)
    out += fmt::format("{}={}\n", kInfoNames[i], values[i]);
  return out;
}

constexpr int64_t kClockSyncSeconds = 3600;

// Push panels keep their clock and time zone from the server: the clock
// command is queued on an idle poll at most once an hour.
void sync_clock(const gate::Module& m, const Terminal& device) {
  const std::string key = "syn_device_time-" + device.sn;
  const DateTime now = DateTime::now();
  auto last = m.host.cache().get(key);
  if (last && truth(*last) && last->is_datetime()) {
    const DateTime& then = last->as_datetime();
    const int64_t elapsed_us = (now.epoch_seconds() - then.epoch_seconds()) * 1000000 +
                               (now.microsecond - then.microsecond);
    if (elapsed_us <= kClockSyncSeconds * 1000000) return;
  }
  // Stored first: a failed queueing is not retried within the hour.
  m.host.cache().set(key, Value(now));
  SyncACTime(m, device);
}

std::string poll(const gate::Module& m, Request& request, Terminal& device) {
  const std::string info = request.get("INFO");
  const std::string mcdu = request.get("MCDU");
  if (!mcdu.empty()) device.mcdu = mcdu;
  if (!info.empty()) {
    const std::string figures = figure_text(info);
    if (!figures.empty()) {
      device.real_ip = gate::get_real_ip(m, request);
      deviceinfo::saveDevInfo(m, device, figures, "INFO", &request);
    }
  }
  device.state = TERMINAL_NORMAL;

  // This host offers no ready-made poll answer: the delivery always runs.
  Delivery delivery = deliver(m, device);
  std::string answer = std::move(delivery.answer);
  if (delivery.lines == 0) {
    answer = "OK";
    if (device.product_type == 5 || device.product_type == 25) sync_clock(m, device);
  }
  if (answer.empty()) answer = "OK";
  if (device.language == 83) answer = encode_gb18030(answer);
  return answer;
}

}  // namespace

void SyncACTime(const gate::Module& m, const Terminal& device) {
  saveCmd(m.host.conn(), device.id, kClockTemplate);
}

Response getreq(const gate::Module& m, Request& request) {
  try {
    return gate::device_frame(m, request, [&](Terminal& device) {
      gate::Answer answer{poll(m, request, device)};
      if (m.host.settings.debug() > 1) console_line("getreq==== " + mask_secrets(answer.text));
      return answer;
    });
  } catch (const std::exception& e) {
    // The device is not cached: what this poll changed in memory is dropped.
    console_report(e, "getreq");
    if (m.host.settings.debug() == 1) console_line(fmt::format("getreq= {}", e.what()));
    Response response = head_response();
    gate::responseStr(response, "ERROR");
    if (m.host.settings.debug() > 1) console_line("getreq==== ERROR");
    return response;
  }
}

}  // namespace commands
