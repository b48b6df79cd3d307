// SPDX-License-Identifier: MIT
// The memory manager's internals that the inline fast path of <zarn/memory.h>
// and the tests need: a manager's raw tables, the thread's link to its
// manager, the registry's table of managers, the classes bounded memory
// shares, the slow paths the inline code calls, and the hooks that tests
// replace (mapping, huge-page advice, batched page-out). Included through
// <zarn/memory.h>; not for users, who read a manager through its figures
// (class_counts, free_length, bytes_in_use, large_piece_bytes, ...).
#pragma once

#include <zarn/spin_lock.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct iovec;

namespace zarn {

class memory_manager;

namespace detail {

// The capacities of the pieces a manager keeps (large_pieces.cpp): four per
// power of two of the total bytes, from 257 up to arena_bytes.
inline constexpr std::size_t piece_bin_count = 52;

// The outboxes of a thread (going home, below).
inline constexpr int outbox_count = 8;

// A class of more blocks than this (an L2 cache's worth of them) is kept in
// address order by zarn::allocator, which marks what is given back far apart;
// a smaller one lies in the cache whatever its order, and takes the push.
inline constexpr std::int64_t ordered_class_blocks = 64;
// In such a class, once the marked chunks are more than 1/regather_share of
// the class's chunks, the chunks on its free list are marked too, so that the
// next refill hands every free chunk out in address order.
inline constexpr std::int64_t regather_share = 64;

// The free chunks of one block that zarn::allocator hands out by address,
// next up to end, once its class's free list is empty: a block whose chunks
// were all marked free, taken whole without writing a link into any of them.
struct chunk_range {
  char* next = nullptr;
  char* end = nullptr;
};

// A manager's tables, indexed by size class i (0 .. max_size), and the
// bookkeeping beside them.
//
// Layout of a block of class i (slot width w = i rounded up to a multiple of
// the pointer size): slot 0 links to the next block of the class, slots 1 ..
// floor(8188 / w) - 1 are chunks. A free chunk's first word links to the next
// free chunk of the class; a marked chunk's contents are not used.
//
// Invariants, per manager and class i >= 1, while chunks are given back by the
// thread that took them or go home (zarn::allocator):
//   used(i) = chunk_count[i] - |free_list[i]| - marked[i] - |ranges[i]| >= 0
//   bytes_held = 8188 * sum(block_count[i]) + chunk_count[0]
//   every chunk of class i lies in a block of block_chain[i], at a whole
//   multiple of w from the block's start, never at slot 0.
struct manager_tables {
  std::int64_t* chunk_count;      // [i >= 1] chunks carved for class i; [0] bytes of large pieces
  std::int64_t* block_count;      // [i >= 1] blocks carved for class i; [0] number of large pieces
  void** block_chain;             // [i] newest block of class i; blocks chained through slot 0
  void** free_list;               // [i] first free chunk of class i; null once torn down
  std::int64_t* marked;           // [i] chunks of class i marked free in their blocks' bitmaps
  chunk_range* ranges;            // [i] zarn::allocator's range of class i (empty on every other route)
  void* arenas = nullptr;         // the manager's arenas, ascending by address
  int arenas_with_room = 0;       // arenas with a block slot to hand out
  std::uint64_t fresh_bytes = 0;  // bytes of memory the manager mapped anew so far
  std::uint64_t* last_bulk_use;   // [i] fresh_bytes when class i last marked or gathered chunks
  std::int64_t* full_blocks;      // [i] blocks of class i with every chunk marked and their pages resident
  // Set when the owning thread has ended, once its thread-exit step has given
  // back what it could, and when the manager is torn down; cleared when
  // another thread takes the manager over. The exit's
  // tear-down reads another thread's manager only once it is set.
  std::atomic<bool> finished{false};
  // Bytes in use as the manager last published them, for any thread to read
  // (bytes_in_use_all); only the owning thread writes it, on slow paths. Per
  // class i the figure is i * class_in_use[i]:
  //   at a refill of class i (its free list empty):  chunk_count[i] - marked[i]
  //   less one per chunk that mark_chain or release_marked gives back since;
  //   exact (chunk_count[i] - free_length(i)) after publish_all.
  // Chunks taken or given back one at a time (the fast path, which counts
  // nothing) show at the class's next refill.
  std::atomic<std::int64_t> published_in_use{0};
  std::int64_t* class_in_use;  // [i] chunks of class i in use as published
  // Large pieces given back to allocate_piece's route and kept for reuse: per
  // capacity a list linked through the pieces' first words (the table made
  // when the first piece is kept), and their bytes.
  void** piece_bins = nullptr;  // [piece_bin_count]
  std::size_t kept_piece_bytes = 0;
  // [i] the address of the chunk of class i that zarn::allocator's slow
  // give-back (mark_if_apart) saw last: a chunk given back next to it is
  // pushed on the free list. Made when a class first has more than
  // ordered_class_blocks blocks, so a manager whose classes stay small never
  // has it.
  std::uintptr_t* last_given = nullptr;
  // [i] the head of class i's free list as the last regather left it: the
  // chunks from there on could not be marked (other managers'), and the next
  // regather marks only what was pushed in front of it. Null once the class
  // gathers. Made with last_given.
  void** regather_rest = nullptr;
  // [i] the address in the arenas where the refill's last gather of class i
  // stopped (gather_some), which the next one starts from: null, or an
  // address in one of the manager's arenas or just past its end (an arena
  // that leaves the manager sets its cursors back to null). Made with
  // last_given.
  char** gather_from = nullptr;

