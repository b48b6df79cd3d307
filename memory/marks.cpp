// SPDX-License-Identifier: MIT
// Chunks given back in bulk. A long-running program reuses its size classes,
// and a sorted list gives its chain back in key order: a last-in, first-out
// free list would hand those chunks out in an order random in memory, and
// every later list of the class would pay a cache and TLB miss per item.
// So a chain given back (release_chain), and the items that remove_if and
// unique take out (release_marked), are not put on the free list: each chunk
// is marked free in its block's bitmap in the arena's bookkeeping. When the
// class's free list runs empty, the refill gathers the marked chunks in
// address order, lowest block first: a pass over the bitmaps that writes the
// links of the new free list, sequential memory traffic only.
//
// Costs: one walk of a chain when it is given back (cheap when the chain lies
// in address order, as a copy's does); nothing more for release_marked, while
// the caller has the chunk in the cache. Single chunks stay last in, first out,
// and the fast path is unchanged. A chunk of another manager's block is not
// marked (its marks are that manager's): it joins the free list, or with
// bounded memory goes home to that manager (going_home.cpp).
//
// zarn::allocator marks too (mark_if_apart): a node given back away from the
// one before it, and, once a class holds many marked chunks, the class's free
// list, so that a class whose free list was left scattered is gathered back
// into address order (see <zarn/allocator.h>). Its refill takes the marked chunks
// a block at a time (gather_some): a wholly marked block as the class's
// range, handed out by address with no link written, which settle_range puts
// on the free list before any other route or census needs it.
#include <bit>
#include <cstring>
#include <iterator>

#include "internal.h"

namespace zarn {

using namespace detail;

namespace {

// A chunk's index in its block, offset / width for a slot width (a multiple
// of the pointer size) and an offset that is a multiple of it within a block:
// up to default_table_length, the offset times ceil(2^32 / width), shifted
// back, which is exact there and spares a division for every chunk marked.
class chunk_index {
 public:
  constexpr chunk_index() {
    for (std::size_t k = 1; k < std::size(reciprocal_); ++k) {
      const std::uint64_t width = k * sizeof(void*);
      reciprocal_[k] = ((std::uint64_t{1} << 32) + width - 1) / width;
    }
  }
  constexpr std::size_t operator()(std::size_t offset, std::size_t width) const {
    if (width > default_table_length) [[unlikely]]
      return offset / width;  // a manager of a longer table
    return static_cast<std::size_t>((offset * reciprocal_[width / sizeof(void*)]) >> 32);
  }
  // Every width and every offset of a chunk in a block.
  constexpr bool exact() const {
    for (std::size_t width = sizeof(void*); width <= default_table_length; width += sizeof(void*))
      for (std::size_t offset = 0; offset < block_slot_bytes; offset += width)
        if ((*this)(offset, width) != offset / width) return false;
    return true;
  }

