// SPDX-License-Identifier: MIT
// Single-thread behaviour of the memory manager: carving, reuse order, chains,
// large pieces, the guarded release, maintenance and the bad-input reports.
#include <gtest/gtest.h>
#include <zarn/memory.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "memory_test_helpers.h"

namespace {

// A private manager, so that the figures do not depend on what other tests
// left in the thread's manager.
struct ManagerTest : ::testing::Test {
  ~ManagerTest() override {
    if (!m.torn_down()) m.release_all_blocks();
    m.tear_down();
  }
  zarn::memory_manager m{zarn::default_table_length, "TEST", 7};
  zarn_test::throwing_handler handler;
};

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST_F(ManagerTest, ConstructionNamesTheOwnerInHex) {
  EXPECT_EQ(m.max_size, 255u);
  EXPECT_STREQ(m.name, "TEST(0x7)");
  EXPECT_EQ(m.owner_thread, 7u);
  EXPECT_EQ(m.bytes_held, 0u);
}

TEST_F(ManagerTest, FirstAcquisitionCarvesOneBlockInAddressOrder) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  for (std::size_t size : {1u, 12u, 20u, 24u, 28u, 254u}) {
    SCOPED_TRACE(size);
    const std::size_t width = zarn::slot_width(size);
    EXPECT_EQ(width % sizeof(void*), 0u);
    EXPECT_GE(width, size);
    const std::uint64_t held = m.bytes_held;
    char* first = static_cast<char*>(m.acquire(size));
    char* second = static_cast<char*>(m.acquire(size));
    EXPECT_EQ(m.class_counts(size).blocks, 1);
    EXPECT_EQ(zarn_test::carved_chunks(m, size), static_cast<std::int64_t>(zarn::block_bytes / width - 1));
    EXPECT_EQ(m.bytes_held, held + zarn::block_bytes);
    // The block is the newest on its chain; its slot 0 is the block link.
    const char* block = static_cast<const char*>(m.tables.block_chain[size]);
    EXPECT_EQ(first, block + width);
    EXPECT_EQ(second, first + width);
    EXPECT_EQ(address(first) % alignof(void*), 0u);
  }
}

TEST_F(ManagerTest, ChunkCountsFollowTheSlotWidth) {
  // 8188 bytes per block, slot 0 is the link.
  EXPECT_EQ(zarn::chunks_per_block(1), 8188 / sizeof(void*) - 1);
  EXPECT_EQ(zarn::chunks_per_block(24), 8188 / 24 - 1);
  EXPECT_EQ(zarn::chunks_per_block(20), zarn::chunks_per_block(24));
  EXPECT_EQ(zarn::chunks_per_block(254), 8188 / 256 - 1);
}

TEST_F(ManagerTest, ExhaustingABlockCarvesTheNext) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  const std::size_t size = 12;
  const std::size_t per_block = zarn::chunks_per_block(size);
  std::vector<void*> chunks;
  for (std::size_t k = 0; k <= per_block; ++k) chunks.push_back(m.acquire(size));
  EXPECT_EQ(m.class_counts(size).blocks, 2);
  EXPECT_EQ(zarn_test::carved_chunks(m, size), static_cast<std::int64_t>(2 * per_block));
  EXPECT_EQ(m.bytes_held, 2 * zarn::block_bytes);
  EXPECT_EQ(std::set<void*>(chunks.begin(), chunks.end()).size(), chunks.size());
  EXPECT_EQ(m.bytes_in_use(), (per_block + 1) * size);
  for (void* p : chunks) m.release(p, size);
  EXPECT_EQ(m.bytes_in_use(), 0u);
}

TEST_F(ManagerTest, ReleasedChunksComeBackLastInFirstOut) {
  void* a = m.acquire(16);
  void* b = m.acquire(16);
  void* c = m.acquire(16);
  m.release(a, 16);
  m.release(c, 16);
  EXPECT_EQ(m.acquire(16), c);
  EXPECT_EQ(m.acquire(16), a);
  m.release(b, 16);
  EXPECT_EQ(m.acquire(16), b);
}

