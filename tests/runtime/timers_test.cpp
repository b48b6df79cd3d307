// SPDX-License-Identifier: MIT
#include <zarn/runtime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/clocks.h"

namespace {

using zarn_test::cpu_seconds;
using zarn_test::wall_seconds;

// The wall-clock time at which the run clock started, seen from the caller.
double run_clock_start() {
  const double run = zarn::run_seconds();
  return wall_seconds() - run;
}

// Busy until this process has used the given processor time (however busy
// the machine is); returns the processor time used.
double spin_for_cpu(double seconds) {
  const double start = cpu_seconds();
  volatile unsigned sink = 0;
  while (cpu_seconds() - start < seconds) sink = sink + 1;
  return cpu_seconds() - start;
}

// The first reading must be taken in a fresh process, where nothing has read
// the run clock yet: the child re-runs this program for this test alone.
TEST(TimersDeathTest, FirstReadingIsAlmostZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const double first = zarn::run_seconds();
        std::exit(first >= 0.0 && first < 0.05 ? 0 : 1);  // two clock readings apart
      },
      testing::ExitedWithCode(0), "");
}

TEST(Timers, FloatLapsAdvanceTheMarkAndAddUp) {
  float mark = zarn::run_seconds_f();
  const float origin = mark;
  const float before = mark;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const float d = zarn::lap_seconds(mark);
  EXPECT_GT(d, 0.19f);
  EXPECT_LT(d, 5.0f);  // bounds wide enough for a loaded machine
  EXPECT_EQ(mark, before + d);
  const float again = zarn::lap_seconds(mark);
  EXPECT_GE(again, 0.0f);
  EXPECT_LT(again, 1.0f);  // nearly 0, with room for a preempted thread

  float sum = d + again;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sum += zarn::lap_seconds(mark);
  }
  const float total = zarn::run_seconds_f() - origin;
  EXPECT_LE(sum, total + 1e-6f);
  EXPECT_GT(sum, total - 1.0f);
  EXPECT_GT(sum, 0.29f);
}

TEST(Timers, DoubleLaps) {
  double mark = zarn::run_seconds();
  const double before = mark;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double d = zarn::lap_seconds(mark);
  EXPECT_GT(d, 0.049);
  EXPECT_LT(d, 5.0);
  EXPECT_EQ(mark, before + d);
  EXPECT_LT(zarn::lap_seconds(mark), 1.0);
}

TEST(Timers, RunClockFollowsTheWallClockAndHasOneStart) {
  const double start_here = run_clock_start();
  double start_there = 0;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    start_there = run_clock_start();
  });
  other.join();
  EXPECT_NEAR(start_here, start_there, 0.5);
  EXPECT_GT(zarn::run_seconds(), 0.03);
}

TEST(Timers, CpuClocksCountBusyTimeOnly) {
  float mark = zarn::clock_seconds();
  const float mark_before = mark;
  const double cpu_before = zarn::process_cpu_seconds();
  const double used = spin_for_cpu(0.3);
  const float busy = zarn::clock_lap_seconds(mark);
  const double cpu_busy = zarn::process_cpu_seconds() - cpu_before;
  EXPECT_NEAR(busy, used, 0.02);
  EXPECT_NEAR(cpu_busy, used, 0.02);
  EXPECT_EQ(mark, mark_before + busy);

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(zarn::clock_lap_seconds(mark), 0.05f);  // sleeping costs no processor time
}

TEST(Timers, EpochMillisecondsCountFrom1601) {
  constexpr std::int64_t ms_1601_to_1970 = 11'644'473'600'000;
  const auto unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(zarn::epoch_milliseconds() - ms_1601_to_1970), static_cast<double>(unix_ms), 1000.0);
}

}  // namespace
