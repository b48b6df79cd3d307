// SPDX-License-Identifier: MIT
// zarn::list<int> against the lists a user would pick instead, one operation
// at a time, for N = 10^3, 10^4, ..., 10^7 elements (values drawn from
// 1 .. 10000 with a fixed seed, as the benchmark program draws them):
//
//   zarn   zarn::list<int>, items from the thread's memory manager
//   std    std::list<int> with std::allocator (the C library's allocator)
//   pmr    std::pmr::list<int> on one std::pmr::unsynchronized_pool_resource
//   boost  boost::container::list<int> with boost::container::adaptive_pool
//          (only when built with Boost)
//
// Each benchmark builds its input outside the timed region and reports only
// the operation itself (manual time): the processor time of this thread, user
// and system (page faults included), so that other work on a shared machine
// does not count; --wall-clock times it by the steady clock instead. Names are
// <op>/<contender>/<N>; compare medians of repetitions, e.g.
//
//   list_micro_benchmark --benchmark_filter=/1000000/ --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
//
// scripts/plot-list-benchmarks.sh runs the sweep and draws time per element
// against N for every contender.
//
// bucket_sort/zarn sorts the same list as sort_random/zarn by distribution on
// keys in [0, 10000): linear in N plus the key range. sort_bound/zarn is what
// list<int>::sort cannot beat: the quicksort of the (element, item) array plus
// the one relinking pass, without the walk that fills the array and without
// the array's allocation.
//
// sort_again, merging (after a sort), uniq (after a merge), iteration_sorted
// and iteration_unique also run as zarn_no_order: list<int> with its kept
// order switched off, following the links alone.
//
// Options: the Google Benchmark flags, --fresh-memory (see contender),
// --scattered (see contender<zarn_list>) and --wall-clock.
#include <benchmark/benchmark.h>
#include <zarn/list.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory_resource>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark_timing.h"

#if ZARN_HAVE_BOOST_CONTAINER
#include <boost/container/adaptive_pool.hpp>
#include <boost/container/list.hpp>
#endif

