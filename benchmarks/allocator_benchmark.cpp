// SPDX-License-Identifier: MIT
// Standard node containers in a steady-state churn at N keys, on each
// allocator a program would put behind them. Names are <churn>/<contender>/<N>
// for N = 10^3, 3*10^3, 10^4, ..., 10^6:
//
//   unordered_map_churn  std::unordered_map<uint64_t, uint64_t>: nodes and the
//                        bucket arrays of every rehash while it grows
//   unordered_map_reserved_churn  the same after reserve(N): nodes and one
//                        bucket array
//   map_churn            std::map<uint64_t, uint64_t>
//   list_churn           std::list<uint64_t> used as a queue
//   string_set_churn     std::set of strings of 20 to 48 characters, past the
//                        string's small buffer, so that every string is an
//                        allocation of its own from the same allocator as the
//                        set's nodes
//
// Contenders (every allocation of the container, its strings included):
//
//   std         std::allocator: operator new, so the C library's malloc, or
//               the malloc the process was linked with or preloaded (the
//               context entry "malloc" names the library that serves it)
//   zarn        zarn::allocator, the calling thread's memory manager
//   pmr_unsync  std::pmr::polymorphic_allocator on one process-wide
//               std::pmr::unsynchronized_pool_resource (default options;
//               upstream new/delete, which serves what is beyond its pools)
//   pmr_sync    the same on one std::pmr::synchronized_pool_resource
//   boost       boost::container::node_allocator of version 1, the standard
//               allocator interface (only when built with Boost.Container):
//               single nodes from the shared pool of the node's size, a
//               lock per call; arrays (bucket arrays, strings) from
//               Boost.Container's own dlmalloc. Version 2, the default, takes
//               even single nodes from dlmalloc unless the container calls
//               its extended interface, which the standard containers do not.
//
// Every churn has one shape, its operations drawn once per N from fixed seeds
// and shared by all contenders, so that each contender does exactly the same
// operations on the same keys: an empty container is filled with N keys in
// random order, then 8 rounds each erase a random quarter of the live keys (in
// random order) and insert as many absent ones, then the container is
// destroyed. The rounds keep the size at N, as in a long-running program whose
// table turns over, and free nodes are reused in an order that is not the
// order they were taken in. Each key inserted is erased once (the last N by
// the destruction): 6N operations per churn (counter "operations"; time per
// operation = time / operations). The list churn has the same counts, its
// erases taken from the front of the queue.
//
// Each benchmark runs its churn once untimed, then times whole churns on this
// thread's processor clock (user and system time: page faults count, other
// work on a shared machine does not); --wall-clock times them by the steady
// clock instead. Every allocator keeps what its own policy keeps between
// churns and between benchmarks, so in one process a churn starts on what the
// earlier ones left: a size class of the manager, or a pool, serves every
// container whose nodes have that size (libstdc++'s unordered_map<uint64_t,
// uint64_t> and list<uint64_t> nodes are both 24 bytes). The scripts run each
// churn in a process of its own. Compare medians of repetitions:
//
//   allocator_benchmark --benchmark_filter=/300000/ --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
//
// scripts/race-allocators.sh races the churns against other mallocs and
// prints the ratios; scripts/plot-list-benchmarks.sh --allocators draws the
// sweep.
#include <benchmark/benchmark.h>
#include <zarn/allocator.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <memory_resource>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "allocator_contenders.h"
#include "benchmark_timing.h"

#if ZARN_HAVE_BOOST_CONTAINER
// node_allocator.hpp (Boost 1.74) uses the multiallocation chain and version
// types without including them; allocator.hpp brings them.
#include <boost/container/allocator.hpp>
#include <boost/container/node_allocator.hpp>
#endif

