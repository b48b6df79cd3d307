// SPDX-License-Identifier: MIT
// The definitions of list<T>'s sort, merge and unique, out of the class so
// that detail/typed_list.h reads as the interface; built on the internals of
// detail/list_internals.h. Included at the end of detail/typed_list.h.
#pragma once

#include <zarn/detail/list_internals.h>
#include <zarn/detail/list_merge.h>
#include <zarn/detail/typed_list.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>

namespace zarn {

template <class T>
void list<T>::sort() requires detail::less_comparable<T> {
  const int n = dlist::size();
  if (n < 2) return;
  // The element copies the quicksort compares; an element type that cannot
  // be copied is compared in its items.
  using entry = std::conditional_t<std::is_copy_constructible_v<T> && std::is_move_assignable_v<T>,
                                   detail::sort_entry<T>, detail::item_entry<T>>;
  detail::sort_block<entry> a(kept_, static_cast<std::size_t>(n));
  a.fill(*this);
  detail::quick_sort(a.data(), 0, n - 1);
  relink_in_order(static_cast<std::size_t>(n), [&a](std::size_t i) { return a.take(i); });
  a.keep();
}

template <class T>
template <class Compare>
requires std::strict_weak_order<Compare&, const T&, const T&>
void list<T>::sort(Compare comp) {
  const int n = dlist::size();
  if (n < 2) return;
  using entry = detail::cheap_entry<T>;
  detail::sort_block<entry> a(kept_, static_cast<std::size_t>(n));
  a.fill(*this);
  std::stable_sort(a.data(), a.data() + n,
                   [&comp](const entry& x, const entry& y) { return comp(x.sort_key(), y.sort_key()); });
  relink_in_order(static_cast<std::size_t>(n), [&a](std::size_t i) { return a.take(i); });
  a.keep();
}

template <class T>
void list<T>::merge(list& l) requires detail::less_comparable<T> {
  if (std::addressof(l) == this) return;
  dlist_item* const a_tail = tail;
  dlist_item* const b_tail = l.tail;
  dlist_item* a = head;
  dlist_item* b = l.head;
  if (a == nullptr && b == nullptr) return;
  const int sum = (count < 0 || l.count < 0) ? -1 : count + l.count;
  if (b == nullptr || a == nullptr) {
    if (a == nullptr) {  // l's chain as it was, with its kept order
      head = b;
      tail = b_tail;
      std::swap(kept_, l.kept_);
    }
    l.forget_chain();
    l.drop_order();
    count = sum;
    return;
  }
  // The first comparison is made before anything changes.
  const bool b_first = element(b) < element(a);
  // A chain whose kept order agrees with its links prefetches from it; other
  // long chains with recorded counts get a record of their far halves (see
  // detail::chain_record); without memory for it the merge goes on by the
  // links alone, as it does for short or uncounted chains. Long counted
  // chains also write the merged order as they go (detail::merged_order).
  const int a_n = count;
  const int b_n = l.count;
  detail::merged_order order(kept_, a_n, a, l.kept_, b_n, b);
  detail::merge_records records(a_n, b_n, a_tail, b_tail, order.a_order(), order.b_order());
  l.forget_chain();
  count = sum;
  // last: the item placed last; other: the first item not yet placed of the
  // chain not being walked; walking_a: which chain last belongs to. The
  // indices are the items' places in their own chains.
  dlist_item* last = b_first ? b : a;
  dlist_item* other = b_first ? a : b;
  bool walking_a = !b_first;
  detail::chain_record* walked = records.chain(walking_a);
  detail::chain_record* waiting = records.chain(!walking_a);
  int last_index = 0;
  int other_index = 0;
  head = last;
  order.put(last);
  using key_type = std::conditional_t<std::is_trivially_copyable_v<T> && sizeof(T) <= 16, const T, const T&>;
  try {
    do {
      key_type o = element(other);
      dlist_item* s = walked->succ(last, last_index);
      while (s != nullptr && !(o < element(s))) {
        last = s;
        order.put(s);
        ++last_index;
        walked->step(last_index + 1);
        waiting->step(other_index);
        s = walked->succ(last, last_index);
      }
      last->succ = other;
      other->pred = last;
      last = other;
      order.put(other);
      other = s;
      std::swap(walked, waiting);
      const int s_index = last_index + 1;
      last_index = other_index;
      other_index = s_index;
      walking_a = !walking_a;
    } while (other != nullptr);
  } catch (...) {
    // head .. last is merged and runs on through the rest of its own chain;
    // the rest of the other chain, other .. its tail, goes behind that. Every
    // item stays in this list, not in order.
    dlist_item* const walked_tail = walking_a ? a_tail : b_tail;
    walked_tail->succ = other;
    other->pred = walked_tail;
    tail = walking_a ? b_tail : a_tail;
    throw;
  }
  // The chain being walked runs on unchanged to its own end.
  tail = walking_a ? a_tail : b_tail;
  order.finish(*walked, last_index);
}

template <class T>
template <class Compare>
requires std::strict_weak_order<Compare&, const T&, const T&>
void list<T>::merge(list& l, Compare comp) {
  if (std::addressof(l) == this || l.head == nullptr) return;
  const int sum = (count < 0 || l.count < 0) ? -1 : count + l.count;
  // Both counts stay unrecorded until the end, so that a throwing comp
  // leaves two valid lists.
  count = -1;
  l.count = -1;
  // Walks this list; x is the first of its items not yet passed. Each
  // comparison settles one item: l's head goes in front of x, or x is passed
  // (equal elements: x first), so a merge makes at most n + m - 1
  // comparisons. A run of l's items less than x is cut out of l and moved in
  // front of x in one relinking, so l holds exactly the items not yet
  // placed, should comp throw.
  dlist_item* x = head;
  dlist_item* b = l.head;
  for (;;) {
    while (x != nullptr && !comp(std::as_const(element(b)), std::as_const(element(x)))) x = x->succ;
    if (x == nullptr) break;
    dlist_item* z = b;
    while (z->succ != nullptr && comp(std::as_const(element(z->succ)), std::as_const(element(x)))) z = z->succ;
    dlist_item* const next = z->succ;
    move_stretch(x, l, b, z);
    if (next == nullptr) break;
    // The run ended at an item of l not less than x: x is passed.
    b = next;
    x = x->succ;
  }
  if (l.head != nullptr) move_stretch(nullptr, l, l.head, l.tail);
  count = sum;
  l.count = 0;
}

template <class T>
auto list<T>::unique() -> size_type requires detail::equality_comparable<T> {
  auto equal = [](const T& x, const T& y) -> bool { return x == y; };
  if (dlist_item* const* at = order_at_head(); at != nullptr) return unique_in_order(at);
  const int n = count;
  if (n < 4) return unique(equal);  // short, or the count unrecorded
  // Number each pair of neighbours by its right item, 1 .. n - 1. The front
  // walk takes the pairs upward as unique(pred) does; the back walk takes
  // them downward from the tail and drops the right item of an equal pair.
  // For an equality that is an equivalence both drop exactly the items equal
  // to their left neighbour, and each pair is compared once. Walking from
  // both ends keeps two chains of loads in flight. The walks stop a pair
  // apart, so that neither reads an item the other has dropped; the front
  // walk takes what is left.
  removal_chain gone(*this);
  dlist_item* kept = head;     // the front walk's last kept item
  dlist_item* x = kept->succ;  // the right item of pair front
  dlist_item* back = tail;     // the right item of pair rear
  int front = 1;
  int rear = n - 1;
  auto front_step = [&] {
    dlist_item* const x_succ = x->succ;
    if (equal(std::as_const(element(kept)), std::as_const(element(x))))
      gone.take(x);
    else
      kept = x;
    x = x_succ;
  };
  for (; front + 1 < rear; ++front, --rear) {
    front_step();
    dlist_item* const back_pred = back->pred;
    if (equal(std::as_const(element(back_pred)), std::as_const(element(back)))) gone.take(back);
    back = back_pred;
  }
  for (; front <= rear; ++front) front_step();
  return gone.removed();
}

template <class T>
auto list<T>::unique_in_order(dlist_item* const* at) -> size_type requires detail::equality_comparable<T> {
  // One walk from the head, prefetching from the kept order while it agrees
  // with the links; the items kept are written back to the front of the
  // order (slot k, never ahead of the slot being read), so that the walks
  // after this one have their order too.
  removal_chain gone(*this);
  dlist_item** const out = kept_->items();
  detail::order_cursor c(at);
  dlist_item* kept = head;
  std::size_t k = 1;  // out[0] is head
  for (dlist_item* x = c.step(head->succ); x != nullptr;) {
    const bool in_order = c.at() != nullptr;
    dlist_item* const next = c.step(x->succ);
    if (std::as_const(element(kept)) == std::as_const(element(x))) {
      gone.take(x);
    } else {
      kept = x;
      if (in_order) out[k++] = x;
    }
    x = next;
  }
  kept_->end_at(k);
  shrink_order();
  return gone.removed();
}

template <class T>
template <class BinaryPred>
requires std::predicate<BinaryPred&, const T&, const T&>
auto list<T>::unique(BinaryPred pred) -> size_type {
  dlist_item* p = head;
  if (p == nullptr) return 0;
  removal_chain gone(*this);
  detail::order_cursor order(order_at_head());
  for (dlist_item* x = order.step(p->succ); x != nullptr;) {
    dlist_item* const n = order.step(x->succ);
    if (pred(std::as_const(element(p)), std::as_const(element(x))))
      gone.take(x, detail::holds_no_state<BinaryPred>);
    else
      p = x;
    x = n;
  }
  return gone.removed();
}

}  // namespace zarn
