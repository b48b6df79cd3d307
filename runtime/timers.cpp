// SPDX-License-Identifier: MIT
// Timers: the run clock (system wall clock in 100-ns ticks) and friends.
#include <zarn/memory.h>  // the unit start-up counter of every library unit
#include <zarn/timers.h>

#include <ctime>

#include <sys/resource.h>

namespace zarn {

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01, the offset of the millisecond epoch.
constexpr std::int64_t seconds_1601_to_1970 = 11'644'473'600;

// The system wall clock in 100-ns ticks since 1970.
std::int64_t wall_ticks() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * ticks_per_second + ts.tv_nsec / 100;
}

double millis(const timeval& tv) {
  const std::int64_t ticks = static_cast<std::int64_t>(tv.tv_sec) * ticks_per_second + tv.tv_usec * 10;
  return static_cast<double>(ticks) / 10000.0;
}

}  // namespace

// The start is read inside the one-time initialisation and "now" after it, so
// no caller can hold a reading older than the start: concurrent first calls
// never see a negative time, and the very first call returns the time between
// two readings of the clock.
double run_seconds() {
  static const std::int64_t start = wall_ticks();
  const std::int64_t now = wall_ticks();
  return static_cast<double>(now - start) / static_cast<double>(ticks_per_second);
}

float run_seconds_f() { return static_cast<float>(run_seconds()); }

float lap_seconds(float& mark) {
  const float d = run_seconds_f() - mark;
  mark = mark + d;
  return d;
}

double lap_seconds(double& mark) {
  const double d = run_seconds() - mark;
  mark = mark + d;
  return d;
}

// Divided in double: clock() counts microseconds here, more than a float holds exactly.
float clock_seconds() {
  return static_cast<float>(static_cast<double>(std::clock()) / static_cast<double>(CLOCKS_PER_SEC));
}

float clock_lap_seconds(float& mark) {
  const float d = clock_seconds() - mark;
  mark = mark + d;
  return d;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (millis(usage.ru_stime) + millis(usage.ru_utime)) / 1000.0;
}

std::int64_t epoch_milliseconds() { return (wall_ticks() + seconds_1601_to_1970 * ticks_per_second) / 10000; }

}  // namespace zarn
