// SPDX-License-Identifier: MIT
// Arenas: 2 MiB-aligned regions that a manager maps for itself and divides
// into block slots, so that the arena of any chunk (its bookkeeping and its
// marks) is found by masking the address. A manager's arenas are kept in
// address order and a block is taken from the lowest arena with room, so
// blocks of a class lie close together. Later arenas come from the kept
// mapping when there is one, else are mapped anew after the manager pages out
// what it may.
//
// Huge pages (settings.huge_pages). Touching fresh memory in huge pages costs
// more than in normal pages where the kernel must find, and the host of a
// virtual machine back, a whole huge page for each fault, and a program that
// builds its lists once never gets that back. So memory is faulted in on
// normal pages: before a region is advised (MADV_HUGEPAGE), one byte of each
// of its huge pages is read, which gives that range a page table, and every
// later fault there maps a normal page. The advice then lets the kernel
// collapse the region onto huge pages in the background (khugepaged), so that
// a long-running program's working set is reached with few TLB entries. The
// first arena of a manager is advised only when the manager takes its second
// (a small program touches a few of its pages, and a collapse would make them
// a whole huge page). Only whole huge pages inside a region are advised, of
// the size the kernel reports (an arena of 2 MiB holds none where they are 32
// or 512 MiB), and mappings of at least a huge page are aligned to one. With
// settings.eager_huge_pages the advice comes before the first touch (faults
// map huge pages) and the first arena is collapsed at once (MADV_COLLAPSE).
// An arena whose blocks have all been given back is unmapped, or, when a
// finished thread's manager gives its blocks back, kept as one of up to
// spare_arena_limit spares for the next manager that needs an arena: threads
// that start after others ended take their memory without mapping it and
// faulting it in again. release_idle_blocks, release_all_blocks and the exit
// unmap the spares.
//
// Under AddressSanitizer regions come from the heap, so that the leak checker
// looks into blocks for pointers to heap objects.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace zarn {

using namespace detail;

constinit std::atomic<std::int64_t> detail::block_bytes_out{0};

namespace {

constinit std::atomic<std::int64_t> arena_bytes_out{0};
// Bytes of the regions map_aligned_region gave and unmap_aligned has not taken back.
constinit std::atomic<std::int64_t> mapped_bytes_out{0};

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

// Advises m's first arena, full by then, if it was not advised yet (eager:
// also collapses it onto huge pages at once).
void advise_first_arena(memory_manager& m) {
  for (auto* a = static_cast<arena_header*>(m.tables.arenas); a != nullptr; a = a->next) {
    if (!a->normal_pages) continue;
    a->normal_pages = false;
    if (detail::advise(a, arena_bytes) && settings.eager_huge_pages)
      (void)detail::collapse_huge_pages(a, arena_bytes);  // failure: normal pages
    return;
  }
}

// The number that follows after on the first line of the file at path that
// starts with it (an empty after: the first line), or 0.
std::size_t read_number(const char* path, const char* after) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long n = 0;
  const std::size_t skip = std::strlen(after);
  while (n == 0 && std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, after, skip) == 0 && std::sscanf(line + skip, "%llu", &n) != 1) n = 0;
  std::fclose(f);
  return static_cast<std::size_t>(n);
}

huge_page_mode read_huge_page_mode() {
  std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (f == nullptr) return huge_page_mode::never;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (read && std::strstr(line, "[always]") != nullptr) return huge_page_mode::always;
  if (read && std::strstr(line, "[madvise]") != nullptr) return huge_page_mode::madvise;
  return huge_page_mode::never;
}

