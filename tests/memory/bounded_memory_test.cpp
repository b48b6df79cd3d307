// SPDX-License-Identifier: MIT
// Bounded memory on (set before main, before any thread starts): finished
// threads' managers are taken over, chains given back across threads are
// reused, and resident memory stays flat where it grew without end before.
#include <zarn/allocator.h>
#include <zarn/list.h>
#include <zarn/memory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <future>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "resident_memory.h"
#include "common/emulation.h"
#include "common/time_limit.h"
#include "thread_churn.h"

#include "memory_test_helpers.h"

namespace {

const bool bounded_memory_on = [] {
  zarn::settings.bounded_memory = true;
  return true;
}();

constexpr std::int64_t mib = 1024 * 1024;

TEST(BoundedMemory, TheSettingIsOn) { EXPECT_TRUE(bounded_memory_on && zarn::settings.bounded_memory); }

// 20,000 threads (2,000 under an emulator), one after another, each pushes one item and ends: every
// thread takes over the manager of the one before, so memory stays where it
// was after the first 100.
TEST(BoundedMemory, ThreadsOneAfterAnotherReuseOneManager) {
  auto run_threads = [](int n) {
    for (int k = 0; k < n; ++k)
      std::thread([k] {
        zarn::list<int> l;
        l.push_back(k);
      }).join();
  };
  run_threads(100);
  const int managers = zarn::registry().manager_count();
  const std::int64_t blocks = zarn::system_block_bytes();
  const std::int64_t arenas = zarn::system_arena_bytes();
  const std::int64_t resident = zarn_test::resident_bytes();
  // An emulator's threads cost it far more, and its own memory grows with
  // each (some 0.3 MB): fewer threads there, and the arenas, the manager's own
  // figure, in place of the kernel's.
  run_threads(zarn_test::emulated ? 1'900 : 19'900);
  EXPECT_EQ(zarn::registry().manager_count(), managers);
  EXPECT_EQ(zarn::system_block_bytes(), blocks);
  EXPECT_EQ(zarn::system_arena_bytes(), arenas);
  if (zarn_test::resident_figures_meaningful && !zarn_test::emulated) {
    EXPECT_LE(zarn_test::resident_bytes() - resident, 2 * mib);
  }
}

// The same churn as with the setting off (one test for both settings): the
// managers taken over keep their arenas, and nothing else is mapped.
TEST(BoundedMemory, MappingsStayBoundedHoweverManyThreadsRan) {
  zarn_test::expect_mappings_bounded_under_thread_churn();
}

// 200 children forked while another thread gives lists back to the shared
// chains and takes them, and starts and ends threads: none inherits a lock
// that a vanished thread held, so none hangs.
TEST(BoundedMemory, ForkedChildrenNeverHangOnALockOfTheManagers) {
  zarn_test::time_limit limit(120);
  EXPECT_EQ(zarn_test::children_that_hang_after_fork(200), 0);
}

// Resident bytes after each round's fill of a producer thread; the consumer
// (this thread) takes the list over and clears it.
template <class List>
std::vector<std::int64_t> producer_consumer_rounds(int rounds, int items) {
  std::vector<std::int64_t> after_fill;
  for (int r = 0; r < rounds; ++r) {
    List l;
    std::thread([&] {
      List filled;
      for (int k = 0; k < items; ++k) filled.push_back(k);
      l = std::move(filled);
    }).join();
    after_fill.push_back(zarn_test::resident_bytes());
    l.clear();
  }
  return after_fill;
}

// A producer fills a list of 1,000,000, the consumer takes it over and clears
// it, 8 rounds: zarn's memory is steady from round 2 on, and its peak stays
// within 1.2 times std::list's in the same program. The consumer has its own
// manager before the first producer ends (else it would take that producer's
// manager over, and the next producer would carve anew once).
TEST(BoundedMemory, ProducerConsumerRoundsReachASteadyState) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  zarn::thread_manager();
  constexpr int rounds = 8;
  constexpr int items = 1'000'000;
  const std::int64_t zarn_start = zarn_test::resident_bytes();
  const std::int64_t blocks_start = zarn::system_block_bytes();
  std::vector<std::int64_t> blocks_after;
  std::vector<std::int64_t> zarn_rounds;
  for (int r = 0; r < rounds; ++r) {
    const std::vector<std::int64_t> one = producer_consumer_rounds<zarn::list<int>>(1, items);
    zarn_rounds.push_back(one.front());
    blocks_after.push_back(zarn::system_block_bytes());
  }
  // Blocks: carved in round 1, reused ever after.
  EXPECT_GT(blocks_after[0], blocks_start);
  for (int r = 1; r < rounds; ++r) EXPECT_EQ(blocks_after[r], blocks_after[0]) << "round " << r + 1;
  if (!zarn_test::resident_figures_meaningful) return;

