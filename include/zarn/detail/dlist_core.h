// SPDX-License-Identifier: MIT
// The untyped doubly linked list: dlist_item, dlist and the reports of the
// unit _dlist. Included through <zarn/list.h>.
#pragma once

#include <zarn/detail/kept_order.h>
#include <zarn/memory.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <ostream>
#include <utility>
#include <version>

namespace zarn {

// One node of a chain. The typed item continues with the element right after
// pred (offset sizeof(dlist_item)); succ is the item's first word, so a chain
// linked through succ is also a chain for release_chain.
struct dlist_item {
  dlist_item* succ;  // the next item; null at the last item
  dlist_item* pred;  // the previous item; null at the first item
};

namespace detail {
// Reports of dlist (unit _dlist); each returns only when a replacement error
// handler returns.
[[gnu::cold, gnu::noinline]] void report_insert_dir();
[[gnu::cold, gnu::noinline]] void report_pop_empty();
[[gnu::cold, gnu::noinline]] void report_pop_back_empty();
[[gnu::cold, gnu::noinline]] void report_nil_item();

// Steps of read and print shared by dlist and list<T>.
// Writes s (null: nothing) to standard output.
void write_console(const char* s);
// Skips white space in in, except a character equal to d when d != -1.
// True when an element follows (its first character is left unread); false
// when in has failed or ended, or when d was met (d is consumed).
bool skip_to_element(std::istream& in, int d);
}  // namespace detail

// The untyped list header. Owns the chain head .. tail.
//
// Invariants (links_consistent in the tests checks them):
//   head == nullptr <=> tail == nullptr
//   head->pred == nullptr, tail->succ == nullptr
//   following succ from head reaches tail; pred is the same chain backwards
//   count >= 0  =>  count == number of items
//
// Errors are reported through error_handler; an operation that reports does
// nothing else (should a replacement handler return, it returns null).
class dlist {
 public:
  // Directions of insert (and of the reorganising operations).
  static constexpr int after = 0;
  static constexpr int before = 1;

  // The answers of element_type_code: int and double elements have codes of
  // their own; every other element type, and a plain dlist, answer
  // other_elements. The values are part of the interface.
  enum element_code : int { other_elements = 0, int_elements = 3, double_elements = 6 };

  dlist_item* head = nullptr;
  dlist_item* tail = nullptr;
  // Number of items when >= 0; negative: unrecorded. A cache, so it may be
  // stored by const operations (size, and copying from a list); those reach
  // it only through relaxed atomic accesses (load_count, store_count), so
  // const operations may run on one list from several threads at once.
  mutable int count = 0;

  dlist() noexcept = default;
  // Clones l's items in order with l's clone_item. Recounts l first when its
  // count is unrecorded (and stores the count in l). If a clone fails, the
  // clones made so far are destroyed with l's operations and the failure
  // propagates.
  dlist(const dlist& l);
  // Taking constructor: takes l's head, tail and count as they are; l ends
  // empty with count 0. Nothing is copied. Constant time.
  dlist(dlist&& l) noexcept { take_chain(l); }
  // Nothing when l is this list; otherwise clear(), then copies l as the copy
  // constructor does but with this list's own clone_item.
  dlist& operator=(const dlist& l);
  // Nothing when l is this list; otherwise clear(), then takes l's chain over
  // as the taking constructor does.
  dlist& operator=(dlist&& l) noexcept;
  // Runs clear() with the operations of dlist itself: a typed list has
  // emptied itself by then (two-stage destruction).
  virtual ~dlist();

  // Empties the list without touching its items, which now belong elsewhere:
  // head and tail null, count 0.
  void forget_chain() noexcept {
    head = tail = nullptr;
    count = 0;
  }
  // Takes l's head, tail, count and kept order as they are (this list must
  // hold no items; an order it kept is given back); l forgets its chain.
  // Constant time.
  void take_chain(dlist& l) noexcept {
    head = l.head;
    tail = l.tail;
    count = l.count;
    l.forget_chain();
    std::swap(kept_, l.kept_);
    l.drop_order();
  }