page_geometry read_page_geometry() {
  static const page_geometry system = [] {
    page_geometry g{};
    const long page = ::sysconf(_SC_PAGESIZE);
    g.page_bytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
    g.huge_page_bytes = read_number("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "");
    if (g.huge_page_bytes == 0) g.huge_page_bytes = read_number("/proc/meminfo", "Hugepagesize:") * 1024;
    if ((g.huge_page_bytes & (g.huge_page_bytes - 1)) != 0) g.huge_page_bytes = 0;  // a power of two or none
    g.mode = g.huge_page_bytes > g.page_bytes ? read_huge_page_mode() : huge_page_mode::never;
    return g;
  }();
  return system;
}

// A 2 MiB-aligned region of bytes (a multiple of 2 MiB), zero-filled, aligned
// to a huge page when it holds one; null on failure. Under AddressSanitizer it
// comes from the heap, so that the leak checker looks into blocks for
// pointers to heap objects.
void* map_region(std::size_t bytes) {
  const std::size_t huge = detail::system_pages().huge_page_bytes;
  const std::size_t align = huge > arena_bytes && bytes >= huge && huge % arena_bytes == 0 ? huge : arena_bytes;
#ifdef ZARN_POISON_CHUNKS
  void* p = nullptr;  // posix_memalign: bytes need not be a multiple of align
  if (::posix_memalign(&p, align, bytes) != 0) return nullptr;
  std::memset(p, 0, bytes);
  return p;
#else
  const std::size_t span = bytes + align;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // The unaligned head and the tail beyond bytes go back at once (both whole
  // pages: the mapping and align are).
  char* start = static_cast<char*>(p);
  const std::size_t head = (align - reinterpret_cast<std::uintptr_t>(p) % align) % align;
  char* aligned = start + head;
  if (head != 0) ::munmap(start, head);
  if (span - head > bytes) ::munmap(aligned + bytes, span - head - bytes);
  return aligned;
#endif
}

// map_region, counted in mapped_bytes_out.
void* map_aligned_region(std::size_t bytes) {
  void* region = map_region(bytes);
  if (region != nullptr) mapped_bytes_out.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
  return region;
}
}  // namespace

void detail::unmap_aligned(void* region, std::size_t bytes) {
  mapped_bytes_out.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
#ifdef ZARN_POISON_CHUNKS
  (void)bytes;
  std::free(region);
#else
  ::munmap(region, bytes);
#endif
}

bool detail::advise(void* region, std::size_t bytes) {
  const page_geometry g = detail::system_pages();
  if (g.mode == huge_page_mode::never) return false;
  const huge_range whole = whole_huge_pages(region, bytes, g.huge_page_bytes);
  if (whole.bytes == 0) return false;
  if (!settings.huge_pages || !settings.eager_huge_pages) {
    // Under "always" a fault maps a huge page unless the region is told otherwise.
    if (g.mode == huge_page_mode::always) (void)::madvise(whole.start, whole.bytes, MADV_NOHUGEPAGE);
    if (!settings.huge_pages) return false;
    for (std::size_t at = 0; at < whole.bytes; at += g.huge_page_bytes)
      (void)*static_cast<volatile const char*>(whole.start + at);
  }
  return detail::advise_huge_pages(whole.start, whole.bytes) == 0;  // failure: normal pages
}

