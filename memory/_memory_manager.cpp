// The memory manager's slow paths: arenas and carving, the marks of chunks
// given back in bulk, large pieces, the registry, the reports and the unit
// start-up and tear-down.
//
// Why chunks given back in bulk are marked in their blocks. A long-running
// program reuses its size classes. A sorted list gives its chain back in key
// order, and unique gives its items back in key order, so a plain last-in,
// first-out free list hands chunks out in an order that is random in memory:
// every later list of the class is built from scattered chunks and every walk
// over it pays a cache and TLB miss per item. Measured with the list
// benchmark's eleven-row sequence on list<int>, repeated five times in one
// process with the same values (repeated_sequence_benchmark, Release, one run
// each; zarn's slowest repetition against its first, and zarn's total over
// std::list's in the same repetition):
//
//   design                                    N = 10^5              N = 10^6
//   LIFO free list only                       1.47x, 0.62 .. 1.26   2.37x, 0.42 .. 1.08
//   chains set aside, radix-sorted by         1.37x                 1.27x, 0.44 .. 0.46
//     address when the free list runs empty   (1.17x / 1.33x with blocks from arenas; a loaded machine)
//   chains marked in per-block bitmaps,       1.00x, 0.53 .. 0.65   1.00x, 0.31 .. 0.33
//     gathered in address order (this one)
//
// Sorting paid at the refill: one walk over some 3 million returned chunks in
// their scattered order, then the sort, about 0.65 s per refill at 10^6.
// Marking pays one walk of a chain when it is given back (release_chain; a
// cheap walk when the chain lies in address order, as a copy's does), nothing
// more for the items remove_if and unique take out (release_marked, while the
// list has each one in the cache), and the refill is a pass over the bitmaps
// that writes the links of the new free list in address order: sequential
// memory traffic only. Single chunks stay last in, first out, and the fast
// path is unchanged.
//
// Arenas. A block is an 8192-byte slot of a 2 MiB-aligned arena, so its arena
// (the bookkeeping and the marks) is found from any chunk by masking the
// address. The first arena of a manager stays on normal pages; later ones are
// advised for transparent huge pages (settings.huge_pages). On the machine
// these figures come from (page faults on memory the process has not touched
// before are costly) the list benchmark at N = 3 * 10^6 had zarn's sections at
// 0.27 / 0.27 / 0.31-0.32 of std::list with the advice and 0.27-0.28 /
// 0.29-0.30 / 0.33-0.35 without it (int / double / class; two runs each).
//
// Working arrays (acquire_array). The sorts' arrays of 2 MiB or more are
// mapped like arenas, and the thread keeps the latest one given back: for its
// next array, and to cut its next arenas from. Page faults on fresh memory
// were what slowed the class section's sorts once blocks no longer came from
// malloc: its 24-byte entries made an array that malloc mapped afresh for each
// sort. The list benchmark at N = 10^6 (two runs each, before / after): the
// class section's "sorting" 0.203, 0.210 / 0.162, 0.162 s, "sorting again"
// 0.329, 0.321 / 0.219, 0.210 s, "build list" 0.079, 0.081 / 0.043, 0.043 s
// (arenas cut from the kept array); the double section's "build list" 0.046,
// 0.032 / 0.005, 0.018 s, but its first sort, on a new mapping instead of
// heap memory the std::lists had freed, 0.089, 0.098 / 0.130, 0.136 s.
// A smaller array is cut from the front of the kept mapping and joins it
// again when given back; the merge's records used to cut the sort's array to
// their own size, so the next section found half of it. At N = 10^7 (two
// pairs of runs, before / after) the double section's "build list" 0.339,
// 0.322 / 0.263, 0.234 s and the class section's 0.501, 0.435 / 0.314, 0.385
// s; peak resident 2.23, 2.23 / 2.29, 2.24 GB.
//
// Paging out (settings.page_out_free_blocks). Blocks stay with their class, so
// a program whose lists of one element type shrink while another grows held
// both: the list benchmark's later sections could not reuse the blocks of the
// earlier ones, whose few surviving items leave most blocks wholly free. Those
// blocks now give their pages back before the manager maps new memory. The
// benchmark at N = 10^7 peaked at 2.90 GB resident and now at 2.23 GB. (The
// pieces of a huge page leave the resident size at once; the kernel frees
// them when memory runs short, splitting the huge page.)
// Giving back every wholly free block when new memory was mapped cost more
// than it saved: a list cleared just before a sort's array was mapped lost
// its pages and the next copy faulted them in again on normal pages (the
// double section's "sorting again" 1.45 -> 2.05 s, "merging" 1.69 -> 2.69 s),
// hence the grace of page_out_after_bytes. One madvise per run of free blocks
// made the later sections' "build list" 0.3 to 0.9 s slower on this virtual
// machine; batched (page_out_batch), a class's blocks going at once, and
// without reading the blocks, paging out costs 0.02 s in all at N = 3 * 10^6
// (0.06 s before the last two changes), and "build list" and "copy constr"
// of the later sections are as fast with the setting on as off.
//
// What a class's first lists cost. A class that grows maps memory, and on a
// virtual machine whose host takes back the guest's free memory (in 2 MiB
// pieces, about two seconds after they are freed) touching it costs about
// 1.7 ns per byte unless something freed memory just before: 24 MiB on huge
// pages in 40-44 ms against 1.2-1.6 ms, on normal pages in 67-72 ms either
// way. The benchmark's later sections pay it in "build list" and "copy
// constr" (at 10^6 the double section's 0.019-0.022 and 0.049-0.061 s, and
// 0.004 and 0.009-0.010 s when started right after 400 MB were freed). No
// memory of the process can serve them: at 10^6 the earlier class keeps an
// item in four blocks of five, and its wholly free blocks, as at 10^7, lie
// alone or in runs of a few; moved into a new arena, their pages would map it
// on normal pages, with one call per run.
#include <zarn/memory.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <fpu_control.h>
#endif