  // ------------------------------------------------------- element operations
  // The table a typed list replaces; the comments give the untyped defaults.
  virtual int bucket_key(const dlist_item* x) const;                    // 0
  virtual dlist_item* clone_item(const dlist_item* x) const;            // null
  virtual dlist_item* read_item(std::istream& in) const;                // null
  virtual void print_item(const dlist_item* x, std::ostream& out) const;  // writes nothing
  virtual void clear_element(dlist_item* x) const;                      // nothing
  virtual void swap_elements(dlist_item* x, dlist_item* y) const;       // nothing
  virtual int item_size() const;                                        // 0
  virtual int element_type_code() const;                                // other_elements
  virtual bool clears_elements() const;                                 // false

  // ------------------------------------------------------------------ queries
  bool empty() const noexcept { return head == nullptr; }
  // Walks the chain and stores the number of items. O(n).
  int recount() const noexcept {
    int n = 0;
    for (const dlist_item* p = head; p != nullptr; p = p->succ) ++n;
    store_count(n);
    return n;
  }
  // count, after recount() when it is unrecorded. Safe to call from several
  // threads at once on a list that none of them changes.
  int size() const noexcept {
    const int n = load_count();
    return n < 0 ? recount() : n;
  }

  // Exchanges head, tail, count and kept orders with l; the element
  // operations stay.
  void swap_contents(dlist& l) noexcept {
    std::swap(head, l.head);
    std::swap(tail, l.tail);
    std::swap(count, l.count);
    std::swap(kept_, l.kept_);
  }

  // ------------------------------------------------------------------ linking
  // x must not be in a list; its links are overwritten. Each returns x and
  // adds one to a recorded count. Constant time, no allocation.

  // Links x in front of head.
  dlist_item* push(dlist_item* x) noexcept {
    link_between(x, x, nullptr, head);
    count_one();
    return x;
  }

  // Links x behind tail.
  dlist_item* push_back(dlist_item* x) noexcept {
    link_between(x, x, tail, nullptr);
    count_one();
    return x;
  }

  // Links x after (dir == after) or before (dir == before) pos; behind tail
  // when pos is null, whatever dir. Another dir is reported (error 1).
  dlist_item* insert(dlist_item* x, dlist_item* pos, int dir) {
    if (dir != after && dir != before) [[unlikely]] {
      detail::report_insert_dir();
      return nullptr;
    }
    if (pos == nullptr) return push_back(x);
    if (dir == after)
      link_between(x, x, pos, pos->succ);
    else
      link_between(x, x, pos->pred, pos);
    count_one();
    return x;
  }

  // ---------------------------------------------------------------- unlinking
  // Each returns the unlinked item with its own succ and pred as they were and
  // does not release it: the caller disposes of it. A recorded count goes down
  // by one; an unrecorded count stays unrecorded. Constant time.

  // Unlinks head. An empty list is reported (error 1).
  dlist_item* pop() {
    dlist_item* x = head;
    if (x == nullptr) [[unlikely]] {
      detail::report_pop_empty();
      return nullptr;
    }
    unlink_between(nullptr, x->succ);
    uncount_one();
    return x;
  }

  // Unlinks tail. An empty list is reported (error 1).
  dlist_item* pop_back() {
    dlist_item* x = tail;
    if (x == nullptr) [[unlikely]] {
      detail::report_pop_back_empty();
      return nullptr;
    }
    unlink_between(x->pred, nullptr);
    uncount_one();
    return x;
  }

  // Unlinks x from anywhere in this list. A null x is reported (error 999).
  dlist_item* remove_item(dlist_item* x) {
    if (x == nullptr) [[unlikely]] {
      detail::report_nil_item();
      return nullptr;
    }
    unlink_item(x);
    return x;
  }

  // Requires: x == p->succ and n == x->succ (n may be null). Unlinks x; checks
  // nothing. The step unique repeats.
  dlist_item* remove_after(dlist_item* p, dlist_item* x, dlist_item* n) noexcept {
    unlink_between(p, n);
    uncount_one();
    return x;
  }