  // Going home. A chunk or large piece that zarn::allocator gives back on a
  // thread other than the one whose manager carved it goes back to that
  // manager: the giving thread collects such give-backs in one of its
  // outboxes (a chain linked through first words, for one home: the home's
  // address picks the outbox), and posts the chain to the home's remote list
  // with one compare-and-swap once it holds outbox_limit entries, when an
  // entry for another home needs the outbox, and when the thread ends. The
  // owner takes the whole remote list over with one exchange on its slow
  // paths (a refill, its thread's end, the exit) and marks each chunk free in
  // its block, as a chain given back is; a piece it gives back as its own. An
  // entry is the chunk's address, or a piece's (its address behind the
  // header) plus piece_tag; a link holds the next entry so. remote_bytes
  // counts the chunk bytes posted and not yet taken over, which are still in
  // use by the owner's published figure.
  std::atomic<char*> remote{nullptr};
  std::atomic<std::int64_t> remote_bytes{0};
  struct outbox {
    memory_manager* home = nullptr;
    char* first = nullptr;
    char* last = nullptr;
    int count = 0;
    std::int64_t bytes = 0;  // chunk bytes in it
  };
  outbox outboxes[outbox_count];
  // Held by the thread that takes over the remote list of a finished manager
  // (bounded memory off), and from the exit's tear-down on; only ever tried,
  // never waited for, so a fork cannot leave a thread waiting on it.
  std::atomic<bool> tending{false};
};

// The entries an outbox collects before it is posted.
inline constexpr int outbox_limit = 64;
// The bit that tags a large piece in a remote list.
inline constexpr std::uintptr_t piece_tag = 1;
// The outbox of m's outboxes that collects what goes home to home.
inline manager_tables::outbox& outbox_for(manager_tables& m, const memory_manager* home) {
  static_assert(outbox_count == 8, "three bits pick the outbox");
  // Fibonacci hashing of the address: its top three bits pick the outbox.
  const std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(home)) * 0x9e3779b97f4a7c15u;
  return m.outboxes[h >> 61];
}

// The slow paths that the inline code of <zarn/memory.h> and of the list
// calls, on a given manager.
//
// The fast path's refill of an empty free list of class size: the marked
// chunks of the class in address order; with bounded memory, the chain shared
// for the class; otherwise allocate_block.
[[gnu::noinline]] void refill(memory_manager& m, std::size_t size);
// zarn::allocator's take of a chunk of class size once the free list and
// the range of the class are empty: the refill's work, with the marked
// chunks taken a block at a time (a wholly marked block as the range, the
// others' chunks gathered on the free list), and a chunk from what it
// found; null when no memory is left and the error handler returns.
[[gnu::noinline]] void* take_refill(memory_manager& m, std::size_t size);
// Marks every chunk of a chain first .. last (of class size) free in its
// block, or of the whole chain from first to its null link when last is
// null; a chunk of another manager's block joins m's free list instead.
// Time proportional to the chain.
[[gnu::noinline]] void mark_chain(memory_manager& m, void* first, void* last, std::size_t size);
// One chunk of a bulk give-back, given back while the caller has it in the
// cache (a list gathering what it removes): marked as release_chain would
// mark it, and true; false, with nothing done, when it cannot be marked
// (another manager's block, a large piece, the system allocator build), and
// the caller gives it back otherwise.
[[gnu::noinline]] bool release_marked(memory_manager& m, void* chunk, std::size_t size);
// Whether a chunk at address a, pushed on a free list whose head is at head,
// keeps the list's order: a slot width above the head at most (a queue's next
// node), or below it by order_window slot widths at most (a node taken from a
// list in address order and given back at once, as a hash table's emplace of
// a key that is there already does: the list stays in address order).
inline constexpr std::uintptr_t order_window = 16;
[[gnu::always_inline]] inline bool near_head(std::uintptr_t a, std::uintptr_t head, std::uintptr_t width) {
  return head + width - a <= (order_window + 1) * width;  // head - 16 w <= a <= head + w, unsigned
}
// Whether a chunk at address a lies within order_window slot widths of b,
// the chunk given back before it: a queue's oldest node, or the nodes of a
// container given back in their order with gaps between them (a hash table
// erasing every second key). Pushed, they keep the free list's order nearby,
// and the next nodes taken are the ones just given back, still in the cache.
[[gnu::always_inline]] inline bool near_last(std::uintptr_t a, std::uintptr_t b, std::uintptr_t width) {
  return a - b + order_window * width <= 2 * order_window * width;  // |a - b| <= 16 w, unsigned
}
// zarn::allocator's give-back of chunk p of class bytes (a class below
// max_size of more than ordered_class_blocks blocks) of one of m's own blocks
// that lies neither near the head of the class's free list (near_head) nor
// near before, the chunk given back before it (near_last; the caller has
// noted p in its place). False, with nothing done, when p and before or the
// head lie at the ends of their blocks (a queue's nodes, taken in order, run
// from one block into the next): the caller pushes it. Else
// p is marked, true, and once the class's marked chunks pass 1/regather_share
// of its chunks the chunks on its free list are marked as well, unless the
// list starts in address order.
[[gnu::noinline]] bool mark_if_apart(memory_manager& m, void* p, std::size_t bytes, std::uintptr_t before) noexcept;
// zarn::allocator's give-back of a chunk of class bytes that another
// manager's block holds (taken on another thread): into the outbox, for home.
[[gnu::noinline]] void send_home(memory_manager& m, void* p, std::size_t bytes) noexcept;
// zarn::allocator's give-back of a large piece: to m when m made it, else home.
[[gnu::noinline]] void give_back_piece(memory_manager& m, void* piece) noexcept;
// Posts each of m's outboxes to its home's remote list.
void post_outbox(memory_manager& m) noexcept;
// Takes m's remote list over: chunks marked free in their blocks, pieces
// given back. The owning thread only, or the one tending m once finished.
void take_remote(memory_manager& m) noexcept;
// For a finished manager (bounded memory off), when no other thread tends it:
// takes its remote list over and gives back every block whose chunks are all
// free again (a class at a time, once a quarter of its blocks are), and its
// tables once it holds nothing.
void tend_finished(memory_manager& m) noexcept;

}  // namespace detail

