// SPDX-License-Identifier: MIT
// The kept order of a list: the items' addresses in the order the last sort,
// merge or unique left them, and the cursor through which walks read their
// coming items from it. Included through <zarn/list.h>.
#pragma once

#include <atomic>
#include <cstddef>

namespace zarn {

struct dlist_item;

namespace detail {

// The order in which a list's last sort, merge or unique left its items: the
// items' addresses, head first, in one block from acquire_array that the
// list owns. A walk that knows its coming items' addresses has them on the
// way (prefetched) instead of waiting for each link to arrive from memory.
//
// The order is a hint, never the truth: a walk reads the link it would
// follow, and goes on with order[i + 1] (and prefetches further ahead) only
// while the two are equal (order_cursor). So a relink after the order was
// kept (splice, insert, erase, reverse_items, swap, a merge into another
// list, a write to the links by hand) can cost the look-ahead from that
// point on, never a wrong item.
//
// Layout: this header, prefetch_pad null slots, then the slots themselves:
// order[0 .. length) the items, order[length .. length + prefetch_pad] null,
// whatever follows up to the block's end unspecified. The slots are also the
// sort's working array (entries of any size from 8 bytes), which is why
// their number is not tied to length.
struct kept_order {
  // How far ahead (in items) a walk prefetches.
  static constexpr std::size_t prefetch_pad = 32;
  // How far ahead a sort's fill prefetches: each of its steps takes less
  // time than a walk's, so prefetch_pad items ahead arrive too late.
  static constexpr std::size_t fill_ahead = 64;
  // The bytes of one slot: an item's address.
  static constexpr std::size_t slot_bytes = sizeof(void*);

  std::size_t bytes;   // the block's size, as acquire_array gave it
  std::size_t length;  // the items recorded

  // The first slot, order[0].
  dlist_item** items() noexcept { return reinterpret_cast<dlist_item**>(reinterpret_cast<char*>(this) + slots_offset); }
  // Slots from items() to the block's end.
  std::size_t slots() const noexcept { return (bytes - slots_offset) / slot_bytes; }
  // Ends the order after its first n items (n no more than slots() - 1 -
  // prefetch_pad).
  void end_at(std::size_t n) noexcept {
    length = n;
    dlist_item** const o = items();
    for (std::size_t k = 0; k <= prefetch_pad; ++k) o[n + k] = nullptr;
  }

  // The block for n slots (header and front padding added); null when the
  // memory cannot be had. length 0.
  static kept_order* make(std::size_t n) noexcept;
  // Gives b back (null does nothing).
  static void release(kept_order* b) noexcept;

  // Header and the front padding, whose null slots bound a backward look-ahead.
  static constexpr std::size_t slots_offset = 2 * sizeof(std::size_t) + prefetch_pad * slot_bytes;
};

// A walk's place in a kept order: at(), the slot of the item the walk is at,
// or null once the order and the links disagree (or when there was no order).
// Constant time per step: a load of the next slot, a compare, a prefetch.
class order_cursor {
 public:
  order_cursor() noexcept = default;
  // at: the slot of the walk's current item (its address must be *at).
  explicit order_cursor(dlist_item* const* at) noexcept : at_(at) {}

  // The walk moves on from its current item, whose succ link is next (null
  // at the tail); answers the item to move to, which is next. While the
  // order agrees with the link, the answer is read from the order, so that
  // the step after this one need not wait for the link to arrive from
  // memory (the compare with the link is predicted, not waited for), and the
  // item prefetch_pad ahead is prefetched. A disagreement ends the order's
  // use for the rest of the walk: the links alone decide from there.
  dlist_item* step(dlist_item* next) noexcept {
    if (at_ == nullptr) return next;
    if (at_[1] != next) [[unlikely]] {  // relinked since the order was kept
      at_ = nullptr;
      return next;
    }
    ++at_;
    __builtin_prefetch(at_[kept_order::prefetch_pad]);
    dlist_item* x = *at_;
    // Hides that x equals next, so that the compiler keeps the address read
    // from the order instead of the link's.
    asm("" : "+r"(x));
    return x;
  }
  dlist_item* const* at() const noexcept { return at_; }

 private:
  dlist_item* const* at_ = nullptr;
};

// Whether sort, merge and unique keep an order for the walks after them
// (detail::kept_order). On by default; benchmarks and tests turn it off to
// compare. Read once per call (relaxed: nothing is published through it).
inline std::atomic<bool> keep_list_orders{true};
inline bool keeping_orders() noexcept { return keep_list_orders.load(std::memory_order_relaxed); }

}  // namespace detail
}  // namespace zarn
