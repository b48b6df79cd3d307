// SPDX-License-Identifier: MIT
// Many threads: one manager each, the registry's growth, chunks given back by
// another thread, and a stress run that moves chunks between threads.
#include <zarn/list.h>
#include <zarn/memory.h>
#include <zarn/string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <pthread.h>

#include "cross_thread_stress.h"
#include "common/time_limit.h"
#include "thread_churn.h"

#include "memory_test_helpers.h"

namespace {

zarn::memory_manager* manager_of_new_thread() {
  zarn::memory_manager* m = nullptr;
  std::thread([&] {
    zarn::release_chunk(zarn::acquire_chunk(24), 24);
    m = &zarn::thread_manager();
  }).join();
  return m;
}

TEST(Threads, EachThreadGetsItsOwnManager) {
  constexpr int n = 8;
  std::vector<zarn::memory_manager*> managers(n);
  std::vector<std::uint32_t> ids(n);
  std::vector<std::thread> threads;
  for (int k = 0; k < n; ++k)
    threads.emplace_back([&, k] {
      void* p = zarn::acquire_chunk(24);
      managers[k] = &zarn::thread_manager();
      ids[k] = zarn::current_thread_id();
      zarn::release_chunk(p, 24);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<zarn::memory_manager*>(managers.begin(), managers.end()).size(), std::size_t{n});
  for (int k = 0; k < n; ++k) {
    EXPECT_EQ(managers[k]->owner_thread, ids[k]);
    EXPECT_NE(managers[k], &zarn::thread_manager());
  }
}

TEST(Threads, RegistryDoublesPast256Managers) {
  zarn::manager_registry& r = zarn::registry();
  const int before = r.manager_count();
  for (int k = 0; k < 257; ++k) manager_of_new_thread();
  EXPECT_EQ(r.manager_count(), before + 257);
  int expected_capacity = 256;
  while (expected_capacity < before + 257) expected_capacity *= 2;
  EXPECT_EQ(r.capacity, expected_capacity);
  // Growth kept every earlier entry in its place.
  for (int k = 0; k < r.manager_count(); ++k) ASSERT_NE(r.slots[k], nullptr);
  for (int k = r.manager_count(); k < r.capacity; ++k) ASSERT_EQ(r.slots[k], nullptr);
}

TEST(Threads, AThreadThatEndedKeepsItsManager) {
  const int before = zarn::registry().manager_count();
  zarn::memory_manager* first = manager_of_new_thread();
  zarn::memory_manager* second = manager_of_new_thread();
  EXPECT_NE(first, second);
  EXPECT_EQ(zarn::registry().manager_count(), before + 2);
  EXPECT_NE(first->owner_thread, 0u);  // nothing gives an owner up
}

// Threads started and joined one after another, each pushing one list item:
// a finished manager whose blocks hold only free chunks gives them back, so
// the process's mappings do not grow with the number of threads that ran.
TEST(Threads, MappingsStayBoundedHoweverManyThreadsRan) {
  zarn_test::expect_mappings_bounded_under_thread_churn();
}

// 200 children forked while another thread starts and ends threads: none
// inherits a lock that a vanished thread held, so none hangs.
TEST(Threads, ForkedChildrenNeverHangOnALockOfTheManagers) {
  zarn_test::time_limit limit(120);
  EXPECT_EQ(zarn_test::children_that_hang_after_fork(200), 0);
}

// A thread takes chunks over several arenas, gives them back singly and in
// bulk except one, which outlives it, and gives back a chunk of another
// thread's: when it ends, its manager keeps the one block that holds the
// chunk in use (and its arena), with that block's free chunks and the other
// thread's chunk on its list; every other block and arena goes.
TEST(Threads, AnEndedThreadKeepsOnlyTheBlockOfAChunkStillInUse) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  constexpr std::size_t size = 24;
  const std::size_t n = 3 * (zarn::arena_bytes / zarn::block_slot_bytes) * zarn::chunks_per_block(size);
  void* foreign = zarn::acquire_chunk(size);
  const std::int64_t arenas_before = zarn::system_arena_bytes();
  void* outliving = nullptr;
  zarn::memory_manager* worker = nullptr;
  std::int64_t arenas_used = 0;
  std::thread([&] {
    worker = &zarn::thread_manager();
    std::vector<void*> chunks;
    for (std::size_t k = 0; k < n; ++k) chunks.push_back(zarn::acquire_chunk(size));
    arenas_used = (zarn::system_arena_bytes() - arenas_before) / static_cast<std::int64_t>(zarn::arena_bytes);
    outliving = chunks[n / 2];
    chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(n / 2));
    const std::size_t half = chunks.size() / 2;
    for (std::size_t k = 0; k < half; ++k) zarn::release_chunk(chunks[k], size);
    for (std::size_t k = half; k + 1 < chunks.size(); ++k) zarn::detail::write_link(chunks[k], chunks[k + 1]);
    zarn::release_chain(chunks[half], chunks.back(), size);
    zarn::release_chunk(foreign, size);
  }).join();
  EXPECT_GE(arenas_used, 3);
  EXPECT_EQ(zarn::system_arena_bytes(), arenas_before + static_cast<std::int64_t>(zarn::arena_bytes));
  EXPECT_EQ(worker->class_counts(size).blocks, 1);
  EXPECT_EQ(zarn_test::carved_chunks(*worker, size), static_cast<std::int64_t>(zarn::chunks_per_block(size)));
  EXPECT_EQ(worker->bytes_held, static_cast<std::int64_t>(zarn::block_bytes));
  const auto block_of = [](const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) / zarn::block_slot_bytes * zarn::block_slot_bytes;
  };
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(worker->tables.block_chain[size]), block_of(outliving));
  EXPECT_EQ(zarn::detail::next_block(worker->tables.block_chain[size]), nullptr);
  // Free: the block's other chunks, marked or listed, and the other thread's.
  EXPECT_EQ(worker->free_length(size), static_cast<std::int64_t>(zarn::chunks_per_block(size)));
  bool foreign_listed = false;
  for (const void* p = worker->tables.free_list[size]; p != nullptr; p = zarn::detail::read_link(p)) {
    foreign_listed = foreign_listed || p == foreign;
    EXPECT_TRUE(p == foreign || block_of(p) == block_of(outliving));
  }
  EXPECT_TRUE(foreign_listed);
  std::memset(outliving, 0x5a, size);  // a block given back is caught by the sanitizer build
  worker->release(outliving, size);  // back to the manager that carved it, for the exit
}