namespace {

constexpr std::int64_t sizes[] = {1'000, 10'000, 100'000, 1'000'000, 10'000'000};

// The first n values of one fixed sequence, whatever n the caller asks for.
const std::vector<int>& values(std::int64_t n) {
  static std::vector<int> v;
  static std::mt19937 random(1234);
  static std::uniform_int_distribution<int> draw(1, 10000);
  while (static_cast<std::int64_t>(v.size()) < n) v.push_back(draw(random));
  return v;
}

using zarn_list = zarn::list<int>;
using std_list = std::list<int>;
using pmr_list = std::pmr::list<int>;
#if ZARN_HAVE_BOOST_CONTAINER
using boost_list = boost::container::list<int, boost::container::adaptive_pool<int>>;
#endif

// How each contender makes an empty list, copies one, and starts an input.
// By default every allocator keeps whatever memory its own policy keeps, as
// in a program that has run for a while: inputs are built on memory that was
// used and given back before. With --fresh-memory each contender gives its
// idle memory back to the system before every input is built (a fresh
// program's state), so building the input and the operations after it also
// pay for fetching and first touching memory. fresh_memory runs only while no
// list of that contender is alive.
bool fresh = false;

template <class L>
struct contender {
  static void make(std::optional<L>& l) { l.emplace(); }
  static void copy(std::optional<L>& l, const L& source) { l.emplace(source); }
  // The C library's allocator decides for itself what it gives back.
  static void fresh_memory(std::int64_t) {}
};

// With --scattered the free list of list<int> items is left in random order
// before every input (as after sorting and clearing a big list, were the
// manager to keep chunks in the order they came back), which shows what the
// order of the manager's memory costs each operation.
bool scattered = false;

template <>
struct contender<zarn_list> {
  static void make(std::optional<zarn_list>& l) { l.emplace(); }
  static void copy(std::optional<zarn_list>& l, const zarn_list& source) { l.emplace(source); }
  static void fresh_memory(std::int64_t n) {
    zarn::memory_manager& m = zarn::thread_manager();
    if (fresh) m.release_idle_blocks();
    if (!scattered) return;
    constexpr std::size_t size = zarn_list::item_bytes;
    std::vector<void*> chunks(static_cast<std::size_t>(2 * n + n / 10));
    for (void*& p : chunks) p = m.acquire(size);
    std::shuffle(chunks.begin(), chunks.end(), std::mt19937(99));
    for (void* p : chunks) m.release(p, size);
  }
};

// Every pmr list, copies included, draws from this one pool; release() gives
// all its memory back.
std::pmr::unsynchronized_pool_resource& pool() {
  static std::pmr::unsynchronized_pool_resource resource;
  return resource;
}

template <>
struct contender<pmr_list> {
  static void make(std::optional<pmr_list>& l) { l.emplace(&pool()); }
  // The plain copy constructor would take the default resource (new/delete).
  static void copy(std::optional<pmr_list>& l, const pmr_list& source) { l.emplace(source, &pool()); }
  static void fresh_memory(std::int64_t) {
    if (fresh) pool().release();
  }
};

#if ZARN_HAVE_BOOST_CONTAINER
template <>
struct contender<boost_list> {
  static void make(std::optional<boost_list>& l) { l.emplace(); }
  static void copy(std::optional<boost_list>& l, const boost_list& source) { l.emplace(source); }
  // The node pool is one per node size for the whole process.
  static void fresh_memory(std::int64_t) {
    if (fresh) boost_list::stored_allocator_type().deallocate_free_blocks();
  }
};
#endif

// The operations whose names differ between the lists.
template <class L>
void push_front(L& l, int x) {
  l.push_front(x);
}
void push_front(zarn_list& l, int x) { l.push(x); }
template <class L>
void reverse(L& l) {
  l.reverse();
}
void reverse(zarn_list& l) { l.reverse_items(); }
template <class L>
const void* first(const L& l) {
  return &l.front();
}
const void* first(const zarn_list& l) { return l.head; }

// (Re)builds l, filled with the first n values.
template <class L>
L& refill(std::optional<L>& l, std::int64_t n) {
  l.reset();
  contender<L>::fresh_memory(n);
  contender<L>::make(l);
  const std::vector<int>& v = values(n);
  for (std::int64_t i = 0; i < n; ++i) l->push_back(v[static_cast<std::size_t>(i)]);
  return *l;
}

using zarn_bench::benchmark_function;
using zarn_bench::now;

// Runs op once per iteration and reports its time; prepare (untimed) runs
// before it, tidy (untimed) after it. One untimed round first, so that the
// first timed round does not pay for first touches of memory.
template <class Prepare, class Op, class Tidy>
void run(benchmark::State& state, Prepare prepare, Op op, Tidy tidy) {
  prepare();
  op();
  tidy();
  for (auto _ : state) {
    prepare();
    const double start = now();
    op();
    benchmark::ClobberMemory();
    const double stop = now();
    state.SetIterationTime(stop - start);
    tidy();
  }
}

const auto nothing = [] {};

template <class L>
void push_back(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  const std::vector<int>& v = values(n);
  run(
      state,
      [&] {
        contender<L>::fresh_memory(n);
        contender<L>::make(l);
      },
      [&] {
        for (std::int64_t i = 0; i < n; ++i) l->push_back(v[static_cast<std::size_t>(i)]);
      },
      [&] { l.reset(); });
}

// Row "pop and push": move every element from the back of one list to the
// front of another.
template <class L>
void pop_and_push(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> from;
  std::optional<L> to;
  run(
      state,
      [&] {
        to.reset();
        refill(from, n);
        contender<L>::make(to);
      },
      [&] {
        while (!from->empty()) {
          push_front(*to, from->back());
          from->pop_back();
        }
      },
      [&] {
        from.reset();
        to.reset();
      });
}

template <class L>
void reversing(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  refill(l, n);
  run(
      state, nothing, [&] { reverse(*l); }, nothing);
  benchmark::DoNotOptimize(first(*l));
}

// Copy construction alone; the copy is destroyed outside the timed region.
template <class L>
void copy_construct(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> source;
  refill(source, n);
  std::optional<L> copy;
  run(
      state, nothing,
      [&] {
        contender<L>::copy(copy, *source);
        benchmark::DoNotOptimize(first(*copy));
      },
      [&] { copy.reset(); });
}

// Assignment to an empty list, as in the benchmark program's row.
template <class L>
void assignment(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> source;
  refill(source, n);
  std::optional<L> target;
  run(
      state, [&] { contender<L>::make(target); },
      [&] {
        *target = *source;
        benchmark::DoNotOptimize(first(*target));
      },
      [&] { target.reset(); });
}

template <class L>
void clearing(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  run(
      state, [&] { refill(l, n); }, [&] { l->clear(); }, [&] { l.reset(); });
}

template <class L>
void sort_random(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  run(
      state, [&] { refill(l, n); }, [&] { l->sort(); }, [&] { l.reset(); });
}

// A sorted list whose items the first sort has scattered in memory.
template <class L>
void sort_again(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  run(
      state, [&] { refill(l, n).sort(); }, [&] { l->sort(); }, [&] { l.reset(); });
}

// A sorted list merged with a copy of itself by merge_into(l, other).
template <class L, class MergeInto>
void merge_with_copy(benchmark::State& state, MergeInto merge_into) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  std::optional<L> other;
  run(
      state,
      [&] {
        other.reset();
        refill(l, n).sort();
        contender<L>::copy(other, *l);
      },
      [&] { merge_into(*l, *other); },
      [&] {
        l.reset();
        other.reset();
      });
}

template <class L>
void merging(benchmark::State& state) {
  merge_with_copy<L>(state, [](L& l, L& other) { l.merge(other); });
}

// merging with a comparison object: the stable merge of merge(l, comp).
template <class L>
void merging_comp(benchmark::State& state) {
  merge_with_copy<L>(state, [](L& l, L& other) { l.merge(other, [](int x, int y) { return x < y; }); });
}

// remove of one value (about one element in 10000 goes).
template <class L>
void removing(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  run(
      state, [&] { refill(l, n); }, [&] { l->remove(5000); }, [&] { l.reset(); });
}

// remove_if of the even values (about every second element goes).
template <class L>
void removing_if(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  run(
      state, [&] { refill(l, n); }, [&] { l->remove_if([](int x) { return x % 2 == 0; }); }, [&] { l.reset(); });
}

// unique on the merged list of the merging row.
template <class L>
void uniq(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  std::optional<L> other;
  run(
      state,
      [&] {
        refill(l, n).sort();
        contender<L>::copy(other, *l);
        l->merge(*other);
        other.reset();
      },
      [&] { l->unique(); }, [&] { l.reset(); });
}

// The shapes the iteration rows walk: a fresh list (iteration), a sorted
// one, whose items the sort has scattered in memory (iteration_sorted), and
// the list unique leaves after the uniq row's merge (iteration_unique: the
// 10000 distinct values, scattered over the memory of 2 N items), as in the
// benchmark program's iteration row.
enum class shape { fresh, sorted, after_unique };

template <class L, shape walked = shape::fresh>
void iteration(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<L> l;
  refill(l, n);
  if constexpr (walked != shape::fresh) l->sort();
  if constexpr (walked == shape::after_unique) {
    std::optional<L> other;
    contender<L>::copy(other, *l);
    l->merge(*other);
    l->unique();
  }
  run(
      state, nothing,
      [&] {
        int sum = 0;
        for (int x : *l) sum += x;
        benchmark::DoNotOptimize(sum);
      },
      nothing);
}

// f with list<int>'s kept order switched off (detail::keep_list_orders):
// the zarn_no_order rows, the walks that follow the links alone.
template <benchmark_function f>
void without_kept_order(benchmark::State& state) {
  zarn::detail::keep_list_orders.store(false);
  f(state);
  zarn::detail::keep_list_orders.store(true);
}

// list<int> with the relinking pass of its sort within reach.
struct relinkable_list : zarn_list {
  using zarn::dlist::relink_in_order;
};

// What list<int>::sort adds to: the array quicksort and the relinking pass of
// sort itself, on the entry array sort builds (filled outside the timing).
void sort_bound(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  using entry = zarn::detail::sort_entry<int>;
  std::optional<relinkable_list> l;
  zarn::detail::kept_order* no_order = nullptr;
  std::optional<zarn::detail::sort_block<entry>> a;
  run(
      state,
      [&] {
        contender<zarn_list>::fresh_memory(n);
        l.emplace();
        const std::vector<int>& v = values(n);
        for (std::int64_t i = 0; i < n; ++i) l->push_back(v[static_cast<std::size_t>(i)]);
        a.emplace(no_order, static_cast<std::size_t>(n));
        a->fill(*l);
      },
      [&] {
        zarn::detail::quick_sort(a->data(), 0, static_cast<std::ptrdiff_t>(n) - 1);
        l->relink_in_order(static_cast<std::size_t>(n), [&a](std::size_t i) { return a->take(i); });
      },
      [&] {
        a.reset();
        l.reset();
      });
}

// bucket_sort on the key value - 1, in [0, 10000): the same values and the
// same list as sort_random, so bucket_sort/zarn compares with sort_random/zarn
// (and the other contenders' sort_random). bucket_sort_auto/zarn finds the
// range itself, with one more pass over the keys.
int bucket_key_of(const int& x) { return x - 1; }

template <bool automatic>
void bucket_sorting(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::optional<zarn_list> l;
  run(
      state, [&] { refill(l, n).key_function = bucket_key_of; },
      [&] {
        if constexpr (automatic)
          l->bucket_sort();
        else
          l->bucket_sort(0, 9999);
        benchmark::DoNotOptimize(l->head);
      },
      [&] { l.reset(); });
}

// One benchmark per size (N = state.range(0)), each registered on its own
// rather than as one Range, because each has its own fixed number of
// iterations, fewer as N grows (about 10^6 elements' work per repetition):
// some operations (clear of a list<int>) take microseconds while their
// preparation takes milliseconds.
void add(const std::string& name, benchmark_function f) {
  for (std::int64_t n : sizes) zarn_bench::add_sized(name, n, f, 1'000'000, benchmark::kMicrosecond);
}

template <class L>
void add_contender(const std::string& contender_name) {
  const struct {
    const char* op;
    benchmark_function f;
  } ops[] = {
      {"push_back", push_back<L>},
      {"pop_and_push", pop_and_push<L>},
      {"reversing", reversing<L>},
      {"copy_construct", copy_construct<L>},
      {"assignment", assignment<L>},
      {"clearing", clearing<L>},
      {"sort_random", sort_random<L>},
      {"sort_again", sort_again<L>},
      {"merging", merging<L>},
      {"merging_comp", merging_comp<L>},
      {"removing", removing<L>},
      {"removing_if", removing_if<L>},
      {"uniq", uniq<L>},
      {"iteration", iteration<L>},
      {"iteration_sorted", iteration<L, shape::sorted>},
      {"iteration_unique", iteration<L, shape::after_unique>},
  };
  for (const auto& o : ops) add(std::string(o.op) + "/" + contender_name, o.f);
}

void register_all() {
  add_contender<zarn_list>("zarn");
  add_contender<std_list>("std");
  add_contender<pmr_list>("pmr");
#if ZARN_HAVE_BOOST_CONTAINER
  add_contender<boost_list>("boost");
#endif
  // The walks after a sort or merge without the order these keep.
  add("sort_again/zarn_no_order", without_kept_order<sort_again<zarn_list>>);
  add("merging/zarn_no_order", without_kept_order<merging<zarn_list>>);
  add("uniq/zarn_no_order", without_kept_order<uniq<zarn_list>>);
  add("iteration_sorted/zarn_no_order", without_kept_order<iteration<zarn_list, shape::sorted>>);
  add("iteration_unique/zarn_no_order", without_kept_order<iteration<zarn_list, shape::after_unique>>);
  add("sort_bound/zarn", sort_bound);
  add("bucket_sort/zarn", bucket_sorting<false>);
  add("bucket_sort_auto/zarn", bucket_sorting<true>);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--scattered") {
      scattered = true;
    } else if (a == "--fresh-memory") {
      fresh = true;
    } else if (a == "--wall-clock") {
      zarn_bench::wall_clock = true;
    } else {
      benchmark::ReportUnrecognizedArguments(argc, argv);
      return 1;
    }
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
