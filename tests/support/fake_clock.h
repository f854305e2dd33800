#pragma once
// A clock for cache expiry that moves only when a test moves it.
#include <functional>

namespace support {

struct FakeClock {
  double now = 1000;  // seconds
  std::function<double()> fn() {
    return [this] { return now; };
  }
};

}  // namespace support
