// SPDX-License-Identifier: MIT
// Shapes of a long-running server's memory use, on std::allocator (whatever
// malloc the process has: run it under LD_PRELOAD of another malloc to race
// that one) or zarn::allocator, each timed and with the process's peak and
// final resident memory (VmHWM and VmRSS of /proc/self/status), which is why
// each shape runs in a process of its own:
//
//   allocator_server_benchmark SHAPE [--contender std|zarn] [--threads T]
//       [--batches B] [--epochs E] [--keys N] [--rounds R] [--smoke]
//   allocator_server_benchmark --smoke
//
//   producer_consumer   a producer thread fills std::list<payload> batches of
//                       10,000 nodes of 48 bytes and hands each to a consumer
//                       thread, which checks and destroys it; B batches
//                       (default 1,000: 10^7 handoffs), at most two waiting.
//                       Time: ns per handoff (wall clock).
//   larson              T threads (default 4) each own 5,000 objects of 8 to
//                       200 bytes and replace them at random, 100,000 per
//                       epoch; at each epoch's end each hands a quarter of
//                       its objects to the next thread, which gives them back
//                       in its own replacements; E epochs (default 50) on
//                       persistent threads. Time: millions of replacements
//                       (a give-back and a new object) per second, all
//                       threads together (wall clock).
//   larson_new_threads  the same, a new set of T threads for every epoch (a
//                       generation), each taking over the objects of the
//                       thread before it; also the resident memory after
//                       each generation.
//   thread_scaling      T threads, each with its own unordered_map and list
//                       churned as in one_process at N keys (default 10^5),
//                       all starting together once every thread runs.
//                       Time: ms (wall clock) from that start until the
//                       last thread's churns end.
//   one_process         one thread: the unordered_map, map and list churns
//                       below at N keys (default 3*10^5), std, zarn and both
//                       pmr pools interleaved, R rounds (default 5); every
//                       contender in the one process. Time: ms per churn,
//                       this thread's processor time, the median of the rounds.
//
// The churns: unordered_map and map, three times: insert the N keys (random
// 32-bit values), erase every second one, emplace all N again (half are
// there: the node is made and given back at once), clear. list, three times:
// push_back the N keys, pop_front and push_back half of them, clear.
//
// Each run prints one JSON object per line: shape, contender, malloc (the
// library that serves malloc), threads, value and unit, peak_kib, final_kib
// (after every object is given back), and for larson_new_threads rss_kib, the
// resident memory after each generation. Objects are checked (their first
// and last bytes, the lists' sizes, the churns' counts alike on every
// contender); a mismatch prints an error and exits with 1. --smoke takes small
// sizes (1,000-node batches, 1,000 objects a thread and 3 epochs or
// generations, 2,000 and 3,000 keys, 2 rounds); without a shape it runs every
// shape on both contenders in one process (the CTest smoke run).
// scripts/race-allocators.sh races the shapes on several mallocs.
#include <time.h>
#include <zarn/allocator.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "allocator_contenders.h"
#include "handover.h"
#include "larson_server.h"
#include "server_churns.h"

