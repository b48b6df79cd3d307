// SPDX-License-Identifier: MIT
// What the micro-benchmarks that time on a clock of their own share: the
// clock (this thread's processor time, or the steady clock once wall_clock is
// set by --wall-clock) and the registration of a benchmark at one size with
// a fixed number of iterations.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <time.h>

namespace zarn_bench {

inline bool wall_clock = false;

// Seconds on the clock that times the work: this thread's processor time
// (page faults count, other work on a shared machine does not), or the
// steady clock.
inline double now() {
  if (wall_clock) return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

using benchmark_function = void (*)(benchmark::State&);

// Registers f at size n (state.range(0)) on the manual clock, with a fixed
// number of iterations: about `work` elements' work per repetition, at least
// one. (A minimum time on the manual clock would multiply without end the
// untimed preparation of work that takes microseconds.)
inline void add_sized(const std::string& name, std::int64_t n, benchmark_function f, std::int64_t work,
                      benchmark::TimeUnit unit) {
  benchmark::RegisterBenchmark(name.c_str(), f)
      ->Arg(n)
      ->UseManualTime()
      ->Unit(unit)
      ->Iterations(std::max<std::int64_t>(1, work / n));
}

}  // namespace zarn_bench
