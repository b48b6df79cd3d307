// The memory manager's internals that the inline fast path of <zarn/memory.h>
// and the tests need: the thread's link to its manager, the registry's table
// of managers, the classes bounded memory shares, and the hooks that tests
// replace (mapping, huge-page advice, batched page-out). Included through
// <zarn/memory.h>; not for users.
#pragma once

#include <zarn/spin_lock.h>

#include <cstddef>
#include <cstdint>

struct iovec;

namespace zarn {

class memory_manager;

// The process-wide table of managers, one per thread that ever allocated.
struct manager_registry {
  int capacity = 0;
  int table_length = 0;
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
  // Bytes in use over every manager, less the chunks waiting on the shared
  // chains (bounded memory). Callable from any thread at any time: it reads
  // no list that another thread owns, only the figure each other manager
  // publishes (see published_in_use); the calling thread's own figure is
  // counted exactly. Exact when every other thread that allocated has ended
  // (a thread publishes its exact figure as it ends) or has called
  // publish_all since its last allocation; a running thread's chunks taken
  // or given back one at a time since its class last ran empty are not seen.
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
// Advises a mapped region for huge pages; 0 on success. Replaceable so that
// tests can force the fallback.
extern int (*advise_huge_pages)(void* region, std::size_t bytes);
// Maps a 2 MiB-aligned, zero-filled region of bytes (a multiple of 2 MiB) for
// arenas, large pieces and working arrays; null on failure. Replaceable so
// that tests can make mapping fail.
extern void* (*map_aligned)(std::size_t bytes);
// Gives back the pages of n ranges in one system call; negative when the
// kernel refuses, and each range then gets its own madvise. Replaceable so
// that tests can force that fallback.
extern long (*page_out_batched)(::iovec* ranges, std::size_t n);
// Unmaps every arena of m, whatever its blocks still hold (for tests and tools).
void unmap_arenas(memory_manager& m);
// The block after block in its class's chain, from the copy of slot 0 that
// the arena keeps (slot 0 itself reads zero while the block's pages are out).
void* next_block(const void* block);
// The classes that bounded memory shares chains of: those of a manager of
// default_table_length (memory.h checks that the two agree).
inline constexpr std::size_t shared_classes = 256;
// Bounded memory: gives a chain (already poisoned in the sanitizer build) to
// the shared list of its class.
void share_chain(void* first, void* last, std::size_t size);

// Reports "<operation>: out of memory" (error 999) through the error handler.
[[gnu::cold, gnu::noinline]] void report_out_of_memory(const char* operation);

// The calling thread's manager once bound (thread_manager() reads it), and
// the binding, through the registry, at the thread's first use.
inline constinit thread_local memory_manager* thread_link = nullptr;
[[gnu::noinline]] memory_manager& bind_thread();
}  // namespace detail

}  // namespace zarn
