#pragma once
// A host with the module loaded, registered devices, and shortcuts to read
// back what the device-information intake stored.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "deviceinfo/deviceinfo.h"
#include "support/gate_fixture.h"
#include "support/console_capture.h"

namespace deviceinfo_test {

class Fixture : public support::GateFixture {
 public:
  using GateFixture::GateFixture;

  // A device that has reported before: it carries its user capacity.
  host::Terminal known_device(std::string sn) {
    auto d = add_device(std::move(sn));
    d.set_option("~MaxUserCount", "30");
    return d;
  }

  host::TextDict save(host::Terminal& d, std::string_view text, const host::Request* request = nullptr) {
    return deviceinfo::saveDevInfo(m(), d, text, "", request);
  }

  // The device's parameter rows, name -> value.
  std::map<std::string, std::string> rows(const host::Terminal& d) {
    std::map<std::string, std::string> out;
    for (auto& p : host::objects<host::TerminalParameter>(conn()).filter({{"terminal_id", host::Value(d.id)}}))
      out[p.param_name] = p.param_value;
    return out;
  }

  // The device's row as the database holds it.
  host::Terminal stored(const host::Terminal& d) {
    return host::objects<host::Terminal>(conn()).get({{"id", host::Value(d.id)}});
  }
  // The intake saved the record: only a save sets last_activity in the row.
  bool saved(const host::Terminal& d) { return stored(d).last_activity.has_value(); }
};

// What f printed on stdout.
template <class F>
std::string printed(F&& f) {
  return support::stdout_of(std::forward<F>(f));
}

}  // namespace deviceinfo_test
