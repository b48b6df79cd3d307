// Going home: zarn::allocator's give-backs of chunks and large pieces that
// another thread's manager made. The manager's own routes (release_chunk,
// release_chain, release_vector) keep their rule, that a chunk joins the
// releasing thread's lists; the allocator's chunks go back to the manager
// whose block holds them, so that memory handed between threads (a queue
// between a producer and a consumer, a thread pool, an object that outlives
// its thread) is reused by the thread that carves it, and a consumer that
// never allocates keeps nothing.
//
// The giving thread collects what it gives back for one home in its outbox,
// linked through the entries' first words, and posts the chain to the home's
// remote list with one compare-and-swap (a lock-free stack: only whole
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

void detail::post_outbox(memory_manager& m) noexcept {
  manager_tables& box = m.tables;
  if (box.outbox_count == 0) return;
  manager_tables& home = box.outbox_home->tables;
  home.remote_bytes.fetch_add(box.outbox_bytes, std::memory_order_relaxed);
  void* last = reinterpret_cast<void*>(box.outbox_last & ~piece_tag);
  std::uintptr_t head = home.remote.load(std::memory_order_relaxed);
  do {
    detail::write_link(last, reinterpret_cast<void*>(head));
  } while (!home.remote.compare_exchange_weak(head, box.outbox_first, std::memory_order_release,
                                              std::memory_order_relaxed));
  // A home whose thread has ended takes nothing over itself: the poster does.
  // The fence pairs with tend_finished's (see there).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (home.finished.load(std::memory_order_acquire)) tend_finished(*box.outbox_home);
  box.outbox_home = nullptr;
  box.outbox_first = box.outbox_last = 0;
  box.outbox_count = 0;
  box.outbox_bytes = 0;
}

void detail::add_to_outbox(memory_manager& m, memory_manager* home, std::uintptr_t entry, std::int64_t bytes) noexcept {
  manager_tables& box = m.tables;
  if (box.outbox_home != home) {
    post_outbox(m);
    box.outbox_home = home;
  }
  detail::write_link(reinterpret_cast<void*>(entry & ~piece_tag), reinterpret_cast<void*>(box.outbox_first));
  if (box.outbox_count == 0) box.outbox_last = entry;
  box.outbox_first = entry;
  box.outbox_bytes += bytes;
  if (++box.outbox_count == outbox_limit) post_outbox(m);
}

void detail::send_home(memory_manager& m, void* p, std::size_t bytes) noexcept {
  detail::poison(p, slot_width(bytes));
  add_to_outbox(m, const_cast<memory_manager*>(arena_owner(p)), reinterpret_cast<std::uintptr_t>(p),
                static_cast<std::int64_t>(bytes));
}

void detail::take_remote(memory_manager& m) noexcept { take_remote(m, nullptr); }

void detail::take_remote(memory_manager& m, class_set* touched) noexcept {
  if (m.tables.remote.load(std::memory_order_relaxed) == 0) return;
  std::uintptr_t entry = m.tables.remote.exchange(0, std::memory_order_acquire);
  std::int64_t bytes = 0;
  while (entry != 0) {
    void* p = reinterpret_cast<void*>(entry & ~piece_tag);
    const auto next = reinterpret_cast<std::uintptr_t>(detail::read_link(p));
    if ((entry & piece_tag) != 0) {
      m.release_vector(p);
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