  // --------------------------------------------------------------- whole list
  // Destroys every element (clear_element on each, when clears_elements()) and
  // gives the chain back with one release_chain of item_size() bytes; then
  // head, tail null and count 0. An empty list is left as it is, count
  // included. A list whose item_size() is 0 (a plain dlist) cannot give items
  // back: it forgets them.
  void clear();

  // Reverses the order of the items by exchanging succ and pred in each: one
  // pass, no element touched, count unchanged.
  void reverse_items() noexcept {
    if (head == nullptr) return;
    std::swap(head, tail);
    for (dlist_item* p = tail; p != nullptr;) {
      dlist_item* next = p->succ;
      p->succ = p->pred;
      p->pred = next;
      p = next;
    }
  }

  // ------------------------------------------------------------ reorganising
  // Cutting, joining, moving and reordering stretches of items. Apart from
  // reverse (swap_elements), print and read (print_item, read_item),
  // joined_copy (clone_item) and the clearing of split's targets, none of
  // them touches an element or acquires an item: they rewrite links and the
  // head, tail and count of the lists involved. Positions must be items of
  // the list they are used with; an item of another list is not detected.
  // Errors are reported (error 1, unit _dlist) before anything changes.
  // Temporaries are plain dlists, always emptied before they are destroyed.

  // The item at position i, 0 at head. Requires 0 <= i < size() (an
  // unrecorded count is recounted first); otherwise reported. O(i).
  dlist_item* get_item(int i) const;

  // Follows succ (step_forward) or pred (step_backward) from x at most n
  // times, stopping early at null; returns where it stopped, null when it ran
  // off the end. x may be null; n <= 0 returns x. O(n).
  static dlist_item* step_forward(dlist_item* x, int n) noexcept {
    for (; x != nullptr && n > 0; --n) x = x->succ;
    return x;
  }
  static dlist_item* step_backward(dlist_item* x, int n) noexcept {
    for (; x != nullptr && n > 0; --n) x = x->pred;
    return x;
  }

  // x becomes head (move_to_front) or tail (move_to_back); the other items
  // keep their order and count is unchanged. A null x is reported. O(1).
  void move_to_front(dlist_item* x);
  void move_to_back(dlist_item* x);

  // Moves all of l's items behind tail (dir == after) or in front of head
  // (dir == before); l ends empty with count 0. An empty list takes over l's
  // head, tail and count as they are (dir is not examined); otherwise count
  // becomes the sum, or -1 when either count is unrecorded, and another dir
  // is reported. l == this does nothing. O(1).
  void conc(dlist& l, int dir = after);

  // Distributes this list's items over l1 and l2, cutting at x: with after,
  // l1 gets head .. x and l2 the items behind x; with before, l1 gets the
  // items in front of x and l2 x .. tail; with x null, l1 gets nothing and
  // l2 everything. l1 or l2 may be this list; any other target is cleared
  // first through its own operations (a typed target destroys its elements).
  // This list ends empty unless it is a target; both targets end with count
  // -1. Reported, in this order: this list empty, l1 == l2, dir neither
  // after nor before. O(1) apart from clearing the targets.
  void split(dlist_item* x, dlist& l1, dlist& l2, int dir = after);

  // Moves a stretch into l (cleared first) and closes the gap: with
  // inclusive, a .. b; otherwise the items strictly between a and b (none
  // when b == a). b null: the stretch runs to tail; a null: it starts at
  // head. Both lists end with count -1. Errors are those of split (this list
  // empty, l == this). O(1) apart from clearing l.
  void extract_range(dlist_item* a, dlist_item* b, dlist& l, bool inclusive = true);

