// SPDX-License-Identifier: MIT
// zarn memory manager: a per-thread small-object allocator.
//
// Requests below max_size bytes (255) are served from free lists, one per byte
// size (size class), carved out of 8188-byte blocks; larger requests are large
// pieces from the system allocator behind a 16-byte header. Every thread has
// its own manager, found once through the process-wide registry and then kept
// in a thread-local link, so the fast path takes no lock: a thread-local read,
// one comparison and one push or pop on a singly linked list.
//
// Sizes are not stored: a chunk is given back with the byte size it was taken
// with, to the manager of the thread that gives it back. Blocks stay with
// their class while the program runs (see release_idle_blocks for the
// exception a user may ask for).
//
// Blocks come from arenas: 2 MiB regions, 2 MiB-aligned, that a manager maps
// for itself and divides into 8192-byte slots (a block uses 8188 bytes of its
// slot; the first slots hold the arena's own bookkeeping). Fresh memory is
// faulted in on normal pages of the system's size; later arenas, and large
// pieces of 2 MiB or more, are then advised for transparent huge pages (the
// whole huge pages of the size the kernel reports), which the kernel
// collapses in the background, and the first arena, which a small program
// touches only in part, is advised when the second is taken
// (settings.huge_pages, settings.eager_huge_pages). An
// arena whose blocks have all been given back is unmapped; when a finished
// thread's manager gives it back, it is kept instead as one of up to four
// spare arenas, process-wide, which the next manager that needs an arena
// takes before mapping anew (a first arena only from a spare never advised
// for huge pages). The spares stay resident (8 MiB at most) and count in
// system_mapped_bytes, not in system_arena_bytes; release_idle_blocks,
// release_all_blocks and the exit unmap them. Before a manager
// maps memory it has not used, the pages of its blocks whose chunks are all
// free in bulk go back to the system (settings.page_out_free_blocks; see
// page_out_after_bytes); the blocks stay with their class.
//
// Locality. Single chunks are reused last in, first out. A chain given back
// in bulk (release_chain: a list cleared or destroyed) is not put on the free
// list: each of its chunks is marked free in its block's bitmap. Once the
// free list runs empty, the marked chunks of the class become the free list in
// address order, lowest block first, so lists built after sorts, uniques and
// clears are laid out in memory as a fresh list is.
//
// Threads. A chunk may be given back by another thread than the one that took
// it. Where it goes depends on the route:
//   release_chunk, release_chain, release_vector (and zarn::list, which uses
//     them): it joins the releasing thread's lists (with bounded memory, the
//     chunks of a chain go home, below), so the counters of both managers
//     stop matching their lists (used() of one reads low, even negative, of
//     the other high; every such figure is signed);
//   zarn::allocator and manager_resource(), with bounded memory off or on: it
//     goes home to the manager that carved it, which hands it out again (see
//     <zarn/allocator.h>): posted in batches to that manager's remote list,
//     and taken over on its slow paths (a refill, publish_all, its thread's
//     end). Counters and figures then stay true per manager.
// Whether a block can be given back is therefore never decided from the
// counters: the free chunks that actually lie in each block are counted
// (release_idle_blocks, tear-down, the exit's leak report once every thread
// has ended). A thread that ends is no longer bound to its manager (a later
// use in its exit binds a new one). With bounded memory off, the manager then
// gives back each block whose chunks are all free on its own list or marked,
// and its tables once it holds nothing; what comes home to it later is taken
// over by the thread that posts it, which gives back the blocks wholly free
// again and the tables once nothing is left. So the arenas that the finished
// managers keep are those that hold chunks still in use, or free on other
// threads' lists (the spare arenas aside), and the mappings of a process do
// not grow with the number of threads that ever ran (each keeps a small
// record in the registry). The
// manager is then marked finished; at exit nothing is given back while
// another thread that allocated is still running.
//
// Bounded memory (settings.bounded_memory, ZARN_BOUNDED_MEMORY; off by
// default, to be set before the first thread starts): a finished thread's
// manager, with its blocks and free chunks, is taken by the next thread that
// starts, and the chunks of a chain given back with release_chain that
// another manager carved go home to it, as zarn::allocator's do. The
// single-chunk fast path is the same with the setting on or off.
//
// The manager's tables and their invariants are in detail/memory_manager.h;
// a user reads them through the figures below (class_counts, free_length,
// bytes_in_use, large_piece_bytes, large_piece_count, carved_bytes).
//
// Build options: ZARN_SYSTEM_ALLOCATOR routes every chunk straight to malloc /
// free (for valgrind and for debugging user code). Under AddressSanitizer free
// chunks are poisoned, so that a touch of a released item is caught.
#pragma once

