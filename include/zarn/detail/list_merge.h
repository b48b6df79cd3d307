// SPDX-License-Identifier: MIT
// The internals of list<T>::merge(l): the records of the chains ahead of the
// merge and the merged order it keeps. Included through <zarn/list.h>.
#pragma once

#include <zarn/detail/dlist_core.h>
#include <zarn/detail/kept_order.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace zarn::detail {

// One chain of a merge, with the part ahead of the merge recorded from the
// tail backwards. A merge waits on each item's link before it can look at the
// next item, a miss per item on a chain whose order is not its memory order.
// A chain with a kept order that agrees with its links prefetches from it
// (order_cursor) and needs no record. Otherwise the record is written one
// item per step of the merge, by a second walk from the tail that runs beside
// it, and once the merge reaches the recorded part it finds each successor in
// the record, where the item after next is known before the next one is
// loaded. The record only reads links (pred), of items the merge has not
// reached, and gives the same successor as the link would.
class chain_record {
 public:
  // record: room for capacity items; n: the chain's length; tail: its last
  // item; order: the slot of the chain's head in its kept order, or null.
  chain_record(dlist_item** record, int capacity, int n, dlist_item* tail, dlist_item* const* order) noexcept
      : record_(record), capacity_(capacity), n_(n), to_record_(tail), cursor_(order) {}

  // The successor of x, the chain's item at (0-based) index i. Called for
  // the chain's items in turn, each once.
  dlist_item* succ(const dlist_item* x, int i) noexcept {
    const int k = n_ - 2 - i;  // where x's successor is in the record
    if (k >= recorded_) return cursor_.step(x->succ);
    if (k < 0) return nullptr;
    if (k >= prefetch_distance) __builtin_prefetch(record_[k - prefetch_distance]);
    return record_[k];
  }

  // Records one more item, while the record has room and the item lies
  // beyond index front, the first item of the chain the merge has not placed.
  void step(int front) noexcept {
    if (recorded_ < capacity_ && n_ - recorded_ - 1 > front) {
      record_[recorded_++] = to_record_;
      to_record_ = to_record_->pred;
    }
  }

  // The slot, in the chain's kept order, of the last item succ returned;
  // null when the chain has no order or it stopped agreeing with the links.
  dlist_item* const* order_at() const noexcept { return cursor_.at(); }
  int length() const noexcept { return n_; }

 private:
  static constexpr int prefetch_distance = 8;
  dlist_item** record_;
  int capacity_;
  int n_;
  int recorded_ = 0;
  dlist_item* to_record_;
  order_cursor cursor_;
};

// Chains of a merge of merge_record_min items or more together, with both
// lengths known, get a record (chain_record) up to half their length each
// when they have no kept order, and the merged order is kept.
inline constexpr int merge_record_min = 4096;

// The two chain records of a merge, in one array from acquire_array (for the
// chains without a kept order); otherwise, or when the array cannot be had,
// each record is empty and the merge follows the links.
class merge_records {
 public:
  merge_records(int a_n, int b_n, dlist_item* a_tail, dlist_item* b_tail, dlist_item* const* a_order,
                dlist_item* const* b_order) noexcept
      : a_(nullptr, 0, unknown_length, nullptr, nullptr), b_(nullptr, 0, unknown_length, nullptr, nullptr) {
    if (a_n < 0 || b_n < 0) return;
    a_ = chain_record(nullptr, 0, a_n, a_tail, a_order);
    b_ = chain_record(nullptr, 0, b_n, b_tail, b_order);
    if (std::int64_t{a_n} + b_n < merge_record_min) return;
    const int a_room = a_order != nullptr ? 0 : a_n / 2;
    const int b_room = b_order != nullptr ? 0 : b_n / 2;
    if (a_room + b_room == 0) return;
    // The record holds item pointers: the pointer's size is meant.
    bytes_ = sizeof(dlist_item*) * static_cast<std::size_t>(a_room + b_room);  // NOLINT(bugprone-sizeof-expression)
    try {
      array_ = static_cast<dlist_item**>(acquire_array(bytes_));
    } catch (const std::bad_alloc&) {
      return;
    }
    a_ = chain_record(array_, a_room, a_n, a_tail, a_order);
    b_ = chain_record(array_ + a_room, b_room, b_n, b_tail, b_order);
  }
  merge_records(const merge_records&) = delete;
  merge_records& operator=(const merge_records&) = delete;
  ~merge_records() {
    if (array_ != nullptr) release_array(array_, bytes_);
  }
  chain_record* chain(bool of_a) noexcept { return of_a ? &a_ : &b_; }

