// SPDX-License-Identifier: MIT
// Paging out wholly free blocks: when another class grows, the pages of a
// class's blocks whose chunks were all given back in bulk go back to the
// system, as whole pages of the system's size (simulated here for 16 and
// 64 KiB pages), and never a page that holds a chunk in use.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zarn/memory.h>
#include <zarn/settings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arena_fixture.h"
#include "memory_test_helpers.h"
#include "resident_memory.h"

namespace {

using zarn_test::ArenaTest;
using zarn_test::block_of;
using zarn_test::blocks_per_arena;
using zarn_test::resident_pages;

#ifndef ZARN_SYSTEM_ALLOCATOR

// Gives chunks (of class size) back to m in one chain, but for the first
// chunk of each block that keep selects, which stays in use: the blocks so
// kept, and those chunks.
template <class Keep>
std::pair<std::set<std::uintptr_t>, std::vector<void*>> release_all_but_one_per_block(zarn::memory_manager& m,
                                                                                      const std::vector<void*>& chunks,
                                                                                      std::size_t size, Keep keep) {
  std::pair<std::set<std::uintptr_t>, std::vector<void*>> kept;
  void* first = nullptr;
  void* last = nullptr;
  for (void* p : chunks) {
    const std::uintptr_t block = block_of(p);
    if (keep(block) && kept.first.insert(block).second) {
      kept.second.push_back(p);
      continue;
    }
    if (last != nullptr)
      zarn::detail::write_link(last, p);
    else
      first = p;
    last = p;
  }
  m.release_chain(first, last, size);
  return kept;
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
  const std::set<std::uintptr_t> kept_blocks = release_all_but_one_per_block(m, chunks, a, [](std::uintptr_t block) {
                                                 return (block / zarn::block_slot_bytes) % 4 == 0;
                                               }).first;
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
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const int pages_per_block = static_cast<int>(zarn::block_slot_bytes / page);
  // Pages larger than a slot hold blocks in use as well: see PageSizeTest.
  const bool check_pages = zarn_test::resident_figures_meaningful && page <= zarn::block_slot_bytes;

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
  // With pages larger than a block slot, only pages whose every block is free
  // go: there may be none here.
  if (GetParam() == page_out_mode::refused_batch && page <= zarn::block_slot_bytes) {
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

// Pages of 16 or 64 KiB hold two or eight block slots: a page goes back only
// when every block in it may go, and the ranges given back are whole pages.
// The manager is shown a page size (the mappings are this system's 4 KiB
// pages, so a wrong range would really take the pages of a block in use); the
// ranges given back are recorded and then really given back.
struct PageSizeTest : ArenaTest, ::testing::WithParamInterface<std::size_t> {
  PageSizeTest()
      : pages({GetParam(), zarn::arena_bytes, zarn::detail::huge_page_mode::madvise}),
        previous(zarn::detail::page_out_batched) {
    ranges.clear();
    zarn::detail::page_out_batched = [](::iovec* r, std::size_t n) -> long {
      for (std::size_t k = 0; k < n; ++k) {
        ranges.emplace_back(reinterpret_cast<std::uintptr_t>(r[k].iov_base), r[k].iov_len);
        if (::madvise(r[k].iov_base, r[k].iov_len, MADV_DONTNEED) != 0) ADD_FAILURE() << "madvise refused";
      }
      return static_cast<long>(n);
    };
  }
  ~PageSizeTest() override { zarn::detail::page_out_batched = previous; }
  zarn_test::simulated_pages pages;
  long (*previous)(::iovec*, std::size_t);
  static inline std::vector<std::pair<std::uintptr_t, std::size_t>> ranges;
};

TEST_P(PageSizeTest, OnlyPagesWhoseEveryBlockIsFreeGoBack) {
  const std::size_t page = GetParam();
  m.release_idle_blocks();  // drops the thread's kept mapping: the next arenas are new
  const std::size_t a = 24, b = 100;
  // Two arenas' worth of class a, every chunk written; in each arena the
  // blocks in every fifth slot below slot 128, and in slots 200 to 203, keep
  // one chunk in use (so that some pages of 16 and 64 KiB hold both kinds and
  // others, from slot 128 to 199, only free blocks); the rest go back in one
  // chain.
  const std::size_t n = 2 * (blocks_per_arena - 8) * zarn::chunks_per_block(a);
  std::vector<void*> chunks;
  for (std::size_t k = 0; k < n; ++k) {
    chunks.push_back(m.acquire(a));
    std::memset(chunks.back(), 0x5a, a);
  }
  auto slot_in_arena = [](std::uintptr_t block) { return block % zarn::arena_bytes / zarn::block_slot_bytes; };
  const auto kept_and_in_use = release_all_but_one_per_block(m, chunks, a, [&](std::uintptr_t block) {
    const std::size_t slot = slot_in_arena(block);
    return (slot % 5 == 0 && slot < 128) || (slot >= 200 && slot < 204);
  });
  const std::set<std::uintptr_t>& kept = kept_and_in_use.first;
  const std::vector<void*>& in_use = kept_and_in_use.second;
  const std::vector<std::uintptr_t> a_blocks = blocks(a);
  const std::set<std::uintptr_t> free_blocks = [&] {
    std::set<std::uintptr_t> s(a_blocks.begin(), a_blocks.end());
    for (std::uintptr_t k : kept) s.erase(k);
    return s;
  }();
  // Class b grows past the time class a keeps its pages.
  carve(b, static_cast<std::int64_t>(zarn::page_out_after_bytes / zarn::arena_bytes + 4) *
               static_cast<std::int64_t>(blocks_per_arena));
  ASSERT_FALSE(ranges.empty());

  // Every range is whole pages and holds only free blocks of class a (or
  // slots never handed out): no header, no block in use, no block of b.
  const std::vector<std::uintptr_t> b_blocks = blocks(b);
  const std::set<std::uintptr_t> b_set(b_blocks.begin(), b_blocks.end());
  std::uintptr_t first_block_slot = zarn::arena_bytes;  // the bookkeeping lies below it
  for (std::uintptr_t block : a_blocks) first_block_slot = std::min(first_block_slot, slot_in_arena(block));
  for (std::uintptr_t block : b_blocks) first_block_slot = std::min(first_block_slot, slot_in_arena(block));
  std::set<std::uintptr_t> given;  // slots given back
  for (const auto& [start, bytes] : ranges) {
    EXPECT_EQ(start % page, 0u);
    EXPECT_EQ(bytes % page, 0u);
    for (std::uintptr_t slot = start; slot < start + bytes; slot += zarn::block_slot_bytes) {
      given.insert(slot);
      EXPECT_GE(slot_in_arena(slot), first_block_slot) << "the arena's bookkeeping";
      EXPECT_EQ(kept.count(slot), 0u) << "a block in use";
      EXPECT_EQ(b_set.count(slot), 0u) << "a block of the other class";
    }
  }
  // Every page whose slots are all free blocks of class a went back.
  std::set<std::uintptr_t> pages_of_free_blocks;
  for (std::uintptr_t block : free_blocks) pages_of_free_blocks.insert(block / page * page);
  int whole_pages = 0;
  for (std::uintptr_t p : pages_of_free_blocks) {
    bool all_free = true;
    for (std::uintptr_t slot = p; slot < p + page; slot += zarn::block_slot_bytes)
      all_free = all_free && free_blocks.count(slot) != 0;
    if (!all_free) continue;
    ++whole_pages;
    EXPECT_EQ(given.count(p), 1u) << "a page of free blocks kept";
  }
  EXPECT_GT(whole_pages, 0);
  // The chunks in use kept their contents and their pages.
  const auto system_page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto pages_per_slot = static_cast<int>((zarn::block_slot_bytes + system_page - 1) / system_page);
  for (void* p : in_use) {
    EXPECT_EQ(static_cast<unsigned char*>(p)[a - 1], 0x5a);
    if (zarn_test::resident_figures_meaningful) {
      EXPECT_EQ(resident_pages(block_of(p)), pages_per_slot);
    }
  }
  // Class a hands every free chunk out again, on its own blocks; the pages
  // not given back (a free block beside one in use) are handed out as well.
  const std::set<std::uintptr_t> own(a_blocks.begin(), a_blocks.end());
  const std::int64_t free_chunks = m.class_counts(static_cast<long>(a)).free;
  for (std::int64_t k = 0; k < free_chunks; ++k) {
    void* p = m.acquire(a);
    EXPECT_EQ(own.count(block_of(p)), 1u);
    std::memset(p, 0x33, a);
  }
  EXPECT_EQ(blocks(a), a_blocks);
  for (void* p : in_use) EXPECT_EQ(static_cast<unsigned char*>(p)[a - 1], 0x5a);
}

INSTANTIATE_TEST_SUITE_P(Pages, PageSizeTest, ::testing::Values(4096, 16384, 65536),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::to_string(info.param / 1024) + "KiB";
                         });

#endif  // ZARN_SYSTEM_ALLOCATOR

}  // namespace
