// zarn lists: the untyped doubly linked list dlist and its typed layer list<T>.
//
// Design.
// - An item is one small-object chunk: the two links followed by the element
//   stored inline, unpadded (2 * sizeof(void*) + sizeof(T) bytes), so every
//   element type has a size class of its own in the memory manager and an
//   element costs exactly one allocation. No per-item header, owner or flag.
// - dlist does the pointer work only. It never looks inside an element: what
//   depends on the element type (copy, destroy, swap, print, read, the item
//   size, the bucket key) is reached through ten virtual operations, which
//   list<T> supplies. A plain dlist answers them with neutral defaults and can
//   link, unlink and reorder items but cannot copy or destroy elements.
// - Items are not allocated by dlist. The typed layer takes each item from the
//   calling thread's memory manager (acquire_chunk) and gives it back
//   (release_chunk); dlist::clear hands a whole chain back with one
//   release_chain, which costs constant time.
// - The count is lazy: an operation that cannot know the new length without a
//   walk stores -1 (unrecorded); size() recounts and stores the true number.
// - list<T>'s hot paths (push, pop, the walks, copying) are inline and typed:
//   they call the element's own constructor and destructor directly instead of
//   the virtual operations, with the same effect.
//
// Element types: any copy-constructible T whose alignment does not exceed a
// pointer's (chunks are aligned to the pointer size; an over-aligned T is
// refused at compile time). sort and merge need T's operator<, unique needs
// operator==; list<T> compiles without them as long as those are not called.
#pragma once

