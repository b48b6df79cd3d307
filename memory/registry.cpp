// SPDX-License-Identifier: MIT
// The registry: one manager per thread that ever allocated, in a process-wide
// table guarded by a spin lock. A thread finds its manager once (bind_thread)
// and keeps it in a thread-local link, so the fast path takes no lock. A
// thread-exit key hands the manager back when the thread ends: without bounded
// memory it gives back what it can (retire) and is marked finished, and what
// comes home to it later is taken over by the thread that posts it
// (tend_finished); with bounded memory it loses its owner and the next thread
// to start takes it over.
// The process-wide locks are taken around fork, so that the child finds none
// held by a thread it does not have.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal.h"

namespace zarn {

using namespace detail;

constinit manager_registry detail::the_registry;

namespace {

// The key whose destructor runs when a thread that has a manager ends (after
// the thread's C++ thread_local objects are gone).
pthread_key_t thread_end_key;

// Runs when a thread with a manager ends. The thread's link is cleared first:
// once the manager is finished the exit may tear it down, so a later exit
// step of the same thread that allocates (another key's destructor) binds a
// manager afresh, and its key brings it here in turn. With bounded memory the
// manager loses its owner, so that the next thread to start takes it over.
void thread_ended(void* p) {
  auto* m = static_cast<memory_manager*>(p);
  if (detail::thread_link == m) detail::thread_link = nullptr;
  // Whatever this thread is given back from here on is unmapped, not kept.
  end_kept_mapping();
  // What this thread gave back for other managers goes home, and what came
  // home to this one is taken over, before anything is decided.
  post_outbox(*m);
  take_remote(*m, nullptr, true);
  if (settings.bounded_memory) {
    settle_ranges(*m);
    drop_kept_pieces(*m);
    m->publish_all();
    std::lock_guard<spin_lock> hold(the_registry.registry_lock);
    m->owner_thread = 0;
    m->tables.finished.store(true, std::memory_order_release);
  } else {
    // Before it is marked finished: until then the exit gives nothing back.
    retire(*m);
    m->tables.finished.store(true, std::memory_order_release);
    // What came home while it retired is taken over by whoever posts next.
    tend_finished(*m);
  }
}

// fork: the child has only the thread that forked, so a lock that another
// thread held at that moment would stay taken in the child for ever. Every
// process-wide lock of the managers is taken before the fork, in the order
// the code nests them (registry, reports), and released in
// parent and child after it, as the C library does with its allocator's.
void lock_before_fork() {
  the_registry.registry_lock.lock();
  detail::report_lock.lock();
}

void unlock_after_fork() {
  detail::report_lock.unlock();
  the_registry.registry_lock.unlock();
}

}  // namespace

manager_registry& registry() { return the_registry; }

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

void manager_registry::set_up() {
  capacity = 256;
  table_length = default_table_length;  // zarn::allocator relies on it (thread_max_size)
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
    if (m->owner_thread == 0 && !m->torn_down()) {
      m->owner_thread = thread_id;
      m->tables.finished.store(false, std::memory_order_relaxed);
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

std::int64_t manager_registry::bytes_in_use_all() const {
  // The calling thread's own lists may be walked, outside the lock.
  const memory_manager* self = detail::thread_link;
  std::int64_t sum = 0;
  if (self != nullptr && !self->torn_down()) {
    sum = self->bytes_in_use();
    for (const manager_tables::outbox& box : self->tables.outboxes) sum -= box.bytes;
  }
  std::lock_guard<spin_lock> hold_registry(registry_lock);
  for (int k = 0; k <= last_used; ++k) {
    if (slots[k] != self) sum += slots[k]->tables.published_in_use.load(std::memory_order_relaxed);
    sum -= slots[k]->tables.remote_bytes.load(std::memory_order_relaxed);
  }
  return sum;
}

void manager_registry::tear_down_all() {
  memory_manager* self = detail::thread_link;
  if (self != nullptr) {
    post_outbox(*self);
    if (!self->torn_down()) settle_ranges(*self);
  }
  std::lock_guard<spin_lock> hold(registry_lock);
  std::vector<memory_manager*> managers;
  bool others_running = false;
  for (int k = 0; k <= last_used; ++k) {
    memory_manager* m = slots[k];
    // A running thread's manager is not read: a thread's end changes its
    // manager (and may tear it down) before it is marked finished. Nor is a
    // finished one that a running thread is tending.
    if (m != self && (!m->tables.finished.load(std::memory_order_acquire) ||
                      m->tables.tending.exchange(true, std::memory_order_acquire))) {
      others_running = true;
    } else if (!m->torn_down()) {
      // What came home is counted where it belongs. A finished manager stays
      // held (tending) from here on: the process is ending.
      take_remote(*m, nullptr, true);
      managers.push_back(m);
    }
  }
  // Every report first, while every list is whole; once every thread has
  // ended, a chunk counts under the manager whose block holds it.
  if (others_running || !init_setting_is("show_memory_leaks")) {
    for (const memory_manager* m : managers) report_at_exit(*m);
  } else {
    const std::vector<std::int64_t> in_use = in_use_by_block(managers);
    for (std::size_t k = 0; k < managers.size(); ++k) report_at_exit(*managers[k], in_use[k]);
  }
  // A running thread may hold chunks of any block, and the free lists it
  // works on cannot be read: everything stays.
  if (others_running) return;

  std::size_t classes = 0;
  for (const memory_manager* m : managers) classes = std::max(classes, m->max_size + 1);
  // idle[k][i]: manager k gives back the blocks of class i.
  std::vector<std::unique_ptr<bool[]>> idle;
  for (std::size_t k = 0; k < managers.size(); ++k) idle.push_back(std::make_unique<bool[]>(classes));
  for (std::size_t i = 1; i < classes; ++i) {
    std::int64_t carved = 0, free = 0;
    bool any_blocks = false;
    for (const memory_manager* m : managers) {
      if (i > m->max_size) continue;
      carved += m->tables.chunk_count[i];
      free += m->free_length(i);
      any_blocks = any_blocks || m->tables.block_count[i] != 0;
    }
    if (!any_blocks) continue;
    if (carved == free) {  // nothing of the class is in use anywhere
      for (std::size_t k = 0; k < managers.size(); ++k) idle[k][i] = i <= managers[k]->max_size;
      continue;
    }
    const block_census census = block_census::of_class(managers, i);
    const auto per_block = static_cast<std::int64_t>(chunks_per_block(i));
    for (std::size_t k = 0; k < managers.size(); ++k)
      idle[k][i] = i <= managers[k]->max_size && census.all_free(static_cast<int>(k), per_block);
  }
  for (std::size_t k = 0; k < managers.size(); ++k) release_at_exit(*managers[k], idle[k].get());
  drop_spare_arenas();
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

}  // namespace zarn