TEST_F(ManagerTest, SizeClassesDoNotShareChunks) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  void* p = m.acquire(20);
  m.release(p, 20);
  void* q = m.acquire(24);  // same slot width, other class
  EXPECT_NE(p, q);
  EXPECT_EQ(m.acquire(20), p);
}

TEST_F(ManagerTest, ReleasedChainIsHandedOutAgainInAddressOrder) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  const std::size_t size = 24;
  std::vector<void*> chain;
  for (int k = 0; k < 1000; ++k) chain.push_back(m.acquire(size));
  // Link them through their first words in an order unlike the carving order.
  std::vector<void*> order(chain.rbegin(), chain.rend());
  for (std::size_t k = 0; k + 1 < order.size(); ++k) *static_cast<void**>(order[k]) = order[k + 1];
  *static_cast<void**>(order.back()) = nullptr;
  // Drain what the carving left on the free list, then give one chunk back
  // singly: it is handed out before the chain.
  std::vector<void*> rest;
  while (m.free_length(size) != 0) rest.push_back(m.acquire(size));
  void* spare = rest.back();
  rest.pop_back();
  m.release(spare, size);
  const zarn::class_figures before = m.class_counts(size);
  m.release_chain(order.front(), order.back(), size);
  const zarn::class_figures after = m.class_counts(size);
  EXPECT_EQ(after.used, before.used - 1000);
  EXPECT_EQ(after.free, before.free + 1000);
  EXPECT_EQ(m.acquire(size), spare);
  // Then the chain's chunks, in address order whatever the chain's order.
  std::vector<void*> expected(order);
  std::sort(expected.begin(), expected.end());
  for (void* e : expected) ASSERT_EQ(m.acquire(size), e);
  for (void* p : rest) m.release(p, size);
}

TEST_F(ManagerTest, ChainOfOneChunk) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  void* p = m.acquire(32);
  m.release_chain(p, p, 32);
  EXPECT_EQ(m.class_counts(32).used, 0);
  // Handed out again once the rest of its block's chunks are.
  void* q = nullptr;
  for (std::size_t k = 0; k < zarn::chunks_per_block(32) && q != p; ++k) q = m.acquire(32);
  EXPECT_EQ(q, p);
  EXPECT_EQ(m.class_counts(32).blocks, 1);
}

TEST_F(ManagerTest, LargePiecesAreCountedAndGivenBack) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  void* small = m.acquire(254);
  EXPECT_EQ(m.class_counts(254).blocks, 1);
  m.release(small, 254);

  const std::uint64_t held = m.bytes_held;
  void* piece = m.acquire(255);
  EXPECT_EQ(m.bytes_held, held + 255 + zarn::large_header_bytes);
  EXPECT_EQ(m.large_piece_count(), 1);
  EXPECT_EQ(m.large_piece_bytes(), static_cast<std::int64_t>(255 + zarn::large_header_bytes));
  EXPECT_EQ(address(piece) % alignof(std::max_align_t), 0u);
  std::memset(piece, 0xab, 255);

  void* vector = m.allocate_vector(100000);
  EXPECT_EQ(m.large_piece_count(), 2);
  EXPECT_EQ(address(vector) % alignof(std::max_align_t), 0u);
  m.release_vector(vector);
  m.release(piece, 255);
  EXPECT_EQ(m.bytes_held, held);
  EXPECT_EQ(m.large_piece_count(), 0);
  EXPECT_EQ(m.large_piece_bytes(), 0);

  m.release_vector(nullptr);  // does nothing
  EXPECT_EQ(m.large_piece_count(), 0);
}

TEST_F(ManagerTest, ChainOfLargePiecesEndsAtLastOrAtItsNullLink) {
  void* a = m.acquire(400);
  void* b = m.acquire(300);
  void* c = m.acquire(300);
  *static_cast<void**>(a) = b;
  *static_cast<void**>(b) = c;  // c stays in use: the chain ends at b
  *static_cast<void**>(c) = nullptr;
  m.release_chain(a, b, 300);
  EXPECT_EQ(m.large_piece_count(), 1);
  m.release_chain(c, nullptr, 300);  // a null last: up to the null link
  EXPECT_EQ(m.large_piece_count(), 0);
  EXPECT_EQ(m.bytes_held, 0u);
}