// The process-wide table of managers, one per thread that ever allocated.
struct manager_registry {
  int capacity = 0;
  int table_length = 0;  // default_table_length: zarn::allocator tests requests against thread_max_size
  memory_manager** slots = nullptr;
  int last_used = -1;
  // Guards slots and last_used, and the hand-over of managers.
  mutable spin_lock registry_lock;

  // Set up once, by the first library unit's start-up.
  void set_up();
  // Takes the first manager without an owner, or creates and appends one.
  // Runs once per thread: the thread-local link caches the result. Never null.
  memory_manager* find_or_create(std::uint32_t thread_id);
  // Statistics of every manager and the total still in use.
  void report_all() const;
  // Number of registered managers.
  int manager_count() const { return last_used + 1; }
  // Bytes in use over every manager, less the chunks on their way home (the
  // remote lists, and the calling thread's outboxes). Callable from any
  // thread at any time: it reads no list that another thread owns, only the
  // figure each other manager publishes (see published_in_use); the calling
  // thread's own figure is counted exactly. Exact when every other thread
  // that allocated has ended (a thread publishes its exact figure as it
  // ends) or has called publish_all since its last allocation; a running
  // thread's chunks taken or given back one at a time since its class last
  // ran empty, and the chunks in its outboxes, are not seen.
  std::int64_t bytes_in_use_all() const;
  // The last unit's exit action. If another thread that allocated is still
  // running (its manager not finished), nothing is given back and only the
  // finished managers report. Otherwise every manager reports and then gives
  // back the blocks of each class whose blocks hold only free chunks, counted
  // over the marks and free lists of all managers: when nothing is in use
  // process-wide, every block goes back. Every torn-down manager's tables go
  // too.
  void tear_down_all();
};

