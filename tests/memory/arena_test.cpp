// SPDX-License-Identifier: MIT
// Arenas: where blocks come from, when they go back, and the order in which
// chunks given back in bulk are handed out again. (Paging out, the huge-page
// advice and the kept mapping: page_out_test.cpp, huge_pages_test.cpp,
// kept_mapping_test.cpp.)
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

#include "arena_fixture.h"
#include "common/emulation.h"
#include "failing_mappings.h"
#include "memory_test_helpers.h"
#include "resident_memory.h"

namespace {

using zarn_test::address;
using zarn_test::ArenaTest;
using zarn_test::blocks_per_arena;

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
         using map =
             std::unordered_map<int, int, std::hash<int>, std::equal_to<>, zarn::allocator<std::pair<const int, int>>>;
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
    // An emulator's process grows by the code it translates the first time
    // the code runs (some 0.25 MB here): that code runs once before, in a
    // thread of its own.
    if (zarn_test::emulated) std::thread(program.run).join();
    std::int64_t grown = -1;
    std::thread([&grown, &program] {  // a fresh manager: its first arena
      const std::int64_t before = zarn_test::resident_bytes();
      program.run();
      grown = zarn_test::resident_bytes() - before;
    })
        .join();
    // A few pages of the arena, its bookkeeping and the thread's stack (and,
    // through an emulator, its own for the thread): with pages of 16 or
    // 64 KiB, as many larger pages, still below an arena.
    const auto page = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_LE(grown, std::max<std::int64_t>(256 * 1024, 20 * page));
    EXPECT_LT(grown, static_cast<std::int64_t>(zarn::arena_bytes));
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
// function fail. So do emulator builds: qemu-user answers a limit on the
// address space but sets none, which would limit its own memory too.
TEST(FailedMappingDeathTest, AnAddressSpaceLimitChangesNoFigure) {
  if (!zarn_test::resident_figures_meaningful) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
  if (zarn_test::emulated) GTEST_SKIP() << "an emulator sets no address-space limit (it would limit its own memory)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fail_mappings_under_an_address_space_limit(), ::testing::ExitedWithCode(0), "");
}

#endif  // ZARN_SYSTEM_ALLOCATOR

}  // namespace
