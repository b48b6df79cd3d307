// Blocks from arenas: where they lie, what is given back, huge-page advice
// and its fallback, the cost for a small program, and the locality of a
// class's chunks after bulk give-backs.
#include <zarn/list.h>
#include <zarn/memory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "resident_memory.h"
#include "throwing_handler.h"

namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

struct ArenaTest : ::testing::Test {
  ~ArenaTest() override {
    if (m.free_list != nullptr) m.release_all_blocks();
    m.tear_down();
  }
  zarn::memory_manager m{zarn::default_table_length, "ARENA", 9};
};

// Blocks of many classes: each in its own 8192-byte slot of a 2 MiB-aligned
// arena, never in the arena's first slot, no two in the same slot.
TEST_F(ArenaTest, BlocksLieInDistinctSlotsOfAlignedArenas) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  for (std::size_t size = 1; size < 255; size += 7)
    for (std::size_t k = 0; k < 3 * zarn::chunks_per_block(size); ++k) m.acquire(size);
  std::set<std::uintptr_t> slots;
  std::int64_t blocks = 0;
  for (std::size_t size = 1; size < 255; size += 7)
    for (const void* b = m.block_chain[size]; b != nullptr; b = zarn::detail::read_link(b)) {
      const std::uintptr_t offset = address(b) % zarn::arena_bytes;
      EXPECT_EQ(offset % zarn::block_slot_bytes, 0u);
      EXPECT_NE(offset, 0u);
      EXPECT_TRUE(slots.insert(address(b)).second);
      ++blocks;
    }
  EXPECT_EQ(blocks, 3 * 37);
  EXPECT_GE(zarn::block_slot_bytes, zarn::block_bytes);  // a block fits its slot
}

// Giving every block back unmaps the arenas: their bytes and the resident
// memory they took go.
TEST_F(ArenaTest, AnEmptiedArenaIsGivenBack) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  constexpr std::size_t size = 24;
  const std::int64_t arenas_before = zarn::system_arena_bytes();
  const std::int64_t resident_before = zarn_test::resident_bytes();
  std::vector<void*> chunks;
  for (std::size_t k = 0; k < 600 * zarn::chunks_per_block(size); ++k) {
    chunks.push_back(m.acquire(size));
    std::memset(chunks.back(), 1, size);
  }
  EXPECT_GE(zarn::system_arena_bytes() - arenas_before, static_cast<std::int64_t>(2 * zarn::arena_bytes));
  const std::int64_t resident_full = zarn_test::resident_bytes();
  for (void* p : chunks) m.release(p, size);
  m.release_idle_blocks();
  EXPECT_EQ(m.block_count[size], 0);
  EXPECT_EQ(zarn::system_arena_bytes(), arenas_before);
  if (zarn_test::resident_figures_meaningful) {
    EXPECT_GE(resident_full - resident_before, 4 << 20);
    EXPECT_LE(zarn_test::resident_bytes(), resident_full - (4 << 20));
  }
}

int advice_calls = 0;
int refuse_advice(void*, std::size_t) {
  ++advice_calls;
  return -1;
}
int count_advice(void*, std::size_t) {
  ++advice_calls;
  return 0;
}

// The first arena stays on normal pages, later ones are advised; with the
// setting off none is; refused advice changes nothing else.
TEST_F(ArenaTest, HugePageAdviceAndItsFallback) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  const auto saved_advice = zarn::detail::advise_huge_pages;
  const bool saved_setting = zarn::settings.huge_pages;
  constexpr std::size_t size = 100;
  const std::size_t two_arenas = 300 * zarn::chunks_per_block(size);
  struct Case {
    const char* name;
    bool setting;
    int (*advice)(void*, std::size_t);
    bool advised;
  };
  const Case cases[] = {{"advised", true, count_advice, true},
                        {"refused", true, refuse_advice, true},
                        {"setting off", false, count_advice, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::settings.huge_pages = c.setting;
    zarn::detail::advise_huge_pages = c.advice;
    advice_calls = 0;
    zarn::memory_manager fresh{zarn::default_table_length, "FRESH", 11};
    void* one = fresh.acquire(size);
    EXPECT_EQ(advice_calls, 0);  // a small manager: normal pages
    std::vector<void*> chunks{one};
    for (std::size_t k = 1; k < two_arenas; ++k) chunks.push_back(fresh.acquire(size));
    EXPECT_EQ(advice_calls > 0, c.advised);
    std::memset(chunks.back(), 7, size);
    EXPECT_EQ(fresh.block_count[size], 300);
    void* piece = fresh.allocate_vector(3 << 20);  // a large piece mapped for itself
    std::memset(piece, 1, 3 << 20);
    EXPECT_EQ(address(piece) % 16, 0u);
    fresh.release_vector(piece);
    fresh.release_all_blocks();
    fresh.tear_down();
  }
  zarn::detail::advise_huge_pages = saved_advice;
  zarn::settings.huge_pages = saved_setting;
}

// One list of 100 ints in a thread of its own costs little more resident
// memory than a std::list of 100 ints does.
TEST(SmallProgram, OneShortListCostsLittle) {
  if (!zarn_test::resident_figures_meaningful) GTEST_SKIP() << "resident figures under a sanitizer";
  auto grown = [](auto fill) {
    std::int64_t growth = 0;
    std::thread([&] {
      const std::int64_t before = zarn_test::resident_bytes();
      fill();
      growth = zarn_test::resident_bytes() - before;
    }).join();
    return growth;
  };
  std::list<int> s;
  zarn::list<int> z;
  const std::int64_t std_growth = grown([&] {
    for (int k = 0; k < 100; ++k) s.push_back(k);
  });
  const std::int64_t zarn_growth = grown([&] {
    for (int k = 0; k < 100; ++k) z.push_back(k);
  });
  EXPECT_LE(zarn_growth, std_growth + 256 * 1024);
  std::thread([&] { z.clear(); }).join();
}

// Build, sort, unique and clear, three times over: the next list built is
// made of chunks that lie together, on about as many pages as its bytes
// need, not spread over every page of the class.
TEST(Locality, ChunksAfterBulkGiveBacksStayTogether) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  constexpr int n = 50000;
  std::thread([] {
    std::mt19937 random(12);
    std::uniform_int_distribution<int> value(1, 10000);
    for (int cycle = 0; cycle < 3; ++cycle) {
      zarn::list<int> l;
      for (int k = 0; k < n; ++k) l.push_back(value(random));
      l.sort();
      l.unique();
      l.clear();
    }
    // The next, shorter list: 2000 items fill 12 pages.
    constexpr int m = 2000;
    zarn::list<int> next;
    for (int k = 0; k < m; ++k) next.push_back(k);
    std::set<std::uintptr_t> pages;
    for (const zarn::dlist_item* p = next.head; p != nullptr; p = p->succ) pages.insert(address(p) / 4096);
    const std::size_t needed = m * zarn::slot_width(zarn::list<int>::item_bytes) / 4096 + 1;
    EXPECT_LE(pages.size(), 2 * needed) << pages.size() << " pages for " << needed << " pages of items";
  }).join();
}

}  // namespace
