// Arenas: where blocks come from, when they go back, the huge-page advice and
// the order in which chunks given back in bulk are handed out again.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zarn/allocator.h>
#include <zarn/list.h>
#include <zarn/memory.h>
#include <zarn/settings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "failing_mappings.h"
#include "memory_test_helpers.h"
#include "resident_memory.h"

namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The address of the block slot that holds p.
std::uintptr_t block_of(const void* p) { return address(p) / zarn::block_slot_bytes * zarn::block_slot_bytes; }

constexpr std::size_t blocks_per_arena = zarn::arena_bytes / zarn::block_slot_bytes;

// Counts the calls of the huge-page advice and lets it fail, for one test.
struct advice_spy {
  advice_spy() {
    previous = zarn::detail::advise_huge_pages;
    calls = 0;
    zarn::detail::advise_huge_pages = [](void* region, std::size_t bytes) {
      ++calls;
      EXPECT_EQ(address(region) % zarn::arena_bytes, 0u);
      EXPECT_EQ(bytes % zarn::arena_bytes, 0u);
      return -1;  // as a kernel that refuses
    };
  }
  ~advice_spy() { zarn::detail::advise_huge_pages = previous; }
  advice_spy(const advice_spy&) = delete;
  advice_spy& operator=(const advice_spy&) = delete;

  static inline int calls = 0;
  int (*previous)(void*, std::size_t);
};

// Records the regions put on huge pages at once (the first arena when the
// second is taken), and lets the call succeed, for one test.
struct collapse_spy {
  collapse_spy() {
    previous = zarn::detail::collapse_huge_pages;
    regions.clear();
    zarn::detail::collapse_huge_pages = [](void* region, std::size_t bytes) {
      EXPECT_EQ(bytes, zarn::arena_bytes);
      regions.push_back(address(region));
      return 0;
    };
  }
  ~collapse_spy() { zarn::detail::collapse_huge_pages = previous; }
  collapse_spy(const collapse_spy&) = delete;
  collapse_spy& operator=(const collapse_spy&) = delete;

  static inline std::vector<std::uintptr_t> regions;
  int (*previous)(void*, std::size_t);
};

struct ArenaTest : ::testing::Test {
  ~ArenaTest() override {
    if (!m.torn_down()) m.release_all_blocks();
    m.tear_down();
  }
  // Blocks of class size, carved until there are n.
  void carve(std::size_t size, std::int64_t n) {
    for (std::int64_t k = m.class_counts(static_cast<long>(size)).blocks; k < n; ++k) m.allocate_block(size);
  }
  std::vector<std::uintptr_t> blocks(std::size_t size) const {
    std::vector<std::uintptr_t> v;
    for (const void* b = m.tables.block_chain[size]; b != nullptr; b = zarn::detail::next_block(b))
      v.push_back(address(b));
    return v;
  }
  zarn::memory_manager m{zarn::default_table_length, "TEST", 7};
  zarn_test::throwing_handler handler;
};

#ifndef ZARN_SYSTEM_ALLOCATOR

TEST_F(ArenaTest, BlocksAreAlignedSlotsThatNeverOverlap) {
  const std::int64_t arena_before = zarn::system_arena_bytes();
  const std::int64_t blocks_before = zarn::system_block_bytes();
  // Three classes, interleaved, over more than two arenas.
  const std::size_t sizes[] = {8, 20, 100};
  for (std::int64_t n = 1; n <= static_cast<std::int64_t>(blocks_per_arena); ++n)
    for (std::size_t size : sizes) carve(size, n);
  std::vector<std::uintptr_t> all;
  for (std::size_t size : sizes) {
    const auto v = blocks(size);
    EXPECT_EQ(v.size(), blocks_per_arena);
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k] % zarn::block_slot_bytes, 0u);
    EXPECT_NE(all[k] % zarn::arena_bytes, 0u) << "a block over an arena's own bookkeeping";
    if (k > 0) {
      EXPECT_GE(all[k] - all[k - 1], zarn::block_slot_bytes);
    }
  }
  // The figures count blocks, not arenas: as with blocks from the heap.
  const auto total = static_cast<std::int64_t>(all.size());
  EXPECT_EQ(m.bytes_held, total * static_cast<std::int64_t>(zarn::block_bytes));
  EXPECT_EQ(zarn::system_block_bytes() - blocks_before, total * static_cast<std::int64_t>(zarn::block_bytes));
  const std::int64_t arenas =
      (zarn::system_arena_bytes() - arena_before) / static_cast<std::int64_t>(zarn::arena_bytes);
  EXPECT_GE(arenas * static_cast<std::int64_t>(blocks_per_arena), total);
  EXPECT_LE(arenas, total / static_cast<std::int64_t>(blocks_per_arena) + 2);
  // Every chunk is writable over its whole slot.
  for (std::size_t size : sizes)
    for (void* p = m.tables.free_list[size]; p != nullptr;) {
      void* next = zarn::detail::read_link(p);
      zarn::detail::unpoison(p, zarn::slot_width(size));
      std::memset(p, 0x5a, zarn::slot_width(size));
      p = next;
    }
  m.forget_free_lists();
}

