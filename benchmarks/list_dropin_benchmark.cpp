// SPDX-License-Identifier: MIT
// The std::list operations of zarn::list<int> against std::list<int> for
// N = 10^3, 10^4, 10^5 and 10^6 (values drawn with a fixed seed over the whole
// int range). Names are <operation>/<list>/<N>:
//
//   emplace_back   N emplace_back calls into an empty list (push_back: the
//                  same with push_back, for comparison)
//   sort_comp      sort(std::less<>()): the stable sort with a comparison
//   remove_if      remove_if of the odd values (about half)
//   splice_all     a whole list of N moved to another list and back
//   splice_one     one element moved to another list and back
//
// The smoke run takes N = 10^3 only; the times of splice_all and splice_one
// should not grow with N (constant time). Each benchmark builds its input
// outside the timed region (manual time); compare medians of repetitions:
//
//   list_dropin_benchmark --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <zarn/list.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <utility>
#include <random>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t max_n = 1'000'000;

const std::vector<int>& values() {
  static const std::vector<int> v = [] {
    std::vector<int> r(static_cast<std::size_t>(max_n));
    std::mt19937 random(4321);
    for (int& x : r) x = static_cast<int>(random());
    return r;
  }();
  return v;
}

// Every input starts on fresh memory, as in a fresh program: the C library's
// allocator merges freed nodes by itself; the manager is asked to give its
// idle blocks back (no zarn list is alive at that point).
// With --reuse, zarn lists take their items from the chunks the previous
// iteration gave back instead.
bool reuse = false;

template <class L>
void fresh_memory() {}
template <>
void fresh_memory<zarn::list<int>>() {
  if (!reuse) zarn::thread_manager().release_idle_blocks();
}

// Runs body on a list filled by fill (outside the timing) once per
// iteration and reports the time of body alone.
template <class L, class Fill, class Body>
void timed(benchmark::State& state, Fill fill, Body body) {
  for (auto _ : state) {
    fresh_memory<L>();
    std::optional<L> l;
    l.emplace();
    fill(*l);
    const auto start = std::chrono::steady_clock::now();
    body(*l);
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(l->front());
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

// The first size values.
std::pair<std::vector<int>::const_iterator, std::vector<int>::const_iterator> first(std::int64_t size) {
  return {values().begin(), values().begin() + size};
}

template <class L>
void emplace_back(benchmark::State& state) {
  const auto range = first(state.range(0));
  const auto from = range.first, to = range.second;
  timed<L>(
      state, [](L&) {},
      [from, to](L& l) {
        for (auto it = from; it != to; ++it) l.emplace_back(*it);
      });
}

// The same with push_back, for comparison.
template <class L>
void push_back(benchmark::State& state) {
  const auto range = first(state.range(0));
  const auto from = range.first, to = range.second;
  timed<L>(
      state, [](L&) {},
      [from, to](L& l) {
        for (auto it = from; it != to; ++it) l.push_back(*it);
      });
}

template <class L>
void sort_comp(benchmark::State& state) {
  const auto range = first(state.range(0));
  const auto from = range.first, to = range.second;
  timed<L>(
      state, [from, to](L& l) { l.assign(from, to); }, [](L& l) { l.sort(std::less<>()); });
}

template <class L>
void remove_if(benchmark::State& state) {
  const auto range = first(state.range(0));
  const auto from = range.first, to = range.second;
  timed<L>(
      state, [from, to](L& l) { l.assign(from, to); },
      [](L& l) { benchmark::DoNotOptimize(l.remove_if([](int x) { return x % 2 != 0; })); });
}

// 1000 round trips of the whole list (state.range(0) elements) between two
// lists.
template <class L>
void splice_all(benchmark::State& state) {
  const auto size = state.range(0);
  static L other;  // empty between iterations
  timed<L>(
      state, [size](L& l) { l.assign(values().begin(), values().begin() + size); },
      [](L& l) {
        for (int i = 0; i < 1000; ++i) {
          other.splice(other.end(), l);
          l.splice(l.begin(), other);
        }
      });
}

// 1000 round trips of the middle element between two lists.
template <class L>
void splice_one(benchmark::State& state) {
  const auto size = state.range(0);
  static L other;  // empty between iterations
  typename L::iterator middle;
  timed<L>(
      state,
      [size, &middle](L& l) {
        l.assign(values().begin(), values().begin() + size);
        middle = std::next(l.begin(), size / 2);
      },
      [&middle](L& l) {
        for (int i = 0; i < 1000; ++i) {
          other.splice(other.begin(), l, middle);
          l.splice(l.end(), other, middle);
        }
      });
}

// N = 10^3 .. 10^6; the smoke run takes 10^3 (filter /1000/).
void sizes(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5)->RangeMultiplier(10)->Range(1'000, max_n);
}

#define ZARN_DROPIN_BENCHMARK(op, setup)                                            \
  BENCHMARK_TEMPLATE(op, zarn::list<int>)->Name(#op "/zarn")->Apply(setup);        \
  BENCHMARK_TEMPLATE(op, std::list<int>)->Name(#op "/std")->Apply(setup)

ZARN_DROPIN_BENCHMARK(emplace_back, sizes);
ZARN_DROPIN_BENCHMARK(push_back, sizes);
ZARN_DROPIN_BENCHMARK(sort_comp, sizes);
ZARN_DROPIN_BENCHMARK(remove_if, sizes);
ZARN_DROPIN_BENCHMARK(splice_all, sizes);
ZARN_DROPIN_BENCHMARK(splice_one, sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--reuse") {
      benchmark::ReportUnrecognizedArguments(argc, argv);
      return 1;
    }
    reuse = true;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
