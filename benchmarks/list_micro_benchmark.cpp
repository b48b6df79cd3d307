// zarn::list<int> against std::list<int>, one operation at a time, N = 1,000,000
// elements (values drawn from 1 .. 10000 with a fixed seed, as the benchmark
// program draws them). Each benchmark builds its input outside the timed
// region and reports only the operation itself (manual time); the std
// container runs the same work in the same process. Compare the medians of the
// repetitions: <op>/zarn against <op>/std.
//
// bucket_sort/zarn sorts the same list as sort_random/zarn by distribution on
// keys in [0, 10000): linear in N plus the key range.
//
// sort_bound/zarn is what list<int>::sort cannot beat: the quicksort of the
// (element, item) array plus the one relinking pass, without the walk that
// fills the array and without the array's allocation.
//
// Options: the Google Benchmark flags, and --scattered (see fresh_memory).
#include <benchmark/benchmark.h>
#include <zarn/list.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace {

constexpr int n = 1'000'000;

const std::vector<int>& values() {
  static const std::vector<int> v = [] {
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> draw(1, 10000);
    std::vector<int> out(n);
    for (int& x : out) x = draw(random);
    return out;
  }();
  return v;
}

// The operations whose names differ between the two lists.
void push_front(zarn::list<int>& l, int x) { l.push(x); }
void push_front(std::list<int>& l, int x) { l.push_front(x); }
void reverse(zarn::list<int>& l) { l.reverse_items(); }
void reverse(std::list<int>& l) { l.reverse(); }
const void* first(const zarn::list<int>& l) { return l.head; }
const void* first(const std::list<int>& l) { return &l.front(); }

// The manager's free lists keep the order in which chunks came back (after a
// sort: scattered over memory), while the C library's allocator merges freed
// nodes back into contiguous memory. By default the idle blocks are given back
// before an input is built, so both lists start from contiguous memory, as in
// a fresh program. With --scattered the free list of list<int> items is left
// in random order instead (as after sorting and clearing a big list), which
// shows what the manager's memory order costs each operation.
bool scattered = false;

void fresh_memory() {
  zarn::memory_manager& m = zarn::thread_manager();
  m.release_idle_blocks();
  if (!scattered) return;
  constexpr std::size_t size = zarn::list<int>::item_bytes;
  std::vector<void*> chunks(2 * n + n / 10);
  for (void*& p : chunks) p = m.acquire(size);
  std::shuffle(chunks.begin(), chunks.end(), std::mt19937(99));
  for (void* p : chunks) m.release(p, size);
}

template <class L>
void fill(L& l) {
  for (int x : values()) l.push_back(x);
}

// (Re)builds l on fresh memory, filled with the values.
template <class L>
L& refill(std::optional<L>& l) {
  fresh_memory();
  l.emplace();
  fill(*l);
  return *l;
}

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
    const auto start = std::chrono::steady_clock::now();
    op();
    benchmark::ClobberMemory();
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    tidy();
  }
}

const auto nothing = [] {};

template <class L>
void push_back(benchmark::State& state) {
  std::optional<L> l;
  run(
      state,
      [&] {
        fresh_memory();
        l.emplace();
      },
      [&] {
        for (int x : values()) l->push_back(x);
      },
      [&] { l.reset(); });
}