namespace {

constexpr std::int64_t sizes[] = {1'000, 3'000, 10'000, 30'000, 100'000, 300'000, 1'000'000};
constexpr std::int64_t rounds = 8;

// Keys erased (and inserted) per round: a quarter of N.
std::int64_t per_round(std::int64_t n) { return std::max<std::int64_t>(1, n / 4); }

// Inserts plus erases of one churn, the destruction's erases included.
std::int64_t operations(std::int64_t n) { return 2 * (n + rounds * per_round(n)); }

// One churn's operations on the keys 0 .. 2N-1 (indices into the key tables):
// fill, then per round r the keys erased[r*k .. r*k+k) followed by the keys
// inserted[r*k .. r*k+k), k = per_round(n).
struct churn_plan {
  std::int64_t n = 0;
  std::vector<std::uint32_t> fill;
  std::vector<std::uint32_t> erased;
  std::vector<std::uint32_t> inserted;
};

// The plan for n, the same for every contender (the last one made is kept, as
// the benchmarks of one N run one after another).
const churn_plan& plan_for(std::int64_t n) {
  static churn_plan p;
  if (p.n == n) return p;
  p = churn_plan{};
  p.n = n;
  std::mt19937_64 random(20261216);
  std::vector<std::uint32_t> live(static_cast<std::size_t>(n));
  std::vector<std::uint32_t> absent(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < live.size(); ++i) {
    live[i] = static_cast<std::uint32_t>(i);
    absent[i] = static_cast<std::uint32_t>(live.size() + i);
  }
  std::shuffle(live.begin(), live.end(), random);
  p.fill = live;
  // Moves k random entries of v to its front, in random order.
  const auto pick_front = [&random](std::vector<std::uint32_t>& v, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) {
      std::uniform_int_distribution<std::size_t> draw(j, v.size() - 1);
      std::swap(v[j], v[draw(random)]);
    }
  };
  const auto k = static_cast<std::size_t>(per_round(n));
  for (std::int64_t r = 0; r < rounds; ++r) {
    pick_front(live, k);
    pick_front(absent, k);
    p.erased.insert(p.erased.end(), live.begin(), live.begin() + static_cast<std::ptrdiff_t>(k));
    p.inserted.insert(p.inserted.end(), absent.begin(), absent.begin() + static_cast<std::ptrdiff_t>(k));
    std::swap_ranges(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(k), absent.begin());
  }
  return p;
}

// A bijection of 64-bit values (an odd multiplier and xor-shifts), so that the
// keys of distinct indices are distinct and look random.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 31;
  x *= 0x9e3779b97f4a7c15u;
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 32;
  return x;
}

// The integer key of each index, for the first `count` indices at least.
const std::vector<std::uint64_t>& int_keys(std::int64_t count) {
  static std::vector<std::uint64_t> keys;
  while (static_cast<std::int64_t>(keys.size()) < count) keys.push_back(mix(keys.size() + 1));
  return keys;
}

// The string key of each index: the key's 16 hex digits, a slash, then
// letters up to a length of 20 .. 48 characters. Held in std::string, made
// outside the timing; the contenders copy them into their own strings.
const std::vector<std::string>& string_keys(std::int64_t count) {
  static std::vector<std::string> keys;
  static constexpr char hex[] = "0123456789abcdef";
  while (static_cast<std::int64_t>(keys.size()) < count) {
    std::uint64_t x = mix(keys.size() + 1);
    const std::size_t length = 20 + x % 29;
    std::string s;
    for (int d = 0; d < 16; ++d, x >>= 4) s.push_back(hex[x & 15]);
    s.push_back('/');
    for (std::uint64_t y = mix(x + keys.size()); s.size() < length; y = y / 26 + mix(y)) {
      s.push_back(static_cast<char>('a' + y % 26));
    }
    keys.push_back(std::move(s));
  }
  return keys;
}

// How each contender makes the allocator that a container is constructed with
// (allocator_contenders.h, and Boost's pool here).
using zarn_bench::pmr_sync_contender;
using zarn_bench::pmr_unsync_contender;
using zarn_bench::std_contender;
using zarn_bench::zarn_contender;

#if ZARN_HAVE_BOOST_CONTAINER
struct boost_contender {
  template <class T>
  using allocator = boost::container::node_allocator<T, boost::container::NodeAlloc_nodes_per_block, 1>;
  template <class A>
  static A make() {
    return A();
  }
};
#endif

using zarn_bench::now;

// Runs churn (a whole container's life, answering how many keys its rounds
// erased) once untimed, then once per iteration, timed. Every planned erase
// must find its key: a shortfall means the plan or the container went wrong,
// and the benchmark reports an error instead of a time.
template <class Churn>
void run(benchmark::State& state, Churn churn) {
  const std::int64_t n = state.range(0);
  const std::int64_t expected = rounds * per_round(n);
  if (churn() != expected) {
    state.SkipWithError("an erase did not find its key");
    return;
  }
  std::int64_t erased = 0;
  for (auto _ : state) {
    const double start = now();
    erased = churn();
    benchmark::DoNotOptimize(erased);
    const double stop = now();
    state.SetIterationTime(stop - start);
  }
  if (erased != expected) state.SkipWithError("an erase did not find its key");
  state.counters["operations"] = static_cast<double>(operations(n));
}

