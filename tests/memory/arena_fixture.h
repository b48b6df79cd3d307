// SPDX-License-Identifier: MIT
// Shared by the arena, page-out and huge-page tests: a private manager and
// the blocks of its classes, and the page sizes of another system.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zarn/memory.h>

#include <cstdint>
#include <vector>

#include "memory_test_helpers.h"

namespace zarn_test {

inline std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The address of the block slot that holds p.
inline std::uintptr_t block_of(const void* p) { return address(p) / zarn::block_slot_bytes * zarn::block_slot_bytes; }

inline constexpr std::size_t blocks_per_arena = zarn::arena_bytes / zarn::block_slot_bytes;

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

// The resident pages of the system's size in [start, start + bytes).
inline int resident_pages(std::uintptr_t start, std::size_t bytes = zarn::block_slot_bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((bytes + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(start), bytes, in_core.data()) != 0) return -1;
  int n = 0;
  for (unsigned char c : in_core) n += c & 1;
  return n;
}

// The memory manager sees the page sizes and the huge-page mode of another
// system for one scope (the mappings stay this system's).
struct simulated_pages {
  explicit simulated_pages(zarn::detail::page_geometry g) : previous(zarn::detail::system_pages) {
    geometry = g;
    zarn::detail::system_pages = [] { return geometry; };
  }
  ~simulated_pages() { zarn::detail::system_pages = previous; }
  simulated_pages(const simulated_pages&) = delete;
  simulated_pages& operator=(const simulated_pages&) = delete;

  static inline zarn::detail::page_geometry geometry{};
  zarn::detail::page_geometry (*previous)();
};

// This system's geometry on x86-64: 4 KiB pages, 2 MiB huge pages on advice.
inline constexpr zarn::detail::page_geometry x86_pages{4096, zarn::arena_bytes, zarn::detail::huge_page_mode::madvise};

}  // namespace zarn_test
