// SPDX-License-Identifier: MIT
// The memory manager's internals shared by the files of memory/ (not
// installed): the process-wide objects, an arena's bookkeeping and the helpers
// that one concern offers another. Each file under memory/ holds one concern:
//
//   _memory_manager.cpp  the manager's tables, carving a block, the refill,
//                        the checked give-back, its reports of errors, and
//                        the unit start-up and tear-down
//   arenas.cpp           mapping arenas, block slots, huge-page advice,
//                        giving slots and arenas back
//   marks.cpp            chunks given back in bulk, marked in their blocks and
//                        gathered in address order
//   going_home.cpp       the allocator's give-backs on other threads, posted
//                        to the manager that made them and taken over there
//   page_out.cpp         the pages of wholly marked blocks given back
//   large_pieces.cpp     large pieces, and those kept for the allocator's route
//   working_arrays.cpp   working arrays and the kept mapping
//   idle_blocks.cpp      which blocks hold only free chunks, and giving those
//                        back (release_idle_blocks, a thread's end, the exit)
//   registry.cpp         the registry of managers, thread start and end,
//                        fork
//   reports.cpp          figures and statistics tables
//   allocator.cpp        zarn::allocator's routes for over-aligned requests
//                        and the memory resource (without this header)
#pragma once

#include <zarn/memory.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace zarn::detail {

// ---------------------------------------------------------------- objects

extern manager_registry the_registry;  // registry.cpp

// Bytes of blocks obtained from the system, over every manager (arenas.cpp).
extern std::atomic<std::int64_t> block_bytes_out;

// ---------------------------------------------------------------- tables