namespace zarn {

namespace {

constexpr const char* unit_name = "_memory_manager";

constinit manager_registry the_registry;

// Bytes of blocks obtained from the system, over every manager.
constinit std::atomic<std::int64_t> block_bytes_out{0};

// Bounded memory: per class one chain of free chunks that any manager may
// take whole. A chain given back joins it in front, in constant time.
struct shared_chains {
  spin_lock lock;
  void* head[detail::shared_classes] = {};
  void* tail[detail::shared_classes] = {};
};
constinit shared_chains shared;

// The key whose destructor runs when a thread that has a manager ends (after
// the thread's C++ thread_local objects are gone).
pthread_key_t thread_end_key;

// Reports a message formatted from fmt; the handler does not return for a
// positive number.
[[gnu::format(printf, 3, 4)]] void report_formatted(int number, int line, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  detail::report(number, unit_name, line, text);
}

template <class T>
T* zeroed_table(std::size_t n) {
  // For the registry's slots T is memory_manager*: the pointer's size is meant.
  void* p = std::calloc(n, sizeof(T));  // NOLINT(bugprone-sizeof-expression)
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

// Publishes that used chunks of class i are in use (the owning thread only,
// which alone writes the figure: a plain load and store, no read-modify-write).
void publish(memory_manager& m, std::size_t i, std::int64_t used) {
  const std::int64_t change = used - m.class_in_use[i];
  if (change == 0) return;
  m.class_in_use[i] = used;
  m.published_in_use.store(m.published_in_use.load(std::memory_order_relaxed) + static_cast<std::int64_t>(i) * change,
                           std::memory_order_relaxed);
}

}  // namespace

manager_registry& registry() { return the_registry; }

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::int64_t system_block_bytes() { return block_bytes_out.load(std::memory_order_relaxed); }

void detail::share_chain(void* first, void* last, std::size_t size) {
  std::lock_guard<spin_lock> hold(shared.lock);
  detail::write_link(last, shared.head[size]);
  if (shared.head[size] == nullptr) shared.tail[size] = last;
  shared.head[size] = first;
}

// ---------------------------------------------------------------- arenas

namespace {

constinit std::atomic<std::int64_t> arena_bytes_out{0};

constexpr std::size_t slots_per_arena = arena_bytes / block_slot_bytes;
// Bits for the chunks of one block: the most a block holds (pointer-size
// slots), rounded up to whole words.
constexpr std::size_t mark_words = (block_bytes / sizeof(void*) + 63) / 64;

// The bookkeeping at the start of an arena, in the first header_slots slots.
struct arena_header {
  arena_header* next;                  // the manager's next arena, higher address
  const memory_manager* owner;
  std::uint32_t carved;                // slots handed out so far, header slots included
  std::uint32_t live;                  // blocks in use
  std::uint32_t free_top;              // entries on free_slots
  std::uint32_t marked_blocks;         // blocks with a chunk marked
  std::uint32_t full_blocks;           // blocks with every chunk marked and their pages resident
  std::uint16_t free_slots[slots_per_arena];      // slots given back, the last on top
  std::uint16_t slot_class[slots_per_arena];      // class of the block in each slot
  std::uint16_t slot_chunks[slots_per_arena];     // chunks of the block in each slot
  std::uint16_t mark_count[slots_per_arena];      // chunks marked in each slot
  std::uint8_t has_marks[slots_per_arena];        // the slot's marks hold a bit
  std::uint8_t paged_out[slots_per_arena];        // the block's pages were given back
  void* block_link[slots_per_arena];              // a copy of each block's slot 0 (the next block of its class)
  std::uint64_t marks[slots_per_arena][mark_words];  // [slot][k / 64] bit k % 64: chunk k marked
};
constexpr std::uint32_t header_slots =
    static_cast<std::uint32_t>((sizeof(arena_header) + block_slot_bytes - 1) / block_slot_bytes);
static_assert(header_slots < slots_per_arena);

int madvise_huge(void* region, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  return ::madvise(region, bytes, MADV_HUGEPAGE);
#else
  (void)region, (void)bytes;
  return -1;
#endif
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

void unmap_aligned(void* region, std::size_t bytes) {
#ifdef ZARN_POISON_CHUNKS
  (void)bytes;
  std::free(region);
#else
  ::munmap(region, bytes);
#endif
}

void advise(void* region, std::size_t bytes) {
  if (settings.huge_pages) (void)detail::advise_huge_pages(region, bytes);  // failure: normal pages
}

std::size_t whole_arenas(std::size_t bytes) { return (bytes + arena_bytes - 1) / arena_bytes * arena_bytes; }

// The thread's latest mapping of whole arenas given back by a large array or
// piece, kept for the next one that fits and for the thread's next arenas:
// its pages are resident, and touching memory the process has not used
// before costs much (one page fault per 4 KiB, or per 2 MiB with huge pages).
// A smaller array is cut from its front and joins it again when given back,
// so the thread keeps its largest recent array whole.
struct kept_mapping {
  void* region = nullptr;
  std::size_t bytes = 0;

  kept_mapping() = default;
  kept_mapping(const kept_mapping&) = delete;
  kept_mapping& operator=(const kept_mapping&) = delete;
  ~kept_mapping() { drop(); }

  void drop() noexcept {
    if (region == nullptr) return;
    unmap_aligned(region, bytes);
    region = nullptr;
    bytes = 0;
  }
};
thread_local kept_mapping kept;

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

void page_out_full_blocks(memory_manager& m, std::size_t bytes);

// The first bytes of the kept mapping, cut off it; the rest stays kept.
char* cut_kept(std::size_t bytes) noexcept {
  char* const front = static_cast<char*>(kept.region);
  kept.bytes -= bytes;
  kept.region = kept.bytes != 0 ? front + bytes : nullptr;
  return front;
}

// A region of whole arenas (bytes a multiple of arena_bytes), advised for huge
// pages: the kept mapping when it is large enough, else a new one, for which m
// (when there is one) first pages out as much; null when none can be mapped.
void* take_mapping(memory_manager* m, std::size_t bytes) {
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
void* take_kept_arena() noexcept {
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
void keep_mapping(void* region, std::size_t bytes) noexcept {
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

arena_header* arena_of(const void* p) {
  const char* c = static_cast<const char*>(p);
  return reinterpret_cast<arena_header*>(const_cast<char*>(c - reinterpret_cast<std::uintptr_t>(p) % arena_bytes));
}

std::uint32_t slot_of(const arena_header* a, const void* p) {
  return static_cast<std::uint32_t>((static_cast<const char*>(p) - reinterpret_cast<const char*>(a)) /
                                    block_slot_bytes);
}

char* slot_start(arena_header* a, std::uint32_t slot) { return reinterpret_cast<char*>(a) + slot * block_slot_bytes; }

bool has_room(const arena_header* a) { return a->free_top != 0 || a->carved < slots_per_arena; }

// One block slot of m's arenas for class size, the lowest arena with room
// first; null when no memory can be mapped.
char* take_block(memory_manager& m, std::size_t size) {
  auto* a = static_cast<arena_header*>(m.arenas);
  if (m.arenas_with_room != 0) {
    while (!has_room(a)) a = a->next;
  } else {
    void* region = nullptr;
    if (m.arenas == nullptr) {
      // The first arena stays on normal pages: a small program touches a few.
      region = detail::map_aligned(arena_bytes);
    } else if ((region = take_kept_arena()) != nullptr) {
      advise(region, arena_bytes);
    } else {
      page_out_full_blocks(m, arena_bytes);
      if ((region = detail::map_aligned(arena_bytes)) != nullptr) advise(region, arena_bytes);
    }
    if (region == nullptr) return nullptr;
    auto* fresh = static_cast<arena_header*>(region);
    arena_bytes_out.fetch_add(arena_bytes, std::memory_order_relaxed);
    fresh->owner = &m;
    fresh->carved = header_slots;
    auto** link = reinterpret_cast<arena_header**>(&m.arenas);
    while (*link != nullptr && *link < fresh) link = &(*link)->next;
    fresh->next = *link;
    *link = fresh;
    ++m.arenas_with_room;
    a = fresh;
  }
  const std::uint32_t slot = a->free_top != 0 ? a->free_slots[--a->free_top] : a->carved++;
  ++a->live;
  a->slot_class[slot] = static_cast<std::uint16_t>(size);
  a->slot_chunks[slot] = static_cast<std::uint16_t>(chunks_per_block(size));
  if (!has_room(a)) --m.arenas_with_room;
  return slot_start(a, slot);
}

// Marks a chunk (of slot width width) free in its block's bitmap; true when
// that makes every chunk of the block marked.
bool mark(arena_header* a, void* chunk, std::size_t width) {
  const std::uint32_t slot = slot_of(a, chunk);
  const std::size_t k = static_cast<std::size_t>(static_cast<char*>(chunk) - slot_start(a, slot)) / width;
  a->marks[slot][k / 64] |= std::uint64_t{1} << (k % 64);
  if (a->has_marks[slot] == 0) {
    a->has_marks[slot] = 1;
    ++a->marked_blocks;
  }
  if (++a->mark_count[slot] != a->slot_chunks[slot]) return false;
  ++a->full_blocks;
  return true;
}

// Ends the record of a slot's marks: a gathered block whose pages were given
// back gets its link in slot 0 again (a block given back needs none), and the
// counts of wholly marked blocks lose it.
void clear_marks(memory_manager& m, arena_header* a, std::uint32_t slot, bool gathered) {
  if (a->paged_out[slot] != 0) {
    if (gathered) detail::write_link(slot_start(a, slot), a->block_link[slot]);
    a->paged_out[slot] = 0;
  } else if (a->mark_count[slot] == a->slot_chunks[slot]) {
    --a->full_blocks;
    --m.full_blocks[a->slot_class[slot]];
  }
  a->mark_count[slot] = 0;
  a->has_marks[slot] = 0;
  --a->marked_blocks;
}

// Gives a block slot back to its arena; unmaps the arena once it holds no block.
void give_block(memory_manager& m, void* block) {
  arena_header* a = arena_of(block);
  const std::uint32_t slot = slot_of(a, block);
  if (a->has_marks[slot] != 0) {
    std::memset(a->marks[slot], 0, sizeof a->marks[slot]);
    clear_marks(m, a, slot, false);
  }
  const bool had_room = has_room(a);
  a->free_slots[a->free_top++] = static_cast<std::uint16_t>(slot);
  if (!had_room) ++m.arenas_with_room;
  if (--a->live != 0) return;
  auto** link = reinterpret_cast<arena_header**>(&m.arenas);
  while (*link != a) link = &(*link)->next;
  *link = a->next;
  --m.arenas_with_room;
  unmap_aligned(a, arena_bytes);
  arena_bytes_out.fetch_sub(arena_bytes, std::memory_order_relaxed);
}

// Ranges of pages given back to the system (MADV_DONTNEED), batched: one call
// of process_madvise on the process itself for up to capacity ranges, which
// the kernel follows with a single TLB flush, where one madvise per range
// short of 34 pages flushes its pages one by one. On this virtual machine each
// page's flush costs microseconds: 411 MB in runs of six blocks took 0.287 s
// as 8777 madvise calls and 0.010 s as 9 batched calls. Where the kernel
// refuses the batch (an older kernel, a sandbox), each range gets its madvise.
class page_out_batch {
 public:
  page_out_batch() = default;
  page_out_batch(const page_out_batch&) = delete;
  page_out_batch& operator=(const page_out_batch&) = delete;
  ~page_out_batch() { flush(); }
  void add(void* start, std::size_t bytes) {
    if (n_ == capacity) flush();
    ranges_[n_++] = {start, bytes};
  }
  void flush() {
    if (n_ == 0) return;
    // Failure leaves the pages resident, which is harmless.
    if (detail::page_out_batched(ranges_, n_) < 0)
      for (std::size_t k = 0; k < n_; ++k) (void)::madvise(ranges_[k].iov_base, ranges_[k].iov_len, MADV_DONTNEED);
    n_ = 0;
  }

 private:
  static constexpr std::size_t capacity = 256;
  ::iovec ranges_[capacity];
  std::size_t n_ = 0;
};

long process_page_out(::iovec* ranges, std::size_t n) {
#if defined(SYS_pidfd_open) && defined(SYS_process_madvise)
  // Opened for each batch, not kept: a pidfd kept across fork would name the parent.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (pidfd < 0) return -1;
  const long done = ::syscall(SYS_process_madvise, pidfd, ranges, n, MADV_DONTNEED, 0);
  ::close(pidfd);
  return done;
#else
  (void)ranges, (void)n;
  return -1;
#endif
}

// Gives the system back the pages of every block whose chunks are all marked
// free, of the classes that may lose them (below). Called before m maps bytes
// of memory it has not used: a process whose lists of one class shrink while
// another class grows keeps its resident size instead of holding both, and a
// program in a steady state maps nothing and pays nothing. A class that gave
// back or took chunks in bulk within the last page_out_after_bytes mapped keeps
// its pages: its marked chunks are likely taken again soon (a list cleared,
// then a sort's array mapped, then a copy), and pages given back would be
// faulted in again on 4 KiB pages.
//
// The blocks stay with their class and every figure stays as it was: the
// marked chunks' contents are not used, and slot 0 has a copy in the arena's
// bookkeeping, so neither the scan nor a walk of the block chain reads a
// block. Gathering the marks touches the pages again and writes slot 0 back.
// Deciding whether a class's blocks are free (release_idle_blocks, the exit)
// counts the marks and does not touch the pages.
void page_out_full_blocks(memory_manager& m, std::size_t bytes) {
  const std::uint64_t fresh = m.fresh_bytes;
  m.fresh_bytes += bytes;
  if (!settings.page_out_free_blocks) return;
  auto idle = [&m, fresh](std::size_t i) { return fresh - m.last_bulk_use[i] >= page_out_after_bytes; };
  // The blocks that may go: without any, the arenas are not walked. All of
  // them go at once, as a class's blocks become free to go together and a walk
  // over the arenas costs a cache and a TLB miss per arena.
  std::int64_t left = 0;
  for (std::size_t i = 1; i <= m.max_size; ++i)
    if (m.full_blocks[i] != 0 && idle(i)) left += m.full_blocks[i];
  page_out_batch batch;
  for (auto* a = static_cast<arena_header*>(m.arenas); a != nullptr && left != 0; a = a->next) {
    if (a->full_blocks == 0) continue;
    std::uint32_t run_start = 0;
    std::uint32_t run = 0;
    for (std::uint32_t slot = header_slots; slot <= a->carved; ++slot) {
      const std::size_t i = slot < a->carved ? a->slot_class[slot] : 0;
      if (i != 0 && a->paged_out[slot] == 0 && a->mark_count[slot] == a->slot_chunks[slot] && idle(i)) {
        a->paged_out[slot] = 1;
        --a->full_blocks;
        --m.full_blocks[i];
        --left;
        if (run++ == 0) run_start = slot;
        continue;
      }
      if (run == 0) continue;
      batch.add(slot_start(a, run_start), run * block_slot_bytes);
      run = 0;
      if (a->full_blocks == 0 || left == 0) break;
    }
  }
}

}  // namespace

void* detail::next_block(const void* block) {
  auto* a = arena_of(block);
  const std::uint32_t slot = slot_of(a, block);
  return a->block_link[slot];  // slot 0 reads zero while the block's pages are out
}

int (*detail::advise_huge_pages)(void* region, std::size_t bytes) = madvise_huge;
void* (*detail::map_aligned)(std::size_t bytes) = map_aligned_region;
long (*detail::page_out_batched)(::iovec* ranges, std::size_t n) = process_page_out;

void detail::unmap_arenas(memory_manager& m) {
  for (auto* a = static_cast<arena_header*>(m.arenas); a != nullptr;) {
    arena_header* next = a->next;
    unmap_aligned(a, arena_bytes);
    arena_bytes_out.fetch_sub(arena_bytes, std::memory_order_relaxed);
    a = next;
  }
  m.arenas = nullptr;
  m.arenas_with_room = 0;
}

std::int64_t system_arena_bytes() { return arena_bytes_out.load(std::memory_order_relaxed); }

void memory_manager::mark_chain(void* first, void* last, std::size_t size) {
  const std::size_t width = slot_width(size);
  void* foreign = nullptr;
  void* foreign_last = nullptr;
  std::int64_t n = 0;
  std::int64_t foreign_n = 0;
  std::int64_t full = 0;
  for (void* p = first;;) {
    void* next = p == last ? nullptr : detail::read_link(p);
    arena_header* a = arena_of(p);
    if (a->owner == this) {
      full += mark(a, p, width) ? 1 : 0;
      ++n;
    } else {
      // Another manager's block: its marks are that manager's, so the chunk
      // joins this free list as a single give-back would.
      detail::write_link(p, foreign);
      if (foreign == nullptr) foreign_last = p;
      foreign = p;
      ++foreign_n;
    }
    if (next == nullptr) break;
    p = next;
  }
  publish(*this, size, class_in_use[size] - n - foreign_n);
  marked[size] += n;
  full_blocks[size] += full;
  last_bulk_use[size] = fresh_bytes;
  if (foreign != nullptr) {
    detail::write_link(foreign_last, free_list[size]);
    free_list[size] = foreign;
  }
}

bool memory_manager::release_marked(void* chunk, std::size_t size) {
#ifdef ZARN_SYSTEM_ALLOCATOR
  (void)chunk, (void)size;
  return false;
#else
  if (size == 0 || size >= max_size || settings.bounded_memory) return false;
  arena_header* a = arena_of(chunk);
  if (a->owner != this) return false;
  detail::poison(chunk, slot_width(size));
  if (mark(a, chunk, slot_width(size))) ++full_blocks[size];
  ++marked[size];
  publish(*this, size, class_in_use[size] - 1);
  last_bulk_use[size] = fresh_bytes;
  return true;
#endif
}

void memory_manager::gather_marked(std::size_t size) {
  if (marked[size] == 0) return;
  last_bulk_use[size] = fresh_bytes;
  const std::size_t width = slot_width(size);
  void* first = nullptr;
  void* last = nullptr;
  for (auto* a = static_cast<arena_header*>(arenas); a != nullptr; a = a->next) {
    if (a->marked_blocks == 0) continue;
    for (std::uint32_t slot = header_slots; slot < a->carved; ++slot) {
      if (a->has_marks[slot] == 0 || a->slot_class[slot] != size) continue;
      char* block = slot_start(a, slot);
      for (std::size_t w = 0; w < mark_words; ++w) {
        for (std::uint64_t bits = a->marks[slot][w]; bits != 0; bits &= bits - 1) {
          void* chunk = block + (w * 64 + static_cast<std::size_t>(std::countr_zero(bits))) * width;
          if (last != nullptr)
            detail::write_link(last, chunk);
          else
            first = chunk;
          last = chunk;
        }
        a->marks[slot][w] = 0;
      }
      clear_marks(*this, a, slot, true);
    }
  }
  detail::write_link(last, free_list[size]);
  free_list[size] = first;
  marked[size] = 0;
}

// ---------------------------------------------------------------- manager

memory_manager::memory_manager(int table_length, const char* label, std::uint32_t thread_id)
    : max_size(static_cast<std::size_t>(table_length - 1)), name{}, owner_thread(thread_id), bytes_held(0) {
  std::snprintf(name, sizeof name, "%s(0x%lx)", label, static_cast<unsigned long>(thread_id));
  const auto n = static_cast<std::size_t>(table_length);
  chunk_count = zeroed_table<std::int64_t>(n);
  block_count = zeroed_table<std::int64_t>(n);
  block_chain = zeroed_table<void*>(n);
  free_list = zeroed_table<void*>(n);
  marked = zeroed_table<std::int64_t>(n);
  last_bulk_use = zeroed_table<std::uint64_t>(n);
  full_blocks = zeroed_table<std::int64_t>(n);
  class_in_use = zeroed_table<std::int64_t>(n);
}

void memory_manager::publish_all() {
  for (std::size_t i = 1; i <= max_size; ++i)
    if (chunk_count[i] != 0 || free_list[i] != nullptr || marked[i] != 0 || class_in_use[i] != 0)
      publish(*this, i, chunk_count[i] - free_length(i));
}

void memory_manager::allocate_block(std::size_t size) {
  if (size == 0 || size >= max_size)
    report_formatted(1, __LINE__, "allocate_block: illegal size (%zu bytes)", size);
  const std::size_t width = slot_width(size);
  const std::size_t chunks = chunks_per_block(size);
  char* block = take_block(*this, size);
  if (block == nullptr) {
    // Nothing was counted: the table shows the figures as they stay, and a
    // handler that returns leaves them unchanged.
    std::fputc('\n', stderr);
    std::fflush(stderr);
    report_statistics();
    report_formatted(999, __LINE__, "memory_manager::allocate_block: out of memory");
    return;
  }
  // The counters rise once the block is there.
  block_bytes_out.fetch_add(block_bytes, std::memory_order_relaxed);
  bytes_held += static_cast<std::int64_t>(block_bytes);
  block_count[size] += 1;
  chunk_count[size] += static_cast<std::int64_t>(chunks);
  detail::write_link(block, block_chain[size]);
  {
    // Paging the block out needs its slot 0 without touching it.
    arena_header* a = arena_of(block);
    a->block_link[slot_of(a, block)] = block_chain[size];
  }
  block_chain[size] = block;
  // Chunks in address order; the last links to what headed the list before.
  char* chunk = block + width;
  for (std::size_t k = 1; k < chunks; ++k, chunk += width) detail::write_link(chunk, chunk + width);
  detail::write_link(chunk, free_list[size]);
  free_list[size] = block + width;
  detail::poison(block + width, chunks * width);
}

void memory_manager::refill(std::size_t size) {
  publish(*this, size, chunk_count[size] - marked[size]);  // exact: the free list is empty
  if (marked[size] != 0) {
    gather_marked(size);
    return;
  }
  if (settings.bounded_memory && size < detail::shared_classes) {
    void* first = nullptr;
    void* last = nullptr;
    {
      std::lock_guard<spin_lock> hold(shared.lock);
      first = shared.head[size];
      last = shared.tail[size];
      shared.head[size] = shared.tail[size] = nullptr;
    }
    if (first != nullptr) {
      detail::write_link(last, free_list[size]);
      free_list[size] = first;
      return;
    }
  }
  allocate_block(size);
}

namespace {

// A large piece of 2 MiB or more is mapped for itself (2 MiB-aligned, advised
// for huge pages); the header's second word marks it.
constexpr std::size_t mapped_piece = 1;

}  // namespace

void* memory_manager::allocate_vector(std::size_t size) {
  const std::size_t total = size + large_header_bytes;
  void* piece = nullptr;
  std::size_t kind = 0;
  if (total < size || total > ~std::size_t{0} - arena_bytes) {
    piece = nullptr;
  } else if (total >= arena_bytes) {
    piece = take_mapping(this, whole_arenas(total));
    kind = mapped_piece;
  } else {
    piece = std::malloc(total);
  }
  if (piece == nullptr) {
    report_formatted(999, __LINE__, "memory_manager::allocate_vector: out of memory");
    return nullptr;  // a handler that returns: nothing was counted
  }
  // The counters rise once the piece is there.
  bytes_held += static_cast<std::int64_t>(total);
  chunk_count[0] += static_cast<std::int64_t>(total);
  block_count[0] += 1;
  static_cast<std::size_t*>(piece)[0] = total;
  static_cast<std::size_t*>(piece)[1] = kind;
  return static_cast<char*>(piece) + large_header_bytes;
}

void memory_manager::release_vector(void* piece) {
  if (piece == nullptr) return;
  char* start = static_cast<char*>(piece) - large_header_bytes;
  const std::size_t total = reinterpret_cast<std::size_t*>(start)[0];
  const std::size_t kind = reinterpret_cast<std::size_t*>(start)[1];
  bytes_held -= static_cast<std::int64_t>(total);
  chunk_count[0] -= static_cast<std::int64_t>(total);
  block_count[0] -= 1;
  if (kind == mapped_piece)
    keep_mapping(start, whole_arenas(total));
  else
    std::free(start);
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

std::int64_t memory_manager::free_length(std::size_t size) const {
  std::int64_t n = 0;
  for (const void* p = free_list[size]; p != nullptr; p = detail::read_link(p)) ++n;
  return n + marked[size];
}

void memory_manager::release_guarded(void* chunk, std::size_t size) {
  if (size >= max_size) {
    release_vector(chunk);
    return;
  }
  if (block_count[size] == 0) report_formatted(999, __LINE__, "no block allocated");
  gather_marked(size);
  for (const void* p = free_list[size]; p != nullptr; p = detail::read_link(p))
    if (p == chunk)
      report_formatted(999, __LINE__, "ZARN memory: pointer %" PRIdPTR " deleted twice",
                       reinterpret_cast<std::intptr_t>(chunk));
  release(chunk, size);
}

namespace {

// Gives every block of class i back to the system allocator and empties the
// class (its free list included).
void free_blocks(memory_manager& m, std::size_t i) {
  for (void* block = m.block_chain[i]; block != nullptr;) {
    void* next = detail::next_block(block);
    detail::unpoison(block, block_bytes);
    give_block(m, block);
    block_bytes_out.fetch_sub(block_bytes, std::memory_order_relaxed);
    block = next;
  }
  m.block_chain[i] = nullptr;
  m.block_count[i] = 0;
  m.free_list[i] = nullptr;
  m.marked[i] = 0;
  m.chunk_count[i] = 0;
}

// The blocks of one class, of one manager or of several, sorted by address,
// with the number of free chunks found in each: marked in it, or on the lists
// counted (so a block whose pages were given back is not touched). Deciding
// from these counts stays right when chunks were given back by other threads,
// which the counters do not follow.
class block_census {
 public:
  // The blocks of class i of m, each counted with the chunks marked in it.
  void add(const memory_manager& m, std::size_t i, int owner) {
    for (const void* b = m.block_chain[i]; b != nullptr; b = detail::next_block(b)) {
      const arena_header* a = arena_of(b);
      blocks_.push_back({static_cast<const char*>(b), owner, a->mark_count[slot_of(a, b)]});
    }
  }
  void sort() {
    std::sort(blocks_.begin(), blocks_.end(), [](const entry& a, const entry& b) { return a.start < b.start; });
  }
  // Counts the chunk in its block; false when it lies in none of them.
  bool count(const void* chunk) {
    entry* e = find(chunk);
    if (e == nullptr) return false;
    ++e->free;
    return true;
  }
  void count_list(const void* first) {
    for (const void* p = first; p != nullptr; p = detail::read_link(p)) count(p);
  }
  bool contains(const void* chunk) { return find(chunk) != nullptr; }
  // True when p lies in a block every chunk of which was counted free.
  bool in_free_block(const void* p, std::int64_t per_block) {
    const entry* e = find(p);
    return e != nullptr && e->free == per_block;
  }
  // True when every block of owner holds only free chunks.
  bool all_free(int owner, std::int64_t per_block) const {
    for (const entry& e : blocks_)
      if (e.owner == owner && e.free != per_block) return false;
    return true;
  }

 private:
  struct entry {
    const char* start;
    int owner;
    std::int64_t free;
  };
  entry* find(const void* chunk) {
    const auto* c = static_cast<const char*>(chunk);
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), c,
                               [](const char* x, const entry& e) { return x < e.start; });
    if (it == blocks_.begin()) return nullptr;
    --it;
    return c < it->start + block_bytes ? &*it : nullptr;
  }
  std::vector<entry> blocks_;
};

// True when every block of class i holds only chunks free on m's own list.
bool class_idle(const memory_manager& m, std::size_t i) {
  if (m.block_count[i] == 0) return true;
  if (m.free_length(i) < m.chunk_count[i]) return false;  // some chunk of its blocks is not on the list
  block_census census;
  census.add(m, i, 0);
  census.sort();
  census.count_list(m.free_list[i]);
  return census.all_free(0, static_cast<std::int64_t>(chunks_per_block(i)));
}

// Gives back the blocks of class i and keeps on its free list only the chunks
// of other managers' blocks.
void free_blocks_keep_foreign(memory_manager& m, std::size_t i) {
  if (m.block_count[i] == 0) return;
  block_census census;
  census.add(m, i, 0);
  census.sort();
  void* foreign = nullptr;
  for (void* p = m.free_list[i]; p != nullptr;) {
    void* next = detail::read_link(p);
    if (!census.contains(p)) {
      detail::write_link(p, foreign);
      foreign = p;
    }
    p = next;
  }
  free_blocks(m, i);
  m.free_list[i] = foreign;
}

// Gives back each block of class i whose chunks are all free on m's own list
// or marked in it (counted as class_idle counts); the free list loses their
// chunks. The other blocks, the chain's order and the chunks of other
// managers' blocks on the list stay.
void give_back_free_blocks(memory_manager& m, std::size_t i) {
  if (m.block_count[i] == 0) return;
  // Every chunk of the class free (the common case of a thread that gave back
  // what it took): all its blocks go, without a census. A chunk is m's own
  // when its arena is.
  std::int64_t own_free = m.marked[i];
  for (const void* p = m.free_list[i]; p != nullptr; p = detail::read_link(p))
    own_free += arena_of(p)->owner == &m ? 1 : 0;
  if (own_free == m.chunk_count[i]) {
    void* foreign = nullptr;
    for (void* p = m.free_list[i]; p != nullptr;) {
      void* next = detail::read_link(p);
      if (arena_of(p)->owner != &m) {
        detail::write_link(p, foreign);
        foreign = p;
      }
      p = next;
    }
    m.bytes_held -= m.block_count[i] * static_cast<std::int64_t>(block_bytes);
    free_blocks(m, i);
    m.free_list[i] = foreign;
    return;
  }
  const auto per_block = static_cast<std::int64_t>(chunks_per_block(i));
  block_census census;
  census.add(m, i, 0);
  census.sort();
  census.count_list(m.free_list[i]);
  // The list first, while every block is still there to read links from.
  void* prev = nullptr;
  for (void* p = m.free_list[i]; p != nullptr;) {
    void* next = detail::read_link(p);
    if (!census.in_free_block(p, per_block))
      prev = p;
    else if (prev != nullptr)
      detail::write_link(prev, next);
    else
      m.free_list[i] = next;
    p = next;
  }
  // A block that stays holds a chunk that is not marked, so its pages were
  // never given back and its slot 0 may be written.
  void* kept = nullptr;
  for (void* block = m.block_chain[i]; block != nullptr;) {
    void* next = detail::next_block(block);
    if (!census.in_free_block(block, per_block)) {
      kept = block;
      block = next;
      continue;
    }
    if (kept != nullptr) {
      detail::write_link(kept, next);
      arena_header* a = arena_of(kept);
      a->block_link[slot_of(a, kept)] = next;
    } else {
      m.block_chain[i] = next;
    }
    arena_header* a = arena_of(block);
    m.marked[i] -= a->mark_count[slot_of(a, block)];
    detail::unpoison(block, block_bytes);
    give_block(m, block);
    block_bytes_out.fetch_sub(block_bytes, std::memory_order_relaxed);
    m.block_count[i] -= 1;
    m.chunk_count[i] -= per_block;
    m.bytes_held -= static_cast<std::int64_t>(block_bytes);
    block = next;
  }
}

// What a manager whose thread has ended (bounded memory off: it is never
// taken over) can give back: every block that holds only free chunks of its
// own, so that the arenas it keeps are those that hold chunks still in use
// or free on other managers' lists. Once it holds no block and no free chunk,
// it is torn down (its report at exit is made now).
void retire(memory_manager& m) {
  bool holds = false;
  for (std::size_t i = 1; i <= m.max_size; ++i) {
    give_back_free_blocks(m, i);
    holds = holds || m.block_count[i] != 0 || m.free_list[i] != nullptr || m.marked[i] != 0;
  }
  if (holds)
    m.publish_all();
  else
    m.tear_down();
}

}  // namespace

void memory_manager::gather_all_marked() {
  for (std::size_t i = 1; i < max_size; ++i) gather_marked(i);
}

void memory_manager::release_idle_blocks() {
  kept.drop();
  bool kept = false;
  for (std::size_t i = 1; i <= max_size; ++i) {
    const std::int64_t blocks = block_count[i];
    if (blocks == 0) continue;
    if (!class_idle(*this, i)) {
      kept = true;
      continue;
    }
    free_blocks_keep_foreign(*this, i);
    bytes_held -= blocks * static_cast<std::int64_t>(block_bytes);
  }
  if (!kept) bytes_held = large_piece_bytes();
  publish_all();
}

void memory_manager::release_all_blocks() {
  for (std::size_t i = 1; i <= max_size; ++i) free_blocks_keep_foreign(*this, i);
  bytes_held = large_piece_bytes();
}

void memory_manager::forget_free_lists() {
  gather_all_marked();  // the marks go with the lists
  for (std::size_t i = 0; i <= max_size; ++i) free_list[i] = nullptr;
  publish_all();
}

std::uint64_t memory_manager::carved_bytes() const {
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i) sum += i * static_cast<std::uint64_t>(chunk_count[i]);
  return sum;
}

std::int64_t memory_manager::bytes_in_use() const {
  std::int64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i)
    if (chunk_count[i] != 0 || free_list[i] != nullptr || marked[i] != 0)
      sum += static_cast<std::int64_t>(i) * (chunk_count[i] - free_length(i));
  return sum;
}

class_figures memory_manager::class_counts(long i) const {
  if (i == 0) return {-1, -1, large_piece_count(), large_piece_bytes()};
  if (i < 0 || static_cast<std::size_t>(i) > max_size) return {0, 0, -1, 0};
  const auto k = static_cast<std::size_t>(i);
  const std::int64_t free = free_length(k);
  return {chunk_count[k] - free, free, block_count[k], i * chunk_count[k]};
}

namespace {

constexpr const char* separator = "\t+------------------------------------------------------------+\n";
constexpr const char* heading = "\t|   size       used       free       blocks         bytes    |\n";

// A table's title line (already formatted) and its heading.
void print_heading(const char* title) {
  std::fputs("\n", stderr);
  std::fputs(title, stderr);
  std::fputs(separator, stderr);
  std::fputs(heading, stderr);
  std::fputs(separator, stderr);
}

// One class's row in two parts: the size goes out before the free list is
// walked, so that a report cut short by a broken list names the class.
void print_row_size(std::size_t i) {
  std::fprintf(stderr, "\t|   %3d    ", static_cast<int>(i));
  std::fflush(stderr);
}
void print_row_figures(const memory_manager& m, std::size_t i, std::int64_t free) {
  std::fprintf(stderr, "%8ld   %8ld    %8ld   %12ld    |\n", static_cast<long>(m.chunk_count[i] - free),
               static_cast<long>(free), static_cast<long>(m.block_count[i]),
               static_cast<long>(static_cast<std::int64_t>(i) * m.chunk_count[i]));
}

void print_footer(float bytes) {
  std::fputs(separator, stderr);
  std::fprintf(stderr, "\t|   cpu: %7.2f sec                      space: %8.2f MB |\n",
               static_cast<double>(run_seconds_f()), static_cast<double>(bytes * (1.0f / 1024) * (1.0f / 1024)));
  std::fputs(separator, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

}  // namespace

void memory_manager::report_statistics() const {
  char title[160];
  std::snprintf(title, sizeof title, "\t %s   [%" PRIuPTR "]\n", name, reinterpret_cast<std::uintptr_t>(this));
  print_heading(title);
  for (std::size_t i = 1; i <= max_size; ++i) {
    if (block_count[i] == 0) continue;
    print_row_size(i);
    print_row_figures(*this, i, free_length(i));
  }
  if (large_piece_count() != 0)
    std::fprintf(stderr, "\t| > %3d           -          -    %8ld   %12ld    |\n", static_cast<int>(max_size),
                 static_cast<long>(large_piece_count()), static_cast<long>(large_piece_bytes()));
  print_footer(static_cast<float>(bytes_held));
}

void memory_manager::report_leaks() const {
  std::int64_t total = 0;
  int rows = 0;
  for (std::size_t i = 1; i <= max_size; ++i) {
    if (chunk_count[i] <= 0 && free_list[i] == nullptr && marked[i] == 0) continue;
    total += static_cast<std::int64_t>(i) * chunk_count[i];
    const std::int64_t free = free_length(i);
    const std::int64_t used = chunk_count[i] - free;
    if (used == 0) continue;
    if (rows == 0) {
      char title[160];
      std::snprintf(title, sizeof title, "\t %s (memory still in use)\n", name);
      print_heading(title);
    }
    print_row_size(i);
    print_row_figures(*this, i, free);
    ++rows;
  }
  if (rows != 0) print_footer(static_cast<float>(total));
}

void memory_manager::report_at_exit() const {
  const bool leaks = init_setting_is("show_memory_leaks");
  const bool statistics = init_setting_is("show_memory_statistics");
  if (!leaks && !statistics) return;
  detail::report_lock.lock();
  if (leaks) {
    const std::int64_t in_use = bytes_in_use();
    if (in_use != 0) {
      std::fputs("\n", stderr);
      std::fprintf(stderr, "%s  memory in use: %10ld bytes.\n", name, static_cast<long>(in_use));
      std::fflush(stderr);
    }
  }
  if (statistics) report_statistics();
  detail::report_lock.unlock();
}

void memory_manager::idle_classes(bool* idle) const {
  idle[0] = false;
  for (std::size_t i = 1; i <= max_size; ++i) idle[i] = class_idle(*this, i);
}

void memory_manager::release_at_exit(const bool* idle) {
  for (std::size_t i = 1; i <= max_size; ++i)
    if (idle[i]) free_blocks(*this, i);
  std::free(chunk_count);
  std::free(block_count);
  std::free(block_chain);
  std::free(free_list);
  std::free(marked);
  std::free(last_bulk_use);
  std::free(full_blocks);
  std::free(class_in_use);
  class_in_use = nullptr;
  published_in_use.store(0, std::memory_order_relaxed);  // its lists are gone: it counts no more
  finished.store(true, std::memory_order_release);       // and no thread uses it any more
  marked = nullptr;
  last_bulk_use = nullptr;
  full_blocks = nullptr;
  chunk_count = block_count = nullptr;
  block_chain = nullptr;
  free_list = nullptr;
  bytes_held = 0;
}

void memory_manager::tear_down() {
  if (free_list == nullptr) return;
  report_at_exit();
  const auto flags = std::make_unique<bool[]>(max_size + 1);
  idle_classes(flags.get());
  release_at_exit(flags.get());
}

// ---------------------------------------------------------------- registry

namespace {

// Runs when a thread with a manager ends. The thread's link is cleared first:
// once the manager is finished the exit may tear it down, so a later exit
// step of the same thread that allocates (another key's destructor) binds a
// manager afresh, and its key brings it here in turn. With bounded memory the
// manager loses its owner, so that the next thread to start takes it over.
void thread_ended(void* p) {
  auto* m = static_cast<memory_manager*>(p);
  if (detail::thread_link == m) detail::thread_link = nullptr;
  if (settings.bounded_memory) {
    m->publish_all();
    std::lock_guard<spin_lock> hold(the_registry.registry_lock);
    m->owner_thread = 0;
    m->finished.store(true, std::memory_order_release);
  } else {
    // Before it is marked finished: until then the exit gives nothing back.
    retire(*m);
    m->finished.store(true, std::memory_order_release);
  }
}

// fork: the child has only the thread that forked, so a lock that another
// thread held at that moment would stay taken in the child for ever. Every
// process-wide lock of the managers is taken before the fork, in the order
// the code nests them (registry, shared chains, reports), and released in
// parent and child after it, as the C library does with its allocator's.
void lock_before_fork() {
  the_registry.registry_lock.lock();
  shared.lock.lock();
  detail::report_lock.lock();
}

void unlock_after_fork() {
  detail::report_lock.unlock();
  shared.lock.unlock();
  the_registry.registry_lock.unlock();
}

}  // namespace

void manager_registry::set_up() {
  capacity = 256;
  table_length = default_table_length;
  slots = zeroed_table<memory_manager*>(static_cast<std::size_t>(capacity));
  last_used = -1;
  ::pthread_key_create(&thread_end_key, thread_ended);
  ::pthread_atfork(lock_before_fork, unlock_after_fork, unlock_after_fork);
  // The environment's memory settings hold from the first allocation on, for
  // every program; code may still change them before its first thread starts.
  read_memory_settings();
}

memory_manager* manager_registry::find_or_create(std::uint32_t thread_id) {
  std::lock_guard<spin_lock> hold(registry_lock);
  // Only bounded memory gives managers up; without it the search would cost
  // a step per thread that ever ran.
  for (int k = 0; settings.bounded_memory && k <= last_used; ++k) {
    memory_manager* m = slots[k];
    if (m->owner_thread == 0 && m->free_list != nullptr) {
      m->owner_thread = thread_id;
      m->finished.store(false, std::memory_order_relaxed);
      std::snprintf(m->name, sizeof m->name, "%s(0x%lx)", "MT_MEMORY_MGR", static_cast<unsigned long>(thread_id));
      return m;
    }
  }
  if (last_used == capacity - 1) {
    auto** grown = zeroed_table<memory_manager*>(2 * static_cast<std::size_t>(capacity));
    // A slot is a pointer: sizeof *slots is meant.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    std::memcpy(grown, slots, static_cast<std::size_t>(capacity) * sizeof *slots);
    std::free(slots);
    slots = grown;
    capacity *= 2;
  }
  auto* m = new memory_manager(table_length, "MT_MEMORY_MGR", thread_id);
  slots[++last_used] = m;
  return m;
}

void manager_registry::report_all() const {
  float sum = 0;
  for (int k = 0; k < capacity; ++k) {
    if (slots[k] == nullptr || slots[k]->free_list == nullptr) continue;  // torn down
    slots[k]->report_statistics();
    sum += static_cast<float>(slots[k]->bytes_in_use());
  }
  std::fprintf(stderr, "memory still in use: %.2f MB\n\n", static_cast<double>(sum / (1024.0f * 1024.0f)));
}

namespace {

std::int64_t chain_length(const void* first) {
  std::int64_t n = 0;
  for (const void* p = first; p != nullptr; p = detail::read_link(p)) ++n;
  return n;
}

}  // namespace

std::int64_t manager_registry::bytes_in_use_all() const {
  // The calling thread's own lists may be walked, outside the lock.
  const memory_manager* self = detail::thread_link;
  std::int64_t sum = self != nullptr && self->free_list != nullptr ? self->bytes_in_use() : 0;
  std::lock_guard<spin_lock> hold_registry(registry_lock);
  for (int k = 0; k <= last_used; ++k)
    if (slots[k] != self) sum += slots[k]->published_in_use.load(std::memory_order_relaxed);
  std::lock_guard<spin_lock> hold(shared.lock);
  for (std::size_t i = 1; i < detail::shared_classes; ++i)
    sum -= static_cast<std::int64_t>(i) * chain_length(shared.head[i]);
  return sum;
}

void manager_registry::tear_down_all() {
  std::lock_guard<spin_lock> hold(registry_lock);
  const memory_manager* self = detail::thread_link;
  std::vector<memory_manager*> managers;
  bool others_running = false;
  for (int k = 0; k <= last_used; ++k) {
    memory_manager* m = slots[k];
    // A running thread's manager is not read: a thread's end changes its
    // manager (and may tear it down) before it is marked finished.
    if (m != self && !m->finished.load(std::memory_order_acquire))
      others_running = true;
    else if (m->free_list != nullptr)
      managers.push_back(m);
  }
  // Every report first, while every list is whole.
  for (const memory_manager* m : managers) m->report_at_exit();
  // A running thread may hold chunks of any block, and the free lists it
  // works on cannot be read: everything stays.
  if (others_running) return;

  std::size_t classes = 0;
  for (const memory_manager* m : managers) classes = std::max(classes, m->max_size + 1);
  // idle[k][i]: manager k gives back the blocks of class i.
  std::vector<std::unique_ptr<bool[]>> idle;
  for (std::size_t k = 0; k < managers.size(); ++k) idle.push_back(std::make_unique<bool[]>(classes));
  std::lock_guard<spin_lock> hold_shared(shared.lock);
  for (std::size_t i = 1; i < classes; ++i) {
    std::int64_t carved = 0, free = 0;
    bool any_blocks = false;
    for (const memory_manager* m : managers) {
      if (i > m->max_size) continue;
      carved += m->chunk_count[i];
      free += m->free_length(i);
      any_blocks = any_blocks || m->block_count[i] != 0;
    }
    if (!any_blocks) continue;
    if (i < detail::shared_classes) free += chain_length(shared.head[i]);
    if (carved == free) {  // nothing of the class is in use anywhere
      for (std::size_t k = 0; k < managers.size(); ++k) idle[k][i] = i <= managers[k]->max_size;
      continue;
    }
    block_census census;
    for (std::size_t k = 0; k < managers.size(); ++k)
      if (i <= managers[k]->max_size) census.add(*managers[k], i, static_cast<int>(k));
    census.sort();
    for (const memory_manager* m : managers)
      if (i <= m->max_size) census.count_list(m->free_list[i]);
    if (i < detail::shared_classes) census.count_list(shared.head[i]);
    const auto per_block = static_cast<std::int64_t>(chunks_per_block(i));
    for (std::size_t k = 0; k < managers.size(); ++k)
      idle[k][i] = i <= managers[k]->max_size && census.all_free(static_cast<int>(k), per_block);
  }
  for (std::size_t k = 0; k < managers.size(); ++k) managers[k]->release_at_exit(idle[k].get());
  for (std::size_t i = 0; i < detail::shared_classes; ++i) shared.head[i] = shared.tail[i] = nullptr;
  // The calling thread's manager is gone: a later step of the exit that
  // allocates binds a new one.
  if (self != nullptr) detail::thread_link = nullptr;
}

memory_manager& detail::bind_thread() {
  memory_manager* m = the_registry.find_or_create(current_thread_id());
  thread_link = m;
  ::pthread_setspecific(thread_end_key, m);
  return *m;
}

// ---------------------------------------------------------------- start-up

int detail::manager_init_counter = 0;
constinit spin_lock detail::report_lock;

void detail::set_floating_point_mode() {
  std::fesetround(FE_TONEAREST);
#if defined(__i386__) || defined(__x86_64__)
  // The x87 unit has a precision control: 53-bit significand, round to nearest.
  fpu_control_t cw;
  _FPU_GETCW(cw);
  cw = static_cast<fpu_control_t>((cw & ~(_FPU_EXTENDED | _FPU_SINGLE | _FPU_DOUBLE)) | _FPU_DOUBLE);
  cw = static_cast<fpu_control_t>((cw & ~(_FPU_RC_DOWN | _FPU_RC_UP | _FPU_RC_ZERO)) | _FPU_RC_NEAREST);
  _FPU_SETCW(cw);
#endif
}

detail::unit_start_up::unit_start_up() {
  set_floating_point_mode();
  if (manager_init_counter++ == 0) the_registry.set_up();
}

detail::unit_start_up::~unit_start_up() {
  if (--manager_init_counter != 0) return;
  the_registry.tear_down_all();
}

}  // namespace zarn
