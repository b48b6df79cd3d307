// SPDX-License-Identifier: MIT
// Large pieces: the figures of both routes, and the pieces that
// allocate_piece (the allocator's route) keeps for reuse.
#include <gtest/gtest.h>
#include <zarn/allocator.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "memory_test_helpers.h"

#if defined(ZARN_POISON_CHUNKS) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr std::size_t header = zarn::large_header_bytes;

// A private manager, so that the figures do not depend on what other tests
// left in the thread's manager.
struct KeptPieces : ::testing::Test {
  ~KeptPieces() override {
    m.release_idle_blocks();
    m.tear_down();
  }
  // bytes_held, number and bytes of the large pieces.
  std::vector<std::int64_t> figures() const { return {m.bytes_held, m.large_piece_count(), m.large_piece_bytes()}; }
  zarn::memory_manager m{zarn::default_table_length, "TEST", 7};
};

// Sizes across the capacities: the smallest large piece, powers of two and
// their neighbours, and the largest piece below an arena.
const std::size_t piece_sizes[] = {
    255, 256, 300, 1000, 4096 - header, 4096, 65536, 100000, std::size_t{1} << 20, zarn::arena_bytes - header - 1};

TEST_F(KeptPieces, APieceGivenBackServesTheNextRequestOfItsCapacity) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  for (std::size_t size : piece_sizes) {
    SCOPED_TRACE(size);
    const std::size_t total = size + header;
    const std::vector<std::int64_t> before = figures();
    auto* p = static_cast<char*>(m.allocate_piece(size));
    ASSERT_NE(p, nullptr);
    const std::size_t kept_while_out = m.kept_piece_bytes();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, 0x5a, size);
    // Counted as any large piece: its request plus the header.
    EXPECT_EQ(figures(), (std::vector<std::int64_t>{before[0] + static_cast<std::int64_t>(total), before[1] + 1,
                                                    before[2] + static_cast<std::int64_t>(total)}));
    m.release_vector(p);
    EXPECT_EQ(figures(), before);
    // Kept whole, rounded up by less than a quarter.
    const std::size_t capacity = m.kept_piece_bytes() - kept_while_out;
    EXPECT_GE(capacity, total);
    EXPECT_LT(capacity - total, total / 4);
    // The next request of the capacity, from the smallest total to the
    // largest (below an arena: from there pieces are mapped), takes it, and
    // may use all of it.
    EXPECT_EQ(m.allocate_piece(size), p);
    m.release_vector(p);
    const std::size_t largest = std::min(capacity, zarn::arena_bytes - 1) - header;
    auto* q = static_cast<char*>(m.allocate_piece(largest));
    EXPECT_EQ(q, p);
    std::memset(q, 0x6b, largest);
    EXPECT_EQ(m.kept_piece_bytes(), kept_while_out);
    // One byte more needs the next capacity.
    void* r = m.allocate_piece(largest + 1);
    EXPECT_NE(r, q);
    m.release_vector(r);
    m.release_vector(q);
  }
}

TEST_F(KeptPieces, OnlyTheAllocatorsRouteBelowAnArenaKeepsPieces) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  // allocate_vector gives its pieces back to the system allocator.
  m.release_vector(m.allocate_vector(1000));
  EXPECT_EQ(m.kept_piece_bytes(), 0u);
  // From an arena's size on, a piece is mapped, and the mapping becomes the
  // thread's kept mapping when given back, on either route.
  for (std::size_t size : {zarn::arena_bytes - header, zarn::arena_bytes, 3 * zarn::arena_bytes}) {
    SCOPED_TRACE(size);
    const std::vector<std::int64_t> before = figures();
    void* p = m.allocate_piece(size);
    std::memset(p, 0x5a, size);
    m.release_vector(p);
    EXPECT_EQ(figures(), before);
    EXPECT_EQ(m.kept_piece_bytes(), 0u);
    EXPECT_GE(zarn::kept_array_bytes(), size + header);
  }
}

TEST_F(KeptPieces, AManagerKeepsAtMostPieceKeepBytesAndGivesThemBackOnRequest) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  const std::size_t size = (std::size_t{1} << 20) - header;  // a capacity of 1 MiB
  std::vector<void*> pieces;
  for (std::size_t k = 0; k < 2 * zarn::piece_keep_bytes / (size + header); ++k)
    pieces.push_back(m.allocate_piece(size));
  for (void* p : pieces) m.release_vector(p);
  EXPECT_EQ(m.kept_piece_bytes(), zarn::piece_keep_bytes);
  EXPECT_EQ(m.large_piece_count(), 0);
  // The kept ones are served first, then new ones come.
  pieces.clear();
  for (std::size_t k = 0; k < 2 * zarn::piece_keep_bytes / (size + header); ++k)
    pieces.push_back(m.allocate_piece(size));
  EXPECT_EQ(m.kept_piece_bytes(), 0u);
  for (void* p : pieces) m.release_vector(p);
  m.release_idle_blocks();
  EXPECT_EQ(m.kept_piece_bytes(), 0u);
}

// The allocator's buffers: a vector's storage, given back, becomes the
// storage of the next vector of about its size on the thread.
TEST(KeptPiecesOfTheAllocator, ABufferIsReusedByTheNextContainerOfItsCapacity) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  const void* first = nullptr;
  {
    std::vector<char, zarn::allocator<char>> v;
    v.reserve(10000);
    first = v.data();
  }
  std::vector<char, zarn::allocator<char>> w;
  w.reserve(9000);  // 9016 and 10016 bytes share the capacity of 10240
  EXPECT_EQ(static_cast<const void*>(w.data()), first);
  w.assign(9000, 'x');
  EXPECT_EQ(w.back(), 'x');
}

#ifdef ZARN_POISON_CHUNKS
// A kept piece is poisoned, so that a touch after it was given back is caught.
TEST(KeptPiecesDeathTest, TouchingAKeptPieceIsReported) {
  EXPECT_DEATH(
      {
        zarn::memory_manager& m = zarn::thread_manager();
        auto* p = static_cast<volatile char*>(m.allocate_piece(3000));
        m.release_vector(const_cast<char*>(p));
        p[100] = 1;
      },
      "use-after-poison");
}
#endif

#if defined(ZARN_POISON_CHUNKS) && __has_include(<sanitizer/lsan_interface.h>)
// Under AddressSanitizer kept pieces are poisoned, and the leak checker skips
// poisoned memory when it looks for pointers: every kept piece stays
// reachable from its list all the same, so none is reported as a leak.
TEST_F(KeptPieces, KeptPiecesAreNoLeakForTheLeakChecker) {
  {
    std::vector<void*> pieces;
    for (int k = 0; k < 100; ++k) pieces.push_back(m.allocate_piece(300));
    for (void*& p : pieces) {
      m.release_vector(p);
      p = nullptr;  // only the kept lists point at the pieces now
    }
  }
  EXPECT_GE(m.kept_piece_bytes(), 100 * (300 + header));
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

}  // namespace