template <class T>
T* zeroed_table(std::size_t n) {
  // For the registry's slots T is memory_manager*: the pointer's size is meant.
  void* p = std::calloc(n, sizeof(T));  // NOLINT(bugprone-sizeof-expression)
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

// Publishes that used chunks of class i are in use (the owning thread only,
// which alone writes the figure: a plain load and store, no read-modify-write).
inline void publish(memory_manager& m, std::size_t i, std::int64_t used) {
  const std::int64_t change = used - m.tables.class_in_use[i];
  if (change == 0) return;
  m.tables.class_in_use[i] = used;
  m.tables.published_in_use.store(
      m.tables.published_in_use.load(std::memory_order_relaxed) + static_cast<std::int64_t>(i) * change,
      std::memory_order_relaxed);
}

// Publishes the exact figure of every class of m, as publish_all does, but
// neither posts nor takes anything over (_memory_manager.cpp).
void publish_figures(memory_manager& m);

// ---------------------------------------------------------------- marks

// Turns the marked chunks of class size into free chunks, in front of the
// free list, in address order (marks.cpp).
void gather_marked(memory_manager& m, std::size_t size);
void gather_all_marked(memory_manager& m);
// zarn::allocator's gather (take_refill) once the manager made its order
// tables (a class grew past ordered_class_blocks blocks): from where the
// last one stopped, in address order, a wholly marked block becomes the
// class's range, and the marked chunks of the other blocks are gathered on
// the free list until they hold gather_portion_bytes or a wholly marked
// block follows; else as gather_marked.
inline constexpr std::size_t gather_portion_bytes = 32 * 1024;
void gather_some(memory_manager& m, std::size_t size);
struct arena_header;
// Sets back to the first arena every class's gather cursor that lies in
// arena a (a leaves m's arenas), or every cursor when a is null.
void forget_gather_cursors(memory_manager& m, const arena_header* a);
// Puts the chunks of class i's range (of every class: settle_ranges) on the
// free list, in address order, and empties the range: before anything
// walks the free lists or gives blocks back.
void settle_range(memory_manager& m, std::size_t i);
void settle_ranges(memory_manager& m);
// Marks one chunk of m's blocks (of class size, in use until now) free in its
// block, poisoned, counted and published as release_marked does.
void mark_one(memory_manager& m, void* chunk, std::size_t size) noexcept;

// ---------------------------------------------------------------- going home

// A set of size classes: those below 256 by bit, any above as one flag.
struct class_set {
  std::uint64_t words[4] = {};
  bool beyond = false;
  void add(std::size_t i) {
    if (i < 256)
      words[i / 64] |= std::uint64_t{1} << (i % 64);
    else
      beyond = true;
  }
};
// take_remote, noting in touched (when not null) the classes of the chunks
// taken over; for_good gives the pieces back to the system at once, as a
// finished manager's, or one whose thread is ending (its kept mapping gone
// already), must.
void take_remote(memory_manager& m, class_set* touched, bool for_good) noexcept;

// Adds entry (a chunk, or a piece plus piece_tag) for home to the outbox of
// m that home's address picks, which is posted first when it holds entries
// for another home; bytes: the chunk bytes it adds (0 for a piece)
// (going_home.cpp).
void add_to_outbox(memory_manager& m, memory_manager* home, char* entry, std::int64_t bytes) noexcept;

// ---------------------------------------------------------------- arenas

constexpr std::size_t slots_per_arena = arena_bytes / block_slot_bytes;
// Bits for the chunks of one block: the most a block holds (pointer-size
// slots), rounded up to whole words.
constexpr std::size_t mark_words = (block_bytes / sizeof(void*) + 63) / 64;

// The bookkeeping at the start of an arena, in the first header_slots slots.
struct arena_header {
  // First, and alone on its cache line with next: other threads read the
  // owner of every chunk they give back through zarn::allocator
  // (detail::arena_owner), while the owner writes the counts below.
  const memory_manager* owner;
  arena_header* next;                                // the manager's next arena, higher address
  alignas(64) std::uint32_t carved;                  // slots handed out so far, header slots included
  std::uint32_t live;                                // blocks in use
  std::uint32_t free_top;                            // entries on free_slots
  std::uint32_t marked_blocks;                       // blocks with a chunk marked
  std::uint32_t full_blocks;                         // blocks with every chunk marked and their pages resident
  bool normal_pages;                                 // a first arena not yet advised for huge pages
  std::uint16_t free_slots[slots_per_arena];         // slots given back, the last on top
  std::uint16_t slot_class[slots_per_arena];         // class of the block in each slot
  std::uint16_t slot_chunks[slots_per_arena];        // chunks of the block in each slot
  std::uint16_t mark_count[slots_per_arena];         // chunks marked in each slot (its marks' bits)
  std::uint8_t paged_out[slots_per_arena];           // the block's pages were given back (or, in a page shared
                                                     // with a block in use, go when that one's do)
  void* block_link[slots_per_arena];                 // a copy of each block's slot 0 (the next block of its class)
  // [slot][k / 64] bit k % 64: chunk k marked. Only the words of the block's
  // chunks (used_mark_words) count, and only while its mark_count is not 0:
  // the first mark into a block clears them (a block taken whole leaves its
  // bits set, and a slot keeps those of the class it held before).
  std::uint64_t marks[slots_per_arena][mark_words];
};
static_assert(offsetof(arena_header, owner) == 0, "detail::arena_owner reads the arena's first word");
constexpr std::uint32_t header_slots =
    static_cast<std::uint32_t>((sizeof(arena_header) + block_slot_bytes - 1) / block_slot_bytes);
static_assert(header_slots < slots_per_arena);

inline arena_header* arena_of(const void* p) { return reinterpret_cast<arena_header*>(arena_start(p)); }

// The words of a slot's marks that hold the bits of its block's chunks, 1 ..
// slot_chunks (bit 0 is the link slot's).
inline std::size_t used_mark_words(const arena_header* a, std::uint32_t slot) {
  return std::size_t{a->slot_chunks[slot]} / 64 + 1;
}

inline std::uint32_t slot_of(const arena_header* a, const void* p) {
  return static_cast<std::uint32_t>((static_cast<const char*>(p) - reinterpret_cast<const char*>(a)) /
                                    block_slot_bytes);
}

inline char* slot_start(arena_header* a, std::uint32_t slot) {
  return reinterpret_cast<char*>(a) + slot * block_slot_bytes;
}

inline bool has_room(const arena_header* a) { return a->free_top != 0 || a->carved < slots_per_arena; }

inline std::size_t whole_arenas(std::size_t bytes) { return (bytes + arena_bytes - 1) / arena_bytes * arena_bytes; }

// Ends the record of a slot's marks: a gathered block whose pages were given
// back gets its link in slot 0 again (a block given back needs none), and the
// counts of wholly marked blocks lose it.
inline void clear_marks(memory_manager& m, arena_header* a, std::uint32_t slot, bool gathered) {
  if (a->paged_out[slot] != 0) {
    if (gathered) detail::write_link(slot_start(a, slot), a->block_link[slot]);
    a->paged_out[slot] = 0;
  } else if (a->mark_count[slot] == a->slot_chunks[slot]) {
    --a->full_blocks;
    --m.tables.full_blocks[a->slot_class[slot]];
  }
  a->mark_count[slot] = 0;
  --a->marked_blocks;
}

// Gives back a region that map_aligned_region gave.
void unmap_aligned(void* region, std::size_t bytes);
// The whole huge pages of huge bytes (a power of two) inside a region: none
// (bytes 0) when it holds no aligned one.
struct huge_range {
  char* start;
  std::size_t bytes;
};
inline huge_range whole_huge_pages(void* region, std::size_t bytes, std::size_t huge) {
  if (huge == 0) return {nullptr, 0};
  const auto from = reinterpret_cast<std::uintptr_t>(region);
  const std::uintptr_t start = (from + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (from + bytes) & ~(huge - 1);
  if (start >= end) return {nullptr, 0};
  return {static_cast<char*>(region) + (start - from), end - start};
}
// Advises the whole huge pages of a region (settings.huge_pages, as the
// kernel's mode allows), first giving each of them a page table unless
// settings.eager_huge_pages: true when advised.
// With settings.huge_pages off the region is only kept on normal pages.
bool advise(void* region, std::size_t bytes);
// Keeps a region on normal pages where the kernel's mode is "always".
void keep_normal_pages(void* region, std::size_t bytes);
// One block slot of m's arenas for class size, the lowest arena with room
// first; null when no memory can be mapped.
char* take_block(memory_manager& m, std::size_t size);
// Gives a block slot back to its arena; unmaps the arena once it holds no
// block, or with spare keeps it as a spare arena while there is room.
void give_block(memory_manager& m, void* block, bool spare = false);

// ---------------------------------------------------------------- page-out

// Gives back the pages of m's wholly marked blocks before m maps bytes of
// memory it has not used (page_out.cpp).
void page_out_full_blocks(memory_manager& m, std::size_t bytes);

// ---------------------------------------------------------------- large pieces

// Gives back to free every large piece that m keeps (large_pieces.cpp).
void drop_kept_pieces(memory_manager& m);
// release_vector of m's piece; for_good (a finished manager's, tended by
// another thread) gives it back to the system at once, where release_vector
// keeps it for the calling thread or for m.
void release_piece(memory_manager& m, void* piece, bool for_good) noexcept;

// ---------------------------------------------------------------- the kept mapping

// A region of whole arenas (bytes a multiple of arena_bytes), advised for huge
// pages: the kept mapping when it is large enough, else a new one, for which m
// (when there is one) first pages out as much; null when none can be mapped.
void* take_mapping(memory_manager* m, std::size_t bytes);
// The first arena of the kept mapping, cut off it, or null when nothing is kept.
void* take_kept_arena() noexcept;
// Keeps region (bytes, as taken) for the next take_mapping.
void keep_mapping(void* region, std::size_t bytes) noexcept;
// Unmaps the calling thread's kept mapping.
void drop_kept_mapping() noexcept;
// Unmaps it and keeps nothing more on this thread: a region given back from
// here on is unmapped at once (the thread is ending).
void end_kept_mapping() noexcept;

// ---------------------------------------------------------------- idle blocks

// The blocks of one class, of one manager or of several, sorted by address,
// with the number of free chunks found in each: marked in it, or on the lists
// counted (so a block whose pages were given back is not touched). Deciding
// from these counts stays right when chunks were given back by other threads,
// which the counters do not follow.
class block_census {
 public:
  // The blocks of class i of m, each counted with the chunks marked in it.
  void add(const memory_manager& m, std::size_t i, int owner) {
    for (const void* b = m.tables.block_chain[i]; b != nullptr; b = detail::next_block(b)) {
      const arena_header* a = arena_of(b);
      blocks_.push_back({static_cast<const char*>(b), owner, a->mark_count[slot_of(a, b)]});
    }
  }
  void sort() {
    std::sort(blocks_.begin(), blocks_.end(), [](const entry& a, const entry& b) { return a.start < b.start; });
  }
  // The blocks of class i of every manager of managers (its owner: its index
  // there), sorted, with the chunks on every one's free list counted.
  static block_census of_class(const std::vector<memory_manager*>& managers, std::size_t i) {
    block_census census;
    for (std::size_t k = 0; k < managers.size(); ++k)
      if (i <= managers[k]->max_size) census.add(*managers[k], i, static_cast<int>(k));
    census.sort();
    for (const memory_manager* m : managers)
      if (i <= m->max_size) census.count_list(m->tables.free_list[i]);
    return census;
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
  // The free chunks counted in the blocks of owner.
  std::int64_t free_of(int owner) const {
    std::int64_t n = 0;
    for (const entry& e : blocks_) n += e.owner == owner ? e.free : 0;
    return n;
  }

 private:
  struct entry {
    const char* start;
    int owner;
    std::int64_t free;
  };
  entry* find(const void* chunk) {
    const auto* c = static_cast<const char*>(chunk);
    auto it =
        std::upper_bound(blocks_.begin(), blocks_.end(), c, [](const char* x, const entry& e) { return x < e.start; });
    if (it == blocks_.begin()) return nullptr;
    --it;
    return c < it->start + block_bytes ? &*it : nullptr;
  }
  std::vector<entry> blocks_;
};

// What a manager whose thread has ended gives back (idle_blocks.cpp).
void retire(memory_manager& m);

// The steps of tear_down, which tear_down_all runs for all managers at once:
// every report and every decision first, then the blocks. idle[i] for i in
// 0 .. max_size: every block of class i holds only free chunks (marked, or on
// m's free list).
void report_at_exit(const memory_manager& m);  // reports.cpp
// The same with the bytes in use given: at exit, in_use_by_block's figure.
void report_at_exit(const memory_manager& m, std::int64_t in_use);
// For managers whose threads have all ended: the bytes in use of each, from
// the free chunks that lie in its blocks, whichever manager's list or marks
// hold them (a chunk given back with release_chunk on another thread counts
// under the manager that carved it). Every list walked once per class.
std::vector<std::int64_t> in_use_by_block(const std::vector<memory_manager*>& managers);
void idle_classes(const memory_manager& m, bool* idle);
void release_at_exit(memory_manager& m, const bool* idle);

}  // namespace zarn::detail
