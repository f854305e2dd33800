#pragma once
// What a piece of a test printed on stdout (the server's console lines).
#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace support {

// The capture ends however `work` ends: when it throws, what it printed is
// passed on to stdout, so the failure gtest reports next is seen too.
template <class F>
std::string stdout_of(F&& work) {
  testing::internal::CaptureStdout();
  try {
    work();
  } catch (...) {
    std::cout << testing::internal::GetCapturedStdout() << std::flush;
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

}  // namespace support
