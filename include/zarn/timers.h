// SPDX-License-Identifier: MIT
// zarn timers: the run clock and lap timing, the standard clock, process CPU
// time and the system time in milliseconds.
#pragma once

#include <cstdint>

namespace zarn {

// Seconds since the run-clock start, the first reading of the run clock in the
// process (set exactly once, also under concurrent first calls). The run clock
// is the system wall clock in 100-nanosecond ticks.
double run_seconds();
float run_seconds_f();

// d = now - mark; mark += d; returns d. Consecutive laps add up to the total.
float lap_seconds(float& mark);
double lap_seconds(double& mark);

// The standard clock() in seconds, whatever its ticks per second.
float clock_seconds();
float clock_lap_seconds(float& mark);

// Kernel plus user time of the process, in seconds.
double process_cpu_seconds();

// System time as milliseconds since 1601-01-01 UTC.
std::int64_t epoch_milliseconds();

}  // namespace zarn