TEST_F(ArenaTest, AnEmptiedArenaIsGivenBack) {
  const std::size_t size = 24;
  const std::int64_t arena_before = zarn::system_arena_bytes();
  std::vector<void*> chunks;
  // Four arenas' worth of chunks, every byte written (resident).
  const std::size_t n = 4 * blocks_per_arena * zarn::chunks_per_block(size);
  for (std::size_t k = 0; k < n; ++k) {
    chunks.push_back(m.acquire(size));
    std::memset(chunks.back(), 1, size);
  }
  const std::int64_t mapped = zarn::system_arena_bytes() - arena_before;
  EXPECT_GE(mapped, 4 * static_cast<std::int64_t>(zarn::arena_bytes));
  const std::int64_t resident = zarn_test::resident_bytes();
  // Given back in bulk and singly: the blocks go with release_idle_blocks.
  for (std::size_t k = 0; k + 1 < chunks.size(); k += 2) zarn::detail::write_link(chunks[k], chunks[k + 1]);
  for (std::size_t k = 0; k + 1 < chunks.size(); k += 2) m.release_chain(chunks[k], chunks[k + 1], size);
  m.release_idle_blocks();
  EXPECT_EQ(m.class_counts(size).blocks, 0);
  EXPECT_EQ(m.bytes_held, 0);
  EXPECT_EQ(zarn::system_arena_bytes(), arena_before);
  if (zarn_test::resident_figures_meaningful) {
    EXPECT_LT(zarn_test::resident_bytes(), resident - 3 * static_cast<std::int64_t>(zarn::arena_bytes));
  }
  // The class starts again from a new arena.
  void* p = m.acquire(size);
  EXPECT_NE(p, nullptr);
  m.release(p, size);
}

TEST_F(ArenaTest, AdviceSkipsTheFirstArenaAndItsRefusalFallsBackQuietly) {
  advice_spy spy;
  const std::size_t size = 40;
  carve(size, static_cast<std::int64_t>(blocks_per_arena) / 2);
  EXPECT_EQ(advice_spy::calls, 0) << "the first arena stays on normal pages";
  carve(size, 3 * static_cast<std::int64_t>(blocks_per_arena));
  EXPECT_GE(advice_spy::calls, 2);
  // Refused advice changes nothing: the chunks are there and usable.
  const zarn::class_figures c = m.class_counts(static_cast<long>(size));
  EXPECT_EQ(c.used, 0);
  EXPECT_EQ(c.free * static_cast<std::int64_t>(size), c.bytes);
  void* big = m.allocate_vector(zarn::arena_bytes);  // a large piece of 2 MiB is advised as well
  const int calls = advice_spy::calls;
  EXPECT_EQ(address(static_cast<char*>(big) - zarn::large_header_bytes) % zarn::arena_bytes, 0u);
  std::memset(big, 7, zarn::arena_bytes);
  m.release_vector(big);
  EXPECT_GE(calls, 3);
}

// The first arena stays on normal pages while it is the only one; when the
// manager takes its second, the first (the one that holds the first blocks)
// is put on huge pages at once, and only it, only once. Refused advice skips
// the collapse.
TEST_F(ArenaTest, TheFirstArenaGoesOnHugePagesWhenASecondIsTaken) {
  collapse_spy collapses;
  const std::size_t size = 24;
  carve(size, static_cast<std::int64_t>(blocks_per_arena) / 2);
  EXPECT_TRUE(collapse_spy::regions.empty());
  const std::uintptr_t first_arena = blocks(size).front() / zarn::arena_bytes * zarn::arena_bytes;
  carve(size, 3 * static_cast<std::int64_t>(blocks_per_arena));
  EXPECT_EQ(collapse_spy::regions, std::vector<std::uintptr_t>{first_arena});
  m.release_all_blocks();
  m.tear_down();
  zarn::memory_manager other{zarn::default_table_length, "TEST", 8};
  advice_spy refused;
  for (long k = 0; k < 2 * static_cast<long>(blocks_per_arena); ++k) other.allocate_block(size);
  EXPECT_EQ(collapse_spy::regions.size(), 1u) << "collapsed although the advice was refused";
  other.release_all_blocks();
  other.tear_down();
}

