// SPDX-License-Identifier: MIT
// zarn::string against std::string. Names are <operation>/<implementation>[/<length>]:
//
//   copy/*/L     a copy of an L-character text made and dropped (zarn: one
//                relaxed increment and one acq_rel decrement; std: a heap
//                allocation, copy and free once L exceeds the small buffer)
//   time_cell/*  the benchmark program's time cell built printf-style
//                (zarn::string's formatting constructor; snprintf into a
//                buffer, then a std::string)
//
// Run with --benchmark_repetitions and read the medians.
#include <zarn/string.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr const char* time_cell = "    %5.3f sec";

// L characters of a repeating pattern.
std::string text_of_length(std::int64_t length) {
  std::string s;
  for (std::int64_t i = 0; i < length; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

void copy_zarn(benchmark::State& state) {
  const zarn::string text(text_of_length(state.range(0)).c_str());
  for (auto _ : state) {
    zarn::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
}

void copy_std(benchmark::State& state) {
  const std::string text = text_of_length(state.range(0));
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
}

void time_cell_zarn(benchmark::State& state) {
  double seconds = 1.5;
  for (auto _ : state) {
    zarn::string cell(time_cell, seconds);
    benchmark::DoNotOptimize(cell.characters());
    seconds += 0.001;
  }
}

void time_cell_snprintf(benchmark::State& state) {
  double seconds = 1.5;
  for (auto _ : state) {
    char buffer[zarn::format_limit];
    const int n = std::snprintf(buffer, sizeof buffer, time_cell, seconds);
    std::string cell(buffer, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(cell.data());
    seconds += 0.001;
  }
}

// Texts of 8 .. 512 characters: the shortest fits std::string's small buffer.
void text_lengths(benchmark::internal::Benchmark* b) { b->RangeMultiplier(4)->Range(8, 512); }

}  // namespace

BENCHMARK(copy_zarn)->Name("copy/zarn")->Apply(text_lengths);
BENCHMARK(copy_std)->Name("copy/std")->Apply(text_lengths);
BENCHMARK(time_cell_zarn)->Name("time_cell/zarn");
BENCHMARK(time_cell_snprintf)->Name("time_cell/snprintf");

BENCHMARK_MAIN();