 private:
  // A length no index reaches: every successor comes from the links.
  static constexpr int unknown_length = std::numeric_limits<int>::max();
  chain_record a_;
  chain_record b_;
  dlist_item** array_ = nullptr;
  std::size_t bytes_ = 0;
};

// The merged order a merge of two chains writes as it places the items, in
// the first list's block when it has room, else in the second's, else in a
// new one (none for short or uncounted chains, or when orders are not kept).
// A chain whose kept order agrees with its links at its head has it moved to
// the far end of the output block first, so that the merged order, written
// from the front, never overtakes the slots still to be read. finish() makes
// the output the first list's kept order and gives back the other blocks.
class merged_order {
 public:
  merged_order(kept_order*& a, int a_n, const dlist_item* a_head, kept_order*& b, int b_n,
               const dlist_item* b_head) noexcept
      : a_(a), b_(b) {
    a_at_ = order_at(a, a_n, a_head);
    b_at_ = order_at(b, b_n, b_head);
    if (a_n < 0 || b_n < 0 || std::int64_t{a_n} + b_n < merge_record_min || !keeping_orders()) return;
    const std::size_t total = static_cast<std::size_t>(a_n) + static_cast<std::size_t>(b_n);
    const std::size_t need = total + 1 + kept_order::prefetch_pad;
    if (a != nullptr && a->slots() >= need) {
      out_block_ = a;
      a_at_ = move_to_end(a, a_at_, static_cast<std::size_t>(a_n));
    } else if (b != nullptr && b->slots() >= need) {
      out_block_ = b;
      b_at_ = move_to_end(b, b_at_, static_cast<std::size_t>(b_n));
    } else {
      out_block_ = kept_order::make(need);
      if (out_block_ == nullptr) return;
    }
    out_ = out_block_->items();
  }
  merged_order(const merged_order&) = delete;
  merged_order& operator=(const merged_order&) = delete;
  // Unfinished (a comparison threw): no order survives.
  ~merged_order() {
    if (finished_) return;
    if (out_block_ != nullptr && out_block_ != a_ && out_block_ != b_) kept_order::release(out_block_);
    kept_order::release(a_);
    kept_order::release(b_);
    a_ = b_ = nullptr;
  }

  // The slots of the chains' heads in their kept orders (null: none).
  dlist_item* const* a_order() const noexcept { return a_at_; }
  dlist_item* const* b_order() const noexcept { return b_at_; }

  // x is the next item of the merged chain.
  void put(dlist_item* x) noexcept {
    if (out_ != nullptr) out_[k_++] = x;
  }
  // The merged chain runs on through the rest of chain c, unvisited: taken
  // from c's kept order when it still agrees, else the order ends here.
  void finish(const chain_record& c, int last_index) noexcept {
    finished_ = true;
    if (out_ != nullptr) {
      if (dlist_item* const* at = c.order_at(); at != nullptr) {
        const auto rest = static_cast<std::size_t>(c.length() - last_index - 1);
        std::memmove(out_ + k_, at + 1, rest * kept_order::slot_bytes);
        k_ += rest;
      }
      out_block_->end_at(k_);
    }
    if (out_block_ != a_) kept_order::release(a_);
    if (out_block_ != b_) kept_order::release(b_);
    a_ = out_block_;
    b_ = nullptr;
  }

 private:
  static dlist_item* const* order_at(kept_order* o, int n, const dlist_item* head) noexcept {
    if (o == nullptr || n <= 0 || o->length != static_cast<std::size_t>(n)) return nullptr;
    dlist_item* const* const items = o->items();
    return items[0] == head ? items : nullptr;
  }
  // Moves the order at (n items, the terminating null and the padding) to
  // the end of o's slots; its new place, or null when there was none.
  static dlist_item* const* move_to_end(kept_order* o, dlist_item* const* at, std::size_t n) noexcept {
    if (at == nullptr) return nullptr;
    const std::size_t span = n + 1 + kept_order::prefetch_pad;
    dlist_item** const to = o->items() + (o->slots() - span);
    std::memmove(to, at, span * kept_order::slot_bytes);
    o->length = 0;  // the front is the merged order's from now on
    return to;
  }

  kept_order*& a_;
  kept_order*& b_;
  dlist_item* const* a_at_ = nullptr;
  dlist_item* const* b_at_ = nullptr;
  kept_order* out_block_ = nullptr;
  dlist_item** out_ = nullptr;
  std::size_t k_ = 0;
  bool finished_ = false;
};

}  // namespace zarn::detail
