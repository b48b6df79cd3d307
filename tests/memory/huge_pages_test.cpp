// SPDX-License-Identifier: MIT
// Huge pages: which regions are advised and when, for the huge-page sizes of
// 4, 16 and 64 KiB pages (2, 32 and 512 MiB); fresh memory is faulted in on
// normal pages unless settings.eager_huge_pages; the first arena is collapsed
// at once only then.
#include <gtest/gtest.h>
#include <zarn/list.h>
#include <zarn/memory.h>
#include <zarn/settings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arena_fixture.h"
#include "common/emulation.h"
#include "memory_test_helpers.h"

namespace {

using zarn_test::address;
using zarn_test::ArenaTest;
using zarn_test::blocks_per_arena;
using zarn_test::simulated_pages;
using zarn_test::x86_pages;
using mode = zarn::detail::huge_page_mode;

#ifndef ZARN_SYSTEM_ALLOCATOR

// Records the regions advised for huge pages and lets the advice fail (as a
// kernel that refuses) or succeed (without advising anything), for one test.
struct advice_spy {
  explicit advice_spy(int result = -1) : previous(zarn::detail::advise_huge_pages) {
    answer = result;
    regions.clear();
    zarn::detail::advise_huge_pages = [](void* region, std::size_t bytes) {
      regions.emplace_back(address(region), bytes);
      return answer;
    };
  }
  ~advice_spy() { zarn::detail::advise_huge_pages = previous; }
  advice_spy(const advice_spy&) = delete;
  advice_spy& operator=(const advice_spy&) = delete;