#include <zarn/memory.h>

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <istream>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <type_traits>
#include <utility>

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

  dlist_item* head = nullptr;
  dlist_item* tail = nullptr;
  // Number of items when >= 0; negative: unrecorded. A cache, so it may be
  // stored by const operations (size, and copying from a list).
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
  // Takes l's head, tail and count as they are (this list must hold no items);
  // l forgets its chain. Constant time.
  void take_chain(dlist& l) noexcept {
    head = l.head;
    tail = l.tail;
    count = l.count;
    l.forget_chain();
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
  virtual int element_type_code() const;                                // 0
  virtual bool clears_elements() const;                                 // false

  // ------------------------------------------------------------------ queries
  bool empty() const noexcept { return head == nullptr; }
  // Walks the chain and stores the number of items. O(n).
  int recount() const noexcept {
    int n = 0;
    for (const dlist_item* p = head; p != nullptr; p = p->succ) ++n;
    count = n;
    return n;
  }
  // count, after recount() when it is unrecorded.
  int size() const noexcept { return count < 0 ? recount() : count; }

  // Exchanges head, tail and count with l; the element operations stay.
  void swap_contents(dlist& l) noexcept {
    std::swap(head, l.head);
    std::swap(tail, l.tail);
    std::swap(count, l.count);
  }

  // ------------------------------------------------------------------ linking
  // x must not be in a list; its links are overwritten. Each returns x and
  // adds one to a recorded count. Constant time, no allocation.

  // Links x in front of head.
  dlist_item* push(dlist_item* x) noexcept {
    x->pred = nullptr;
    x->succ = head;
    if (head != nullptr)
      head->pred = x;
    else
      tail = x;
    head = x;
    if (count >= 0) ++count;
    return x;
  }

  // Links x behind tail.
  dlist_item* push_back(dlist_item* x) noexcept {
    x->succ = nullptr;
    x->pred = tail;
    if (tail != nullptr)
      tail->succ = x;
    else
      head = x;
    tail = x;
    if (count >= 0) ++count;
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
    if (dir == after) {
      x->pred = pos;
      x->succ = pos->succ;
      if (pos->succ != nullptr)
        pos->succ->pred = x;
      else
        tail = x;
      pos->succ = x;
    } else {
      x->succ = pos;
      x->pred = pos->pred;
      if (pos->pred != nullptr)
        pos->pred->succ = x;
      else
        head = x;
      pos->pred = x;
    }
    if (count >= 0) ++count;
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
    head = x->succ;
    if (head != nullptr)
      head->pred = nullptr;
    else
      tail = nullptr;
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
    tail = x->pred;
    if (tail != nullptr)
      tail->succ = nullptr;
    else
      head = nullptr;
    uncount_one();
    return x;
  }

  // Unlinks x from anywhere in this list. A null x is reported (error 999).
  dlist_item* remove_item(dlist_item* x) {
    if (x == nullptr) [[unlikely]] {
      detail::report_nil_item();
      return nullptr;
    }
    if (x->pred != nullptr)
      x->pred->succ = x->succ;
    else
      head = x->succ;
    if (x->succ != nullptr)
      x->succ->pred = x->pred;
    else
      tail = x->pred;
    uncount_one();
    return x;
  }

  // Requires: x == p->succ and n == x->succ (n may be null). Unlinks x; checks
  // nothing. The step unique repeats.
  dlist_item* remove_after(dlist_item* p, dlist_item* x, dlist_item* n) noexcept {
    p->succ = n;
    if (n != nullptr)
      n->pred = p;
    else
      tail = p;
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
  // Relinks the list to hold them in the order of v. O(n).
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
  // A recorded count goes down by one; an unrecorded one stays as it is (so
  // it can never wrap round to a non-negative value).
  void uncount_one() noexcept {
    if (count > 0) --count;
  }

  // Requires: this list is empty. Appends clones of l's items, made with
  // cloner's clone_item, and sets count to l's (recounted) count. If a clone
  // fails, the clones made so far are disposed of with cloner's operations
  // and the failure propagates with this list still empty.
  void append_clones(const dlist& l, const dlist& cloner);
};

// ------------------------------------------------------------------- list<T>

namespace detail {

// One entry of sort's array: a copy of an item's element and the item.
template <class T>
struct sort_entry {
  T key;
  dlist_item* item;
};

// Sorts a[l .. r] (inclusive) ascending on key by heapsort: the fallback of
// quick_sort for ranges nested too deeply. O(k log k) for k entries, no
// memory, not stable.
template <class T>
void heap_sort(sort_entry<T>* a, std::ptrdiff_t l, std::ptrdiff_t r) {
  auto by_key = [](const sort_entry<T>& x, const sort_entry<T>& y) { return x.key < y.key; };
  std::make_heap(a + l, a + r + 1, by_key);
  std::sort_heap(a + l, a + r + 1, by_key);
}

// Sorts a[l .. r] (inclusive, r > l) ascending on key, swapping whole entries.
// Median of three of a[l], a[m], a[r] with m = l + (r - l) / 2; two- and
// three-entry ranges are finished by that step alone. The pivot sits at l + 1
// during partitioning; a[l] (not greater) and a[r] (not less than the pivot)
// stop the two scans, so they need no bounds test. Entries equal to the pivot
// stop both scans and are swapped: not stable. O(n log n) comparisons on
// average, and also on sorted, reverse sorted and all-equal input.
//
// Worst case. Recursing into the smaller of the two ranges and looping on the
// larger keeps the stack at log2 n frames; the order and the comparisons are
// the same whichever range goes first. A range nested more than
// depth_limit(n) partitions deep is heapsorted instead, which bounds any
// input at O(n log n) comparisons. The limit, 3 log2 n, lies well above the
// deepest nesting that random input reaches (about 2.1 log2 n at n = 10^6),
// so ordinary input never meets it and keeps the quicksort's order of equal
// elements.
inline int depth_limit(std::ptrdiff_t n) noexcept {
  return 3 * (static_cast<int>(std::bit_width(static_cast<std::size_t>(n))) - 1);
}

template <class T>
void quick_sort(sort_entry<T>* a, std::ptrdiff_t l, std::ptrdiff_t r, int depth_left) {
  using std::swap;
  for (;;) {
    if (a[r].key < a[l].key) swap(a[l], a[r]);
    if (r == l + 1) return;
    const std::ptrdiff_t m = l + (r - l) / 2;
    if (a[m].key < a[l].key)
      swap(a[l], a[m]);
    else if (a[r].key < a[m].key)
      swap(a[m], a[r]);
    if (r == l + 2) return;
    if (depth_left == 0) [[unlikely]] {
      heap_sort(a, l, r);
      return;
    }
    --depth_left;
    swap(a[l + 1], a[m]);
    // The pivot entry stays at l + 1 until the partition is done, so a small
    // trivially copyable key may be held in a register.
    using pivot_type = std::conditional_t<std::is_trivially_copyable_v<T> && sizeof(T) <= 16, const T, const T&>;
    pivot_type pivot = a[l + 1].key;
    std::ptrdiff_t i = l + 1;
    std::ptrdiff_t j = r;
    for (;;) {
      while (a[++i].key < pivot) {
      }
      while (pivot < a[--j].key) {
      }
      if (i >= j) break;
      swap(a[i], a[j]);
    }
    swap(a[l + 1], a[j]);
    // Ranges [l, j - 1] and [j + 1, r]: recurse into the smaller one.
    if (j - l < r - j) {
      if (l < j - 1) quick_sort(a, l, j - 1, depth_left);
      if (j + 1 >= r) return;
      l = j + 1;
    } else {
      if (j + 1 < r) quick_sort(a, j + 1, r, depth_left);
      if (l >= j - 1) return;
      r = j - 1;
    }
  }
}

template <class T>
void quick_sort(sort_entry<T>* a, std::ptrdiff_t l, std::ptrdiff_t r) {
  quick_sort(a, l, r, depth_limit(r - l + 1));
}

template <class T>
concept less_comparable = requires(const T& x, const T& y) {
  { x < y } -> std::convertible_to<bool>;
};

template <class T>
concept equality_comparable = requires(const T& x, const T& y) {
  { x == y } -> std::convertible_to<bool>;
};

template <class T>
concept stream_writable = requires(std::ostream& out, const T& x) { out << x; };

template <class T>
concept stream_readable = std::default_initializable<T> && requires(std::istream& in, T& x) {
  { in >> x } -> std::convertible_to<std::istream&>;
};

}  // namespace detail

// The typed list: a dlist whose items hold a T inline. Owns its items and
// their elements; each element costs one chunk of item_bytes from the calling
// thread's memory manager.
template <class T>
class list : public dlist {
  static_assert(std::is_object_v<T> && !std::is_const_v<T> && !std::is_volatile_v<T>,
                "list<T>: T must be a non-const object type");
  static_assert(alignof(T) <= alignof(dlist_item),
                "list<T>: items are aligned to the pointer size; over-aligned element types are not supported");

  template <bool is_const>
  class basic_iterator;

 public:
  using value_type = T;
  using size_type = int;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using key_function_type = int (*)(const T&);

  // Byte size of one item: two links and the element, unpadded.
  static constexpr int item_bytes = static_cast<int>(sizeof(dlist_item) + sizeof(T));

  // What bucket_key applies to an element. Null until the user sets it
  // (bucket_key then answers 0); copied by the copy and move constructors,
  // left alone by assignment.
  key_function_type key_function = nullptr;

  // The element of item x (x must be an item of a list<T>).
  static T& element(dlist_item* x) noexcept { return *std::launder(static_cast<T*>(element_storage(x))); }
  static const T& element(const dlist_item* x) noexcept {
    return *std::launder(static_cast<const T*>(element_storage(const_cast<dlist_item*>(x))));
  }

  // ------------------------------------------------ construction, destruction
  list() noexcept = default;
  // Copies every element into a new item, in order; recounts l first when
  // its count is unrecorded. O(n), one chunk per element.
  list(const list& l) : dlist(), key_function(l.key_function) { append_copies(l); }
  // Takes l's chain over; l ends empty. Constant time.
  list(list&& l) noexcept : dlist(std::move(l)), key_function(l.key_function) {}
  // Copies of the values in order. If a copy throws, the elements made so far
  // are destroyed and their items given back before the exception leaves.
  list(std::initializer_list<T> values) { append_or_clear(values.begin(), values.end()); }
  template <std::input_iterator It>
  list(It first, It last) {
    append_or_clear(std::move(first), std::move(last));
  }

  // Nothing when l is this list; otherwise clear(), then copies l's elements.
  list& operator=(const list& l) {
    if (this != &l) {
      clear();
      append_copies(l);
    }
    return *this;
  }
  // Nothing when l is this list; otherwise clear(), then takes l's chain
  // over; l ends empty. Constant time apart from the clear.
  list& operator=(list&& l) noexcept {
    if (this != &l) {
      clear();
      take_chain(l);
    }
    return *this;
  }
  list& operator=(std::initializer_list<T> values) {
    clear();
    for (const T& v : values) push_back(v);
    return *this;
  }

  // First stage of destruction, with the typed operations in force; ~dlist
  // then finds the list empty.
  ~list() override { clear(); }

  // ------------------------------------------------------ element operations
  int bucket_key(const dlist_item* x) const override {
    return key_function != nullptr ? key_function(element(x)) : 0;
  }
  // A new item: links copied as they are, element copy-constructed.
  dlist_item* clone_item(const dlist_item* x) const override { return clone(x); }
  dlist_item* read_item(std::istream&) const override { return nullptr; }
  void print_item(const dlist_item*, std::ostream&) const override {}
  void clear_element(dlist_item* x) const override { std::destroy_at(&element(x)); }
  void swap_elements(dlist_item* x, dlist_item* y) const override {
    using std::swap;
    swap(element(x), element(y));
  }
  int item_size() const override { return item_bytes; }
  int element_type_code() const override {
    if constexpr (std::is_same_v<T, int>) return 3;
    if constexpr (std::is_same_v<T, double>) return 6;
    return 0;
  }
  bool clears_elements() const override { return true; }

  // ------------------------------------------------------------------ access
  // The list must not be empty.
  T& front() noexcept { return element(head); }
  const T& front() const noexcept { return element(head); }
  T& back() noexcept { return element(tail); }
  const T& back() const noexcept { return element(tail); }

  iterator begin() noexcept { return iterator(head, this); }
  iterator end() noexcept { return iterator(nullptr, this); }
  const_iterator begin() const noexcept { return const_iterator(head, this); }
  const_iterator end() const noexcept { return const_iterator(nullptr, this); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  // ------------------------------------------------------------- adding values
  // Each makes one item holding a copy of (or the moved) x and links it; the
  // linked item is returned. If the element's constructor throws, the item is
  // given back and the list is unchanged.
  dlist_item* push(const T& x) { return dlist::push(make_item(x)); }
  dlist_item* push(T&& x) { return dlist::push(make_item(std::move(x))); }
  dlist_item* push_back(const T& x) { return dlist::push_back(make_item(x)); }
  dlist_item* push_back(T&& x) { return dlist::push_back(make_item(std::move(x))); }

  // x after (dir == after) or before (dir == before) pos, behind tail when pos
  // is null. Another dir is reported (error 1) before anything is made.
  dlist_item* insert(const T& x, dlist_item* pos, int dir) {
    if (dir != after && dir != before) [[unlikely]] {
      detail::report_insert_dir();
      return nullptr;
    }
    return dlist::insert(make_item(x), pos, dir);
  }
  // x in front of pos (behind tail for end()); an iterator to the new element.
  iterator insert(const_iterator pos, const T& x) {
    return iterator(dlist::insert(make_item(x), pos.item(), before), this);
  }

  // ---------------------------------------------------------- removing values
  // Unlink, then destroy the element and give the item back. An empty list is
  // reported by dlist (error 1) before anything is disposed of.
  void pop() {
    if (dlist_item* x = dlist::pop()) [[likely]]
      dispose(x);
  }
  void pop_back() {
    if (dlist_item* x = dlist::pop_back()) [[likely]]
      dispose(x);
  }
  // Removes the element at pos (not end()); an iterator to the one after it.
  iterator erase(const_iterator pos) {
    dlist_item* x = pos.item();
    dlist_item* next = x != nullptr ? x->succ : nullptr;
    if (dlist_item* removed = remove_item(x)) dispose(removed);
    return iterator(next, this);
  }

  // Destroys every element and gives the chain back with one release_chain.
  // The same effect as dlist::clear() with this list's operations (including
  // leaving an empty list's count as it is); for a trivially destructible T
  // there is nothing to destroy, so no walk is made.
  void clear() noexcept {
    if (head == nullptr) return;
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (dlist_item* p = head; p != nullptr; p = p->succ) std::destroy_at(&element(p));
    }
    release_chain(head, tail, item_bytes);
    head = tail = nullptr;
    count = 0;
  }

  // --------------------------------------------------------------- algorithms
  // Orders the items ascending by T's operator<, relinking them; elements stay
  // in their items. Copies (element, item) pairs into one array from the
  // general heap, quicksorts it (see detail::quick_sort: not stable; 2, x=1,
  // y=1 gives y, x, 2) and relinks once in array order. count ends exact.
  // If copying or comparing throws, the list is unchanged.
  void sort()
    requires detail::less_comparable<T>;

  // Requires: this list and l sorted ascending, l not this list (merging a
  // list into itself changes nothing). Moves all of l's items into this list
  // in ascending order; l ends empty with count 0. Where the elements are
  // equal, the item of the chain being walked goes first (at the start, this
  // list's). Links are written only where the result switches chains.
  // count becomes -1 when either count was unrecorded, else the sum.
  // Linear in the items passed over; nothing is allocated or copied. If a
  // comparison throws, both lists keep consistent links and every item:
  // unchanged when it was the first comparison, otherwise l is empty and
  // this list holds all items, in no particular order.
  void merge(list& l)
    requires detail::less_comparable<T>;

  // Removes, from each run of consecutive equal elements (T's operator==),
  // every item but the first. One pass.
  void unique()
    requires detail::equality_comparable<T>;

  friend bool operator==(const list& x, const list& y)
    requires detail::equality_comparable<T>
  {
    const dlist_item* p = x.head;
    const dlist_item* q = y.head;
    for (; p != nullptr && q != nullptr; p = p->succ, q = q->succ)
      if (!(element(p) == element(q))) return false;
    return p == q;
  }

  // ------------------------------------------------------------ reorganising
  // Typed forms of dlist's operations that move items between lists: the
  // other lists must be list<T> as well, so items only ever reach a list that
  // can dispose of them. Effects, errors and costs are those of dlist. (The
  // untyped forms stay reachable through a dlist&.)
  void conc(list& l, int dir = after) { dlist::conc(l, dir); }
  void split(dlist_item* x, list& l1, list& l2, int dir = after) { dlist::split(x, l1, l2, dir); }
  void extract_range(dlist_item* a, dlist_item* b, list& l, bool inclusive = true) {
    dlist::extract_range(a, b, l, inclusive);
  }
  void splice(dlist_item* pos, list& l) { dlist::splice(pos, l); }
  void splice(dlist_item* pos, list& l, dlist_item* a, dlist_item* b) { dlist::splice(pos, l, a, b); }
  void splice(dlist_item* pos, list& l, dlist_item* x) { dlist::splice(pos, l, x); }

  // Copies of this list's elements followed by copies of l's, count exact
  // (dlist::joined_copy, taken over by a typed list). The key function is
  // this list's.
  list joined_copy(const list& l) const {
    list r;
    r.key_function = key_function;
    static_cast<dlist&>(r) = dlist::joined_copy(l);
    return r;
  }

  // Text output. The forms without a function write each element with
  // operator<< when T has one, otherwise with print_item (which writes
  // nothing unless a class derived from list<T> overrides it). The forms with
  // a function call print_element(out, element) for each element. Separators
  // and flushing as in dlist::print: print(out, sep) writes sep between
  // elements; print(s, out, sep) writes s to standard output and sep in front
  // of every element.
  void print(std::ostream& out, char sep = ' ') const {
    if constexpr (detail::stream_writable<T>)
      print(out, sep, [](std::ostream& o, const T& x) { o << x; });
    else
      dlist::print(out, sep);
  }
  void print(const char* s, std::ostream& out, char sep = ' ') const {
    if constexpr (detail::stream_writable<T>)
      print(s, out, sep, [](std::ostream& o, const T& x) { o << x; });
    else
      dlist::print(s, out, sep);
  }
  template <class F>
    requires std::invocable<F&, std::ostream&, const T&>
  void print(std::ostream& out, char sep, F print_element) const {
    for (const dlist_item* p = head; p != nullptr; p = p->succ) {
      if (p != head) out.put(sep);
      print_element(out, element(p));
    }
    out.flush();
  }
  template <class F>
    requires std::invocable<F&, std::ostream&, const T&>
  void print(const char* s, std::ostream& out, char sep, F print_element) const {
    detail::write_console(s);
    for (const dlist_item* p = head; p != nullptr; p = p->succ) {
      out.put(sep);
      print_element(out, element(p));
    }
    out.flush();
  }

  // Text input: writes s to standard output, clears the list, then appends
  // elements read from in until in fails or ends, or until the character d
  // is met (d != -1; see dlist::read). Without a function, each element is
  // read with operator>> into a value-initialised T when T has both;
  // otherwise items come from read_item (none unless a class derived from
  // list<T> overrides it). With a function, read_element(in, x) fills a
  // value-initialised element x and returns false when it could not, which
  // ends the reading (the unfinished element is discarded).
  void read(std::istream& in, const char* s = "", int d = -1) {
    if constexpr (detail::stream_readable<T>)
      read(in, s, d, [](std::istream& i, T& x) { return static_cast<bool>(i >> x); });
    else
      dlist::read(in, s, d);
  }
  template <class F>
    requires std::default_initializable<T> && std::predicate<F&, std::istream&, T&>
  void read(std::istream& in, const char* s, int d, F read_element) {
    detail::write_console(s);
    clear();
    while (detail::skip_to_element(in, d)) {
      dlist_item* x = make_item();
      bool ok = false;
      try {
        ok = read_element(in, element(x));
      } catch (...) {
        dispose(x);
        throw;
      }
      if (!ok) {
        dispose(x);
        break;
      }
      dlist::push_back(x);
    }
  }

  // ------------------------------------------------------------- bucket sort
  // dlist::bucket_sort on key_function; these forms set key_function to key
  // first (it stays set).
  using dlist::bucket_sort;
  void bucket_sort(key_function_type key) {
    key_function = key;
    dlist::bucket_sort();
  }
  void bucket_sort(key_function_type key, int i, int j) {
    key_function = key;
    dlist::bucket_sort(i, j);
  }

 private:
  static void* element_storage(dlist_item* x) noexcept { return reinterpret_cast<char*>(x) + sizeof(dlist_item); }

  // A new item with null links and its element constructed from args; the
  // chunk is given back if the constructor throws.
  template <class... Args>
  static dlist_item* make_item(Args&&... args) {
    return make_item_in(thread_manager(), std::forward<Args>(args)...);
  }
  template <class... Args>
  static dlist_item* make_item_in(memory_manager& m, Args&&... args) {
    void* chunk = m.acquire(item_bytes);
    dlist_item* x = ::new (chunk) dlist_item{nullptr, nullptr};
    if constexpr (std::is_nothrow_constructible_v<T, Args&&...>) {
      ::new (element_storage(x)) T(std::forward<Args>(args)...);
    } else {
      try {
        ::new (element_storage(x)) T(std::forward<Args>(args)...);
      } catch (...) {
        m.release(chunk, item_bytes);
        throw;
      }
    }
    return x;
  }

  // The whole item copied: links as they are, element copy-constructed.
  static dlist_item* clone(const dlist_item* x) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      void* chunk = acquire_chunk(item_bytes);
      std::memcpy(chunk, x, item_bytes);  // creates the item and its element
      return static_cast<dlist_item*>(chunk);
    } else {
      dlist_item* y = make_item(element(x));
      y->succ = x->succ;
      y->pred = x->pred;
      return y;
    }
  }

  static void dispose_in(memory_manager& m, dlist_item* x) noexcept {
    std::destroy_at(&element(x));
    m.release(x, item_bytes);
  }
  static void dispose(dlist_item* x) noexcept { dispose_in(thread_manager(), x); }

  // Requires: this list empty. Appends elements made from first .. last; if
  // one throws, clears the list and lets the exception go on.
  template <class It, class S>
  void append_or_clear(It first, S last) {
    try {
      for (; first != last; ++first) dlist::push_back(make_item(*first));
    } catch (...) {
      clear();
      throw;
    }
  }

  // Requires: this list empty with count 0. Appends copies of l's elements;
  // count becomes l's recounted count. If a copy fails, this list is cleared
  // again and the failure propagates.
  void append_copies(const list& l) {
    const int n = l.size();
    if (n == 0) return;
    memory_manager& m = thread_manager();
    dlist_item* last = nullptr;
    try {
      for (const dlist_item* p = l.head; p != nullptr; p = p->succ) {
        dlist_item* x = make_item_in(m, element(p));
        x->pred = last;
        if (last != nullptr)
          last->succ = x;
        else
          head = x;
        last = x;
      }
    } catch (...) {
      tail = last;
      clear();
      throw;
    }
    tail = last;
    count = n;
  }

  template <bool is_const>
  class basic_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using iterator_concept = std::bidirectional_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<is_const, const T*, T*>;
    using reference = std::conditional_t<is_const, const T&, T&>;

    basic_iterator() noexcept = default;
    // iterator converts to const_iterator.
    template <bool other_const>
      requires(is_const && !other_const)
    basic_iterator(const basic_iterator<other_const>& it) noexcept : item_(it.item_), owner_(it.owner_) {}

    reference operator*() const noexcept { return element(item_); }
    pointer operator->() const noexcept { return &element(item_); }
    basic_iterator& operator++() noexcept {
      item_ = item_->succ;
      return *this;
    }
    basic_iterator operator++(int) noexcept {
      basic_iterator old = *this;
      item_ = item_->succ;
      return old;
    }
    // From end() to the last item.
    basic_iterator& operator--() noexcept {
      item_ = item_ != nullptr ? item_->pred : owner_->tail;
      return *this;
    }
    basic_iterator operator--(int) noexcept {
      basic_iterator old = *this;
      --*this;
      return old;
    }
    friend bool operator==(const basic_iterator& x, const basic_iterator& y) noexcept { return x.item_ == y.item_; }

    // The current item; null at end().
    dlist_item* item() const noexcept { return item_; }

   private:
    friend class list;
    template <bool>
    friend class basic_iterator;
    basic_iterator(dlist_item* x, const dlist* owner) noexcept : item_(x), owner_(owner) {}

    dlist_item* item_ = nullptr;
    const dlist* owner_ = nullptr;
  };
};

