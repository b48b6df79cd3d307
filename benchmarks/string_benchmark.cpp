// zarn::string against std::string: copying a 40-character text, and building
// the benchmark's time cell printf-style. Run with --benchmark_repetitions and
// read the medians.
#include <zarn/string.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* forty = "0123456789abcdefghijABCDEFGHIJ0123456789";
constexpr const char* time_cell = "    %5.3f sec";

// A copy made and dropped: one relaxed increment and one acq_rel decrement.
void zarn_string_copy(benchmark::State& state) {
  const zarn::string text(forty);
  for (auto _ : state) {
    zarn::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(zarn_string_copy);

// A copy made and dropped: heap allocation (40 characters exceed the small
// buffer), copy and free.
void std_string_copy(benchmark::State& state) {
  const std::string text(forty);
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(std_string_copy);

void zarn_string_time_cell(benchmark::State& state) {
  double seconds = 1.5;
  for (auto _ : state) {
    zarn::string cell(time_cell, seconds);
    benchmark::DoNotOptimize(cell.characters());
    seconds += 0.001;
  }
}
BENCHMARK(zarn_string_time_cell);

void std_snprintf_time_cell(benchmark::State& state) {
  double seconds = 1.5;
  for (auto _ : state) {
    char buffer[zarn::format_limit];
    const int n = std::snprintf(buffer, sizeof buffer, time_cell, seconds);
    std::string cell(buffer, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(cell.data());
    seconds += 0.001;
  }
}
BENCHMARK(std_snprintf_time_cell);

}  // namespace

BENCHMARK_MAIN();
