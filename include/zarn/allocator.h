// SPDX-License-Identifier: MIT
// zarn::allocator<T> and zarn::manager_resource(): the calling thread's memory
// manager behind standard containers.
//
// zarn::allocator<T> is a stateless standard Allocator: every object compares
// equal to every other (is_always_equal), copies are bitwise, and memory taken
// through one instance may be given back through any other, rebound or not,
// on any thread. allocate(n) takes n * sizeof(T) bytes from the calling
// thread's manager: below max_size bytes a chunk of the size class
// allocator_class gives (the bytes rounded up to a multiple of the pointer
// size: every request of one slot width shares a class), from max_size on a
// large piece by allocate_piece, so that one below arena_bytes
// comes from the pieces the manager keeps (a container's bucket arrays and
// buffers, given back as it grows, serve the next container of the thread).
// allocate(0) takes one byte, so that every call returns a distinct pointer
// that deallocate(p, 0) accepts.
//
// deallocate(p, n) gives them back to the manager of the calling thread when
// that manager carved them (else they go home: see Threads below). In a
// class of at most ordered_class_blocks blocks (which lie in the cache
// whatever their order) a chunk is pushed on the free list, last in, first
// out, as release_chunk does. In a larger class, a chunk that lies near the
// head of the free list (up to order_window slot widths below it, one
// above) or near the chunk of its class given back before it (order_window
// slot widths either way, or the two at the ends of their blocks) is pushed
// too: a container that gives back its nodes in the order it took them (a
// queue, or a hash table erasing every second key) keeps its class in order
// nearby, and the two tests cost the fast path a few subtractions and
// compares. Any other chunk of this manager's blocks is marked free in its
// block, as the chunks of a list cleared are, and the class hands its marked
// chunks out again in address order once its free list runs empty: a
// container torn down in hash or tree order does not leave the next one
// scattered over memory, at the cost of a call, a bit and two counts in the
// block's bookkeeping. Once a class's marked chunks are
// more than 1/regather_share of its chunks while its free list still holds
// some, the free list is marked as well (one walk of it), so that every free
// chunk of the class comes back in address order: a queue given a scattered
// free list keeps its nodes' order from pass to pass, and without this would
// keep the scatter for good. The regather marks only the chunks pushed since
// the last one (those it cannot mark stay behind), so no chunk is walked
// twice before the class next runs empty.
//
// Once a class's free list is empty, allocate takes the class's marked
// chunks a block at a time, from where it last stopped, in address order: a
// block whose chunks are all marked free becomes the class's range, whose
// chunks it hands out one after another without writing a link into any
// (a container refilled after a teardown touches each chunk once, as it
// fills it); the marked chunks of other blocks are gathered on the free
// list, 32 KiB at a time. Only the allocator takes from a range: the
// manager's other routes and every figure see its chunks as free, and
// acquire, a census or a give-back of blocks first puts them on the free
// list.
//
// Threads. A chunk or large piece given back on another thread than the one
// whose manager carved it goes home to that manager, with bounded memory off
// or on: the giving thread checks the owner that the arena records (one load
// from the arena's first cache line, which only the arena's creation writes),
// collects what it gives back for one home in one of its outbox_count
// outboxes (the home's address picks it), and posts an outbox to its home's
// remote list with one compare-and-swap per outbox_limit entries (or when an
// entry for another home needs it, or at publish_all and its thread's end).
// The home takes its remote list over with one exchange on its slow paths
// and marks the chunks free in their blocks, so they come back in address
// order. A home whose thread has ended is tended by the thread that posts to
// it: its blocks that are wholly free go back, and its tables once it holds
// nothing. Up to outbox_count times outbox_limit - 1 entries may wait in an
// idle thread's outboxes; registry().bytes_in_use_all() does not count the
// calling thread's, nor what waits on remote lists.
//
// Alignment. Chunks are aligned to a pointer, large pieces to
// large_header_bytes. A type aligned to a pointer or less takes the fast path
// (one chunk of the exact size). A stricter alignment A takes bytes + A bytes
// by the same route (chunk or large piece), hands out the first address past
// the start that is a multiple of A, and keeps the start in the word in front
// of it for deallocate; a large request with A <= large_header_bytes is a
// plain large piece. deallocate recomputes the route from n and alignof(T), so
// the pair always agrees.
//
// Errors. n * sizeof(T) beyond max_size() throws std::bad_array_new_length.
// Out of memory is reported through the error handler, as everywhere in the
// manager (number 999): the default handler prints the report and aborts, so
// a container never sees the failure; with exception_error_handler the
// zarn_exception it throws leaves allocate, and the container unwinds as from
// std::bad_alloc (its strong or basic guarantee holds, the exception type
// differs); with a handler that returns, a large piece that could not be
// had throws std::bad_alloc (a size class that cannot carve a block relies on
// the handler not returning, as the manager's fast path does throughout).
//
// ZARN_SYSTEM_ALLOCATOR builds go through the same acquire and release, which
// then take every chunk from malloc.
#pragma once

#include <zarn/memory.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#if __has_include(<memory_resource>)
#include <memory_resource>
#endif

