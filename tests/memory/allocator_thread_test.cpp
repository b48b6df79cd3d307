// zarn::allocator across threads: a container filled on one thread and
// destroyed on another.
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
// runs: the chunks join this thread's free lists, so this thread's bytes in
// use fall by what the worker's rose, and the worker's stay.
TEST(AllocatorThreads, FilledOnOneThreadDestroyedOnAnother) {
  auto c = std::make_unique<containers>();
  std::promise<void> filled;
  std::promise<void> destroyed;
  std::int64_t worker_before = 0;
  std::int64_t worker_filled = 0;
  std::int64_t worker_after = 0;
  std::thread worker([&] {
    worker_before = zarn::bytes_in_use();
    fill(*c);
    worker_filled = zarn::bytes_in_use();
    filled.set_value();
    destroyed.get_future().wait();
    worker_after = zarn::bytes_in_use();
  });
  const std::int64_t mine_before = zarn::bytes_in_use();
  filled.get_future().wait();
  check(*c);
  c.reset();
  const std::int64_t mine_after = zarn::bytes_in_use();
  destroyed.set_value();
  worker.join();
  if (!zarn_test::system_allocator) {
    EXPECT_GT(worker_filled, worker_before);
    EXPECT_EQ(worker_after, worker_filled);
    EXPECT_EQ(mine_after - mine_before, worker_before - worker_filled);
  }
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

// A large piece given back on another thread joins that thread's kept
// pieces, and the thread's end gives them back (the sanitizer build's leak
// checker would see one that stayed out).
TEST(AllocatorThreads, APieceGivenBackOnAnotherThreadIsKeptThereUntilItEnds) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  zarn::allocator<char> a;
  char* p = a.allocate(5000);
  std::memset(p, 0x5a, 5000);
  const std::size_t kept_here = zarn::thread_manager().kept_piece_bytes();
  zarn::memory_manager* other = nullptr;
  std::size_t kept_there = 0;
  std::int64_t pieces_there = 0;
  std::thread([&] {
    other = &zarn::thread_manager();
    a.deallocate(p, 5000);
    kept_there = other->kept_piece_bytes();
    pieces_there = other->large_piece_count();
  }).join();
  EXPECT_GE(kept_there, 5000 + zarn::large_header_bytes);
  EXPECT_EQ(pieces_there, -1);  // counted as chunks are: taken here, given back there
  EXPECT_EQ(zarn::thread_manager().kept_piece_bytes(), kept_here);
  EXPECT_EQ(other->kept_piece_bytes(), 0u);
}

}  // namespace