TEST_F(ArenaTest, HugePagesOffAdvisesNothing) {
  advice_spy spy;
  collapse_spy collapses;
  zarn::settings.huge_pages = false;
  carve(16, 3 * static_cast<std::int64_t>(blocks_per_arena));
  m.release_vector(m.allocate_vector(3 * zarn::arena_bytes));
  zarn::settings.huge_pages = true;
  EXPECT_EQ(advice_spy::calls, 0);
  EXPECT_TRUE(collapse_spy::regions.empty());
}

// The 4 KiB pages of a block slot that are resident.
int resident_pages(std::uintptr_t block) {
  unsigned char in_core[zarn::block_slot_bytes / 4096] = {};
  if (::mincore(reinterpret_cast<void*>(block), zarn::block_slot_bytes, in_core) != 0) return -1;
  int n = 0;
  for (unsigned char c : in_core) n += c & 1;
  return n;
}

// How pages are given back: not at all (the setting off), in batches, or one
// madvise per range (the batch refused, as by an older kernel).
enum class page_out_mode { off, batched, refused_batch };

// A class whose chunks were given back in bulk holds pages nobody uses; when
// another class grows, their pages go back to the system first, and the class
// keeps its blocks, its figures and its chunks (handed out again on zeroed
// pages).
struct PageOutTest : ArenaTest, ::testing::WithParamInterface<page_out_mode> {
  PageOutTest() : previous(zarn::detail::page_out_batched) {
    batches = 0;
    if (GetParam() == page_out_mode::refused_batch) {
      zarn::detail::page_out_batched = [](::iovec*, std::size_t) -> long {
        ++batches;
        return -1;
      };
    }
    zarn::settings.page_out_free_blocks = GetParam() != page_out_mode::off;
  }
  ~PageOutTest() override {
    zarn::detail::page_out_batched = previous;
    zarn::settings.page_out_free_blocks = true;
  }
  static inline int batches = 0;
  long (*previous)(::iovec*, std::size_t);
};