#include <zarn/detail/chunk_poison.h>
#include <zarn/detail/memory_manager.h>
#include <zarn/runtime.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace zarn {

// One block of a size class; it sits in an arena slot of block_slot_bytes,
// the rest of which is unused.
inline constexpr std::size_t block_bytes = 8188;
inline constexpr std::size_t large_header_bytes = 16;  // keeps large pieces aligned for any object
inline constexpr int default_table_length = 256;       // so max_size is 255

// The byte size rounded up to a multiple of the pointer size.
constexpr std::size_t slot_width(std::size_t size) {
  return (size + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
}

// Chunks that one block of class size yields (slot 0 is the block link).
constexpr std::size_t chunks_per_block(std::size_t size) { return block_bytes / slot_width(size) - 1; }

// What class_counts reports for one class.
struct class_figures {
  std::int64_t used;
  std::int64_t free;
  std::int64_t blocks;
  std::int64_t bytes;
};

class memory_manager {
 public:
  // Table length n gives max_size n - 1; name is "<label>(0x<thread id in hex>)".
  memory_manager(int table_length, const char* label, std::uint32_t thread_id);
  memory_manager(const memory_manager&) = delete;
  memory_manager& operator=(const memory_manager&) = delete;

  std::size_t max_size;  // sizes 1 .. max_size - 1 are size classes
  char name[64];
  std::uint32_t owner_thread;  // 0: no owner
  std::int64_t bytes_held;     // bytes of blocks and large pieces (headers included)
  // The raw tables and the bookkeeping of arenas, marks and the published
  // figure: internals, read by the inline fast path.
  detail::manager_tables tables;

  // The large pieces held: their bytes (headers included) and their number,
  // kept at index 0 of chunk_count and block_count (as the reports' last row
  // shows them).
  std::int64_t large_piece_bytes() const { return tables.chunk_count[0]; }
  std::int64_t large_piece_count() const { return tables.block_count[0]; }

  // Posts what this thread gave back for other managers (zarn::allocator's
  // outbox), takes over what came home to this one, and publishes the exact
  // figure of every class (walks the free lists: the owning thread only).
  void publish_all();

  // Fast path. A chunk of size bytes, or a large piece when size >= max_size.
  // Last in, first out; the contents are not cleared.
  [[gnu::always_inline]] void* acquire(std::size_t size);
  // Gives back what acquire returned for the same size. No check is made.
  [[gnu::always_inline]] void release(void* chunk, std::size_t size);
  // Gives back a chain of chunks of one size linked through their first words,
  // first .. last. For size classes every chunk of the chain is marked free in
  // its block (time proportional to the chain; a chunk of another manager's
  // block joins the free list instead, or with bounded memory goes home). For
  // large pieces each piece is given back in turn. The link of last is not
  // followed (the chain may run on into items still in use); a null link
  // also ends the chain.
  void release_chain(void* first, void* last, std::size_t size);

  // Carves one block for class size onto its free list.
  [[gnu::noinline]] void allocate_block(std::size_t size);
  // A large piece of size bytes, aligned for any object: any request of
  // max_size bytes or more, whatever it holds.
  [[gnu::noinline]] void* allocate_vector(std::size_t size);
  // A large piece of size bytes as allocate_vector gives it, but one below
  // arena_bytes comes from the pieces this manager keeps: given back (with
  // release_vector), it is kept for the next request of its capacity while
  // the manager keeps at most piece_keep_bytes so. Null (after the report)
  // when no memory is left and the error handler returns.
  [[gnu::noinline]] void* allocate_piece(std::size_t size);
  // Gives back a large piece; null does nothing.
  [[gnu::noinline]] void release_vector(void* piece);
  // Bytes of the pieces given back and kept for allocate_piece (not counted
  // in bytes_held or any other figure).
  std::size_t kept_piece_bytes() const;
  // release with two checks: the class has a block at all ("no block
  // allocated") and the chunk is not free already ("... deleted twice").
  // Walks the whole free list: for checking, not for the fast path.
  void release_guarded(void* chunk, std::size_t size);

  // Maintenance. release_idle_blocks gives back the blocks of every class whose
  // blocks hold only free chunks of this manager's own, marked or on its free
  // list (a chunk of the class in use by any thread, or free on another
  // thread's list, keeps the class); the marks are counted, not gathered.
  // release_all_blocks gives back every block; the caller guarantees that no
  // chunk of them is in use or free on another manager's list. Both keep on the
  // free lists the chunks that other managers' blocks lent this one.
  void release_idle_blocks();
  void release_all_blocks();
  void forget_free_lists();
  std::uint64_t carved_bytes() const;

  // Reports (standard error; each table ends with a flush).
  // Walks free_list[size], adds marked[size] and the allocator's range of the class.
  std::int64_t free_length(std::size_t size) const;
  // Sum of i * used(i); negative when this thread gave back more chunks of
  // other threads than it holds of its own.
  std::int64_t bytes_in_use() const;
  class_figures class_counts(long i) const;
  void report_statistics() const;
  void report_leaks() const;
  // Exit clean-up: the report the ZARN_INIT setting selects, then the blocks
  // of every class without a chunk in use and its tables given back. A
  // second call does nothing; a torn-down manager is not used again. Decides
  // from this manager's own marks and free lists (see tear_down_all for the
  // exit).
  void tear_down();
  // True once tear_down has given the tables back.
  bool torn_down() const { return tables.free_list == nullptr; }
};

// The process-wide table of managers (its type in detail/memory_manager.h):
// registry().bytes_in_use_all(), report_all() and manager_count() read it.
manager_registry& registry();

// The kernel's id of the calling thread: non-zero and distinct between live threads.
std::uint32_t current_thread_id();

// Bytes obtained from the system for blocks, over every manager (a process-wide
// count, for tests and checks).
std::int64_t system_block_bytes();
// Bytes of the arenas mapped for blocks, over every manager.
std::int64_t system_arena_bytes();
// Bytes of every region mapped for arenas, large pieces and large working
// arrays, the threads' kept mappings included (process-wide).
std::int64_t system_mapped_bytes();

inline constexpr std::size_t arena_bytes = std::size_t{2} << 20;
inline constexpr std::size_t block_slot_bytes = 8192;

namespace detail {
// The start of the arena that holds chunk p: p rounded down to a multiple of
// arena_bytes.
inline char* arena_start(const void* p) {
  return const_cast<char*>(static_cast<const char*>(p) - reinterpret_cast<std::uintptr_t>(p) % arena_bytes);
}
// The manager that carved chunk p: the first word of its arena.
inline const memory_manager* arena_owner(const void* p) {
  return *reinterpret_cast<const memory_manager* const*>(arena_start(p));
}
}  // namespace detail

// A working array from the general heap, as the sorts use (not counted by any
// manager). Below arena_bytes it comes from operator new. From arena_bytes on
// it is mapped for itself, 2 MiB-aligned (aligned to a huge page from one on)
// and advised for huge pages once faulted in (settings.huge_pages), and the
// calling thread keeps the latest such mapping
// when it is given back, for its next array or large piece that fits: the
// pages are then resident already and a sort that runs again takes no page
// faults. When the thread needs a new arena for blocks, it is cut from the
// kept mapping first; the rest goes when a larger mapping is needed, in
// release_idle_blocks and when the thread ends. Throws
// std::bad_alloc when no memory is left. Give it back with the same bytes.
void* acquire_array(std::size_t bytes);
void release_array(void* array, std::size_t bytes) noexcept;
// Bytes of the mapping the calling thread keeps (0 when none).
std::size_t kept_array_bytes() noexcept;

// The most a manager keeps of the large pieces given back to allocate_piece's
// route: up to four capacities per power of two, a piece rounded up by at most
// a quarter. Kept pieces go back to the system in release_idle_blocks, when
// the thread ends and at exit.
inline constexpr std::size_t piece_keep_bytes = std::size_t{8} << 20;

// Paging out (settings.page_out_free_blocks). Before a manager maps memory it
// has not used (an arena, or an array or large piece that the kept mapping
// cannot serve), it gives the system back the pages of its blocks whose chunks
// are all marked free, of classes that have neither marked chunks nor taken
// marked ones while the last page_out_after_bytes of such mappings were made.
// The blocks stay with their class and every figure stays; the pages come back,
// zeroed, when the class takes its marked chunks again.
inline constexpr std::uint64_t page_out_after_bytes = std::uint64_t{32} << 20;

// The calling thread's manager; the first call in a thread registers one.
inline memory_manager& thread_manager() {
  memory_manager* m = detail::thread_link;
  if (m == nullptr) [[unlikely]]
    return detail::bind_thread();
  return *m;
}

namespace detail {
// Pushes a chunk of class size (below m.max_size) on m's free list.
[[gnu::always_inline]] inline void push_chunk(memory_manager& m, void* chunk, std::size_t size) {
  void*& head = m.tables.free_list[size];
  *static_cast<void**>(chunk) = head;
  head = chunk;
  detail::poison(chunk, slot_width(size));
}
// zarn::allocator's take of a chunk of class size (below m.max_size): the
// first of the free list, as acquire takes it, else the next of the class's
// range; null when both are empty.
[[gnu::always_inline]] inline void* take_listed_chunk(memory_manager& m, std::size_t size) {
  const std::size_t width = slot_width(size);
  void*& head = m.tables.free_list[size];
  if (void* chunk = head; chunk != nullptr) [[likely]] {
    detail::unpoison(chunk, width);
    head = *static_cast<void**>(chunk);
    return chunk;
  }
  chunk_range& range = m.tables.ranges[size];
  char* next = range.next;
  if (next == range.end) return nullptr;
  if (next == nullptr) __builtin_unreachable();  // a range that is not empty lies in a block
  range.next = next + width;
  detail::unpoison(next, width);
  return next;
}
}  // namespace detail

inline void* memory_manager::acquire(std::size_t size) {
#ifdef ZARN_SYSTEM_ALLOCATOR
  if (size == 0 || size >= max_size) return allocate_vector(size);
  void* p = std::malloc(size);
  if (p == nullptr) detail::report_out_of_memory("memory_manager::acquire");
  return p;
#else
  if (size >= max_size) [[unlikely]]
    return allocate_vector(size);
  void*& head = tables.free_list[size];
  if (head == nullptr) [[unlikely]]
    detail::refill(*this, size);
  void* chunk = head;
  detail::unpoison(chunk, slot_width(size));
  head = *static_cast<void**>(chunk);
  return chunk;
#endif
}

inline void memory_manager::release(void* chunk, std::size_t size) {
#ifdef ZARN_SYSTEM_ALLOCATOR
  if (size == 0 || size >= max_size) return release_vector(chunk);
  std::free(chunk);
#else
  if (size >= max_size) [[unlikely]]
    return release_vector(chunk);
  detail::push_chunk(*this, chunk, size);
#endif
}

inline void memory_manager::release_chain(void* first, void* last, std::size_t size) {
#ifdef ZARN_SYSTEM_ALLOCATOR
  for (void* p = first; p != nullptr;) {
    void* next = p == last ? nullptr : *static_cast<void**>(p);
    release(p, size);
    p = next;
  }
#else
  if (size >= max_size) [[unlikely]] {
    for (void* p = first; p != nullptr;) {
      void* next = p == last ? nullptr : *static_cast<void**>(p);
      release_vector(p);
      p = next;
    }
    return;
  }
#ifdef ZARN_POISON_CHUNKS
  for (void* p = first;;) {
    void* next = *static_cast<void**>(p);
    detail::poison(p, slot_width(size));
    if (p == last) break;
    p = next;
  }
#endif
  detail::mark_chain(*this, first, last, size);
#endif
}

// Fast path on the calling thread's manager.
inline void* acquire_chunk(std::size_t size) { return thread_manager().acquire(size); }
inline void release_chunk(void* chunk, std::size_t size) { thread_manager().release(chunk, size); }
inline void release_chain(void* first, void* last, std::size_t size) {
  thread_manager().release_chain(first, last, size);
}
inline void allocate_block(std::size_t size) { thread_manager().allocate_block(size); }
inline void* allocate_vector(std::size_t size) { return thread_manager().allocate_vector(size); }
inline void release_vector(void* piece) { thread_manager().release_vector(piece); }
inline void release_guarded(void* chunk, std::size_t size) { thread_manager().release_guarded(chunk, size); }
inline std::int64_t bytes_in_use() { return thread_manager().bytes_in_use(); }

}  // namespace zarn

// Every unit that includes this header holds a start-up object.
#include <zarn/detail/unit_start_up.h>
