// SPDX-License-Identifier: MIT
// zarn::allocator across threads: a container filled on one thread and
// destroyed on another, its chunks and pieces going home.
#include <gtest/gtest.h>
#include <zarn/allocator.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "memory_test_helpers.h"

namespace {

using node_map = std::map<int, int, std::less<>, zarn::allocator<std::pair<const int, int>>>;
using hash_map =
    std::unordered_map<int, long, std::hash<int>, std::equal_to<>, zarn::allocator<std::pair<const int, long>>>;
using node_list = std::list<std::max_align_t, zarn::allocator<std::max_align_t>>;

struct containers {
  node_map ordered;
  hash_map hashed;
  node_list aligned;
};

constexpr int n = 5000;

void fill(containers& c) {
  for (int i = 0; i < n; ++i) {
    c.ordered[n - i] = i;
    c.hashed[i] = -static_cast<long>(i);
  }
  c.aligned.resize(n);
}

void check(const containers& c) {
  ASSERT_EQ(c.ordered.size(), static_cast<std::size_t>(n));
  ASSERT_EQ(c.hashed.size(), static_cast<std::size_t>(n));
  for (const auto& [k, v] : c.ordered) ASSERT_EQ(k + v, n);
  for (const auto& [k, v] : c.hashed) ASSERT_EQ(k + v, 0);
  for (const std::max_align_t& item : c.aligned)
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(&item) % alignof(std::max_align_t), 0u);
}

// Filled on a worker thread and destroyed on this one while the worker still
// runs: the chunks go home to the worker's manager, so this thread's figures
// do not move, and once the worker has taken them over its own are back
// where they started. After the worker has ended, what this thread still
// held for it goes home too and the worker's blocks go back.
TEST(AllocatorThreads, FilledOnOneThreadDestroyedOnAnother) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  auto c = std::make_unique<containers>();
  std::promise<void> filled;
  std::promise<void> destroyed;
  std::promise<void> checked;
  std::int64_t worker_before = 0;
  std::int64_t worker_filled = 0;
  std::int64_t worker_after = 0;
  zarn::memory_manager* worker_manager = nullptr;
  std::thread worker([&] {
    worker_manager = &zarn::thread_manager();
    worker_before = zarn::bytes_in_use();
    fill(*c);
    worker_filled = zarn::bytes_in_use();
    filled.set_value();
    destroyed.get_future().wait();
    worker_manager->publish_all();  // takes over what came home
    worker_after = zarn::bytes_in_use();
    checked.set_value();
  });
  zarn::memory_manager& mine = zarn::thread_manager();
  const std::int64_t mine_before = mine.bytes_in_use();
  filled.get_future().wait();
  check(*c);
  c.reset();
  const std::int64_t mine_after = mine.bytes_in_use();
  mine.publish_all();  // posts the last of what went home
  destroyed.set_value();
  checked.get_future().wait();
  worker.join();
  EXPECT_GT(worker_filled, worker_before);
  EXPECT_EQ(mine_after, mine_before);
  EXPECT_EQ(worker_after, worker_before);
  EXPECT_TRUE(worker_manager->torn_down());  // it kept nothing as it ended
}

// The same with the worker ended before the containers are destroyed: its
// manager keeps the blocks that hold them, and gives them back, with its
// tables, once the last chunk has come home.
TEST(AllocatorThreads, AnEndedThreadsBlocksGoBackOnceTheirChunksComeHome) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  const std::int64_t arenas_before = zarn::system_arena_bytes();
  const std::int64_t in_use_before = zarn::registry().bytes_in_use_all();
  auto c = std::make_unique<containers>();
  zarn::memory_manager* worker_manager = nullptr;
  std::thread([&] {
    worker_manager = &zarn::thread_manager();
    fill(*c);
  }).join();
  EXPECT_FALSE(worker_manager->torn_down());
  EXPECT_GT(zarn::system_arena_bytes(), arenas_before);
  check(*c);
  c.reset();
  zarn::thread_manager().publish_all();
  EXPECT_TRUE(worker_manager->torn_down());
  EXPECT_EQ(zarn::system_arena_bytes(), arenas_before);
  EXPECT_EQ(zarn::registry().bytes_in_use_all(), in_use_before);
}

// Filled here and destroyed on a worker; this thread then builds the same
// containers again on its own chunks.
TEST(AllocatorThreads, FilledHereDestroyedOnAWorkerThenFilledAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto c = std::make_unique<containers>();
    fill(*c);
    std::thread([&] {
      check(*c);
      c.reset();
    }).join();
    EXPECT_EQ(c, nullptr);
  }
  containers again;
  fill(again);
  check(again);
}

// A large piece given back on another thread goes home, and is kept there
// for the next request of its capacity; the other thread's figures do not
// move. By each route of a large request: a plain one, and one aligned
// beyond a pointer (up to the piece header's alignment, still a plain piece).
template <class T>
void expect_piece_goes_home(std::size_t n) {
  zarn::allocator<T> a;
  zarn::memory_manager& home = zarn::thread_manager();
  home.publish_all();
  const std::int64_t pieces_before = home.large_piece_count();
  T* p = a.allocate(n);
  std::memset(static_cast<void*>(p), 0x5a, n * sizeof(T));
  const std::size_t kept_here = home.kept_piece_bytes();
  std::size_t kept_there = 1;
  std::int64_t pieces_there = 1;
  std::thread([&] {
    zarn::memory_manager& other = zarn::thread_manager();
    a.deallocate(p, n);
    kept_there = other.kept_piece_bytes();
    pieces_there = other.large_piece_count();
  }).join();
  EXPECT_EQ(kept_there, 0u);
  EXPECT_EQ(pieces_there, 0);
  EXPECT_EQ(home.large_piece_count(), pieces_before + 1);  // not home yet: taken over on a slow path
  home.publish_all();
  EXPECT_EQ(home.large_piece_count(), pieces_before);
  EXPECT_GT(home.kept_piece_bytes(), kept_here);
  EXPECT_EQ(a.allocate(n), p);  // the piece kept at home serves the next request
  a.deallocate(p, n);
}

TEST(AllocatorThreads, APieceGivenBackOnAnotherThreadGoesHome) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  {
    SCOPED_TRACE("char");
    expect_piece_goes_home<char>(5000);
  }
  {
    SCOPED_TRACE("max_align_t");
    static_assert(alignof(std::max_align_t) > alignof(void*) &&
                  alignof(std::max_align_t) <= zarn::large_header_bytes);
    expect_piece_goes_home<std::max_align_t>(5000 / sizeof(std::max_align_t));
  }
}

}  // namespace