TEST_P(PageOutTest, WhollyFreeBlocksGiveBackTheirPagesWhenAnotherClassGrows) {
  const bool page_out = GetParam() != page_out_mode::off;
  m.release_idle_blocks();  // drops the thread's kept mapping: the next arenas are new
  const std::size_t a = 20, b = 100;
  // Two arenas' worth of class a, every chunk written; every fourth block keeps
  // one chunk in use, the rest go back in one chain.
  const std::size_t per_block = zarn::chunks_per_block(a);
  const std::size_t n = 2 * (blocks_per_arena - 8) * per_block;
  std::vector<void*> chunks;
  for (std::size_t k = 0; k < n; ++k) {
    chunks.push_back(m.acquire(a));
    std::memset(chunks.back(), 0x5a, a);
  }
  std::set<std::uintptr_t> kept_blocks;
  void* first = nullptr;
  void* last = nullptr;
  for (void* p : chunks) {
    const std::uintptr_t block = block_of(p);
    if ((block / zarn::block_slot_bytes) % 4 == 0 && kept_blocks.insert(block).second) continue;
    if (last != nullptr)
      zarn::detail::write_link(last, p);
    else
      first = p;
    last = p;
  }
  m.release_chain(first, last, a);
  const auto blocks_before = blocks(a);
  const zarn::class_figures before = m.class_counts(static_cast<long>(a));
  const std::int64_t held = m.bytes_held;
  testing::internal::CaptureStderr();
  m.report_statistics();
  const std::string report_before = testing::internal::GetCapturedStderr();

  // The free blocks' pages, and the pages of the blocks still in use.
  auto resident = [&] {
    std::pair<int, int> pages{0, 0};
    for (std::uintptr_t block : blocks_before)
      (kept_blocks.count(block) != 0 ? pages.second : pages.first) += resident_pages(block);
    return pages;
  };
  const int free_blocks = static_cast<int>(blocks_before.size() - kept_blocks.size());
  const int pages_per_block = static_cast<int>(zarn::block_slot_bytes / 4096);
  const bool check_pages = zarn_test::resident_figures_meaningful;

  // Class b grows by two arenas: class a gave its chunks back too recently to
  // lose its pages.
  carve(b, 2 * static_cast<std::int64_t>(blocks_per_arena));
  if (check_pages) {
    EXPECT_EQ(resident().first, pages_per_block * free_blocks);
  }
  // Class b grows on, past the time class a keeps its pages.
  const auto arenas = static_cast<std::int64_t>(zarn::page_out_after_bytes / zarn::arena_bytes) + 4;
  carve(b, arenas * static_cast<std::int64_t>(blocks_per_arena));
  if (check_pages) {
    EXPECT_EQ(resident().second, pages_per_block * static_cast<int>(kept_blocks.size()));
    EXPECT_EQ(resident().first, page_out ? 0 : pages_per_block * free_blocks) << "of " << free_blocks << " free blocks";
  }

  EXPECT_EQ(blocks(a), blocks_before);
  const zarn::class_figures after = m.class_counts(static_cast<long>(a));
  EXPECT_EQ(after.used, before.used);
  EXPECT_EQ(after.free, before.free);
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(m.bytes_held - held, arenas * static_cast<std::int64_t>(blocks_per_arena * zarn::block_bytes));
  testing::internal::CaptureStderr();
  m.report_statistics();
  const std::string report_after = testing::internal::GetCapturedStderr();
  const std::size_t a_row = report_before.find("|    20 ");
  ASSERT_NE(a_row, std::string::npos);
  EXPECT_EQ(report_after.substr(a_row, report_after.find('\n', a_row) - a_row),
            report_before.substr(a_row, report_before.find('\n', a_row) - a_row));

  // Class a hands every free chunk out again, on its own blocks, and the
  // chunks in use kept their contents.
  for (std::uintptr_t block : kept_blocks) {
    bool found = false;
    for (void* p : chunks)
      if (block_of(p) == block) {
        found = true;
        EXPECT_EQ(static_cast<unsigned char*>(p)[a - 1], 0x5a);
        break;
      }
    EXPECT_TRUE(found);
  }
  const std::set<std::uintptr_t> own(blocks_before.begin(), blocks_before.end());
  std::vector<void*> again;
  for (std::int64_t k = 0; k < before.free; ++k) {
    again.push_back(m.acquire(a));
    EXPECT_EQ(own.count(block_of(again.back())), 1u);
    std::memset(again.back(), 0x33, a);
  }
  EXPECT_EQ(m.class_counts(a).blocks, static_cast<std::int64_t>(blocks_before.size()));
  EXPECT_EQ(blocks(a), blocks_before);
  if (GetParam() == page_out_mode::refused_batch) {
    EXPECT_GT(batches, 0);
  }
}

// Whether a class's blocks are all free is read from the marks: a class given
// back whole, with its pages or without them, goes back whole, and the other
// class stays.
TEST_P(PageOutTest, AClassGivenBackWholeIsIdleWithItsPagesOrWithout) {
  m.release_idle_blocks();  // drops the thread's kept mapping: the next arenas are new
  const std::size_t a = 40, b = 100;
  std::vector<void*> chunks;
  for (std::size_t k = 0; k < 300 * zarn::chunks_per_block(a); ++k) chunks.push_back(m.acquire(a));
  for (std::size_t k = 0; k + 1 < chunks.size(); ++k) zarn::detail::write_link(chunks[k], chunks[k + 1]);
  m.release_chain(chunks.front(), chunks.back(), a);
  carve(b, static_cast<std::int64_t>(zarn::page_out_after_bytes / zarn::arena_bytes + 4) *
               static_cast<std::int64_t>(blocks_per_arena));
  void* in_use = m.acquire(b);
  const std::int64_t arenas_before = zarn::system_arena_bytes();
  const std::int64_t b_blocks = m.class_counts(b).blocks;
  EXPECT_EQ(m.class_counts(a).blocks, 300);
  m.release_idle_blocks();
  EXPECT_EQ(m.class_counts(a).blocks, 0);
  EXPECT_EQ(m.class_counts(static_cast<long>(a)).free, 0);
  EXPECT_EQ(m.class_counts(b).blocks, b_blocks);
  // The first arena held class a alone.
  EXPECT_LE(zarn::system_arena_bytes(), arenas_before - static_cast<std::int64_t>(zarn::arena_bytes));
  m.release(in_use, b);
}