// The arena that an ended thread's manager leaves empty is kept as a spare:
// the next thread to start takes it and maps nothing, and release_idle_blocks
// unmaps the spares.
TEST(Threads, ANewThreadTakesTheArenaThatAnEndedThreadLeftEmpty) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  static std::atomic<int> maps{0};
  static void* (*previous)(std::size_t) = nullptr;
  previous = zarn::detail::map_aligned;
  zarn::detail::map_aligned = [](std::size_t bytes) {
    maps.fetch_add(1);
    return previous(bytes);
  };
  zarn::detail::drop_spare_arenas();
  const auto arena_of_a_thread = [] {
    std::uintptr_t arena = 0;
    std::thread([&arena] {
      void* p = zarn::acquire_chunk(24);
      arena = reinterpret_cast<std::uintptr_t>(p) / zarn::arena_bytes * zarn::arena_bytes;
      zarn::release_chunk(p, 24);
    }).join();
    return arena;
  };
  const std::int64_t mapped_before = zarn::system_mapped_bytes();
  const std::int64_t arenas_before = zarn::system_arena_bytes();
  const std::uintptr_t first = arena_of_a_thread();
  EXPECT_EQ(zarn::system_arena_bytes(), arenas_before) << "no manager's arena any more";
  EXPECT_EQ(zarn::system_mapped_bytes(), mapped_before + static_cast<std::int64_t>(zarn::arena_bytes));
  maps = 0;
  EXPECT_EQ(arena_of_a_thread(), first);
  EXPECT_EQ(maps.load(), 0) << "the second thread mapped an arena";
  zarn::detail::map_aligned = previous;
  zarn::thread_manager().release_idle_blocks();
  EXPECT_EQ(zarn::system_mapped_bytes(), mapped_before);
}