// A plan's keys in the order its churn uses them, made outside the timing:
// the churn reads them one after another, so that fetching a key costs no
// cache miss of its own and the container's and the allocator's misses are
// what the figures show.
template <class Key>
struct keys_in_order {
  std::int64_t n = 0;
  std::vector<Key> fill;
  std::vector<Key> erased;
  std::vector<Key> inserted;
};

// The keys of the plan for n, key_of(i) being the key of index i (the last
// set made is kept, as the benchmarks of one N run one after another).
template <class Key, class KeyOf>
const keys_in_order<Key>& plan_keys(std::int64_t n, KeyOf key_of) {
  static keys_in_order<Key> keys;
  if (keys.n == n) return keys;
  const churn_plan& p = plan_for(n);
  keys = keys_in_order<Key>{};
  keys.n = n;
  const auto take = [&](const std::vector<std::uint32_t>& from, std::vector<Key>& to) {
    to.reserve(from.size());
    for (std::uint32_t i : from) to.push_back(key_of(i));
  };
  take(p.fill, keys.fill);
  take(p.erased, keys.erased);
  take(p.inserted, keys.inserted);
  return keys;
}

// The integer keys of the plan for n.
const keys_in_order<std::uint64_t>& int_plan_keys(std::int64_t n) {
  const std::vector<std::uint64_t>& keys = int_keys(2 * n);
  return plan_keys<std::uint64_t>(n, [&](std::uint32_t i) { return keys[i]; });
}

// The churn of the plan on container c: insert(c, key) inserts a key,
// erase(c, key) erases it and answers how many it erased. Answers the keys
// the rounds erased; c is destroyed on return.
template <class Key, class Container, class Insert, class Erase>
std::int64_t keyed_churn(const keys_in_order<Key>& keys, Container c, Insert insert, Erase erase) {
  for (const Key& key : keys.fill) insert(c, key);
  std::int64_t erased = 0;
  const auto k = static_cast<std::size_t>(per_round(keys.n));
  for (std::size_t r = 0; r < static_cast<std::size_t>(rounds); ++r) {
    for (std::size_t j = r * k; j < r * k + k; ++j) erased += erase(c, keys.erased[j]);
    for (std::size_t j = r * k; j < r * k + k; ++j) insert(c, keys.inserted[j]);
  }
  return erased;
}

// The churn of the plan for N on an integer-keyed map of the contender's
// allocator; with reserved, reserve(N) comes first (hash tables only).
template <template <class> class Map, class Contender, bool reserved = false>
void integer_churn(benchmark::State& state) {
  using key = std::uint64_t;
  using map = Map<typename Contender::template allocator<std::pair<const key, key>>>;
  const keys_in_order<key>& keys = int_plan_keys(state.range(0));
  const auto make = [&] {
    map m(Contender::template make<typename map::allocator_type>());
    if constexpr (reserved) m.reserve(static_cast<std::size_t>(keys.n));
    return m;
  };
  run(state, [&] {
    return keyed_churn(
        keys, make(), [](map& m, key k) { m.emplace(k, k); },
        [](map& m, key k) { return static_cast<std::int64_t>(m.erase(k)); });
  });
}

template <class A>
using hash_table =
    std::unordered_map<std::uint64_t, std::uint64_t, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>, A>;
template <class A>
using tree = std::map<std::uint64_t, std::uint64_t, std::less<std::uint64_t>, A>;

// unordered_map: grows from empty to N through every rehash (each a new bucket
// array, the old one freed: large allocations beside the nodes), then turns a
// quarter over per round; lookups are by random keys, so where the nodes lie
// decides the cache misses.
struct unordered_map_churn {
  static constexpr const char* name = "unordered_map_churn";
  template <class Contender>
  static void measure(benchmark::State& state) {
    integer_churn<hash_table, Contender>(state);
  }
};

// unordered_map_reserved: the same with reserve(N) before the fill: one bucket
// array, no rehash. What it saves against unordered_map_churn is the cost of
// growing, large allocations included.
struct unordered_map_reserved_churn {
  static constexpr const char* name = "unordered_map_reserved_churn";
  template <class Contender>
  static void measure(benchmark::State& state) {
    integer_churn<hash_table, Contender, true>(state);
  }
};