  // Moves all of l's items in front of pos (behind tail when pos is null); l
  // ends empty. l == this is reported. An empty l changes nothing, counts
  // included; pos null is conc(l, after); otherwise count becomes -1. O(1).
  void splice(dlist_item* pos, dlist& l);
  // Moves l's items from a up to but not including b in front of pos (behind
  // tail when pos is null); a null: from l's head; b null: to l's tail. l may
  // be this list when pos is not inside the stretch. Counts of both lists
  // become -1 (nothing changes when l is empty). O(1).
  void splice(dlist_item* pos, dlist& l, dlist_item* a, dlist_item* b);
  // Moves the single item x of l in front of pos (behind tail when pos is
  // null). Nothing happens when x is null, or when x already stands there
  // (l is this list and pos is x or x's successor). Recorded counts stay
  // exact: l's goes down by one, this list's up by one. O(1).
  void splice(dlist_item* pos, dlist& l, dlist_item* x);

  // Requires: first .. last a stretch of l (first not after last), pos an
  // item of this list outside that stretch, or null for behind tail. Moves
  // the stretch in front of pos, relinking four neighbours; neither count is
  // touched (the caller, who knows the length, sets them). O(1).
  void move_stretch(dlist_item* pos, dlist& l, dlist_item* first, dlist_item* last) noexcept {
    l.unlink_between(first->pred, last->succ);
    // pos->pred is read only after the cut, which changes it when l is this
    // list and pos follows the stretch.
    link_between(first, last, pos != nullptr ? pos->pred : tail, pos);
  }

  // Reverses the order of the elements by exchanging them (swap_elements)
  // from both ends inward; items stay where they are. reverse() covers the
  // whole list (an empty list is left alone); reverse(a, b) the range a .. b,
  // b null meaning tail. Requires a not after b. A null a, or a walk that
  // runs off the list before the two ends meet, is reported (the elements
  // exchanged by then stay exchanged). O(length of the range).
  void reverse();
  void reverse(dlist_item* a, dlist_item* b);

  // Reverses the stretch a .. b (both included) by relinking its items; b
  // null means tail, a == b does nothing. Reported: an empty list, a null a,
  // b not at or after a. count ends exact (recounted when unrecorded).
  // Elements are not touched. O(n).
  void reverse_items(dlist_item* a, dlist_item* b);

  // Relinks the items in a uniformly random order (Fisher-Yates), drawing
  // from a private clock-seeded random_generator; count unchanged (recounted
  // when unrecorded). One array of item pointers from allocate_vector. O(n).
  void shuffle_items();

  // Requires: v holds exactly size() items, every item of this list once.
  // Relinks the list to hold them in the order of v; count unchanged. O(n).
  void relink_from_array(dlist_item* const* v);

  // A new list holding copies of this list's elements followed by copies of
  // l's, all made with l's clone_item; its count is exact. The result has the
  // untyped operations: it cannot dispose of its items, so a typed caller
  // hands it to a typed owner (list<T>::joined_copy does). If a clone fails,
  // the clones made so far are disposed of with l's operations and the
  // failure propagates. l may be this list. O(n + size of l).
  dlist joined_copy(const dlist& l) const;

  // Writes the elements with print_item to out, sep between two elements
  // (none before the first), then flushes out.
  void print(std::ostream& out, char sep = ' ') const;
  // Writes s to standard output, then for each element sep and the element
  // (print_item) to out, then flushes out.
  void print(const char* s, std::ostream& out, char sep = ' ') const;
  // Writes s to standard output, clears the list, then appends elements
  // made by read_item until in fails or ends, until the character d is met
  // (when d != -1; d is consumed, and white space equal to d is not
  // skipped), or until read_item yields no item.
  void read(std::istream& in, const char* s = "", int d = -1);

  // -------------------------------------------------------------- bucket sort
  // Stable distribution sort on bucket_key: ascending, equal keys keep their
  // order, count unchanged. Every key must lie in [i, j]. Two tables of
  // j - i + 1 item pointers (first and last item of each bucket) from
  // allocate_vector; time O(n + j - i), one bucket_key call per item.
  // A range far wider than the list (more than 4 n + 65536 keys) is sorted
  // instead through an array of (key, item) pairs, radix sorted: the same
  // result and the same calls, in O(n) time and memory.
  // A key outside [i, j] (every key when j < i) is reported as error 4,
  // "bucket_sort: value <key> out of range", after the tables are given back
  // and the list is whole again: the items keyed so far, in key order,
  // followed by the offending item and the rest in their old order. A key
  // function that throws leaves the list whole in the same way (or, through
  // the pair array, unchanged) and the exception goes on.
  void bucket_sort(int i, int j);
  // bucket_sort(min key, max key): two bucket_key calls per item. An empty
  // list is left alone.
  void bucket_sort();