// A monitoring thread asks for the total in use over and over while another
// thread makes and drops strings and lists: it reads no list that the other
// thread owns, so nothing breaks (and ThreadSanitizer finds no race). The
// worker starts after the monitor's first reads and goes on until it has made
// a thousand, so the two overlap. Once the worker has ended, the total is
// exact: what it handed over (a list of 1000 ints) is in use.
TEST(Threads, TheTotalInUseIsReadFromAnyThreadAtAnyTime) {
  const std::int64_t before = zarn::registry().bytes_in_use_all();
  if (!zarn_test::system_allocator) {
    // First the state that a reader of another thread's list may meet at any
    // moment, held still: the owner has just handed out the head chunk and
    // written its contents, before it stores the new head. A reader that
    // walked the list would follow the contents as a link.
    std::atomic<int> stage{0};
    std::thread owner([&] {
      zarn::release_chunk(zarn::acquire_chunk(40), 40);
      void* head = zarn::thread_manager().tables.free_list[40];
      void* link = zarn::detail::read_link(head);
      zarn::detail::write_link(head, reinterpret_cast<void*>(std::uintptr_t{0x11}));
      stage.store(1);
      while (stage.load() != 2) std::this_thread::yield();
      zarn::detail::write_link(head, link);
    });
    while (stage.load() != 1) std::this_thread::yield();
    (void)zarn::registry().bytes_in_use_all();
    stage.store(2);
    owner.join();
  }
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<std::int64_t> sink{0};
  std::thread monitor([&] {
    while (!done.load()) {
      sink.store(zarn::registry().bytes_in_use_all(), std::memory_order_relaxed);
      reads.fetch_add(1);
    }
  });
  zarn::list<int> handed_over;
  std::thread worker([&] {
    while (reads.load() < 10) std::this_thread::yield();
    for (int round = 0; round < 300 || reads.load() < 1000; ++round) {
      std::vector<zarn::string> strings;
      for (int k = 0; k < 200; ++k) strings.emplace_back(k % 3 == 0 ? "a" : "a longer text");
      zarn::list<int> l;
      for (int k = 0; k < 100; ++k) l.push_back(k);
      while (strings.size() > 50) strings.pop_back();
      l.clear();
    }
    for (int k = 0; k < 1000; ++k) handed_over.push_back(k);
    const long seen = reads.load();
    while (reads.load() < seen + 10) std::this_thread::yield();
  });
  worker.join();
  done.store(true);
  monitor.join();
  constexpr std::int64_t item_bytes = 20;  // an item of zarn::list<int>
  if (!zarn_test::system_allocator) {
    EXPECT_EQ(zarn::registry().bytes_in_use_all(), before + 1000 * item_bytes);
  }
  handed_over.clear();
}

TEST(Threads, ChunkReleasedByAnotherThreadJoinsThatThreadsFreeList) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  constexpr std::size_t size = 52;
  void* p = nullptr;
  zarn::memory_manager* taker = nullptr;
  std::thread([&] {
    p = zarn::acquire_chunk(size);
    taker = &zarn::thread_manager();
  }).join();
  zarn::memory_manager& releaser = zarn::thread_manager();
  const std::int64_t free_before = releaser.free_length(size);
  zarn::release_chunk(p, size);
  EXPECT_EQ(releaser.free_length(size), free_before + 1);
  EXPECT_EQ(zarn::acquire_chunk(size), p);  // and this thread hands it out next
  // The counters of both managers no longer match their lists.
  EXPECT_EQ(taker->class_counts(size).used, 1);
  // Back to the manager that carved it (its thread is gone), so that its block
  // is idle at exit and given back.
  taker->release(p, size);
}

