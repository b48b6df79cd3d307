// SPDX-License-Identifier: MIT
// Working arrays and the kept mapping: a sort's array of 2 MiB or more is
// mapped for itself, and the thread keeps the latest one given back for its
// next array, large piece or arena.
#include <gtest/gtest.h>
#include <zarn/allocator.h>
#include <zarn/list.h>
#include <zarn/memory.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "arena_fixture.h"
#include "resident_memory.h"

namespace {

using zarn_test::address;

#ifndef ZARN_SYSTEM_ALLOCATOR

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

// A mapped piece given back as its thread ends, after the thread's kept
// mapping is gone (by a thread_local object made before it), is unmapped, not
// kept where nothing will drop it: sixteen such threads leave the mapped bytes
// where they were. (The library's own figure: under an emulator the
// process's grow with every thread.)
TEST(KeptMapping, APieceGivenBackAsItsThreadEndsIsUnmapped) {
  struct holder {
    std::vector<char, zarn::allocator<char>> bytes;
  };
  auto run_one = [] {
    std::thread([] {
      thread_local holder h;  // made before the kept mapping, so it goes after it
      h.bytes.assign(zarn::arena_bytes + 100000, 1);
    }).join();
  };
  const std::int64_t mapped = zarn::system_mapped_bytes();
  for (int k = 0; k < 16; ++k) run_one();
  // Leaked, each would keep 4 MiB (two arenas) mapped.
  EXPECT_EQ(zarn::system_mapped_bytes(), mapped);
}

#endif  // ZARN_SYSTEM_ALLOCATOR

}  // namespace