namespace {

// Arenas whose blocks have all been given back, kept for the next manager
// that needs an arena (a thread that starts after one has ended takes its
// memory without mapping it and faulting its pages in again), up to
// spare_arena_limit; the rest are unmapped. Guarded by spare_busy, which is
// only ever tried, never waited for: a thread that finds it taken maps or
// unmaps as without the spares, and a fork cannot leave it held for good in
// a way that loses anything.
constexpr int spare_arena_limit = 4;
constinit std::atomic<bool> spare_busy{false};
constinit void* spare_arenas[spare_arena_limit] = {};
constinit int spare_count = 0;

// spare_busy while it lives, when it could be had (held).
class spare_hold {
 public:
  spare_hold() : held_(!spare_busy.exchange(true, std::memory_order_acquire)) {}
  ~spare_hold() {
    if (held_) spare_busy.store(false, std::memory_order_release);
  }
  spare_hold(const spare_hold&) = delete;
  spare_hold& operator=(const spare_hold&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

bool keep_spare_arena(void* region) {
  const spare_hold hold;
  if (!hold.held() || spare_count == spare_arena_limit) return false;
  spare_arenas[spare_count++] = region;
  return true;
}

// A spare arena taken off the spares, or null; with first, only one never
// advised for huge pages (a first arena whose manager took no second), as
// fresh memory is.
void* pop_spare_arena(bool first) {
  const spare_hold hold;
  if (!hold.held()) return nullptr;
  for (int k = spare_count - 1; k >= 0; --k) {
    void* region = spare_arenas[k];
    if (first && !static_cast<const arena_header*>(region)->normal_pages) continue;
    spare_arenas[k] = spare_arenas[--spare_count];
    return region;
  }
  return nullptr;
}

// A spare arena with its bookkeeping cleared, or null; first as for
// pop_spare_arena (a manager's first arena).
void* take_spare_arena(bool first) {
  void* region = pop_spare_arena(first);
  if (region != nullptr) std::memset(region, 0, sizeof(arena_header));
  return region;
}

}  // namespace

void detail::drop_spare_arenas() noexcept {
  while (void* region = pop_spare_arena(false)) unmap_aligned(region, arena_bytes);
}

void detail::keep_normal_pages(void* region, std::size_t bytes) {
  const page_geometry g = detail::system_pages();
  const huge_range whole = whole_huge_pages(region, bytes, g.huge_page_bytes);
  if (g.mode == huge_page_mode::always && whole.bytes != 0) (void)::madvise(whole.start, whole.bytes, MADV_NOHUGEPAGE);
}

char* detail::take_block(memory_manager& m, std::size_t size) {
  auto* a = static_cast<arena_header*>(m.tables.arenas);
  if (m.tables.arenas_with_room != 0) {
    while (!has_room(a)) a = a->next;
  } else {
    void* region = nullptr;
    const bool first = m.tables.arenas == nullptr;
    if (first) {
      // The first arena is not advised yet: a small program touches a few pages.
      if ((region = take_spare_arena(true)) != nullptr || (region = detail::map_aligned(arena_bytes)) != nullptr)
        keep_normal_pages(region, arena_bytes);
    } else {
      advise_first_arena(m);
      if ((region = take_kept_arena()) == nullptr && (region = take_spare_arena(false)) == nullptr) {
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

void detail::give_block(memory_manager& m, void* block, bool spare) {
  arena_header* a = arena_of(block);
  const std::uint32_t slot = slot_of(a, block);
  if (a->mark_count[slot] != 0) clear_marks(m, a, slot, false);
  const bool had_room = has_room(a);
  a->free_slots[a->free_top++] = static_cast<std::uint16_t>(slot);
  if (!had_room) ++m.tables.arenas_with_room;
  if (--a->live != 0) return;
  auto** link = reinterpret_cast<arena_header**>(&m.tables.arenas);
  while (*link != a) link = &(*link)->next;
  *link = a->next;
  --m.tables.arenas_with_room;
  forget_gather_cursors(m, a);
  arena_bytes_out.fetch_sub(arena_bytes, std::memory_order_relaxed);
  if (!spare || !keep_spare_arena(a)) unmap_aligned(a, arena_bytes);
}

void* detail::next_block(const void* block) {
  auto* a = arena_of(block);
  const std::uint32_t slot = slot_of(a, block);
  return a->block_link[slot];  // slot 0 reads zero while the block's pages are out
}

page_geometry (*detail::system_pages)() = read_page_geometry;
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
  forget_gather_cursors(m, nullptr);
  if (m.tables.ranges != nullptr)
    for (std::size_t i = 0; i <= m.max_size; ++i) m.tables.ranges[i] = {};
}

bool detail::in_arenas(const memory_manager& m, const void* p) noexcept {
  for (auto* a = static_cast<const arena_header*>(m.tables.arenas); a != nullptr; a = a->next)
    if (a == arena_of(p)) return true;
  return false;
}

std::int64_t system_arena_bytes() { return arena_bytes_out.load(std::memory_order_relaxed); }
std::int64_t system_mapped_bytes() { return mapped_bytes_out.load(std::memory_order_relaxed); }

std::int64_t system_block_bytes() { return block_bytes_out.load(std::memory_order_relaxed); }

}  // namespace zarn