// map: the same operations on a red-black tree, whose walks of about log2 N
// nodes per lookup make the allocator a smaller share of the time.
struct map_churn {
  static constexpr const char* name = "map_churn";
  template <class Contender>
  static void measure(benchmark::State& state) {
    integer_churn<tree, Contender>(state);
  }
};

// list: a work queue that drains and refills in batches. Filled with N
// values, then each round pops a quarter from the front (the oldest nodes)
// and pushes as many at the back, so every push reuses a node freed a batch
// earlier; the allocator is nearly all the work.
struct list_churn {
  static constexpr const char* name = "list_churn";
  template <class Contender>
  static void measure(benchmark::State& state) {
    using value = std::uint64_t;
    using queue = std::list<value, typename Contender::template allocator<value>>;
    const std::int64_t n = state.range(0);
    const keys_in_order<value>& values = int_plan_keys(n);
    run(state, [&] {
      queue q(Contender::template make<typename queue::allocator_type>());
      for (value v : values.fill) q.push_back(v);
      std::int64_t popped = 0;
      value sum = 0;
      const std::size_t k = static_cast<std::size_t>(per_round(n));
      for (std::size_t r = 0; r < static_cast<std::size_t>(rounds); ++r) {
        for (std::size_t j = 0; j < k && !q.empty(); ++j, ++popped) {
          sum += q.front();
          q.pop_front();
        }
        for (std::size_t j = r * k; j < r * k + k; ++j) q.push_back(values.inserted[j]);
      }
      benchmark::DoNotOptimize(sum);
      return popped;
    });
  }
};

// Orders every string type of the contenders, and finds by string_view.
struct view_less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

// set<string>: the map churn's operations on string keys, each insert
// allocating a node and a string (built in the node from the key's text),
// each erase a find and the release of both; comparisons read the strings,
// so where they lie matters too.
struct string_set_churn {
  static constexpr const char* name = "string_set_churn";
  template <class Contender>
  static void measure(benchmark::State& state) {
    using text = std::basic_string<char, std::char_traits<char>, typename Contender::template allocator<char>>;
    using strings = std::set<text, view_less, typename Contender::template allocator<text>>;
    const std::int64_t n = state.range(0);
    const std::vector<std::string>& texts = string_keys(2 * n);
    // The views in plan order; their texts lie where string_keys made them.
    const keys_in_order<std::string_view>& keys =
        plan_keys<std::string_view>(n, [&](std::uint32_t i) { return std::string_view(texts[i]); });
    run(state, [&] {
      return keyed_churn(
          keys, strings(Contender::template make<typename strings::allocator_type>()),
          [](strings& s, std::string_view key) { s.emplace(key); },
          [](strings& s, std::string_view key) -> std::int64_t {
            const auto at = s.find(key);
            if (at == s.end()) return 0;
            s.erase(at);
            return 1;
          });
    });
  }
};

// Each benchmark has a fixed number of iterations, fewer as N grows (about
// 3*10^5 keys' churn per repetition, at least one).
void add(const std::string& name, std::int64_t n, zarn_bench::benchmark_function f) {
  zarn_bench::add_sized(name, n, f, 300'000, benchmark::kMillisecond);
}

// Per N, every contender in turn, so that the figures of one N are taken
// close together.
template <class Churn>
void add_churn() {
  const std::string name = Churn::name;
  for (std::int64_t n : sizes) {
    add(name + "/std", n, Churn::template measure<std_contender>);
    add(name + "/zarn", n, Churn::template measure<zarn_contender>);
    add(name + "/pmr_unsync", n, Churn::template measure<pmr_unsync_contender>);
    add(name + "/pmr_sync", n, Churn::template measure<pmr_sync_contender>);
#if ZARN_HAVE_BOOST_CONTAINER
    add(name + "/boost", n, Churn::template measure<boost_contender>);
#endif
  }
}

void register_all() {
  add_churn<unordered_map_churn>();
  add_churn<unordered_map_reserved_churn>();
  add_churn<map_churn>();
  add_churn<list_churn>();
  add_churn<string_set_churn>();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--wall-clock") {
      zarn_bench::wall_clock = true;
    } else {
      benchmark::ReportUnrecognizedArguments(argc, argv);
      return 1;
    }
  }
  benchmark::AddCustomContext("malloc", zarn_bench::malloc_library());
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