namespace {

using zarn_bench::empty_container;
using zarn_bench::hash_table;
using zarn_bench::larson;
using zarn_bench::list_churn;
using zarn_bench::map_churn;
using zarn_bench::pmr_sync_contender;
using zarn_bench::pmr_unsync_contender;
using zarn_bench::queue;
using zarn_bench::random_keys;
using zarn_bench::std_contender;
using zarn_bench::tree;
using zarn_bench::zarn_contender;

struct options {
  int threads = 4;
  long batches = 1'000;
  int epochs = 50;
  std::size_t keys = 0;  // 0: the shape's default
  int rounds = 5;
  bool smoke = false;
};

std::atomic<bool> failed{false};

void fail(const char* what) {
  std::fprintf(stderr, "allocator_server_benchmark: %s\n", what);
  failed = true;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), 0 if absent.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// One result line.
void report(const char* shape, const char* contender, int threads, double value, const char* unit,
            const std::string& extra = "") {
  std::printf(
      "{\"shape\": \"%s\", \"contender\": \"%s\", \"malloc\": \"%s\", \"threads\": %d, \"value\": %.4g, "
      "\"unit\": \"%s\", \"peak_kib\": %ld, \"final_kib\": %ld%s}\n",
      shape, contender, zarn_bench::malloc_library().c_str(), threads, value, unit, status_kib("VmHWM"),
      status_kib("VmRSS"), extra.c_str());
  std::fflush(stdout);
}

struct payload {
  long v[4];  // with the list's two links, a 48-byte node
};

template <class C>
void producer_consumer(const options& o) {
  using list = std::list<payload, typename C::template allocator<payload>>;
  const long batch = o.smoke ? 1'000 : 10'000;
  const long batches = o.smoke ? 20 : o.batches;
  zarn_bench::handover<list> h(2);
  const double start = wall_seconds();
  std::thread producer([&] {
    for (long b = 0; b < batches; ++b) {
      list l(C::template make<typename list::allocator_type>());
      for (long k = 0; k < batch; ++k) l.push_back(payload{{b, k, b ^ k, 1}});
      h.put(std::move(l));
    }
  });
  for (long b = 0; b < batches; ++b) {
    list l = h.take();
    long ones = 0;
    for (const payload& p : l) ones += p.v[0] == b ? p.v[3] : 0;
    if (ones != batch) fail("producer_consumer: a batch arrived wrong");
  }
  producer.join();
  const double seconds = wall_seconds() - start;
  report("producer_consumer", C::name, 2, seconds * 1e9 / static_cast<double>(batches * batch), "ns per handoff");
}

template <class C>
void larson_persistent(const options& o) {
  const int epochs = o.smoke ? 3 : o.epochs;
  larson<C> server(o.threads, o.smoke);
  const double start = wall_seconds();
  std::vector<std::thread> workers;
  for (int t = 0; t < o.threads; ++t) {
    workers.emplace_back([&server, t, epochs] {
      server.fill(t);
      for (int e = 0; e < epochs; ++e) server.epoch(t, static_cast<std::uint64_t>(e));
      server.empty(t);
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds = wall_seconds() - start;
  if (server.overwritten() != 0) fail("larson: an object was overwritten");
  report("larson", C::name, o.threads, server.replacements(epochs) / seconds * 1e-6, "Mops/s");
}

template <class C>
void larson_new_threads(const options& o) {
  const int generations = o.smoke ? 3 : o.epochs;
  larson<C> server(o.threads, o.smoke);
  std::string rss = ", \"rss_kib\": [";
  const double start = wall_seconds();
  for (int g = 0; g < generations; ++g) {
    std::vector<std::thread> workers;
    for (int t = 0; t < o.threads; ++t) {
      workers.emplace_back([&server, t, g] {
        if (g == 0) server.fill(t);
        server.epoch(t, static_cast<std::uint64_t>(g));
      });
    }
    for (std::thread& w : workers) w.join();
    rss += (g == 0 ? "" : ", ") + std::to_string(status_kib("VmRSS"));
  }
  const double seconds = wall_seconds() - start;
  for (int t = 0; t < o.threads; ++t) server.empty(t);
  if (server.overwritten() != 0) fail("larson_new_threads: an object was overwritten");
  report("larson_new_threads", C::name, o.threads, server.replacements(generations) / seconds * 1e-6, "Mops/s",
         rss + "]");
}

template <class C>
void thread_scaling(const options& o) {
  const std::vector<std::uint64_t> keys = random_keys(o.smoke ? 2'000 : (o.keys != 0 ? o.keys : 100'000));
  const auto n = static_cast<std::size_t>(o.threads);
  std::vector<std::uint64_t> counts(n);
  std::vector<double> ends(n);
  // The workers wait, spinning (and yielding, should there be fewer
  // processors than threads), until all have started, and each stamps its
  // own end: the time is the churns', not the system's start of a thread or
  // its wake-up of the joining one (up to 5 ms on a virtual machine for a
  // thread that allocates nothing).
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < n; ++t) {
    workers.emplace_back([&keys, &counts, &ends, &ready, &go, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      counts[t] =
          map_churn(empty_container<hash_table<C>, C>(), keys) + list_churn(empty_container<queue<C>, C>(), keys);
      ends[t] = wall_seconds();
    });
  }
  while (ready.load() != o.threads) std::this_thread::yield();
  const double start = wall_seconds();
  go.store(true, std::memory_order_release);
  for (std::thread& w : workers) w.join();
  const double seconds = *std::max_element(ends.begin(), ends.end()) - start;
  if (std::count(counts.begin(), counts.end(), counts[0]) != o.threads) fail("thread_scaling: the threads disagree");
  report("thread_scaling", C::name, o.threads, seconds * 1e3, "ms");
}

// Times one churn on this thread's processor clock into times; its count must
// match the one the first contender found.
template <class Churn>
void timed(Churn churn, std::vector<double>& times, std::uint64_t& expected) {
  const double start = thread_seconds();
  const std::uint64_t count = churn();
  times.push_back(thread_seconds() - start);
  if (expected == 0) expected = count;
  if (count != expected) fail("one_process: a churn's count differs between contenders");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void one_process(const options& o) {
  const std::vector<std::uint64_t> keys = random_keys(o.smoke ? 3'000 : (o.keys != 0 ? o.keys : 300'000));
  const int rounds = o.smoke ? 2 : o.rounds;
  constexpr int contenders = 4;
  static const char* const names[contenders] = {"std", "zarn", "pmr_unsync", "pmr_sync"};
  static const char* const churns[] = {"unordered_map", "map", "list"};
  std::vector<double> times[3][contenders];
  std::uint64_t expected[3] = {};
  const auto round = [&]<class C>(int i, C) {
    timed([&] { return map_churn(empty_container<hash_table<C>, C>(), keys); }, times[0][i], expected[0]);
    timed([&] { return map_churn(empty_container<tree<C>, C>(), keys); }, times[1][i], expected[1]);
    timed([&] { return list_churn(empty_container<queue<C>, C>(), keys); }, times[2][i], expected[2]);
  };
  for (int r = 0; r < rounds; ++r) {
    round(0, std_contender{});
    round(1, zarn_contender{});
    round(2, pmr_unsync_contender{});
    round(3, pmr_sync_contender{});
  }
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < contenders; ++i) {
      report("one_process", names[i], 1, median(times[c][i]) * 1e3, "ms",
             std::string(", \"churn\": \"") + churns[c] + "\"");
    }
  }
}

