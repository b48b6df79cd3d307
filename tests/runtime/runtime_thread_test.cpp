// SPDX-License-Identifier: MIT
#include <zarn/runtime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/clocks.h"

namespace {

using zarn_test::wall_seconds;

// Starts all threads at once (spinning on a flag) so that they call fn together.
template <class F>
void run_together(int threads, F fn) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      fn(t);
    });
  }
  while (ready.load() < threads) {
  }
  go.store(true);
  for (std::thread& th : pool) th.join();
}

// Concurrent first readings of the run clock in a fresh process (the child
// re-runs this program for this test alone): every thread sees a small,
// non-negative time, and all of them count from one start.
TEST(RuntimeThreadsDeathTest, ConcurrentFirstRunClockReadingsAgree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr int threads = 8;
        double reading[threads];
        double start_seen[threads];
        run_together(threads, [&](int t) {
          reading[t] = zarn::run_seconds();
          start_seen[t] = wall_seconds() - zarn::run_seconds();
        });
        bool ok = true;
        for (int t = 0; t < threads; ++t) {
          ok = ok && reading[t] >= 0.0 && reading[t] < 5.0;
          ok = ok && std::abs(start_seen[t] - start_seen[0]) < 0.5;
        }
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RuntimeThreads, ConcurrentClockSeedingsCountEveryOne) {
  constexpr int threads = 4, per_thread = 1000;
  const std::uint32_t before = zarn::seed_counter.load();
  std::vector<std::vector<int>> seeds(threads);
  run_together(threads, [&](int t) {
    zarn::random_generator g;  // one clock seeding
    for (int i = 1; i < per_thread; ++i) seeds[static_cast<std::size_t>(t)].push_back(g.reseed_from_clock());
  });
  EXPECT_EQ(zarn::seed_counter.load(), before + threads * per_thread);
  std::set<int> distinct;
  for (const auto& list : seeds) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threads * (per_thread - 1)));
}

// Draws on the shared generator from several threads under random_lock take
// exactly the values that one thread would have drawn after the same seed.
TEST(RuntimeThreads, SharedGeneratorUnderRandomLock) {
  constexpr int threads = 4, per_thread = 20000;
  {
    std::lock_guard<zarn::spin_lock> hold(zarn::random_lock);
    zarn::shared_random_generator().seed_with(4321);
  }
  std::vector<std::vector<int>> drawn(threads);
  run_together(threads, [&](int t) {
    for (int i = 0; i < per_thread; ++i) {
      zarn::random_lock.lock();
      const int v = zarn::shared_random_generator().draw_in(1, 10000);
      zarn::random_lock.unlock();
      drawn[static_cast<std::size_t>(t)].push_back(v);
    }
  });
  std::vector<int> all;
  for (const auto& list : drawn) all.insert(all.end(), list.begin(), list.end());
  zarn::random_generator replay;
  replay.seed_with(4321);
  std::vector<int> expected;
  for (int i = 0; i < threads * per_thread; ++i) expected.push_back(replay.draw_in(1, 10000));
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

}  // namespace