  // std::list after zarn, so that it cannot reuse memory zarn gave back.
  const std::int64_t std_start = zarn_test::resident_bytes();
  const std::vector<std::int64_t> std_rounds = producer_consumer_rounds<std::list<int>>(rounds, items);
  const std::int64_t zarn_peak = *std::max_element(zarn_rounds.begin(), zarn_rounds.end()) - zarn_start;
  const std::int64_t std_peak = *std::max_element(std_rounds.begin(), std_rounds.end()) - std_start;
  // An emulator's own memory grows by itself (some 0.1 MB a round), the
  // blocks above are the manager's steady figure.
  if (!zarn_test::emulated) {
    for (int r = 2; r < rounds; ++r) EXPECT_LE(zarn_rounds[r], zarn_rounds[1] + mib) << "round " << r + 1;
  }
  EXPECT_LE(zarn_peak, std_peak * 12 / 10) << "zarn " << zarn_peak / mib << " MiB, std::list " << std_peak / mib
                                           << " MiB";
}

// A list filled on a worker that still runs and cleared here: its items go
// home to the worker's manager, whose figure is back where it started once it
// has taken them over, and this thread's figure does not move.
TEST(BoundedMemory, AChainGivenBackOnAnotherThreadGoesHome) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  zarn::memory_manager& here = zarn::thread_manager();
  here.publish_all();
  const std::int64_t here_before = here.bytes_in_use();
  zarn::list<int> l;
  std::promise<void> filled, cleared;
  std::int64_t worker_before = 0, worker_filled = 0, worker_after = 0;
  std::thread worker([&] {
    worker_before = zarn::bytes_in_use();
    zarn::list<int> f;
    for (int k = 0; k < 10'000; ++k) f.push_back(k);
    l = std::move(f);
    worker_filled = zarn::bytes_in_use();
    filled.set_value();
    cleared.get_future().wait();
    zarn::thread_manager().publish_all();
    worker_after = zarn::bytes_in_use();
  });
  filled.get_future().wait();
  l.clear();
  EXPECT_EQ(here.bytes_in_use(), here_before);
  here.publish_all();  // posts what is still in the outbox
  cleared.set_value();
  worker.join();
  EXPECT_GT(worker_filled, worker_before);
  EXPECT_EQ(worker_after, worker_before);
}

// zarn::allocator keeps a class in address order with bounded memory as
// without: a list built after a tree of the same node size was filled in
// random order and torn down in key order takes its nodes in address order.
TEST(BoundedMemory, AListAfterATreesTeardownTakesItsNodesInAddressOrder) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  struct four_longs {
    long v[4];
  };
  using tree = std::map<long, long, std::less<>, zarn::allocator<std::pair<const long, long>>>;
  using node_list = std::list<four_longs, zarn::allocator<four_longs>>;  // nodes of the tree's size
  constexpr long n = 100'000;
  {
    tree t;
    for (long k = 0; k < n; ++k) t.emplace(k * 7919 % n, k);
  }
  node_list l(n);
  long far = 0;
  const four_longs* previous = nullptr;
  for (const four_longs& x : l) {
    const auto step = reinterpret_cast<std::uintptr_t>(&x) - reinterpret_cast<std::uintptr_t>(previous);
    far += previous != nullptr && step > 2 * sizeof(node_list::value_type) + 64 ? 1 : 0;
    previous = &x;
  }
  EXPECT_LT(far, n / 100) << far << " of " << n << " steps are not to a neighbour";
}

}  // namespace
