// Progress of a multi-packet upload answering a queued command.
#include "host/host.h"
#include "host/net/console.h"
#include "upload/upload.h"

namespace upload {

namespace {

// Progress records expire from the cache after this many seconds unless a later packet writes them
// again.
constexpr double kProgressSeconds = 60;

// A missing parameter counts as 0; a present one that is not an integer throws, and
// pack_cmd_handler's catch reports it instead of failing the upload.
int64_t packet_number(const Request& request, std::string_view name) {
  auto v = request.param(name);
  if (!v) return 0;
  if (auto n = host::parse_int(*v)) return *n;
  throw host::ValueError("invalid literal for int(): '" + *v + "'");
}

}  // namespace

void pack_cmd_handler(const gate::Module& m, const Request& request, const Terminal& device) {
  try {
    std::string cmd_id = request.get("CmdId");
    if (cmd_id.empty()) return;
    int64_t count = packet_number(request, "Count");
    int64_t packcnt = packet_number(request, "PackCnt");
    int64_t packidx = packet_number(request, "PackIdx");
    // Only uploads of three or more packets are tracked: PackCnt=3 records progress, while
    // PackCnt=2 or a missing PackCnt (read as 0) returns here.
    if (packcnt <= 2) return;
    host::Map record{{"count", host::Value(count)},
                     {"packcnt", host::Value(packcnt)},
                     {"packidx", host::Value(packidx)},
                     {"SN", host::Value(device.sn)},
                     {"table", host::Value("ATTLOG")}};
    std::string unit = host::text(m.host.settings.get("UNIT"));
    // The same record goes under the command id and under the device's serial, so either key finds
    // it; each later packet overwrites both.
    m.host.cache().set(unit + "-cmds-" + cmd_id, host::Value(record), kProgressSeconds);
    m.host.cache().set(unit + "-cmds-sn-" + device.sn, host::Value(record), kProgressSeconds);
  } catch (const std::exception& e) {
    // The progress record is only a courtesy to the host: never fail the upload.
    host::console_report(e, "pack_cmd_handler");
  }
}

}  // namespace upload