// Stress: each worker takes chunks, fills them with a pattern naming itself,
// and passes half of them to a shared queue from which any worker releases
// them after checking the pattern. A chunk handed out twice breaks a pattern;
// a lost chunk shows in the totals over all managers.
TEST(Threads, StressNoChunkLostOrHandedOutTwice) {
  constexpr std::size_t size = 40;
  constexpr int workers = 4;
  constexpr int rounds = 20;
  constexpr int per_round = 2000;
  struct Pattern {
    std::uint32_t owner;
    std::uint32_t serial;
    std::uint64_t check;
    unsigned char fill[size - 16];
  };
  static_assert(sizeof(Pattern) == size);

  std::mutex queue_lock;
  std::deque<void*> queue;
  std::vector<zarn::memory_manager*> managers(workers);
  std::atomic<int> bad{0};

  auto fill = [](void* chunk, std::uint32_t owner, std::uint32_t serial) {
    Pattern p;
    p.owner = owner;
    p.serial = serial;
    p.check = (std::uint64_t{owner} << 32 | serial) * 0x9e3779b97f4a7c15ull;
    std::memset(p.fill, static_cast<int>(serial & 0xff), sizeof p.fill);
    std::memcpy(chunk, &p, sizeof p);
  };
  auto intact = [](const void* chunk) {
    Pattern p;
    std::memcpy(&p, chunk, sizeof p);
    if (p.check != (std::uint64_t{p.owner} << 32 | p.serial) * 0x9e3779b97f4a7c15ull) return false;
    for (unsigned char c : p.fill)
      if (c != (p.serial & 0xff)) return false;
    return true;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      managers[w] = &zarn::thread_manager();
      std::uint32_t serial = 0;
      std::vector<void*> mine;
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < per_round; ++k) {
          void* c = zarn::acquire_chunk(size);
          fill(c, static_cast<std::uint32_t>(w), serial++);
          mine.push_back(c);
        }
        std::vector<void*> passed(mine.begin() + per_round / 2, mine.end());
        mine.resize(per_round / 2);
        {
          std::lock_guard<std::mutex> guard(queue_lock);
          for (void* c : passed) queue.push_back(c);
        }
        for (void* c : mine) {
          if (!intact(c)) ++bad;
          zarn::release_chunk(c, size);
        }
        mine.clear();
        // Release what others passed on (and some of one's own).
        for (int k = 0; k < per_round / 2; ++k) {
          void* c = nullptr;
          {
            std::lock_guard<std::mutex> guard(queue_lock);
            if (queue.empty()) break;
            c = queue.front();
            queue.pop_front();
          }
          if (!intact(c)) ++bad;
          zarn::release_chunk(c, size);
        }
      }
    });
  for (std::thread& t : threads) t.join();
  for (void* c : queue) {
    if (!intact(c)) ++bad;
    zarn::release_chunk(c, size);
  }
  EXPECT_EQ(bad.load(), 0);

  // Over the workers' managers and this thread's, every carved chunk is free
  // again, and each exactly once. (A worker's manager that kept nothing when
  // its thread ended has been torn down.)
  managers.push_back(&zarn::thread_manager());
  std::int64_t carved = 0;
  std::set<const void*> free_chunks;
  std::int64_t free_entries = 0;
  std::int64_t marked = 0;  // free in their blocks (a finished manager marks what it keeps free)
  for (zarn::memory_manager* m : managers) {
    if (m->torn_down()) continue;
    carved += zarn_test::carved_chunks(*m, size);
    marked += m->tables.marked[size];
    for (const void* p = m->tables.free_list[size]; p != nullptr; p = zarn::detail::read_link(p)) {
      free_chunks.insert(p);
      ++free_entries;
    }
  }
  EXPECT_EQ(free_entries + marked, carved);
  EXPECT_EQ(static_cast<std::int64_t>(free_chunks.size()) + marked, carved);
}

// A worker takes 5 chunks and ends; a second thread takes 5 of its own, keeps
// them, gives the worker's 5 back and asks for its idle blocks to go. Its
// counters read "nothing in use" (340 carved, 340 on the list), yet its block
// holds its 5 live chunks: the block must stay, and the worker's chunks stay
// on the list.
TEST(Threads, IdleBlocksAreDecidedFromTheChunksInEachBlock) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  constexpr std::size_t size = 24;
  std::vector<void*> workers;
  std::thread([&] {
    for (int k = 0; k < 5; ++k) workers.push_back(zarn::acquire_chunk(size));
  }).join();
  std::thread([&] {
    zarn::memory_manager& m = zarn::thread_manager();
    std::vector<void*> mine;
    for (int k = 0; k < 5; ++k) mine.push_back(zarn::acquire_chunk(size));
    for (void* p : workers) zarn::release_chunk(p, size);
    EXPECT_EQ(m.class_counts(size).used, 0);  // the counters alone would say idle
    m.release_idle_blocks();
    EXPECT_EQ(m.class_counts(size).blocks, 1);
    EXPECT_EQ(m.bytes_held, static_cast<std::int64_t>(zarn::block_bytes));
    for (void* p : mine) std::memset(p, 0x5a, size);  // a freed block is caught by the sanitizer build
    for (void* p : mine) zarn::release_chunk(p, size);
    // Now the own block is idle and goes; the worker's chunks stay listed.
    m.release_idle_blocks();
    EXPECT_EQ(m.class_counts(size).blocks, 0);
    EXPECT_EQ(m.free_length(size), 5);
    // The worker's chunks are still usable; given back, nothing of the test
    // stays in use for the exit tear-down and the leak checker.
    std::vector<void*> again;
    for (int k = 0; k < 5; ++k) again.push_back(zarn::acquire_chunk(size));
    for (void* p : again) std::memset(p, 0x33, size);
    for (void* p : again) zarn::release_chunk(p, size);
  }).join();
}