template <class C>
bool run_threaded(std::string_view shape, const options& o) {
  if (shape == "producer_consumer") {
    producer_consumer<C>(o);
  } else if (shape == "larson") {
    larson_persistent<C>(o);
  } else if (shape == "larson_new_threads") {
    larson_new_threads<C>(o);
  } else if (shape == "thread_scaling") {
    thread_scaling<C>(o);
  } else {
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: allocator_server_benchmark "
               "producer_consumer|larson|larson_new_threads|thread_scaling|one_process\n"
               "           [--contender std|zarn] [--threads T] [--batches B] [--epochs E] [--keys N] [--rounds R]\n"
               "           [--smoke]\n"
               "       allocator_server_benchmark --smoke\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  std::string shape;
  std::string contender = "zarn";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--smoke") {
      o.smoke = true;
    } else if (arg == "--contender" && has_value) {
      contender = argv[++i];
    } else if (arg == "--threads" && has_value) {
      o.threads = std::atoi(argv[++i]);
    } else if (arg == "--batches" && has_value) {
      o.batches = std::atol(argv[++i]);
    } else if (arg == "--epochs" && has_value) {
      o.epochs = std::atoi(argv[++i]);
    } else if (arg == "--keys" && has_value) {
      o.keys = static_cast<std::size_t>(std::atol(argv[++i]));
    } else if (arg == "--rounds" && has_value) {
      o.rounds = std::atoi(argv[++i]);
    } else if (shape.empty() && !arg.starts_with("-")) {
      shape = arg;
    } else {
      return usage();
    }
  }
  if (o.threads < 1 || o.batches < 1 || o.epochs < 1 || o.rounds < 1) return usage();
  if (o.smoke && shape.empty()) {
    for (const char* s : {"producer_consumer", "larson", "larson_new_threads", "thread_scaling"}) {
      run_threaded<std_contender>(s, o);
      run_threaded<zarn_contender>(s, o);
    }
    one_process(o);
  } else if (shape == "one_process") {
    one_process(o);
  } else if (contender == "std") {
    if (!run_threaded<std_contender>(shape, o)) return usage();
  } else if (contender == "zarn") {
    if (!run_threaded<zarn_contender>(shape, o)) return usage();
  } else {
    return usage();
  }
  return failed ? 1 : 0;
}