INSTANTIATE_TEST_SUITE_P(Modes, PageOutTest,
                         ::testing::Values(page_out_mode::off, page_out_mode::batched, page_out_mode::refused_batch),
                         [](const ::testing::TestParamInfo<page_out_mode>& info) {
                           return std::string(info.param == page_out_mode::off       ? "Off"
                                              : info.param == page_out_mode::batched ? "Batched"
                                                                                     : "RefusedBatch");
                         });

// Giving a chain back marks its chunks instead of listing them: every figure
// reads as if the same chunks had been given back one by one.
TEST_F(ArenaTest, FiguresAfterABulkGiveBackMatchSingleGiveBacks) {
  zarn::memory_manager singles{zarn::default_table_length, "TEST", 7};
  const std::size_t size = 20;
  std::vector<void*> a, b;
  for (int k = 0; k < 5000; ++k) {
    a.push_back(m.acquire(size));
    b.push_back(singles.acquire(size));
  }
  for (std::size_t k = 0; k < a.size(); k += 3) {
    if (k + 1 < a.size()) zarn::detail::write_link(a[k + 1], a[k]);
    m.release_chain(a[k + 1 < a.size() ? k + 1 : k], a[k], size);
    singles.release(b[k], size);
    if (k + 1 < b.size()) singles.release(b[k + 1], size);
  }
  for (long i : {0L, 20L, 24L}) {
    const zarn::class_figures x = m.class_counts(i);
    const zarn::class_figures y = singles.class_counts(i);
    EXPECT_EQ(x.used, y.used) << i;
    EXPECT_EQ(x.free, y.free) << i;
    EXPECT_EQ(x.blocks, y.blocks) << i;
    EXPECT_EQ(x.bytes, y.bytes) << i;
  }
  EXPECT_EQ(m.bytes_in_use(), singles.bytes_in_use());
  EXPECT_EQ(m.bytes_held, singles.bytes_held);
  testing::internal::CaptureStderr();
  m.report_statistics();
  m.report_leaks();
  const std::string mine = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  singles.report_statistics();
  singles.report_leaks();
  const std::string theirs = testing::internal::GetCapturedStderr();
  // Equal but for the manager's address on the name line and the cpu seconds.
  auto tables = [](const std::string& text) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (line.find("TEST(0x7)") == std::string::npos && line.find("cpu:") == std::string::npos) kept += line + "\n";
      at = end + 1;
    }
    return kept;
  };
  EXPECT_EQ(tables(mine), tables(theirs));
  EXPECT_NE(tables(mine).find("used"), std::string::npos);
  for (std::size_t k = 0; k < b.size(); k += 3)
    if (k + 2 < b.size()) singles.release(b[k + 2], size);
  singles.release_all_blocks();
  singles.tear_down();
}

// A manager with a longer table has classes past 255: each block's class is
// kept whole, so the marks of class 300 are gathered for class 300 only.
TEST(ArenaLongTable, MarksStayWithTheirClassPast255) {
  zarn::memory_manager m{1024, "TEST", 7};
  zarn_test::throwing_handler handler;
  void* big = m.acquire(300);  // 300 and 44 agree in their low eight bits
  void* small = m.acquire(44);
  m.release_chain(big, big, 300);
  EXPECT_EQ(m.class_counts(300).used, 0);
  for (std::size_t k = 0; k < zarn::chunks_per_block(44); ++k) EXPECT_NE(m.acquire(44), big);
  void* again = nullptr;
  for (std::size_t k = 0; k < zarn::chunks_per_block(300) && again != big; ++k) again = m.acquire(300);
  EXPECT_EQ(again, big);
  (void)small;
  m.release_all_blocks();
  m.tear_down();
}

// Pages spanned by the items of l, in list order.
template <class T>
std::size_t distinct_pages(const zarn::list<T>& l) {
  std::set<std::uintptr_t> pages;
  for (const zarn::dlist_item* p = l.head; p != nullptr; p = p->succ) pages.insert(address(p) / 4096);
  return pages.size();
}

