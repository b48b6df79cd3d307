// Arenas: 2 MiB-aligned regions that a manager maps for itself and divides
// into block slots, so that the arena of any chunk (its bookkeeping and its
// marks) is found by masking the address. A manager's arenas are kept in
// address order and a block is taken from the lowest arena with room, so
// blocks of a class lie close together. The first arena of a manager stays
// on normal pages (a small program touches only a few); later ones come from
// the kept mapping when there is one, else are mapped anew after the manager
// pages out what it may, and are advised for huge pages (settings.huge_pages).
// When a manager takes its second arena, its first one, full by then, is put
// on huge pages too (advised and collapsed at once, a copy of one arena per
// manager), so that a thread's whole working set is reached with few TLB
// entries however long it runs.
// An arena whose blocks have all been given back is unmapped.
//
// Under AddressSanitizer regions come from the heap, so that the leak checker
// looks into blocks for pointers to heap objects.
#include <sys/mman.h>

#include <cstring>

#include "internal.h"

namespace zarn {

using namespace detail;

constinit std::atomic<std::int64_t> detail::block_bytes_out{0};

namespace {

constinit std::atomic<std::int64_t> arena_bytes_out{0};

int madvise_huge(void* region, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  return ::madvise(region, bytes, MADV_HUGEPAGE);
#else
  (void)region, (void)bytes;
  return -1;
#endif
}

// MADV_COLLAPSE: the kernel copies the region's pages into huge pages before
// the call returns (Linux 6.1 on; older kernels refuse, and khugepaged may
// still collapse the advised region later).
int madvise_collapse(void* region, std::size_t bytes) {
#ifdef __linux__
  constexpr int collapse = 25;  // MADV_COLLAPSE, which the C library's headers may not name yet
  return ::madvise(region, bytes, collapse);
#else
  (void)region, (void)bytes;
  return -1;
#endif
}

// Puts m's arena on normal pages, if it still has one, on huge pages.
void collapse_first_arena(memory_manager& m) {
  for (auto* a = static_cast<arena_header*>(m.tables.arenas); a != nullptr; a = a->next) {
    if (!a->normal_pages) continue;
    a->normal_pages = false;
    if (settings.huge_pages && detail::advise_huge_pages(a, arena_bytes) == 0)
      (void)detail::collapse_huge_pages(a, arena_bytes);  // failure: normal pages
    return;
  }
}

// A 2 MiB-aligned region of bytes (a multiple of 2 MiB), zero-filled; null on
// failure. Under AddressSanitizer it comes from the heap, so that the leak
// checker looks into blocks for pointers to heap objects.
void* map_aligned_region(std::size_t bytes) {
#ifdef ZARN_POISON_CHUNKS
  void* p = std::aligned_alloc(arena_bytes, bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
#else
  const std::size_t span = bytes + arena_bytes;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // The unaligned head and the tail beyond bytes go back at once.
  char* start = static_cast<char*>(p);
  const std::size_t head = (arena_bytes - reinterpret_cast<std::uintptr_t>(p) % arena_bytes) % arena_bytes;
  char* aligned = start + head;
  if (head != 0) ::munmap(start, head);
  if (span - head > bytes) ::munmap(aligned + bytes, span - head - bytes);
  return aligned;
#endif
}
}  // namespace

void detail::unmap_aligned(void* region, std::size_t bytes) {
#ifdef ZARN_POISON_CHUNKS
  (void)bytes;
  std::free(region);
#else
  ::munmap(region, bytes);
#endif
}

void detail::advise(void* region, std::size_t bytes) {
  if (settings.huge_pages) (void)detail::advise_huge_pages(region, bytes);  // failure: normal pages
}

char* detail::take_block(memory_manager& m, std::size_t size) {
  auto* a = static_cast<arena_header*>(m.tables.arenas);
  if (m.tables.arenas_with_room != 0) {
    while (!has_room(a)) a = a->next;
  } else {
    void* region = nullptr;
    const bool first = m.tables.arenas == nullptr;
    if (first) {
      // The first arena stays on normal pages: a small program touches a few.
      region = detail::map_aligned(arena_bytes);
    } else {
      collapse_first_arena(m);
      if ((region = take_kept_arena()) == nullptr) {
        page_out_full_blocks(m, arena_bytes);
        region = detail::map_aligned(arena_bytes);
      }
      if (region != nullptr) advise(region, arena_bytes);
    }
    if (region == nullptr) return nullptr;
    auto* fresh = static_cast<arena_header*>(region);
    arena_bytes_out.fetch_add(arena_bytes, std::memory_order_relaxed);
    fresh->owner = &m;
    fresh->carved = header_slots;
    fresh->normal_pages = first;
    auto** link = reinterpret_cast<arena_header**>(&m.tables.arenas);
    while (*link != nullptr && *link < fresh) link = &(*link)->next;
    fresh->next = *link;
    *link = fresh;
    ++m.tables.arenas_with_room;
    a = fresh;
  }
  const std::uint32_t slot = a->free_top != 0 ? a->free_slots[--a->free_top] : a->carved++;
  ++a->live;
  a->slot_class[slot] = static_cast<std::uint16_t>(size);
  a->slot_chunks[slot] = static_cast<std::uint16_t>(chunks_per_block(size));
  if (!has_room(a)) --m.tables.arenas_with_room;
  return slot_start(a, slot);
}

void detail::give_block(memory_manager& m, void* block) {
  arena_header* a = arena_of(block);
  const std::uint32_t slot = slot_of(a, block);
  if (a->has_marks[slot] != 0) {
    std::memset(a->marks[slot], 0, sizeof a->marks[slot]);
    clear_marks(m, a, slot, false);
  }
  const bool had_room = has_room(a);
  a->free_slots[a->free_top++] = static_cast<std::uint16_t>(slot);
  if (!had_room) ++m.tables.arenas_with_room;
  if (--a->live != 0) return;
  auto** link = reinterpret_cast<arena_header**>(&m.tables.arenas);
  while (*link != a) link = &(*link)->next;
  *link = a->next;
  --m.tables.arenas_with_room;
  unmap_aligned(a, arena_bytes);
  arena_bytes_out.fetch_sub(arena_bytes, std::memory_order_relaxed);
}

void* detail::next_block(const void* block) {
  auto* a = arena_of(block);
  const std::uint32_t slot = slot_of(a, block);
  return a->block_link[slot];  // slot 0 reads zero while the block's pages are out
}

int (*detail::advise_huge_pages)(void* region, std::size_t bytes) = madvise_huge;
int (*detail::collapse_huge_pages)(void* region, std::size_t bytes) = madvise_collapse;
void* (*detail::map_aligned)(std::size_t bytes) = map_aligned_region;

void detail::unmap_arenas(memory_manager& m) {
  for (auto* a = static_cast<arena_header*>(m.tables.arenas); a != nullptr;) {
    arena_header* next = a->next;
    unmap_aligned(a, arena_bytes);
    arena_bytes_out.fetch_sub(arena_bytes, std::memory_order_relaxed);
    a = next;
  }
  m.tables.arenas = nullptr;
  m.tables.arenas_with_room = 0;
}

std::int64_t system_arena_bytes() { return arena_bytes_out.load(std::memory_order_relaxed); }

std::int64_t system_block_bytes() { return block_bytes_out.load(std::memory_order_relaxed); }

}  // namespace zarn