template <class T>
void list<T>::sort()
  requires detail::less_comparable<T>
{
  const int n = size();
  if (n < 2) return;
  using entry = detail::sort_entry<T>;
  auto* a = static_cast<entry*>(::operator new(sizeof(entry) * static_cast<std::size_t>(n)));
  std::size_t built = 0;
  auto destroy_entries = [&] {
    if constexpr (!std::is_trivially_destructible_v<entry>) std::destroy_n(a, built);
    ::operator delete(a);
  };
  try {
    for (dlist_item* p = head; p != nullptr; p = p->succ, ++built) ::new (&a[built]) entry{element(p), p};
    detail::quick_sort(a, 0, n - 1);
  } catch (...) {
    destroy_entries();
    throw;
  }
  // Relink in array order, writing each item once.
  dlist_item* prev = nullptr;
  for (int i = 0; i < n - 1; ++i) {
    dlist_item* x = a[i].item;
    x->pred = prev;
    x->succ = a[i + 1].item;
    prev = x;
  }
  dlist_item* last = a[n - 1].item;
  last->pred = prev;
  last->succ = nullptr;
  head = a[0].item;
  tail = last;
  destroy_entries();
}

template <class T>
void list<T>::merge(list& l)
  requires detail::less_comparable<T>
{
  if (&l == this) return;
  dlist_item* const a_tail = tail;
  dlist_item* const b_tail = l.tail;
  dlist_item* a = head;
  dlist_item* b = l.head;
  if (a == nullptr && b == nullptr) return;
  const int sum = (count < 0 || l.count < 0) ? -1 : count + l.count;
  if (b == nullptr || a == nullptr) {
    if (a == nullptr) {  // l's chain as it was
      head = b;
      tail = b_tail;
    }
    l.forget_chain();
    count = sum;
    return;
  }
  // The first comparison is made before anything changes.
  const bool b_first = element(b) < element(a);
  l.forget_chain();
  count = sum;
  // last: the item placed last; other: the first item not yet placed of the
  // chain not being walked; walking_a: which chain last belongs to.
  dlist_item* last = b_first ? b : a;
  dlist_item* other = b_first ? a : b;
  bool walking_a = !b_first;
  head = last;
  using key_type = std::conditional_t<std::is_trivially_copyable_v<T> && sizeof(T) <= 16, const T, const T&>;
  try {
    do {
      key_type o = element(other);
      dlist_item* s = last->succ;
      while (s != nullptr && !(o < element(s))) {
        last = s;
        s = s->succ;
      }
      last->succ = other;
      other->pred = last;
      last = other;
      other = s;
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
}

template <class T>
void list<T>::unique()
  requires detail::equality_comparable<T>
{
  dlist_item* p = head;
  if (p == nullptr) return;
  memory_manager& m = thread_manager();
  for (dlist_item* x = p->succ; x != nullptr;) {
    dlist_item* n = x->succ;
    if (element(p) == element(x)) {
      remove_after(p, x, n);
      dispose_in(m, x);
    } else {
      p = x;
    }
    x = n;
  }
}

}  // namespace zarn