  static inline int answer = -1;
  static inline std::vector<std::pair<std::uintptr_t, std::size_t>> regions;
  int (*previous)(void*, std::size_t);
};

// Records the regions put on huge pages at once, and lets the call succeed,
// for one test.
struct collapse_spy {
  collapse_spy() : previous(zarn::detail::collapse_huge_pages) {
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

struct eager_huge_pages {
  explicit eager_huge_pages(bool on) { zarn::settings.eager_huge_pages = on; }
  ~eager_huge_pages() { zarn::settings.eager_huge_pages = false; }
  eager_huge_pages(const eager_huge_pages&) = delete;
  eager_huge_pages& operator=(const eager_huge_pages&) = delete;
};

TEST_F(ArenaTest, AdviceSkipsTheFirstArenaAndItsRefusalFallsBackQuietly) {
  simulated_pages pages(x86_pages);
  advice_spy spy;
  const std::size_t size = 40;
  carve(size, static_cast<std::int64_t>(blocks_per_arena) / 2);
  EXPECT_TRUE(advice_spy::regions.empty()) << "the first arena stays on normal pages";
  carve(size, 3 * static_cast<std::int64_t>(blocks_per_arena));
  EXPECT_GE(advice_spy::regions.size(), 2u);
  // Refused advice changes nothing: the chunks are there and usable.
  const zarn::class_figures c = m.class_counts(static_cast<long>(size));
  EXPECT_EQ(c.used, 0);
  EXPECT_EQ(c.free * static_cast<std::int64_t>(size), c.bytes);
  const std::size_t before = advice_spy::regions.size();
  void* big = m.allocate_vector(zarn::arena_bytes);  // a large piece of 2 MiB is advised as well
  EXPECT_EQ(address(static_cast<char*>(big) - zarn::large_header_bytes) % zarn::arena_bytes, 0u);
  std::memset(big, 7, zarn::arena_bytes);
  m.release_vector(big);
  EXPECT_GT(advice_spy::regions.size(), before);
}

// The first arena stays on normal pages while it is the only one; when the
// manager takes its second, the first (the one that holds the first blocks)
// is advised, only it and only once; with eager huge pages it is also
// collapsed at once, unless the advice was refused.
TEST_F(ArenaTest, TheFirstArenaIsAdvisedWhenASecondIsTakenAndCollapsedOnlyWhenEager) {
  simulated_pages pages(x86_pages);
  for (const bool eager : {false, true}) {
    SCOPED_TRACE(eager ? "eager" : "default");
    eager_huge_pages setting(eager);
    collapse_spy collapses;
    advice_spy accepted(0);
    zarn::memory_manager one{zarn::default_table_length, "TEST", 8};
    const std::size_t size = 24;
    for (long k = 0; k < static_cast<long>(blocks_per_arena) / 2; ++k) one.allocate_block(size);
    EXPECT_TRUE(advice_spy::regions.empty());
    const std::uintptr_t first_arena = address(one.tables.block_chain[size]) / zarn::arena_bytes * zarn::arena_bytes;
    for (long k = 0; k < 3 * static_cast<long>(blocks_per_arena); ++k) one.allocate_block(size);
    int first_advised = 0;
    for (const auto& [start, bytes] : advice_spy::regions) first_advised += start == first_arena ? 1 : 0;
    EXPECT_EQ(first_advised, 1);
    EXPECT_EQ(collapse_spy::regions, eager ? std::vector<std::uintptr_t>{first_arena} : std::vector<std::uintptr_t>{});
    one.release_all_blocks();
    one.tear_down();
    zarn::memory_manager other{zarn::default_table_length, "TEST", 9};
    advice_spy refused;
    for (long k = 0; k < 2 * static_cast<long>(blocks_per_arena); ++k) other.allocate_block(size);
    EXPECT_EQ(collapse_spy::regions.size(), eager ? 1u : 0u) << "collapsed although the advice was refused";
    other.release_all_blocks();
    other.tear_down();
  }
}

TEST_F(ArenaTest, HugePagesOffOrNoneInTheKernelAdvisesNothing) {
  const std::pair<bool, mode> cases[] = {{false, mode::madvise}, {false, mode::always}, {true, mode::never}};
  for (const auto& [on, kernel_mode] : cases) {
    simulated_pages pages({4096, zarn::arena_bytes, kernel_mode});
    advice_spy spy;
    collapse_spy collapses;
    zarn::settings.huge_pages = on;
    zarn::memory_manager other{zarn::default_table_length, "TEST", 8};
    for (long k = 0; k < 3 * static_cast<long>(blocks_per_arena); ++k) other.allocate_block(16);
    other.release_vector(other.allocate_vector(3 * zarn::arena_bytes));
    zarn::settings.huge_pages = true;
    EXPECT_TRUE(advice_spy::regions.empty()) << on;
    EXPECT_TRUE(collapse_spy::regions.empty()) << on;
    other.release_all_blocks();
    other.tear_down();
  }
}

// Only whole huge pages of the size the kernel reports are advised: an arena
// of 2 MiB holds none of 32 or 512 MiB; a working array of at least a huge
// page is mapped aligned to one, and its whole huge pages are advised.
TEST(HugePageSizes, OnlyWholeAlignedHugePagesAreAdvised) {
  struct geometry_case {
    std::size_t page, huge;
  };
  const geometry_case cases[] = {
      {4096, std::size_t{2} << 20}, {16384, std::size_t{32} << 20}, {65536, std::size_t{512} << 20}};
  for (const geometry_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page / 1024) + " KiB pages");
    simulated_pages pages({c.page, c.huge, mode::madvise});
    advice_spy spy;
    std::thread([&c] {  // a fresh manager, and nothing kept
      zarn::memory_manager m{zarn::default_table_length, "TEST", 8};
      zarn_test::throwing_handler handler;
      for (long k = 0; k < 3 * static_cast<long>(blocks_per_arena); ++k) m.allocate_block(16);
      const std::size_t arenas_advised = advice_spy::regions.size();
      EXPECT_EQ(arenas_advised != 0, c.huge <= zarn::arena_bytes);
      const std::size_t bytes = std::size_t{64} << 20;
      void* array = zarn::acquire_array(bytes);
      if (c.huge <= bytes) {
        EXPECT_EQ(address(array) % c.huge, 0u) << "aligned to a huge page";
        ASSERT_EQ(advice_spy::regions.size(), arenas_advised + 1);
        EXPECT_EQ(advice_spy::regions.back(), std::make_pair(address(array), bytes));
      } else {
        EXPECT_EQ(advice_spy::regions.size(), arenas_advised) << "a region smaller than a huge page";
      }
      zarn::release_array(array, bytes);
      for (const auto& [start, length] : advice_spy::regions) {
        EXPECT_EQ(start % c.huge, 0u);
        EXPECT_EQ(length % c.huge, 0u);
      }
      m.release_all_blocks();
      m.tear_down();
    })
        .join();
  }
}

#ifndef ZARN_POISON_CHUNKS
// Bytes of [start, start + bytes) that the kernel maps with huge pages (the
// AnonHugePages of the mappings that overlap it).
std::size_t huge_page_bytes_in(std::uintptr_t start, std::size_t bytes) {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return 0;
  char line[512];
  bool overlaps = false;
  std::size_t total = 0;
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long long from = 0, to = 0, kib = 0;
    if (std::sscanf(line, "%llx-%llx ", &from, &to) == 2)
      overlaps = from < start + bytes && to > start;
    else if (overlaps && std::sscanf(line, "AnonHugePages: %llu kB", &kib) == 1)
      total += static_cast<std::size_t>(kib) * 1024;
  }
  std::fclose(smaps);
  return total;
}

