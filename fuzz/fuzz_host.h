#pragma once
// What the fuzz targets that store share: one host in a temp folder, with
// the module loaded, an ordinary area, a device in it and one employee. It
// lives for the whole fuzz run, so rows pile up as a busy server's would.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/gate_fixture.h"

namespace fuzz {

inline constexpr std::string_view kSn = "FUZZ0000001";

inline support::GateFixture& fixture() {
  static support::GateFixture* f = [] {
    auto* made = new support::GateFixture("DEBUG = 0\n");
    made->add_device(std::string(kSn));
    host::Employee e;
    e.emp_code = "1";
    e.first_name = "Ann";
    host::objects<host::Employee>(made->conn()).insert(e);
    return made;
  }();
  return *f;
}

// The device as a request would see it: read afresh from its row.
inline host::Terminal device() {
  return host::objects<host::Terminal>(fixture().conn()).get({{"sn", std::string(kSn)}});
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