// A list filled on a worker and cleared on another thread: the clearing
// thread's figures go negative and say so, the worker's positive, and the
// two cancel out. The statistics table prints the negative count as it is.
TEST(Threads, FiguresOfChunksGivenBackAcrossThreadsAreSigned) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  EXPECT_TRUE(std::is_signed_v<decltype(zarn::bytes_in_use())>);
  EXPECT_TRUE(std::is_signed_v<decltype(zarn::memory_manager::bytes_held)>);
  constexpr std::size_t size = 20;  // an item of zarn::list<int>
  constexpr int items = 1000;
  void* first = nullptr;
  void* last = nullptr;
  zarn::memory_manager* filler = nullptr;
  std::thread([&] {
    filler = &zarn::thread_manager();
    for (int k = 0; k < items; ++k) {
      void* p = zarn::acquire_chunk(size);
      *static_cast<void**>(p) = nullptr;
      if (last != nullptr) *static_cast<void**>(last) = p;
      if (first == nullptr) first = p;
      last = p;
    }
  }).join();
  std::thread([&] {
    zarn::memory_manager& m = zarn::thread_manager();
    zarn::release_chain(first, last, size);
    EXPECT_LT(m.bytes_in_use(), 0);
    EXPECT_EQ(m.bytes_in_use(), -static_cast<std::int64_t>(items * size));
    EXPECT_EQ(filler->bytes_in_use(), static_cast<std::int64_t>(items * size));
    EXPECT_EQ(m.class_counts(size).used, -items);
  }).join();
  // The filler's table, printed as it is: 1000 in use.
  testing::internal::CaptureStderr();
  filler->report_leaks();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("    1000   "), std::string::npos) << out;
}

// Exit with another thread still allocating: its manager keeps its tables and
// blocks, and the thread keeps working after the tear-down.
TEST(ThreadsAtExit, ARunningThreadKeepsEverythingAtExit) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<zarn::memory_manager*> worker{nullptr};
        std::atomic<long> rounds{0};
        std::thread([&] {
          std::vector<void*> held;
          for (long r = 0;; ++r) {
            for (std::size_t size = 8; size < 300; size += 16) held.push_back(zarn::acquire_chunk(size));
            std::size_t size = 8;
            for (void* p : held) {
              std::memset(p, 0x11, size);
              zarn::release_chunk(p, size);
              size += 16;
            }
            held.clear();
            worker.store(&zarn::thread_manager());
            rounds.store(r);
          }
        }).detach();
        while (rounds.load() < 100) std::this_thread::yield();
        zarn::registry().tear_down_all();
        // The worker runs on: its counters are read, its lists are not.
        const bool kept = !worker.load()->torn_down() && worker.load()->tables.block_count[24] == 1;
        const long at_tear_down = rounds.load();
        while (rounds.load() < at_tear_down + 1000) std::this_thread::yield();
        std::_Exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A thread that ends while the process exits, with a key of its own whose
// destructor (run after the library's, as the key was created later) deletes
// a list once the exit has torn the finished managers down. Stages: 1 the
// late destructor runs, 2 the tear-down is done, 3 the list is deleted.
std::atomic<int> late_stage{0};
std::atomic<zarn::memory_manager*> late_manager{nullptr};

void delete_list_late(void* list) {
  late_stage.store(1);
  while (late_stage.load() != 2) std::this_thread::yield();
  delete static_cast<zarn::list<int>*>(list);
  late_manager.store(&zarn::thread_manager());
  late_stage.store(3);
}

// Exit status 0 when the list went back to a new manager and the thread's
// first manager was torn down; a crash when the list went to the torn-down one.
[[noreturn]] void delete_a_list_after_the_exit_tore_down() {
  ::pthread_key_t late_key;
  if (::pthread_key_create(&late_key, delete_list_late) != 0) std::_Exit(3);
  zarn::memory_manager* first = nullptr;
  std::thread worker([&] {
    auto* l = new zarn::list<int>;
    for (int k = 0; k < 1000; ++k) l->push_back(k);
    first = &zarn::thread_manager();
    ::pthread_setspecific(late_key, l);
  });
  while (late_stage.load() != 1) std::this_thread::yield();
  zarn::registry().tear_down_all();  // the last unit's exit action
  late_stage.store(2);
  while (late_stage.load() != 3) std::this_thread::yield();
  worker.join();
  std::_Exit(first->torn_down() && late_manager.load() != first ? 0 : 1);
}

TEST(ThreadsAtExit, AThreadThatEndedIsNoLongerBoundToItsFinishedManager) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(delete_a_list_after_the_exit_tore_down(), ::testing::ExitedWithCode(0), "");
}

// 8 threads pass chunks of mixed sizes to each other and give every one back;
// at exit nothing is in use anywhere, so every block goes back to the system,
// whichever manager each chunk ended on.
TEST(ThreadsAtExit, EveryBlockGoesBackWhenNothingIsInUse) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const zarn_test::stress_result r = zarn_test::run_cross_thread_stress(8, 4, 10000, 5u);
        if (r.lost != 0 || r.chunks != 320000) std::_Exit(2);
        if (zarn::system_block_bytes() == 0) std::_Exit(3);
        zarn::registry().tear_down_all();
        std::_Exit(zarn::system_block_bytes() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