// The bytes of a working array of 16 huge pages, written whole in a fresh
// thread, that the kernel put on huge pages.
std::size_t huge_bytes_of_a_fresh_array(bool eager) {
  std::size_t huge = 0;
  std::thread([&huge, eager] {
    eager_huge_pages setting(eager);
    const std::size_t bytes = 16 * zarn::detail::system_pages().huge_page_bytes;
    void* array = zarn::acquire_array(bytes);
    std::memset(array, 1, bytes);
    huge = huge_page_bytes_in(address(array), bytes);
    zarn::release_array(array, bytes);
  }).join();
  return huge;
}

// Fresh memory is faulted in on normal pages (a program that builds its lists
// once pays no huge-page faults); with eager huge pages, in huge pages.
TEST(HugePagesOnThisKernel, FreshMemoryIsFaultedInOnNormalPagesUnlessEager) {
  const zarn::detail::page_geometry g = zarn::detail::system_pages();
  if (g.mode == mode::never || g.huge_page_bytes == 0 || !zarn::settings.huge_pages)
    GTEST_SKIP() << "no transparent huge pages here";
  if (huge_bytes_of_a_fresh_array(true) == 0) GTEST_SKIP() << "the kernel gave no huge pages even on advice";
  EXPECT_EQ(huge_bytes_of_a_fresh_array(false), 0u);
}

// Whether the mapping that holds p is marked to stay off huge pages
// (MADV_NOHUGEPAGE: "nh" among its VmFlags in /proc/self/smaps).
bool kept_off_huge_pages(const void* p) {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return false;
  char line[512];
  bool holds = false;
  bool off = false;
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line, "%llx-%llx ", &from, &to) == 2)
      holds = from <= address(p) && address(p) < to;
    else if (holds && std::strncmp(line, "VmFlags:", 8) == 0)
      off = std::strstr(line, " nh") != nullptr;
  }
  std::fclose(smaps);
  return off;
}

// Where the kernel's mode is "always", a fault maps a huge page unless told
// otherwise: a manager's first arena, and fresh memory before its advice,
// are kept off huge pages; in "madvise" mode nothing needs saying. (The mode
// is simulated, and the advice that would lift the mark is only recorded.)
TEST(HugePagesOnThisKernel, UnderAlwaysFreshMemoryIsKeptOffHugePagesUntilAdvised) {
  if (!zarn::settings.huge_pages) GTEST_SKIP() << "huge pages turned off";
  if (zarn_test::emulated) GTEST_SKIP() << "an emulator's /proc/self/smaps shows its own mappings' advice, not the program's";
  for (const mode kernel_mode : {mode::always, mode::madvise}) {
    SCOPED_TRACE(kernel_mode == mode::always ? "always" : "madvise");
    simulated_pages pages({4096, zarn::arena_bytes, kernel_mode});
    advice_spy recorded(0);
    // A spare arena keeps the advice of the mode it was mapped under, which
    // on a real kernel never changes.
    zarn::detail::drop_spare_arenas();
    std::thread([kernel_mode] {
      zarn::list<int> first{1, 2, 3};  // the manager's first arena
      EXPECT_EQ(kept_off_huge_pages(&first.front()), kernel_mode == mode::always);
      const std::size_t bytes = 4 * zarn::arena_bytes;
      void* array = zarn::acquire_array(bytes);
      EXPECT_EQ(kept_off_huge_pages(array), kernel_mode == mode::always);
      EXPECT_EQ(advice_spy::regions.back(), std::make_pair(address(array), bytes));
      zarn::release_array(array, bytes);
    }).join();
  }
}
#endif  // ZARN_POISON_CHUNKS

#endif  // ZARN_SYSTEM_ALLOCATOR

}  // namespace