 private:
  // The key ranges up to this width always get a table.
  static constexpr std::uint64_t wide_key_range_slack = 65536;
  // True when a range of width keys is too wide for a table: wider than
  // 4 n + wide_key_range_slack for the n items. Walks only when it must.
  bool bucket_range_too_wide(std::uint64_t width) const noexcept;
  // bucket_sort(i, j) through a radix-sorted array of (key, item) pairs.
  void key_array_sort(int i, int j);

 protected:
  // ------------------------------------------------------------ kept order
  // The order the last sort, merge or unique left the items in (see
  // detail::kept_order); null when none is kept. Owned by this list: given
  // back by clear(), destruction and the next sort; carried along by the
  // taking constructor and assignment and by swap. Never copied.
  detail::kept_order* kept_ = nullptr;

  // Gives the kept order back.
  void drop_order() noexcept {
    if (kept_ != nullptr) [[unlikely]] {
      detail::kept_order::release(kept_);
      kept_ = nullptr;
    }
  }
  // Moves a kept order that fills less than a quarter of a block of
  // arena_bytes or more to a block of its size, so that a list which has
  // shrunk (unique, say) does not hold its sort's array.
  void shrink_order() noexcept;
  // The slot of head in the kept order, when the order starts there; else
  // null. A cursor made from it follows the order while it agrees with the
  // links.
  dlist_item* const* order_at_head() const noexcept {
    if (kept_ == nullptr || head == nullptr) [[likely]]
      return nullptr;
    dlist_item* const* const o = kept_->items();
    return o[0] == head && kept_->length != 0 ? o : nullptr;
  }

  // ------------------------------------------------------- the link surgery
  // Every linking and unlinking of items goes through these two; neither
  // touches count. A null neighbour stands for the end of the chain, so the
  // empty list, head and tail need no cases of their own.

  // Requires: first .. last a chain in no list (first == last for a single
  // item), p and s neighbours in this list (s == p->succ; p null: in front of
  // head; s null: behind tail). Links the chain between them. O(1).
  void link_between(dlist_item* first, dlist_item* last, dlist_item* p, dlist_item* s) noexcept {
    first->pred = p;
    last->succ = s;
    if (p != nullptr)
      p->succ = first;
    else
      head = first;
    if (s != nullptr)
      s->pred = last;
    else
      tail = last;
  }

  // Requires: p before s in this list (p null: from head; s null: to tail).
  // Makes p and s neighbours: the items between them leave the chain and
  // keep their own links as they were. O(1).
  void unlink_between(dlist_item* p, dlist_item* s) noexcept {
    if (p != nullptr)
      p->succ = s;
    else
      head = s;
    if (s != nullptr)
      s->pred = p;
    else
      tail = p;
  }

  // A recorded count goes up by one; an unrecorded one stays unrecorded.
  void count_one() noexcept {
    if (count >= 0) ++count;
  }
  // A recorded count goes down by one; an unrecorded one stays as it is (so
  // it can never wrap round to a non-negative value).
  void uncount_one() noexcept {
    if (count > 0) --count;
  }

  // Unlinks x, an item of this list (not null); its links are left as they
  // were. Counted.
  void unlink_item(dlist_item* x) noexcept {
    unlink_between(x->pred, x->succ);
    uncount_one();
  }

  // Links x (in no list) in front of pos, an item of this list, or behind
  // tail when pos is null; returns x. Counted.
  dlist_item* link_before(dlist_item* x, dlist_item* pos) noexcept {
    link_between(x, x, pos != nullptr ? pos->pred : tail, pos);
    count_one();
    return x;
  }