namespace detail {
// The kernel's transparent-huge-page mode (/sys/kernel/mm/transparent_hugepage/enabled).
enum class huge_page_mode : unsigned char { never, madvise, always };
// The system's page sizes, read at the first use: the page
// (sysconf(_SC_PAGESIZE): 4, 16 or 64 KiB on ARM64) and the transparent huge
// page (.../transparent_hugepage/hpage_pmd_size, else Hugepagesize in
// /proc/meminfo; 0 when the kernel has none: 2 MiB with 4 KiB pages, 32 MiB
// with 16 KiB, 512 MiB with 64 KiB).
struct page_geometry {
  std::size_t page_bytes;
  std::size_t huge_page_bytes;
  huge_page_mode mode;
};
// Replaceable so that tests can run page-out and the advice with other sizes.
extern page_geometry (*system_pages)();
// Advises a mapped region for huge pages; 0 on success. Replaceable so that
// tests can force the fallback.
extern int (*advise_huge_pages)(void* region, std::size_t bytes);
// Asks the system to put a mapped, resident region on huge pages now (the
// manager's first arena once it takes a second, with
// settings.eager_huge_pages); 0 on success. Replaceable so
// that tests can watch it and force the fallback.
extern int (*collapse_huge_pages)(void* region, std::size_t bytes);
// Maps a 2 MiB-aligned, zero-filled region of bytes (a multiple of 2 MiB) for
// arenas, large pieces and working arrays, aligned to a huge page when it
// holds one; null on failure. Replaceable so
// that tests can make mapping fail.
extern void* (*map_aligned)(std::size_t bytes);
// Gives back the pages of n ranges in one system call; negative when the
// kernel refuses, and each range then gets its own madvise. Replaceable so
// that tests can force that fallback.
extern long (*page_out_batched)(::iovec* ranges, std::size_t n);
// Unmaps every arena of m, whatever its blocks still hold (for tests and tools).
void unmap_arenas(memory_manager& m);
// Unmaps the arenas that finished threads' managers left empty and that are
// kept, up to four, for the next manager that needs an arena (also done by
// release_idle_blocks, release_all_blocks and the exit).
void drop_spare_arenas() noexcept;
// Whether p lies in one of m's arenas (for tests and tools).
bool in_arenas(const memory_manager& m, const void* p) noexcept;
// The block after block in its class's chain, from the copy of slot 0 that
// the arena keeps (slot 0 itself reads zero while the block's pages are out).
void* next_block(const void* block);

// Reports "<operation>: out of memory" (error 999) through the error handler.
[[gnu::cold, gnu::noinline]] void report_out_of_memory(const char* operation);

// The calling thread's manager once bound (thread_manager() reads it), and
// the binding, through the registry, at the thread's first use.
inline constinit thread_local memory_manager* thread_link = nullptr;
[[gnu::noinline]] memory_manager& bind_thread();
}  // namespace detail

}  // namespace zarn