TEST_F(ManagerTest, IllegalSizeIsReported) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  try {
    m.acquire(0);
    FAIL() << "no report";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(e.number, 1);
    EXPECT_TRUE(zarn_test::starts_with(e.message, "allocate_block: illegal size (0 bytes) (_memory_manager:"))
        << e.message;
  }
  EXPECT_THROW(m.allocate_block(256), zarn::zarn_exception);
  EXPECT_EQ(m.bytes_held, 0u);
}

TEST_F(ManagerTest, GuardedReleaseDetectsForeignClassAndDoubleRelease) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  void* p = m.acquire(40);
  try {
    m.release_guarded(p, 48);  // class 48 never had a block
    FAIL() << "no report";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(e.number, 999);
    EXPECT_TRUE(zarn_test::starts_with(e.message, "no block allocated (_memory_manager:")) << e.message;
  }
  m.release_guarded(p, 40);
  try {
    m.release_guarded(p, 40);
    FAIL() << "no report";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(e.number, 999);
    // The whole address, as a signed decimal number.
    const std::string expected =
        "ZARN memory: pointer " + std::to_string(static_cast<std::intptr_t>(address(p))) + " deleted twice (";
    EXPECT_TRUE(zarn_test::starts_with(e.message, expected.c_str())) << e.message;
  }
  EXPECT_EQ(m.class_counts(40).used, 0);  // released once only
}

TEST_F(ManagerTest, ReleaseIdleBlocksKeepsClassesInUse) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  void* kept = m.acquire(12);
  void* idle = m.acquire(16);
  m.release(idle, 16);
  void* piece = m.acquire(1000);
  m.release_idle_blocks();
  EXPECT_EQ(m.class_counts(12).blocks, 1);
  EXPECT_EQ(m.class_counts(16).blocks, 0);
  EXPECT_EQ(m.class_counts(16).bytes, 0);
  EXPECT_EQ(m.free_length(16), 0);
  EXPECT_EQ(m.bytes_held, zarn::block_bytes + 1000 + zarn::large_header_bytes);
  m.release(kept, 12);
  m.release_idle_blocks();
  EXPECT_EQ(m.class_counts(12).blocks, 0);
  // Large pieces are not blocks: they stay held.
  EXPECT_EQ(m.bytes_held, 1000 + zarn::large_header_bytes);
  m.release(piece, 1000);
  EXPECT_EQ(m.bytes_held, 0u);
  // A class carved again after the clean-up starts from a fresh block.
  EXPECT_NE(m.acquire(16), nullptr);
  EXPECT_EQ(m.class_counts(16).blocks, 1);
}

TEST_F(ManagerTest, ReleaseAllBlocksAndForgetFreeLists) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  void* p = m.acquire(8);
  m.release(p, 8);
  m.acquire(100);
  EXPECT_EQ(m.carved_bytes(), 8 * zarn::chunks_per_block(8) + 100 * zarn::chunks_per_block(100));
  m.forget_free_lists();
  EXPECT_EQ(m.free_length(8), 0);
  EXPECT_NE(m.acquire(8), p);  // the forgotten chunks are not handed out again
  m.release_all_blocks();
  EXPECT_EQ(m.bytes_held, 0u);
  EXPECT_EQ(m.carved_bytes(), 0u);
  EXPECT_EQ(m.class_counts(8).blocks, 0);
  EXPECT_EQ(m.class_counts(100).blocks, 0);
}

TEST_F(ManagerTest, ClassCountsTable) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  void* a = m.acquire(12);
  m.acquire(12);
  m.release(a, 12);
  void* piece = m.acquire(300);
  const std::int64_t per_block = static_cast<std::int64_t>(zarn::chunks_per_block(12));
  struct Case {
    long i;
    zarn::class_figures expected;
  };
  const Case cases[] = {
      {12, {1, per_block - 1, 1, 12 * per_block}},
      {0, {-1, -1, 1, static_cast<std::int64_t>(300 + zarn::large_header_bytes)}},
      {13, {0, 0, 0, 0}},
      {-1, {0, 0, -1, 0}},
      {300, {0, 0, -1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.i);
    const zarn::class_figures f = m.class_counts(c.i);
    EXPECT_EQ(f.used, c.expected.used);
    EXPECT_EQ(f.free, c.expected.free);
    EXPECT_EQ(f.blocks, c.expected.blocks);
    EXPECT_EQ(f.bytes, c.expected.bytes);
  }
  m.release(piece, 300);
}

