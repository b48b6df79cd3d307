// SPDX-License-Identifier: MIT
// Memory going home: containers and raw blocks made on one thread, given back
// on another, while threads end and new ones start (see going_home_stress.h).
// In both thread programs: with bounded memory off (zarn_memory_thread_tests)
// and on (zarn_memory_bounded_thread_tests).
#include "going_home_stress.h"

#include <gtest/gtest.h>
#include <zarn/memory.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "memory_test_helpers.h"
#include "resident_memory.h"
#include "thread_churn.h"

namespace {

using zarn_test::going_home_options;
using zarn_test::going_home_result;

// Fewer parcels under the sanitizers, which cost a container operation ten
// times or more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::int64_t parcels_per_run = 1000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::int64_t parcels_per_run = 1000;
#else
constexpr std::int64_t parcels_per_run = 3000;
#endif
#else
constexpr std::int64_t parcels_per_run = 3000;
#endif

struct lives {
  const char* name;
  int low, high;  // parcels a thread handles before it ends; 0, 0: the whole run
};
const lives thread_lives[] = {{"threads that end every few parcels", 4, 40}, {"threads that live for the run", 0, 0}};

void expect_conserved(const going_home_options& o, const going_home_result& r) {
  EXPECT_EQ(r.made, o.parcels);
  EXPECT_EQ(r.given_back, o.parcels);
  EXPECT_EQ(r.damaged, 0);
  EXPECT_EQ(r.overlaps, 0);
  EXPECT_EQ(r.blocks_left, 0);
}

// Every parcel arrives as it was made, however many threads it crossed and
// however many of the threads that made its nodes have ended; no block is
// handed out while another covers it; and summed over every manager what the
// threads took and gave back cancels out, wherever each chunk went.
TEST(GoingHomeStress, ParcelsArriveIntactAndTheFiguresComeBack) {
  const std::int64_t in_use_before = zarn::registry().bytes_in_use_all();
  for (const lives& l : thread_lives) {
    SCOPED_TRACE(l.name);
    going_home_options o;
    o.parcels = parcels_per_run;
    o.life_low = l.low;
    o.life_high = l.high;
    o.seed = 11;
    const going_home_result r = zarn_test::run_going_home(o);
    expect_conserved(o, r);
    if (l.high != 0) {
      EXPECT_GT(r.threads, o.producers + o.consumers);
    }
    EXPECT_EQ(zarn::registry().bytes_in_use_all(), in_use_before);
  }
}

// Run after run, the arenas mapped come back to where they were: after each
// run, with every thread ended and every parcel given back, they exceed the
// figure at the start by at most two arenas a slot (what the managers that a
// new thread may take over can keep), and they do not grow after the first
// run by more than two arenas and twice the data that lay in chunks at one
// time. Bounded only if what a consumer gives back goes home to the
// producer's manager, and an ended thread's blocks are freed once their last
// chunk is home or taken over by a thread that starts.
TEST(GoingHomeStress, ArenasStayBoundedRunAfterRun) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  constexpr int runs = 8;
  const std::int64_t arena = static_cast<std::int64_t>(zarn::arena_bytes);
  for (const lives& l : thread_lives) {
    SCOPED_TRACE(l.name);
    const std::int64_t at_start = zarn::system_arena_bytes();
    std::int64_t after_first = 0;
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(run);
      going_home_options o;
      o.parcels = parcels_per_run;
      o.life_low = l.low;
      o.life_high = l.high;
      o.seed = 100 + static_cast<unsigned>(run);
      const going_home_result r = zarn_test::run_going_home(o);
      expect_conserved(o, r);
      const std::int64_t after = zarn::system_arena_bytes();
      if (run == 0) after_first = after;
      const std::int64_t slots = o.producers + o.consumers;
      ASSERT_LE(after - at_start, 2 * slots * arena)
          << "arenas " << after << " bytes after this run, " << at_start << " at the start";
      ASSERT_LE(after - after_first, 2 * arena + 2 * r.peak_live_bytes)
          << "arenas " << after << " bytes after this run, " << after_first << " after the first; at most "
          << r.peak_live_bytes << " bytes in chunks at one time";
    }
  }
}

// Two shapes of the run above on their own.

// One producer thread hands 500 lists of up to 200 nodes through a queue to
// one consumer thread, which destroys them, and both end: round after round,
// the arenas stay where the first round left them (one arena of slack).
TEST(GoingHomeStress, AQueueOfListsBetweenTwoThreadsLeavesNoArenaBehind) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  using long_list = std::list<long, zarn::allocator<long>>;
  std::int64_t after_first = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::mutex lock;
    std::condition_variable changed;
    std::deque<long_list> queue;
    bool done = false;
    std::thread producer([&] {
      for (int i = 0; i < 500; ++i) {
        long_list l;
        for (int k = 0; k <= i % 200; ++k) l.push_back(k);
        std::lock_guard<std::mutex> hold(lock);
        queue.push_back(std::move(l));
        changed.notify_one();
      }
      std::lock_guard<std::mutex> hold(lock);
      done = true;
      changed.notify_one();
    });
    std::thread consumer([&] {
      for (;;) {
        long_list l;
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        l = std::move(queue.front());
        queue.pop_front();
        hold.unlock();  // the list is destroyed outside the lock
      }
    });
    producer.join();
    consumer.join();
    if (round == 0) after_first = zarn::system_arena_bytes();
    ASSERT_LE(zarn::system_arena_bytes(), after_first + static_cast<std::int64_t>(zarn::arena_bytes));
  }
}

// A piece of arena_bytes or more is mapped for itself; made on a thread that
// ends and given back on another that ends, it is unmapped: a hundred such
// pieces leave the mappings where one left them. Not under the sanitizers,
// whose allocators map regions of their own as 200 MB pass through them
// (AddressSanitizer's leak check reports a piece left mapped there).
TEST(GoingHomeStress, AMappedPieceOfAnEndedThreadIsUnmappedWhereverItIsGivenBack) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  if (!zarn_test::resident_figures_meaningful) GTEST_SKIP() << "the sanitizer's allocator maps regions of its own";
  static constexpr std::size_t bytes = zarn::arena_bytes + 100000;
  auto hand_one_over = [] {
    char* p = nullptr;
    std::thread([&] {
      p = zarn::allocator<char>().allocate(bytes);
      std::memset(p, 1, bytes);
    }).join();
    std::thread([&] { zarn::allocator<char>().deallocate(p, bytes); }).join();
  };
  hand_one_over();
  const int mappings = zarn_test::mapping_count();
  ASSERT_GT(mappings, 0);
  for (int k = 0; k < 100; ++k) hand_one_over();
  EXPECT_LE(zarn_test::mapping_count(), mappings + zarn_test::mapping_slack);
}

}  // namespace
