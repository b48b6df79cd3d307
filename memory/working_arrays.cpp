// SPDX-License-Identifier: MIT
// Working arrays and the kept mapping. The sorts' working arrays
// (acquire_array) come from operator new below arena_bytes; from arena_bytes
// on each is mapped for itself like an arena, as large pieces of that size are
// (large_pieces.cpp).
//
// The kept mapping: the thread keeps the latest mapping of whole arenas given
// back by a large piece or array, for its next one that fits and for its next
// arenas. Its pages are resident, and touching memory the process has not used
// before costs a page fault per page. A smaller request is cut from its front
// and joins it again when given back, so the thread keeps its largest recent
// array whole; the cost is that memory, held until a larger mapping is needed,
// release_idle_blocks or the thread's end.
#include <cstring>

#include "internal.h"

namespace zarn {

using namespace detail;

namespace {

// The thread's latest mapping of whole arenas given back by a large array or
// piece, kept for the next one that fits and for the thread's next arenas:
// its pages are resident, and touching memory the process has not used
// before costs much (one page fault per page).
// A smaller array is cut from its front and joins it again when given back,
// so the thread keeps its largest recent array whole.
//
// Trivially destructible, so that it can be read at any step of the thread's
// end: a thread_local object made before it (whose destructor runs after
// kept_owner's) and the thread-end key (after every thread_local object) may
// still give a mapping back, which is then unmapped at once (gone).
struct kept_mapping {
  void* region;
  std::size_t bytes;
  bool gone;  // the thread is ending: nothing is kept any more

  void drop() noexcept {
    if (region == nullptr) return;
    unmap_aligned(region, bytes);
    region = nullptr;
    bytes = 0;
  }
};
constinit thread_local kept_mapping kept{nullptr, 0, false};

// Drops the kept mapping when the thread's thread_local objects go; made on
// the first keep, so that it goes before every object made before that.
struct kept_owner {
  bool armed = false;  // written by each keep, so that the first one makes the owner
  kept_owner() = default;
  kept_owner(const kept_owner&) = delete;
  kept_owner& operator=(const kept_owner&) = delete;
  ~kept_owner() { end_kept_mapping(); }
};
thread_local kept_owner owner;

// Whether a kept region of have bytes can serve one of need bytes from its
// front (a heap region under AddressSanitizer cannot be cut, so there the
// sizes must match).
bool fits(std::size_t have, std::size_t need) {
#ifdef ZARN_POISON_CHUNKS
  return have == need;
#else
  return have >= need;
#endif
}

// The first bytes of the kept mapping, cut off it; the rest stays kept.
char* cut_kept(std::size_t bytes) noexcept {
  char* const front = static_cast<char*>(kept.region);
  kept.bytes -= bytes;
  kept.region = kept.bytes != 0 ? front + bytes : nullptr;
  return front;
}

}  // namespace

void* detail::take_mapping(memory_manager* m, std::size_t bytes) {
  if (kept.region != nullptr && fits(kept.bytes, bytes)) return cut_kept(bytes);
  kept.drop();  // too small: it goes before the new one is touched
  if (m != nullptr) page_out_full_blocks(*m, bytes);
  void* region = detail::map_aligned(bytes);
  if (region != nullptr) advise(region, bytes);
  return region;
}

// The first arena of the kept mapping, cut off it, or null when nothing is
// kept. Its pages were touched by the array: blocks carved there take no page
// faults. (A heap region under AddressSanitizer cannot be cut: it is dropped.)
void* detail::take_kept_arena() noexcept {
  if (kept.region == nullptr) return nullptr;
#ifdef ZARN_POISON_CHUNKS
  kept.drop();
  return nullptr;
#else
  char* const arena = cut_kept(arena_bytes);
  std::memset(arena, 0, header_slots * block_slot_bytes);  // the bookkeeping starts zeroed
  return arena;
#endif
}

// Keeps region (bytes, as taken) for the next take_mapping: joined to the
// kept mapping when the two are adjacent (as the front cut from it is), else
// in place of it. (Heap regions under AddressSanitizer are never joined.)
void detail::keep_mapping(void* region, std::size_t bytes) noexcept {
  if (kept.gone) return unmap_aligned(region, bytes);
  owner.armed = true;
#ifndef ZARN_POISON_CHUNKS
  char* const start = static_cast<char*>(region);
  char* const kept_start = static_cast<char*>(kept.region);
  if (kept_start != nullptr && (start + bytes == kept_start || kept_start + kept.bytes == start)) {
    kept.region = std::min(start, kept_start);
    kept.bytes += bytes;
    return;
  }
#endif
  kept.drop();
  kept.region = region;
  kept.bytes = bytes;
}

void detail::drop_kept_mapping() noexcept { kept.drop(); }

void detail::end_kept_mapping() noexcept {
  kept.drop();
  kept.gone = true;
}

namespace {
// Large arrays are mapped unless every chunk comes from malloc (for valgrind).
#ifdef ZARN_SYSTEM_ALLOCATOR
constexpr bool map_large_arrays = false;
#else
constexpr bool map_large_arrays = true;
#endif
}  // namespace

void* acquire_array(std::size_t bytes) {
  if (!map_large_arrays || bytes < arena_bytes || bytes > ~std::size_t{0} - arena_bytes) return ::operator new(bytes);
  void* region = take_mapping(detail::thread_link, whole_arenas(bytes));
  if (region == nullptr) throw std::bad_alloc();
  return region;
}

void release_array(void* array, std::size_t bytes) noexcept {
  if (!map_large_arrays || bytes < arena_bytes || bytes > ~std::size_t{0} - arena_bytes) {
    ::operator delete(array);
    return;
  }
  keep_mapping(array, whole_arenas(bytes));
}

std::size_t kept_array_bytes() noexcept { return kept.bytes; }

}  // namespace zarn