// Row "pop and push": move every element from the back of one list to the
// front of another.
template <class L>
void pop_and_push(benchmark::State& state) {
  std::optional<L> from;
  std::optional<L> to;
  run(
      state,
      [&] {
        refill(from);
        to.emplace();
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
  fresh_memory();
  L l;
  fill(l);
  run(
      state, nothing, [&] { reverse(l); }, nothing);
  benchmark::DoNotOptimize(first(l));
}

// Copy construction alone; the copy is destroyed outside the timed region.
template <class L>
void copy_construct(benchmark::State& state) {
  fresh_memory();
  L source;
  fill(source);
  std::optional<L> copy;
  run(
      state, nothing,
      [&] {
        copy.emplace(source);
        benchmark::DoNotOptimize(first(*copy));
      },
      [&] { copy.reset(); });
}

// Assignment to an empty list, as in the benchmark program's row.
template <class L>
void assignment(benchmark::State& state) {
  fresh_memory();
  L source;
  fill(source);
  std::optional<L> target;
  run(
      state, [&] { target.emplace(); },
      [&] {
        *target = source;
        benchmark::DoNotOptimize(first(*target));
      },
      [&] { target.reset(); });
}

template <class L>
void clearing(benchmark::State& state) {
  std::optional<L> l;
  run(
      state,
      [&] { refill(l); },
      [&] { l->clear(); }, [&] { l.reset(); });
}

template <class L>
void sort_random(benchmark::State& state) {
  std::optional<L> l;
  run(
      state,
      [&] { refill(l); },
      [&] { l->sort(); }, [&] { l.reset(); });
}

// A sorted list whose items the first sort has scattered in memory.
template <class L>
void sort_again(benchmark::State& state) {
  std::optional<L> l;
  run(
      state,
      [&] { refill(l).sort(); },
      [&] { l->sort(); }, [&] { l.reset(); });
}

// A sorted list merged with a copy of itself.
template <class L>
void merging(benchmark::State& state) {
  std::optional<L> l;
  std::optional<L> other;
  run(
      state,
      [&] {
        refill(l).sort();
        other.emplace(*l);
      },
      [&] { l->merge(*other); },
      [&] {
        l.reset();
        other.reset();
      });
}

// unique on the merged list of the merging row.
template <class L>
void uniq(benchmark::State& state) {
  std::optional<L> l;
  run(
      state,
      [&] {
        refill(l).sort();
        L other(*l);
        l->merge(other);
      },
      [&] { l->unique(); }, [&] { l.reset(); });
}

// What list<int>::sort adds to: the array quicksort and the relinking pass.
void sort_bound(benchmark::State& state) {
  using entry = zarn::detail::sort_entry<int>;
  std::optional<zarn::list<int>> l;
  std::vector<entry> a;
  run(
      state,
      [&] {
        refill(l);
        a.clear();
        for (zarn::dlist_item* p = l->head; p != nullptr; p = p->succ) a.push_back({zarn::list<int>::element(p), p});
      },
      [&] {
        zarn::detail::quick_sort(a.data(), 0, static_cast<std::ptrdiff_t>(a.size()) - 1);
        zarn::dlist_item* prev = nullptr;
        for (std::size_t i = 0; i + 1 < a.size(); ++i) {
          a[i].item->pred = prev;
          a[i].item->succ = a[i + 1].item;
          prev = a[i].item;
        }
        a.back().item->pred = prev;
        a.back().item->succ = nullptr;
        l->head = a.front().item;
        l->tail = a.back().item;
      },
      [&] { l.reset(); });
}

// bucket_sort on the key value - 1, in [0, 10000): the same values and the
// same list as sort_random, so bucket_sort/zarn compares with sort_random/zarn
// (and sort_random/std). bucket_sort_auto/zarn finds the range itself, with
// one more pass over the keys.
int bucket_key_of(const int& x) { return x - 1; }

template <bool automatic>
void bucket_sorting(benchmark::State& state) {
  std::optional<zarn::list<int>> l;
  run(
      state,
      [&] { refill(l).key_function = bucket_key_of; },
      [&] {
        if constexpr (automatic)
          l->bucket_sort();
        else
          l->bucket_sort(0, 9999);
        benchmark::DoNotOptimize(l->head);
      },
      [&] { l.reset(); });
}

// The walk of the iteration row over all N elements.
template <class L>
void iteration(benchmark::State& state) {
  fresh_memory();
  L l;
  fill(l);
  run(
      state, nothing,
      [&] {
        int sum = 0;
        for (int x : l) sum += x;
        benchmark::DoNotOptimize(sum);
      },
      nothing);
}

// A fixed number of iterations: some operations (clear of a list<int>) take
// microseconds while their preparation takes milliseconds, which a minimum
// time on the manual clock would multiply without end.
void configure(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(9)->ReportAggregatesOnly(true);
}

#define ZARN_LIST_BENCHMARK(op)                                                 \
  BENCHMARK_TEMPLATE(op, zarn::list<int>)->Name(#op "/zarn")->Apply(configure); \
  BENCHMARK_TEMPLATE(op, std::list<int>)->Name(#op "/std")->Apply(configure)

ZARN_LIST_BENCHMARK(push_back);
ZARN_LIST_BENCHMARK(pop_and_push);
ZARN_LIST_BENCHMARK(reversing);
ZARN_LIST_BENCHMARK(copy_construct);
ZARN_LIST_BENCHMARK(assignment);
ZARN_LIST_BENCHMARK(clearing);
ZARN_LIST_BENCHMARK(sort_random);
ZARN_LIST_BENCHMARK(sort_again);
ZARN_LIST_BENCHMARK(merging);
ZARN_LIST_BENCHMARK(uniq);
ZARN_LIST_BENCHMARK(iteration);
BENCHMARK(sort_bound)->Name("sort_bound/zarn")->Apply(configure);
BENCHMARK(bucket_sorting<false>)->Name("bucket_sort/zarn")->Apply(configure);
BENCHMARK(bucket_sorting<true>)->Name("bucket_sort_auto/zarn")->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--scattered") {
      benchmark::ReportUnrecognizedArguments(argc, argv);
      return 1;
    }
    scattered = true;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