 private:
  std::uint64_t reciprocal_[default_table_length / sizeof(void*) + 1] = {};
};
constexpr chunk_index index_in_block;
static_assert(index_in_block.exact());

// Marks a chunk (of slot width width) free in its block's bitmap; true when
// that makes every chunk of the block marked.
[[gnu::always_inline]] inline bool mark(arena_header* a, void* chunk, std::size_t width) {
  const std::uint32_t slot = slot_of(a, chunk);
  const std::size_t k =
      index_in_block(static_cast<std::size_t>(static_cast<char*>(chunk) - slot_start(a, slot)), width);
  std::uint16_t& marked = a->mark_count[slot];
  if (marked == 0) {
    // The block's first mark: what its bits hold is left from before.
    std::memset(a->marks[slot], 0, used_mark_words(a, slot) * sizeof(std::uint64_t));
    ++a->marked_blocks;
  }
  a->marks[slot][k / 64] |= std::uint64_t{1} << (k % 64);
  if (++marked != a->slot_chunks[slot]) return false;
  ++a->full_blocks;
  return true;
}

}  // namespace

namespace {

// mark_chain's walk, which also stops before the chunk stop (null: only at
// last or the null link) and, when regather is set, makes the link that ended
// the walk (stop, or null) the head of the class's free list before the
// chunks of other managers' blocks go in front of it.
[[gnu::always_inline]] inline void mark_walk(memory_manager& m, void* first, void* last, void* stop, std::size_t size,
                                             bool regather) {
  const std::size_t width = slot_width(size);
  void* foreign = nullptr;
  void* foreign_last = nullptr;
  std::int64_t n = 0;
  std::int64_t foreign_n = 0;
  std::int64_t full = 0;
  void* end = nullptr;
  for (void* p = first;;) {
    void* next = p == last ? nullptr : detail::read_link(p);
    arena_header* a = arena_of(p);
    if (a->owner == &m) {
      full += mark(a, p, width) ? 1 : 0;
      ++n;
    } else if (settings.bounded_memory) {
      // Another manager's block, with bounded memory: the chunk goes home.
      add_to_outbox(m, const_cast<memory_manager*>(a->owner), static_cast<char*>(p), static_cast<std::int64_t>(size));
    } else {
      // Another manager's block: its marks are that manager's, so the chunk
      // joins this free list as a single give-back would.
      detail::write_link(p, foreign);
      if (foreign == nullptr) foreign_last = p;
      foreign = p;
      ++foreign_n;
    }
    if (next == nullptr || next == stop) {
      end = next;
      break;
    }
    p = next;
  }
  publish(m, size, m.tables.class_in_use[size] - n - foreign_n);
  m.tables.marked[size] += n;
  m.tables.full_blocks[size] += full;
  m.tables.last_bulk_use[size] = m.tables.fresh_bytes;
  if (regather) m.tables.free_list[size] = end;
  if (foreign != nullptr) {
    detail::write_link(foreign_last, m.tables.free_list[size]);
    m.tables.free_list[size] = foreign;
  }
}

}  // namespace

void detail::mark_chain(memory_manager& m, void* first, void* last, std::size_t size) {
  mark_walk(m, first, last, nullptr, size, false);
}

namespace {

// mark_one's work, inlined where a give-back marks.
[[gnu::always_inline]] inline void mark_given_back(memory_manager& m, void* chunk, std::size_t size) noexcept {
  detail::poison(chunk, slot_width(size));
  if (mark(arena_of(chunk), chunk, slot_width(size))) ++m.tables.full_blocks[size];
  ++m.tables.marked[size];
  publish(m, size, m.tables.class_in_use[size] - 1);
  m.tables.last_bulk_use[size] = m.tables.fresh_bytes;
}

}  // namespace

void detail::mark_one(memory_manager& m, void* chunk, std::size_t size) noexcept { mark_given_back(m, chunk, size); }

namespace {

// Whether chunk (of class size) can be marked in m: a chunk of m's blocks.
bool markable(const memory_manager& m, const void* chunk, std::size_t size) {
#ifdef ZARN_SYSTEM_ALLOCATOR
  (void)m, (void)chunk, (void)size;
  return false;
#else
  return size != 0 && size < m.max_size && arena_of(chunk)->owner == &m;
#endif
}

}  // namespace

bool detail::release_marked(memory_manager& m, void* chunk, std::size_t size) {
  if (!markable(m, chunk, size)) return false;
  mark_one(m, chunk, size);
  return true;
}

namespace {

// Whether a free list starts in address order: each of its first few links
// leads a little way up (within two block slots), as a list that a refill
// gathered does, however many of its chunks were taken since. Such a list
// needs no regather, and marking it again would only make the next refill
// gather it once more.
bool ascending_at(const void* head) {
  constexpr int steps = 4;
  const auto* p = static_cast<const char*>(head);
  for (int k = 0; k < steps; ++k) {
    const auto* next = static_cast<const char*>(detail::read_link(p));
    if (next == nullptr) return true;
    if (next <= p || next - p > static_cast<std::ptrdiff_t>(2 * block_slot_bytes)) return false;
    p = next;
  }
  return true;
}

}  // namespace

bool detail::mark_if_apart(memory_manager& m, void* p, std::size_t bytes, std::uintptr_t before) noexcept {
  // A block's chunks lie from one slot width past its start (the first slot
  // holds the block's link) to within a slot width of block_bytes.
  const std::size_t width = slot_width(bytes);
  const auto at_start = [width](std::uintptr_t a) { return a % block_slot_bytes < 2 * width; };
  const auto at_end = [width](std::uintptr_t a) { return a % block_slot_bytes + 2 * width > block_bytes; };
  const auto across_blocks = [at_start, at_end](std::uintptr_t a, std::uintptr_t b) {
    return (at_start(a) && at_end(b)) || (at_end(a) && at_start(b));
  };
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  void*& head = m.tables.free_list[bytes];
  // The caller pushes a chunk near_head or near_last; next to the head or to
  // before means here the two at the ends of their blocks.
  if (across_blocks(address, before) || across_blocks(address, reinterpret_cast<std::uintptr_t>(head))) return false;
  mark_given_back(m, p, bytes);
  void*& rest = m.tables.regather_rest[bytes];
  if (head != nullptr && head != rest && m.tables.marked[bytes] > m.tables.chunk_count[bytes] / regather_share &&
      !ascending_at(head)) {
    // The free list, scattered at its head, marked too, as far as the last
    // regather left it, in one walk: the next refill gathers every free
    // chunk, and no chunk is walked twice by regathers (what they cannot
    // mark stays behind rest).
    mark_walk(m, head, nullptr, rest, bytes, true);
    rest = head;
    // The walk counted its chunks as given back, but they were free already:
    // the class's figure as a refill would publish it.
    publish(m, bytes, m.tables.chunk_count[bytes] - m.tables.marked[bytes]);
  }
  return true;
}

namespace {

// Turns the marked chunks of one block (slot of a, of class size, width
// apart) into a chain appended to first .. last; the number of chunks.
[[gnu::always_inline]] inline std::int64_t gather_block(memory_manager& m, arena_header* a, std::uint32_t slot,
                                                        std::size_t width, void*& first, void*& last) {
  char* block = slot_start(a, slot);
  std::int64_t n = 0;
  for (std::size_t w = 0, words = used_mark_words(a, slot); w < words; ++w) {
    for (std::uint64_t bits = a->marks[slot][w]; bits != 0; bits &= bits - 1) {
      void* chunk = block + (w * 64 + static_cast<std::size_t>(std::countr_zero(bits))) * width;
      if (last != nullptr)
        detail::write_link(last, chunk);
      else
        first = chunk;
      last = chunk;
      ++n;
    }
  }
  clear_marks(m, a, slot, true);
  return n;
}

}  // namespace

void detail::gather_marked(memory_manager& m, std::size_t size) {
  if (m.tables.marked[size] == 0) return;
  m.tables.last_bulk_use[size] = m.tables.fresh_bytes;
  if (m.tables.regather_rest != nullptr) m.tables.regather_rest[size] = nullptr;
  const std::size_t width = slot_width(size);
  void* first = nullptr;
  void* last = nullptr;
  for (auto* a = static_cast<arena_header*>(m.tables.arenas); a != nullptr; a = a->next) {
    if (a->marked_blocks == 0) continue;
    for (std::uint32_t slot = header_slots; slot < a->carved; ++slot)
      if (a->mark_count[slot] != 0 && a->slot_class[slot] == size) gather_block(m, a, slot, width, first, last);
  }
  detail::write_link(last, m.tables.free_list[size]);
  m.tables.free_list[size] = first;
  m.tables.marked[size] = 0;
}

void detail::gather_some(memory_manager& m, std::size_t size) {
  if (m.tables.gather_from == nullptr) return gather_marked(m, size);
  m.tables.last_bulk_use[size] = m.tables.fresh_bytes;
  m.tables.regather_rest[size] = nullptr;
  const std::size_t width = slot_width(size);
  char*& from = m.tables.gather_from[size];
  void* first = nullptr;
  void* last = nullptr;
  std::int64_t n = 0;
  // From where the last gather stopped to the end of the arenas; once more
  // from the start when that found nothing (the marks lie behind it). The
  // cursor lies in one of m's arenas, or just past its end (give_block and
  // unmap_arenas see to it), so the walk starts in that arena: the arenas'
  // headers share a cache set, and a walk from the first would miss on each
  // of them at every refill.
  for (int round = 0; round < 2 && n == 0; ++round) {
    auto* const first_arena = from != nullptr ? arena_of(from - 1) : static_cast<arena_header*>(m.tables.arenas);
    const auto at = reinterpret_cast<std::uintptr_t>(from);
    for (auto* a = first_arena; a != nullptr; a = a->next) {
      const auto start = reinterpret_cast<std::uintptr_t>(a);
      if (a->marked_blocks == 0 || start + arena_bytes <= at) continue;
      std::uint32_t slot = at > start ? static_cast<std::uint32_t>((at - start) / block_slot_bytes) : 0;
      for (slot = std::max(slot, header_slots); slot < a->carved; ++slot) {
        if (a->mark_count[slot] == 0 || a->slot_class[slot] != size) continue;
        if (a->mark_count[slot] == a->slot_chunks[slot]) {
          if (n != 0) {
            from = slot_start(a, slot);  // the range of the next gather
            goto gathered;
          }
          // Every chunk free: the block is the range, and its marks go (its
          // bits stay, unread, until the block's next first mark).
          char* block = slot_start(a, slot);
          const std::uint16_t chunks = a->slot_chunks[slot];
          clear_marks(m, a, slot, true);
          m.tables.marked[size] -= chunks;
          m.tables.ranges[size] = {block + width, block + (std::size_t{chunks} + 1) * width};
          from = block + block_slot_bytes;
          return;
        }
        n += gather_block(m, a, slot, width, first, last);
        if (n * static_cast<std::int64_t>(width) >= static_cast<std::int64_t>(gather_portion_bytes)) {
          from = slot_start(a, slot) + block_slot_bytes;
          goto gathered;
        }
      }
    }
    from = nullptr;
  }
gathered:
  if (n == 0) return;
  detail::write_link(last, m.tables.free_list[size]);
  m.tables.free_list[size] = first;
  m.tables.marked[size] -= n;
}

void detail::forget_gather_cursors(memory_manager& m, const arena_header* a) {
  if (m.tables.gather_from == nullptr) return;
  for (std::size_t i = 0; i <= m.max_size; ++i) {
    char*& from = m.tables.gather_from[i];
    if (from != nullptr && (a == nullptr || arena_of(from - 1) == a)) from = nullptr;
  }
}

void detail::settle_range(memory_manager& m, std::size_t i) {
  chunk_range& range = m.tables.ranges[i];
  if (range.next == range.end) return;
  const std::size_t width = slot_width(i);
  void* head = m.tables.free_list[i];
  for (char* p = range.end; p != range.next;) {
    p -= width;
    detail::write_link(p, head);
    head = p;
  }
  m.tables.free_list[i] = head;
  range = {};
}

void detail::settle_ranges(memory_manager& m) {
  for (std::size_t i = 1; i < m.max_size; ++i) settle_range(m, i);
}

void detail::gather_all_marked(memory_manager& m) {
  for (std::size_t i = 1; i < m.max_size; ++i) gather_marked(m, i);
}

}  // namespace zarn