  // Requires: n >= 1; item_at(0) .. item_at(n - 1) distinct items of this
  // list. Makes them the whole chain, head to tail in that order, writing
  // each item's links once; an item not among them drops out of the chain
  // (the caller links it back). count untouched. O(n).
  template <class ItemAt>
  void relink_in_order(std::size_t n, ItemAt item_at) noexcept {
    dlist_item* prev = nullptr;
    dlist_item* x = item_at(std::size_t{0});
    head = x;
    for (std::size_t i = 1; i < n; ++i) {
      dlist_item* next = item_at(i);
      x->pred = prev;
      x->succ = next;
      prev = x;
      x = next;
    }
    x->pred = prev;
    x->succ = nullptr;
    tail = x;
  }

  // Requires: this list empty. Links clone(p) for each item p of l, in l's
  // order (read from l's kept order while it agrees), as this list's chain;
  // stops at the first null clone and answers false (true when every item
  // was cloned). Should clone throw, the clones
  // made so far are this list's items (head .. tail) for the caller to
  // dispose of. count untouched.
  template <class Clone>
  bool link_clones(const dlist& l, Clone clone) {
    // The chain grows at last; tail and the last succ are written once, when
    // the loop is left by any way, rather than for every item (the copy loop
    // is hot).
    struct chain_end {
      dlist& list;
      dlist_item* last = nullptr;
      ~chain_end() {
        if (last != nullptr) last->succ = nullptr;
        list.tail = last;
      }
    } end{*this};
    detail::order_cursor order(l.order_at_head());
    for (const dlist_item* p = l.head; p != nullptr; p = order.step(p->succ)) {
      dlist_item* x = clone(p);
      if (x == nullptr) [[unlikely]]
        return false;
      x->pred = end.last;
      if (end.last != nullptr)
        end.last->succ = x;
      else
        head = x;
      end.last = x;
    }
    return true;
  }

  // Destroys the elements of the chain first .. last (not empty) with ops'
  // operations (clear_element on each, when ops.clears_elements()) and gives
  // the items back with one release_chain of ops.item_size() bytes; a plain
  // dlist's operations (item size 0) give nothing back. The chain's list
  // must forget it.
  static void dispose_chain(dlist_item* first, dlist_item* last, const dlist& ops);

  // Writes write_one(p) for every item p, sep between two of them (and in
  // front of the first too, when sep_first), then flushes out.
  template <class WriteOne>
  void print_each(std::ostream& out, char sep, bool sep_first, WriteOne write_one) const {
    for (const dlist_item* p = head; p != nullptr; p = p->succ) {
      if (sep_first || p != head) out.put(sep);
      write_one(p);
    }
    out.flush();
  }

  // Appends the items read_one(in) makes, one for each element that
  // detail::skip_to_element(in, d) finds, until it finds none or read_one
  // answers null.
  template <class ReadOne>
  void append_read(std::istream& in, int d, ReadOne read_one) {
    while (detail::skip_to_element(in, d)) {
      dlist_item* x = read_one(in);
      if (x == nullptr) break;  // nothing readable: stop rather than loop
      push_back(x);
    }
  }

  // The cached count read and written by const operations. A standard
  // library without std::atomic_ref (libc++ 14) gets the compiler's atomic
  // built-ins, with the same relaxed order.
#if defined(__cpp_lib_atomic_ref)
  int load_count() const noexcept { return std::atomic_ref<int>(count).load(std::memory_order_relaxed); }
  void store_count(int n) const noexcept { std::atomic_ref<int>(count).store(n, std::memory_order_relaxed); }
#else
  int load_count() const noexcept { return __atomic_load_n(&count, __ATOMIC_RELAXED); }
  void store_count(int n) const noexcept { __atomic_store_n(&count, n, __ATOMIC_RELAXED); }
#endif

  // Requires: this list is empty. Appends clones of l's items, made with
  // cloner's clone_item, and sets count to l's (recounted) count. If a clone
  // fails, the clones made so far are disposed of with cloner's operations
  // and the failure propagates with this list still empty.
  void append_clones(const dlist& l, const dlist& cloner);
};

}  // namespace zarn