namespace zarn {

namespace detail {

[[noreturn, gnu::cold]] void throw_bad_array_new_length();
[[noreturn, gnu::cold]] void throw_bad_alloc();
// The route for alignments above a pointer (see the header comment).
[[gnu::noinline]] void* allocate_aligned(std::size_t bytes, std::size_t alignment);
[[gnu::noinline]] void deallocate_aligned(void* p, std::size_t bytes, std::size_t alignment) noexcept;

// The max_size of every thread's manager (the registry makes each with
// default_table_length entries): the routes below test a request against it
// at compile time, so a container's nodes take no test at all.
inline constexpr std::size_t thread_max_size = static_cast<std::size_t>(default_table_length - 1);

// The size class that zarn::allocator serves a request of bytes from: the
// request rounded up to its slot width (a multiple of the pointer size),
// while that stays a size class of a thread's manager. Requests of one slot
// width share one class, and so its blocks: a program that allocates many
// byte sizes keeps an eighth of the classes it would, each fuller, with no
// chunk larger than before. Folds to a constant for a container's nodes.
constexpr std::size_t allocator_class(std::size_t bytes) {
  return slot_width(bytes) < thread_max_size ? slot_width(bytes) : bytes;
}

// Gives back what m.acquire or m.allocate_piece returned for bytes (m: a
// thread's manager, as for take_bytes). A chunk
// of another manager's block (taken on another thread) goes home; one of m's
// is pushed on the free list when it lies near the head of the list
// (near_head: a node taken and given back at once), near the chunk given back
// before it (near_last: a queue's nodes, given back one after another), or in
// a class that fits the cache; else pushed or marked by mark_if_apart (see
// the header comment). A large piece goes home, or back to m, by give_back_piece.
[[gnu::always_inline]] inline void give_back(memory_manager& m, void* p, std::size_t bytes) noexcept {
  bytes = allocator_class(bytes);
  if (bytes >= thread_max_size) [[unlikely]]
    return give_back_piece(m, p);
#ifndef ZARN_SYSTEM_ALLOCATOR
  if (arena_owner(p) != &m) [[unlikely]]
    return send_home(m, p, bytes);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::size_t width = slot_width(bytes);
  if (!near_head(at, reinterpret_cast<std::uintptr_t>(m.tables.free_list[bytes]), width) &&
      m.tables.block_count[bytes] > ordered_class_blocks) {
    // A node near the one given back before it (a queue's, in order) is
    // pushed without a call.
    std::uintptr_t& last = m.tables.last_given[bytes];
    const std::uintptr_t before = last;
    last = at;
    if (!near_last(at, before, width) && mark_if_apart(m, p, bytes, before)) return;
  }
  push_chunk(m, p, bytes);
#else
  m.release(p, bytes);
#endif
}

// bytes from m, a thread's manager: a chunk below max_size, else a large piece by allocate_piece
// (null when no memory is left and the error handler returns). A chunk comes
// from the free list as acquire takes it, else from the class's range.
[[gnu::always_inline]] inline void* take_bytes(memory_manager& m, std::size_t bytes) {
  bytes = allocator_class(bytes);
  if (bytes >= thread_max_size) [[unlikely]]
    return m.allocate_piece(bytes);
#ifndef ZARN_SYSTEM_ALLOCATOR
  if (void* chunk = take_listed_chunk(m, bytes); chunk != nullptr) [[likely]]
    return chunk;
  return take_refill(m, bytes);
#else
  return m.acquire(bytes);
#endif
}

// bytes from the calling thread's manager, aligned to alignment (a power of
// two); never null.
[[gnu::always_inline]] inline void* allocate_bytes(std::size_t bytes, std::size_t alignment) {
  if (bytes == 0) bytes = 1;
  if (alignment > alignof(void*)) [[unlikely]]
    return allocate_aligned(bytes, alignment);
  void* p = take_bytes(thread_manager(), bytes);
  if (p == nullptr) [[unlikely]]
    throw_bad_alloc();
  return p;
}

// Gives back what allocate_bytes returned for the same bytes and alignment.
[[gnu::always_inline]] inline void deallocate_bytes(void* p, std::size_t bytes, std::size_t alignment) noexcept {
  if (bytes == 0) bytes = 1;
  if (alignment > alignof(void*)) [[unlikely]]
    return deallocate_aligned(p, bytes, alignment);
  give_back(thread_manager(), p, bytes);
}

}  // namespace detail

template <class T>
class allocator {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;
  template <class U>
  struct rebind {
    using other = allocator<U>;
  };

  constexpr allocator() noexcept = default;
  template <class U>
  constexpr allocator(const allocator<U>& /*other*/) noexcept {}  // implicit: allocators convert between value types

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > max_size()) [[unlikely]]
      detail::throw_bad_array_new_length();
    return static_cast<T*>(detail::allocate_bytes(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::deallocate_bytes(p, n * sizeof(T), alignof(T)); }

  // Elements whose bytes fit in a ptrdiff_t.
  static constexpr size_type max_size() noexcept { return static_cast<size_type>(PTRDIFF_MAX) / sizeof(T); }

  template <class U>
  friend constexpr bool operator==(const allocator& /*a*/, const allocator<U>& /*b*/) noexcept {
    return true;
  }
};

#if defined(__cpp_lib_memory_resource)
// The memory resource of the calling thread's manager: one object for the
// process, never destroyed. Any power-of-two alignment, with the allocator's
// routes; out of memory as for zarn::allocator. is_equal holds only for the
// resource itself.
std::pmr::memory_resource* manager_resource() noexcept;
#endif

}  // namespace zarn
