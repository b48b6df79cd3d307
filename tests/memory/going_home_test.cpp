// SPDX-License-Identifier: MIT
// zarn::allocator's memory goes home: containers handed between threads, and
// threads that end while their chunks live on elsewhere. Built into the
// threaded test programs with bounded memory off and on: the allocator's
// route is the same under both settings.
#include <gtest/gtest.h>
#include <zarn/allocator.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "memory_test_helpers.h"

namespace {

using long_list = std::list<long, zarn::allocator<long>>;
using node_map = std::map<long, long, std::less<>, zarn::allocator<std::pair<const long, long>>>;

// A producer thread fills lists of `per_batch` nodes and hands each to a
// consumer thread, which destroys it; at most two batches are alive at once.
// Answers the blocks carved over all managers after each batch.
std::vector<std::int64_t> hand_batches_over(int batches, int per_batch) {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::unique_ptr<long_list>> queue;
  bool done = false;
  std::vector<std::int64_t> blocks;
  std::thread consumer([&] {
    for (;;) {
      std::unique_ptr<long_list> batch;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        batch = std::move(queue.front());
        queue.pop_front();
      }
      long sum = 0;
      for (long x : *batch) sum += x;
      EXPECT_EQ(sum, static_cast<long>(per_batch) * (per_batch - 1) / 2);
      batch.reset();
      changed.notify_all();
    }
  });
  std::thread producer([&] {
    for (int b = 0; b < batches; ++b) {
      auto batch = std::make_unique<long_list>();
      for (int k = 0; k < per_batch; ++k) batch->push_back(k);
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return queue.size() < 2; });
      queue.push_back(std::move(batch));
      blocks.push_back(zarn::system_block_bytes());
      changed.notify_all();
    }
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    changed.notify_all();
  });
  producer.join();
  consumer.join();
  return blocks;
}

// The consumer never allocates, so what it gives back must go home to the
// producer for memory to stay bounded: the blocks carved stop growing once the
// first batches have filled the pipeline.
TEST(GoingHome, AProducersNodesComeBackToIt) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  constexpr int batches = 300;
  constexpr int per_batch = 10'000;
  const std::vector<std::int64_t> blocks = hand_batches_over(batches, per_batch);
  // Three batches in the pipeline at most (two queued, one being filled),
  // and what is on its way home: allow four batches' worth of blocks.
  const auto batch_bytes = static_cast<std::int64_t>(per_batch * zarn::slot_width(3 * sizeof(long)));
  EXPECT_LE(blocks.back() - blocks[9], 4 * batch_bytes)
      << "after 10 batches " << blocks[9] << " bytes of blocks, after " << batches << ' ' << blocks.back();
}

// Short threads one after another, each puts one node into a map of this
// thread's, which is destroyed once the thread has ended: each ended
// thread's block goes back once its chunk has come home, so the arenas
// mapped stay where they were however many threads ran.
TEST(GoingHome, AnEndedThreadsArenaGoesOnceItsLastChunkIsHome) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  const auto run = [](int threads) {
    for (int k = 0; k < threads; ++k) {
      node_map map;
      std::thread([&map, k] { map.emplace(k, -k); }).join();
      ASSERT_EQ(map.at(k), -k);
    }
  };
  run(10);
  const std::int64_t arenas = zarn::system_arena_bytes();
  run(500);
  // The last threads' chunks may wait in this thread's outboxes.
  EXPECT_LE(zarn::system_arena_bytes(), arenas + zarn::detail::outbox_count * static_cast<std::int64_t>(zarn::arena_bytes));
  zarn::thread_manager().publish_all();
  EXPECT_LE(zarn::system_arena_bytes(), arenas);
}

// A large piece that outlives the thread that took it keeps that thread's
// manager until it comes home; then the manager gives it back and, with
// bounded memory off, is gone.
TEST(GoingHome, AnEndedThreadsPieceComesHomeToItsManager) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  zarn::allocator<char> a;
  char* piece = nullptr;
  zarn::memory_manager* worker_manager = nullptr;
  std::thread([&] {
    worker_manager = &zarn::thread_manager();
    piece = a.allocate(5000);
    piece[4999] = 'z';
  }).join();
  EXPECT_FALSE(worker_manager->torn_down());
  EXPECT_EQ(piece[4999], 'z');
  a.deallocate(piece, 5000);
  zarn::thread_manager().publish_all();
  // With bounded memory the manager, and the piece on its remote list, wait
  // for a thread to take it over (this one, if it allocated nothing before).
  if (!zarn::settings.bounded_memory) {
    EXPECT_EQ(worker_manager->tables.remote.load(), nullptr);
    EXPECT_TRUE(worker_manager->torn_down());
  }
}

// A map built on another thread and destroyed on this one leaves this
// thread's free lists as they were: its nodes go home, so this thread's own
// give-backs never walk over them.
TEST(GoingHome, AnotherThreadsNodesNeverJoinThisThreadsFreeList) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  constexpr long nodes = 100'000;
  const long node_class = static_cast<long>(4 * sizeof(void*) + 2 * sizeof(long));  // a red-black node
  node_map mine;
  for (long k = 0; k < 2'000; ++k) mine.emplace(k * 7919 % 2'000, k);
  zarn::memory_manager& here = zarn::thread_manager();
  here.publish_all();
  const zarn::class_figures before = here.class_counts(node_class);
  auto theirs = std::make_unique<node_map>();
  std::thread([&] {
    for (long k = 0; k < nodes; ++k) theirs->emplace(k * 7919 % nodes, k);
  }).join();
  theirs.reset();
  for (long k = 0; k < 2'000; k += 2) mine.erase(k);
  const zarn::class_figures after = here.class_counts(node_class);
  EXPECT_EQ(after.free, before.free + 1'000);
  EXPECT_EQ(after.used, before.used - 1'000);
  EXPECT_EQ(after.blocks, before.blocks);
}

}  // namespace
