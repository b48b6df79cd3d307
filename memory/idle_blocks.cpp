// SPDX-License-Identifier: MIT
// Giving blocks back. Blocks stay with their class while the program runs;
// they go back only when every chunk of a block is free: on request
// (release_idle_blocks, release_all_blocks), when a thread ends (retire), and
// at exit (tear_down, and tear_down_all over every manager).
//
// A chunk may be given back by another thread than the one that took it, and
// then joins that thread's free list, so the counters of neither manager match
// its lists. Whether a block can go is therefore never decided from the
// counters: a census counts the free chunks that actually lie in each block,
// marked in it or found on the free lists walked. Marks are counted, never
// gathered, so a block whose pages were given back is not touched.
#include <bit>
#include <iterator>
#include <memory>

#include "internal.h"

namespace zarn {

using namespace detail;

namespace {

// Gives every block of class i back to the system allocator and empties the
// class (its free list included); spare: an arena left empty may be kept as a
// spare (give_block).
void free_blocks(memory_manager& m, std::size_t i, bool spare = false) {
  for (void* block = m.tables.block_chain[i]; block != nullptr;) {
    void* next = detail::next_block(block);
    detail::unpoison(block, block_bytes);
    give_block(m, block, spare);
    block_bytes_out.fetch_sub(block_bytes, std::memory_order_relaxed);
    block = next;
  }
  m.tables.block_chain[i] = nullptr;
  m.tables.block_count[i] = 0;
  m.tables.free_list[i] = nullptr;
  m.tables.marked[i] = 0;
  m.tables.chunk_count[i] = 0;
}

// True when every block of class i holds only chunks free on m's own list.
bool class_idle(const memory_manager& m, std::size_t i) {
  if (m.tables.block_count[i] == 0) return true;
  if (m.free_length(i) < m.tables.chunk_count[i]) return false;  // some chunk of its blocks is not on the list
  block_census census;
  census.add(m, i, 0);
  census.sort();
  census.count_list(m.tables.free_list[i]);
  return census.all_free(0, static_cast<std::int64_t>(chunks_per_block(i)));
}

// Gives back the blocks of class i and keeps on its free list only the chunks
// of other managers' blocks.
void free_blocks_keep_foreign(memory_manager& m, std::size_t i) {
  if (m.tables.block_count[i] == 0) return;
  block_census census;
  census.add(m, i, 0);
  census.sort();
  void* foreign = nullptr;
  for (void* p = m.tables.free_list[i]; p != nullptr;) {
    void* next = detail::read_link(p);
    if (!census.contains(p)) {
      detail::write_link(p, foreign);
      foreign = p;
    }
    p = next;
  }
  free_blocks(m, i);
  m.tables.free_list[i] = foreign;
}

// Gives back each block of class i whose chunks are all free on m's own list
// or marked in it (counted as class_idle counts); the free list loses their
// chunks. The other blocks, the chain's order and the chunks of other
// managers' blocks on the list stay.
void give_back_free_blocks(memory_manager& m, std::size_t i) {
  if (m.tables.block_count[i] == 0) return;
  // Every chunk of the class free (the common case of a thread that gave back
  // what it took): all its blocks go, without a census. A chunk is m's own
  // when its arena is.
  std::int64_t own_free = m.tables.marked[i];
  for (const void* p = m.tables.free_list[i]; p != nullptr; p = detail::read_link(p))
    own_free += arena_of(p)->owner == &m ? 1 : 0;
  if (own_free == m.tables.chunk_count[i]) {
    void* foreign = nullptr;
    for (void* p = m.tables.free_list[i]; p != nullptr;) {
      void* next = detail::read_link(p);
      if (arena_of(p)->owner != &m) {
        detail::write_link(p, foreign);
        foreign = p;
      }
      p = next;
    }
    m.bytes_held -= m.tables.block_count[i] * static_cast<std::int64_t>(block_bytes);
    free_blocks(m, i, true);
    m.tables.free_list[i] = foreign;
    return;
  }
  const auto per_block = static_cast<std::int64_t>(chunks_per_block(i));
  block_census census;
  census.add(m, i, 0);
  census.sort();
  census.count_list(m.tables.free_list[i]);
  // The list first, while every block is still there to read links from.
  void* prev = nullptr;
  for (void* p = m.tables.free_list[i]; p != nullptr;) {
    void* next = detail::read_link(p);
    if (!census.in_free_block(p, per_block))
      prev = p;
    else if (prev != nullptr)
      detail::write_link(prev, next);
    else
      m.tables.free_list[i] = next;
    p = next;
  }
  // A block that stays holds a chunk that is not marked, so its pages were
  // never given back and its slot 0 may be written.
  void* last_kept = nullptr;
  for (void* block = m.tables.block_chain[i]; block != nullptr;) {
    void* next = detail::next_block(block);
    if (!census.in_free_block(block, per_block)) {
      last_kept = block;
      block = next;
      continue;
    }
    if (last_kept != nullptr) {
      detail::write_link(last_kept, next);
      arena_header* a = arena_of(last_kept);
      a->block_link[slot_of(a, last_kept)] = next;
    } else {
      m.tables.block_chain[i] = next;
    }
    arena_header* a = arena_of(block);
    m.tables.marked[i] -= a->mark_count[slot_of(a, block)];
    detail::unpoison(block, block_bytes);
    give_block(m, block, true);
    block_bytes_out.fetch_sub(block_bytes, std::memory_order_relaxed);
    m.tables.block_count[i] -= 1;
    m.tables.chunk_count[i] -= per_block;
    m.bytes_held -= static_cast<std::int64_t>(block_bytes);
    block = next;
  }
}

// Whether m holds a block, a free chunk of another manager's or a large
// piece still out: what keeps a finished manager from being torn down.
bool holds_anything(const memory_manager& m) {
  if (m.bytes_held > 0 || m.large_piece_count() > 0) return true;
  for (std::size_t i = 1; i <= m.max_size; ++i)
    if (m.tables.block_count[i] != 0 || m.tables.free_list[i] != nullptr || m.tables.marked[i] != 0) return true;
  return false;
}

}  // namespace

// What a manager whose thread has ended (bounded memory off: it is never
// taken over) can give back: every block that holds only free chunks of its
// own, so that the arenas it keeps are those that hold chunks still in use
// or free on other managers' lists, and every large piece it keeps. Once it
// holds no block and no free chunk, it is torn down (its report at exit is
// made now).
void detail::retire(memory_manager& m) {
  settle_ranges(m);
  drop_kept_pieces(m);
  for (std::size_t i = 1; i <= m.max_size; ++i) {
    give_back_free_blocks(m, i);
    // What stays free of its own is marked, so that a block is known wholly
    // free from its marks once its last chunk comes home (tend_finished);
    // chunks of other managers' blocks stay on the list.
    if (void* first = m.tables.free_list[i]; first != nullptr && m.tables.block_count[i] != 0) {
      m.tables.free_list[i] = nullptr;
      mark_chain(m, first, nullptr, i);
    }
  }
  // Not publish_all: what comes home from here on waits on the remote list
  // for tend_finished, which gives the blocks back.
  if (holds_anything(m))
    publish_figures(m);
  else
    m.tear_down();
}

void detail::tend_finished(memory_manager& m) noexcept {
  if (settings.bounded_memory) return;  // a finished manager is taken over instead
  for (;;) {
    // Against the fence of post_outbox: of a poster that found the manager
    // not finished (or tended) and this check of what waits, one sees the
    // other, so nothing posted is left untended.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m.tables.remote.load(std::memory_order_relaxed) == nullptr ||
        m.tables.tending.exchange(true, std::memory_order_acquire))
      return;
    if (m.torn_down()) {
      m.tables.tending.store(false, std::memory_order_release);
      return;
    }
    class_set touched;
    take_remote(m, &touched, true);
    drop_kept_pieces(m);
    // A class that took chunks over gives back its wholly free blocks once a
    // quarter of them are: each census then frees a share of what it counts.
    const auto consider = [&m](std::size_t i) {
      const std::int64_t blocks = m.tables.block_count[i];
      if (blocks != 0 && (m.tables.marked[i] == m.tables.chunk_count[i] || 4 * m.tables.full_blocks[i] >= blocks))
        give_back_free_blocks(m, i);
    };
    for (std::size_t w = 0; w < std::size(touched.words); ++w)
      for (std::uint64_t bits = touched.words[w]; bits != 0; bits &= bits - 1)
        consider(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
    for (std::size_t i = 256; touched.beyond && i <= m.max_size; ++i) consider(i);
    if (!holds_anything(m)) m.tear_down();
    m.tables.tending.store(false, std::memory_order_release);
  }
}

void memory_manager::release_idle_blocks() {
  settle_ranges(*this);
  drop_kept_mapping();
  drop_spare_arenas();
  drop_kept_pieces(*this);
  bool any_kept = false;
  for (std::size_t i = 1; i <= max_size; ++i) {
    const std::int64_t blocks = tables.block_count[i];
    if (blocks == 0) continue;
    if (!class_idle(*this, i)) {
      any_kept = true;
      continue;
    }
    free_blocks_keep_foreign(*this, i);
    bytes_held -= blocks * static_cast<std::int64_t>(block_bytes);
  }
  if (!any_kept) bytes_held = large_piece_bytes();
  publish_all();
}

void memory_manager::release_all_blocks() {
  settle_ranges(*this);
  drop_spare_arenas();
  for (std::size_t i = 1; i <= max_size; ++i) free_blocks_keep_foreign(*this, i);
  bytes_held = large_piece_bytes();
}

void memory_manager::forget_free_lists() {
  settle_ranges(*this);
  gather_all_marked(*this);  // the marks go with the lists
  for (std::size_t i = 0; i <= max_size; ++i) tables.free_list[i] = nullptr;
  publish_all();
}

void detail::idle_classes(const memory_manager& m, bool* idle) {
  idle[0] = false;
  for (std::size_t i = 1; i <= m.max_size; ++i) idle[i] = class_idle(m, i);
}

void detail::release_at_exit(memory_manager& m, const bool* idle) {
  for (std::size_t i = 1; i <= m.max_size; ++i)
    if (idle[i]) free_blocks(m, i);
  drop_kept_pieces(m);
  std::free(m.tables.piece_bins);
  m.tables.piece_bins = nullptr;
  std::free(m.tables.last_given);
  m.tables.last_given = nullptr;
  std::free(m.tables.regather_rest);
  m.tables.regather_rest = nullptr;
  std::free(m.tables.gather_from);
  m.tables.gather_from = nullptr;
  std::free(m.tables.chunk_count);
  std::free(m.tables.block_count);
  std::free(m.tables.block_chain);
  std::free(m.tables.free_list);
  std::free(m.tables.marked);
  std::free(m.tables.ranges);
  m.tables.ranges = nullptr;
  std::free(m.tables.last_bulk_use);
  std::free(m.tables.full_blocks);
  std::free(m.tables.class_in_use);
  m.tables.class_in_use = nullptr;
  m.tables.published_in_use.store(0, std::memory_order_relaxed);  // its lists are gone: it counts no more
  m.tables.finished.store(true, std::memory_order_release);       // and no thread uses it any more
  m.tables.marked = nullptr;
  m.tables.last_bulk_use = nullptr;
  m.tables.full_blocks = nullptr;
  m.tables.chunk_count = m.tables.block_count = nullptr;
  m.tables.block_chain = nullptr;
  m.tables.free_list = nullptr;
  m.bytes_held = 0;
}

void memory_manager::tear_down() {
  if (torn_down()) return;
  settle_ranges(*this);
  report_at_exit(*this);
  const auto flags = std::make_unique<bool[]>(max_size + 1);
  idle_classes(*this, flags.get());
  release_at_exit(*this, flags.get());
}

}  // namespace zarn
