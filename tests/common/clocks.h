// SPDX-License-Identifier: MIT
// Test helpers: the system clocks in seconds, read without the library, to
// check the library's own timers against.
#pragma once

#include <time.h>

namespace zarn_test {

// Wall-clock seconds since 1970.
inline double wall_seconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Processor seconds used by this process, all its threads together.
inline double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace zarn_test
