// SPDX-License-Identifier: MIT
// Going home: zarn::allocator's give-backs of chunks and large pieces that
// another thread's manager made. The manager's own routes (release_chunk,
// release_chain, release_vector) keep their rule, that a chunk joins the
// releasing thread's lists; the allocator's chunks go back to the manager
// whose block holds them, so that memory handed between threads (a queue
// between a producer and a consumer, a thread pool, an object that outlives
// its thread) is reused by the thread that carves it, and a consumer that
// never allocates keeps nothing.
//
// The giving thread collects what it gives back in its outboxes, one home
// each (eight, picked by the home's address, so that a thread that gives
// back for a few homes in turn still posts whole batches), linked through
// the entries' first words, and posts a chain to its home's remote list with
// one compare-and-swap (a lock-free stack: only whole
// chains are pushed, and only the owner takes, all at once). The owner takes
// the list over with one exchange on its slow paths: the refill of an empty
// free list, the end of its thread, and the exit. It marks each chunk free in
// its block (so the class hands it out again in address order) and gives
// each piece back as its own. A manager whose thread has ended has no thread
// to do so: the thread that posts to it takes the list over in its place
// (tend_finished, idle_blocks.cpp) and gives back the blocks that are wholly
// free again, and the manager's tables once it holds nothing.
//
// Memory orders. A poster writes the links of its chain, then publishes the
// chain with a release compare-and-swap; the owner's acquire exchange makes
// the links and the chunks' last contents visible before it reads them.
// remote_bytes is a figure only (relaxed): it rises before the chain is
// posted and falls after it is taken over, so it never goes negative. The
// finished flag is stored with release after the thread's last change to its
// manager, and a poster loads it with acquire before it tends the manager;
// tending is held with acquire and let go with release, so one tender's
// changes are seen by the next. Whoever makes a manager finished or lets its
// tending go then checks the remote list, and a poster checks the flags
// after its post, each behind a sequentially consistent fence: of two such
// threads at least one sees what the other did, so a post is never left
// untended.
#include "internal.h"

namespace zarn {

using namespace detail;

namespace {

// The chunk or piece an entry stands for.
char* untagged(char* entry) { return entry - (reinterpret_cast<std::uintptr_t>(entry) & piece_tag); }

// Posts one outbox of m to its home's remote list and empties it.
void post(manager_tables::outbox& box) noexcept {
  if (box.count == 0) return;
  memory_manager* home = box.home;
  manager_tables& there = home->tables;
  there.remote_bytes.fetch_add(box.bytes, std::memory_order_relaxed);
  char* head = there.remote.load(std::memory_order_relaxed);
  do {
    detail::write_link(untagged(box.last), head);
  } while (!there.remote.compare_exchange_weak(head, box.first, std::memory_order_release, std::memory_order_relaxed));
  box = manager_tables::outbox{};
  // A home whose thread has ended takes nothing over itself: the poster does.
  // The fence pairs with tend_finished's (see there).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (there.finished.load(std::memory_order_acquire)) tend_finished(*home);
}

}  // namespace

void detail::post_outbox(memory_manager& m) noexcept {
  for (manager_tables::outbox& box : m.tables.outboxes) post(box);
}

void detail::add_to_outbox(memory_manager& m, memory_manager* home, char* entry, std::int64_t bytes) noexcept {
  manager_tables::outbox& box = outbox_for(m.tables, home);
  if (box.home != home) {
    post(box);
    box.home = home;
  }
  // The link stays readable, so that the leak checker, which skips poisoned
  // memory, follows the chain to the pieces behind a chunk.
  detail::unpoison(untagged(entry), sizeof(void*));
  detail::write_link(untagged(entry), box.first);
  if (box.count == 0) box.last = entry;
  box.first = entry;
  box.bytes += bytes;
  if (++box.count == outbox_limit) post(box);
}

void detail::send_home(memory_manager& m, void* p, std::size_t bytes) noexcept {
  detail::poison(p, slot_width(bytes));
  add_to_outbox(m, const_cast<memory_manager*>(arena_owner(p)), static_cast<char*>(p),
                static_cast<std::int64_t>(bytes));
}

void detail::take_remote(memory_manager& m) noexcept { take_remote(m, nullptr, false); }

void detail::take_remote(memory_manager& m, class_set* touched, bool for_good) noexcept {
  if (m.tables.remote.load(std::memory_order_relaxed) == nullptr) return;
  char* entry = m.tables.remote.exchange(nullptr, std::memory_order_acquire);
  std::int64_t bytes = 0;
  while (entry != nullptr) {
    char* p = untagged(entry);
    char* const next = static_cast<char*>(detail::read_link(p));
    if (p != entry) {
      release_piece(m, p, for_good);
    } else {
      const arena_header* a = arena_of(p);
      const std::size_t size = a->slot_class[slot_of(a, p)];
      mark_one(m, p, size);
      bytes += static_cast<std::int64_t>(size);
      if (touched != nullptr) touched->add(size);
    }
    entry = next;
  }
  m.tables.remote_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace zarn