// A long-running program reuses its classes: after lists were sorted,
// thinned by unique and cleared, the next list built lies as compactly in
// memory as a fresh one. (Handed out last in, first out, its items would lie
// on the pages of the earlier, scattered lists.)
TEST(ArenaLocality, ABuildAfterSortUniqueAndClearStaysOnFewPages) {
  std::thread([] {  // a fresh manager
    constexpr int n = 40000;
    const std::size_t item = sizeof(zarn::dlist_item) + sizeof(int);
    const std::size_t ideal = n * zarn::slot_width(item) / 4096 + 1;
    std::uint32_t x = 12345;
    auto draw = [&x] {
      x = x * 1664525u + 1013904223u;
      return static_cast<int>(x >> 16) % 4000;
    };
    std::size_t worst = 0;
    for (int round = 0; round < 4; ++round) {
      zarn::list<int> a;
      for (int k = 0; k < n; ++k) a.push_back(draw());
      worst = std::max(worst, distinct_pages(a));
      zarn::list<int> b(a);
      a.sort();
      b.sort();
      a.merge(b);
      a.unique();
      zarn::list<int> c(a);
      a.clear();
    }
    EXPECT_LE(worst, ideal + ideal / 2 + 2) << "ideal " << ideal;
  })
      .join();
}

// A small program pays for the pages it touches, not for whole arenas or huge
// pages: a thread's first arena stays on normal pages.
// A small program pays for the pages it touches of its manager's first arena,
// whether its items are a list's or a standard container's on the allocator
// (whose give-back marks chunks in the arena's bookkeeping).
TEST(ArenaSmallProgram, AHundredElementsCostLittleResidentMemory) {
  if (!zarn_test::resident_figures_meaningful) GTEST_SKIP() << "resident figures of a sanitizer build";
  struct small_program {
    const char* name;
    void (*run)();
  };
  const small_program programs[] = {
      {"zarn::list<int>",
       [] {
         zarn::list<int> l;
         for (int k = 0; k < 100; ++k) l.push_back(k);
       }},
      {"unordered_map on zarn::allocator, half erased, built again",
       [] {
         using map = std::unordered_map<int, int, std::hash<int>, std::equal_to<>,
                                        zarn::allocator<std::pair<const int, int>>>;
         for (int round = 0; round < 2; ++round) {
           map m;
           for (int k = 0; k < 100; ++k) m[k] = k;
           for (int k = 0; k < 100; k += 2) m.erase(k);
         }
       }},
      {"map of strings on zarn::allocator",
       [] {
         using text = std::basic_string<char, std::char_traits<char>, zarn::allocator<char>>;
         std::map<int, text, std::less<>, zarn::allocator<std::pair<const int, text>>> m;
         for (int k = 0; k < 100; ++k) m[k] = text(40, static_cast<char>('a' + k % 26));
       }},
  };
  for (const small_program& program : programs) {
    SCOPED_TRACE(program.name);
    std::int64_t grown = -1;
    std::thread([&grown, &program] {  // a fresh manager: its first arena
      const std::int64_t before = zarn_test::resident_bytes();
      program.run();
      grown = zarn_test::resident_bytes() - before;
    }).join();
    EXPECT_LE(grown, 256 * 1024);
  }
}

// A working array of 2 MiB or more is mapped for itself, and the thread keeps
// the latest one given back for the next array that fits: a sort that runs
// again takes no page faults.
TEST(KeptArray, TheLatestLargeArrayServesTheNextOneThatFits) {
  std::thread([] {
    const std::size_t mib = std::size_t{1} << 20;
    void* a = zarn::acquire_array(3 * mib);
    EXPECT_EQ(address(a) % zarn::arena_bytes, 0u);
    std::memset(a, 1, 3 * mib);
    EXPECT_EQ(zarn::kept_array_bytes(), 0u);
    zarn::release_array(a, 3 * mib);
    EXPECT_EQ(zarn::kept_array_bytes(), 4 * mib) << "whole arenas";
    // The same size again: the same pages.
    void* b = zarn::acquire_array(3 * mib + 100);
    EXPECT_EQ(b, a);
    EXPECT_EQ(zarn::kept_array_bytes(), 0u);
    zarn::release_array(b, 3 * mib + 100);
    // Below 2 MiB: the general heap, the kept mapping untouched.
    void* small = zarn::acquire_array(mib);
    std::memset(small, 2, mib);
    zarn::release_array(small, mib);
    EXPECT_EQ(zarn::kept_array_bytes(), 4 * mib);
    // Larger than the kept one: a new mapping, the kept one gone.
    void* c = zarn::acquire_array(5 * mib);
    EXPECT_EQ(zarn::kept_array_bytes(), 0u);
    std::memset(c, 3, 5 * mib);
    zarn::release_array(c, 5 * mib);
    EXPECT_EQ(zarn::kept_array_bytes(), 6 * mib);
    // release_idle_blocks lets it go.
    zarn::thread_manager().release_idle_blocks();
    EXPECT_EQ(zarn::kept_array_bytes(), 0u);
  }).join();
}