TEST_F(ManagerTest, TearDownKeepsOnlyClassesInUse) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  char* kept = static_cast<char*>(m.acquire(12));  // first chunk: one slot into its block
  void* idle = m.acquire(16);
  m.release(idle, 16);
  m.tear_down();
  EXPECT_TRUE(m.torn_down());
  EXPECT_EQ(m.bytes_held, 0u);
  m.tear_down();  // a second tear-down does nothing
  EXPECT_TRUE(m.torn_down());
  // The class in use kept its block (the sanitizer build catches a freed one).
  std::memset(kept, 0x5a, 12);
  zarn::detail::unmap_arenas(m);
}

TEST(ThreadManager, FirstAllocationRegistersOnceAndNamesTheThread) {
  zarn::memory_manager& m = zarn::thread_manager();
  EXPECT_EQ(&zarn::thread_manager(), &m);
  EXPECT_EQ(m.owner_thread, zarn::current_thread_id());
  EXPECT_NE(m.owner_thread, 0u);
  char expected[64];
  std::snprintf(expected, sizeof expected, "MT_MEMORY_MGR(0x%lx)", static_cast<unsigned long>(m.owner_thread));
  EXPECT_STREQ(m.name, expected);
  const int managers = zarn::registry().manager_count();
  void* p = zarn::acquire_chunk(24);
  zarn::release_chunk(p, 24);
  EXPECT_EQ(zarn::registry().manager_count(), managers);
  EXPECT_EQ(zarn::acquire_chunk(24), p);
  zarn::release_chunk(p, 24);
}

TEST(ThreadManager, FreeFunctionsUseTheThreadsManager) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  zarn::memory_manager& m = zarn::thread_manager();
  const std::int64_t in_use = m.bytes_in_use();
  void* p = zarn::acquire_chunk(44);
  EXPECT_EQ(zarn::bytes_in_use(), in_use + 44);
  zarn::release_guarded(p, 44);
  EXPECT_EQ(zarn::bytes_in_use(), in_use);
  void* v = zarn::allocate_vector(4096);
  zarn::release_vector(v);
  EXPECT_EQ(m.large_piece_count(), 0);
}

TEST(UnitStartUp, RegistryIsSetUpBeforeMainAndRoundsToNearest) {
  EXPECT_GE(zarn::detail::manager_init_counter, 1);
  EXPECT_GE(zarn::registry().capacity, 256);
  EXPECT_EQ(zarn::registry().table_length, 256);
  volatile double third = 1.0 / 3.0;
  EXPECT_EQ(third * 3.0, 1.0);
}

// The memory settings come from the environment with the other settings.
// A variable set to any value, even empty, turns its setting away from the
// default; absent, the setting keeps the default.
TEST(MemorySettings, ReadFromTheEnvironment) {
  const zarn::library_settings saved = zarn::settings;
  struct {
    const char* variable;
    bool zarn::library_settings::*setting;
    bool when_set;
  } const cases[] = {
      {"ZARN_BOUNDED_MEMORY", &zarn::library_settings::bounded_memory, true},
      {"ZARN_NO_HUGE_PAGES", &zarn::library_settings::huge_pages, false},
      {"ZARN_EAGER_HUGE_PAGES", &zarn::library_settings::eager_huge_pages, true},
      {"ZARN_KEEP_FREE_PAGES", &zarn::library_settings::page_out_free_blocks, false},
  };
  for (const auto& c : cases) {
    zarn::settings = zarn::library_settings{};
    ::unsetenv(c.variable);
    zarn::read_environment_settings();
    EXPECT_EQ(zarn::settings.*c.setting, !c.when_set) << c.variable;
    ::setenv(c.variable, "", 1);
    zarn::read_environment_settings();
    EXPECT_EQ(zarn::settings.*c.setting, c.when_set) << c.variable;
    ::unsetenv(c.variable);
  }
  zarn::settings = saved;
}

}  // namespace
