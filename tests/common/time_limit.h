// SPDX-License-Identifier: MIT
// Test helper: a test that reads input or files ends the test program with SIGALRM
// when it runs longer than its limit, so an operation that hangs fails the test
// instead of blocking the run. CTest runs every test in its own process. The
// limit is in native seconds: the build's time scale stretches it for an
// emulator.
#pragma once

#include <unistd.h>

#include "common/emulation.h"

namespace zarn_test {

class time_limit {
 public:
  explicit time_limit(unsigned seconds) { ::alarm(seconds * time_scale); }
  ~time_limit() { ::alarm(0); }
  time_limit(const time_limit&) = delete;
  time_limit& operator=(const time_limit&) = delete;
};

}  // namespace zarn_test