#ifndef ZARN_POISON_CHUNKS
// A smaller array is served from the front of a larger kept mapping, whose
// tail stays kept and which the front joins again when given back, so a
// larger array after it needs no new mapping; the thread's next arena for
// blocks is cut from a kept mapping, whose pages are resident already.
TEST(KeptArray, ASmallerArrayAndTheNextArenaComeFromTheKeptMapping) {
  std::thread([] {
    const std::size_t mib = std::size_t{1} << 20;
    zarn::list<int> l{1, 2, 3};  // the manager's first arena
    void* a = zarn::acquire_array(8 * mib);
    std::memset(a, 1, 8 * mib);
    zarn::release_array(a, 8 * mib);
    void* b = zarn::acquire_array(3 * mib);
    EXPECT_EQ(b, a);
    EXPECT_EQ(zarn::kept_array_bytes(), 4 * mib) << "the tail stays kept";
    void* c = zarn::acquire_array(2 * mib);
    EXPECT_EQ(address(c), address(a) + 4 * mib) << "from the tail";
    zarn::release_array(c, 2 * mib);
    zarn::release_array(b, 3 * mib);
    EXPECT_EQ(zarn::kept_array_bytes(), 8 * mib) << "the pieces joined again";
    void* d = zarn::acquire_array(7 * mib);
    EXPECT_EQ(d, a) << "a larger array after the smaller ones takes the same pages";
    zarn::release_array(d, 7 * mib);
    // Items until the manager needs a second arena: it is the kept mapping's first.
    const std::int64_t mapped = zarn::system_arena_bytes();
    while (zarn::system_arena_bytes() == mapped) l.push_back(7);
    const auto at = address(&l.back());
    EXPECT_GE(at, address(a));
    EXPECT_LT(at, address(a) + zarn::arena_bytes);
    EXPECT_EQ(zarn::kept_array_bytes(), 6 * mib);
    // The arena's bookkeeping started zeroed: blocks carved there hand out every chunk once.
    std::set<const int*> seen;
    for (int k = 0; k < 50000; ++k) l.push_back(k);
    for (const int& x : l) EXPECT_TRUE(seen.insert(&x).second);
    l.sort();
    EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
  }).join();
}
#endif

// A sort whose array is mapped sorts as any other and keeps the array; the
// thread's end unmaps what it keeps.
TEST(KeptArray, ASortKeepsItsArrayUntilTheThreadEnds) {
  std::int64_t resident_kept = 0;
  std::thread([&resident_kept] {
    constexpr int n = 400000;  // (int, item) pairs of 16 bytes: 6.4 MB
    zarn::list<int> l;
    std::uint32_t x = 99;
    for (int k = 0; k < n; ++k) {
      x = x * 1664525u + 1013904223u;
      l.push_back(static_cast<int>(x >> 8));
    }
    l.sort();
    EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
    EXPECT_EQ(l.size(), static_cast<std::size_t>(n));
    l.sort();  // again, in the same array: the list keeps it as its kept order
    EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
    resident_kept = zarn_test::resident_bytes();
    l.clear();  // gives the array back to the thread
    EXPECT_GE(zarn::kept_array_bytes(), n * 16u);
    // The thread's end gives back the array, and the list's blocks once the
    // list is gone.
  }).join();
  if (zarn_test::resident_figures_meaningful) {
    EXPECT_LT(zarn_test::resident_bytes(), resident_kept - 4 * 1000 * 1000);
  }
}

// Every figure that a request for memory may change: of the manager m, for
// class size and the large pieces, and process-wide.
std::map<std::string, std::int64_t> figures_of(const zarn::memory_manager& m, std::size_t size) {
  const zarn::class_figures c = m.class_counts(static_cast<long>(size));
  return {{"bytes_held", m.bytes_held},
          {"bytes_in_use", m.bytes_in_use()},
          {"class used", c.used},
          {"class free", c.free},
          {"class blocks", c.blocks},
          {"class bytes", c.bytes},
          {"large pieces", m.large_piece_count()},
          {"large piece bytes", m.large_piece_bytes()},
          {"carved bytes", static_cast<std::int64_t>(m.carved_bytes())},
          {"system blocks", zarn::system_block_bytes()},
          {"system arenas", zarn::system_arena_bytes()}};
}

// Class 8 blocks until m has an arena and no block slot left in it: the next
// block of any class needs a new mapping.
void fill_arenas(zarn::memory_manager& m) {
  while (m.tables.arenas == nullptr || m.tables.arenas_with_room != 0) m.allocate_block(8);
}

// A mapping that fails changes no figure, for a manager's first arena, a later
// arena and a large piece of 1 GiB, however often it is asked again; once the
// chunks in use are given back, release_idle_blocks gives every arena back.
TEST(FailedMapping, ChangesNoFigureAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool later_arena;
  };
  const Case cases[] = {{"first arena", false}, {"later arena", true}};
  constexpr std::size_t size = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t arenas_at_start = zarn::system_arena_bytes();
    const std::int64_t blocks_at_start = zarn::system_block_bytes();
    zarn::memory_manager m{zarn::default_table_length, "TEST", 7};
    zarn_test::throwing_handler handler;
    std::vector<void*> held;
    if (c.later_arena) {
      fill_arenas(m);
      for (int k = 0; k < 10; ++k) held.push_back(m.acquire(8));
    }
    const std::map<std::string, std::int64_t> before = figures_of(m, size);
    testing::internal::CaptureStderr();  // the statistics table of each report
    {
      failing_mappings fail;
      for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_THROW(m.allocate_block(size), zarn::zarn_exception);
        EXPECT_THROW(m.acquire(size), zarn::zarn_exception);
        EXPECT_THROW(m.allocate_vector(std::size_t{1} << 30), zarn::zarn_exception);
        EXPECT_EQ(figures_of(m, size), before) << "attempt " << attempt;
      }
    }
    (void)testing::internal::GetCapturedStderr();
    // Mapping works again: the class starts as if nothing had failed.
    void* p = m.acquire(size);
    EXPECT_EQ(m.class_counts(size).blocks, 1);
    EXPECT_EQ(m.class_counts(size).used, 1);
    m.release(p, size);
    for (void* q : held) m.release(q, 8);
    m.release_idle_blocks();
    EXPECT_EQ(m.bytes_held, 0);
    EXPECT_EQ(m.bytes_in_use(), 0);
    EXPECT_EQ(zarn::system_arena_bytes(), arenas_at_start);
    EXPECT_EQ(zarn::system_block_bytes(), blocks_at_start);
    m.tear_down();
  }
}

// The same with the kernel refusing the mappings, in a child process whose
// address space is limited to what it maps already: the exit status says
// what went wrong (1: a figure changed, named on standard error).
[[noreturn]] void fail_mappings_under_an_address_space_limit() {
  constexpr std::size_t size = 24;
  zarn_test::throwing_handler handler;
  zarn::memory_manager& m = zarn::thread_manager();
  const std::int64_t arenas_at_start = zarn::system_arena_bytes();
  fill_arenas(m);
  std::vector<void*> held;
  for (int k = 0; k < 10; ++k) held.push_back(m.acquire(8));
  const std::map<std::string, std::int64_t> before = figures_of(m, size);
  ::rlimit old{};
  ::getrlimit(RLIMIT_AS, &old);
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  long pages = 0;
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(3);
  std::fclose(statm);
  ::rlimit limited = old;
  limited.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 20);
  if (::setrlimit(RLIMIT_AS, &limited) != 0) std::_Exit(4);
  int refused = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      m.allocate_block(size);
    } catch (const zarn::zarn_exception&) {
      ++refused;
    }
    try {
      m.allocate_vector(std::size_t{1} << 30);
    } catch (const zarn::zarn_exception&) {
      ++refused;
    }
  }
  ::setrlimit(RLIMIT_AS, &old);
  if (refused != 6) std::_Exit(5);
  std::map<std::string, std::int64_t> after = figures_of(m, size);
  for (const auto& [name, value] : before)
    if (after[name] != value) {
      std::fprintf(stderr, "\n%s: %lld before, %lld after\n", name.c_str(), static_cast<long long>(value),
                   static_cast<long long>(after[name]));
      std::_Exit(1);
    }
  for (void* p : held) m.release(p, 8);
  m.release_idle_blocks();
  std::_Exit(m.bytes_held == 0 && zarn::system_arena_bytes() == arenas_at_start ? 0 : 2);
}

// The sanitizers reserve their shadow memory up front and cannot run under
// such a limit; their builds rely on the test above, which makes the mapping
// function fail.
TEST(FailedMappingDeathTest, AnAddressSpaceLimitChangesNoFigure) {
  if (!zarn_test::resident_figures_meaningful) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_mappings_under_an_address_space_limit(), ::testing::ExitedWithCode(0), "");
}

#endif  // ZARN_SYSTEM_ALLOCATOR

}  // namespace
