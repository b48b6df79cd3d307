// SPDX-License-Identifier: MIT
// The typed list list<T>: a dlist whose items hold a T inline, with the
// element operations of its own design and the interface of std::list<T>.
// Included through <zarn/list.h>.
#pragma once

#include <zarn/allocator.h>
#include <zarn/detail/dlist_core.h>
#include <zarn/detail/list_internals.h>

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <type_traits>
#include <utility>

namespace zarn {

namespace detail {
// Whether A is, or derives from (as std::scoped_allocator_adaptor does),
// zarn::allocator<U> or std::allocator<U> for some U.
template <class U>
std::true_type is_honoured_allocator(const zarn::allocator<U>*);
template <class U>
std::true_type is_honoured_allocator(const std::allocator<U>*);
std::false_type is_honoured_allocator(const void*);
template <class A>
inline constexpr bool honoured_allocator = decltype(is_honoured_allocator(static_cast<const A*>(nullptr)))::value;

// A type that presents itself as an allocator.
template <class A>
concept allocator_like = requires(A& a) {
  typename A::value_type;
  a.allocate(std::size_t{1});
};

// The allocator argument of list<T>'s constructors: zarn::allocator<U> or
// std::allocator<U> (or a class derived from one), both stateless and always
// equal, so either is honoured by taking items from the calling thread's
// memory manager as the forms without an allocator do. Any other allocator
// is refused at compile time.
struct list_allocator {
  list_allocator() noexcept = default;
  template <class A>
    requires honoured_allocator<A>
  list_allocator(const A& /*a*/) noexcept {}  // NOLINT(google-explicit-constructor)
  template <allocator_like A>
    requires(!honoured_allocator<A>)
  list_allocator(const A& /*a*/) noexcept {  // NOLINT(google-explicit-constructor)
    static_assert(honoured_allocator<A>,
                  "zarn::list: this allocator cannot be honoured: items always come from the calling thread's memory "
                  "manager, so only a stateless allocator that is always equal (zarn::allocator<U> or "
                  "std::allocator<U>) is accepted");
  }
};

// Reported (error 1) when a list of an element type that cannot be copied is
// copied through its dlist base.
[[gnu::cold, gnu::noinline]] void report_not_copyable();
// Reported (error 1) when reverse() meets an element type that cannot be
// swapped.
[[gnu::cold, gnu::noinline]] void report_not_swappable();
}  // namespace detail

// The typed list: a dlist whose items hold a T inline. Owns its items and
// their elements; each element costs one chunk of item_bytes from the calling
// thread's memory manager.
//
// Element types: any object type whose alignment does not exceed a
// pointer's, including move-only types (the copying members are then
// unavailable), types without a default constructor (all but list(n) and
// resize(n)), types that overload unary & and types still incomplete where
// the list is declared (complete before the list is used). An over-aligned
// T (long double, or alignas(16)) is refused at compile time: items are
// chunks of the memory manager, aligned to the pointer size only.
//
// The interface is that of std::list<T>, without an allocator template
// parameter: allocator_type is the stateless zarn::allocator<T>, and each form
// that takes one (zarn::allocator<U> or std::allocator<U>; another allocator
// is refused at compile time) behaves as the form without it, as items always
// come from the calling thread's memory manager. These names keep a meaning
// of their own: sort() (a quicksort, not stable), merge(l) (ties go to the
// chain being walked) and reverse() (exchanges the elements; reverse_items()
// relinks).
// sort(comp) and merge(l, comp) are stable as the standard's. size_type is
// std::size_t; the count behind it is dlist's int, so max_size() is INT_MAX.
template <class T>
class list : public dlist {
  static_assert(std::is_object_v<T> && !std::is_const_v<T> && !std::is_volatile_v<T>,
                "zarn::list<T>: T must be a non-const, non-volatile object type");

  template <bool is_const>
  class basic_iterator;

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using allocator_type = zarn::allocator<T>;
  using key_function_type = int (*)(const T&);

  // Byte size of one item: two links and the element, unpadded.
  static constexpr int item_bytes = static_cast<int>(sizeof(dlist_item) + sizeof(T));

  // What bucket_key applies to an element. Null until the user sets it
  // (bucket_key then answers 0); copied by the copy and move constructors,
  // left alone by assignment.
  key_function_type key_function = nullptr;

  // The element of item x (x must be an item of a list<T>).
  static T& element(dlist_item* x) noexcept { return detail::element_of<T>(x); }
  static const T& element(const dlist_item* x) noexcept { return detail::element_of<T>(x); }

  // ------------------------------------------------ construction, destruction
  // The constructors and assignments are not constrained on T (as
  // std::list's are not), so that a T holding a list<T> can ask whether it
  // is copyable; with a T that cannot be copied, a copying one fails to
  // compile where it is used. Those taking an allocator are declared as
  // std::list's, accept zarn::allocator<U> and std::allocator<U> (see
  // detail::list_allocator; any other allocator is refused at compile time)
  // and build as the form without it; the two that make no item, list(a) and
  // list(move(l), a), are noexcept.
  list() noexcept = default;
  explicit list(detail::list_allocator /*a*/) noexcept : list() {}
  // n value-initialised elements.
  explicit list(size_type n, detail::list_allocator /*a*/ = {}) {
    append_or_clear(n, [](memory_manager& m) { return make_item_in(m); });
  }
  // n copies of value.
  list(size_type n, const T& value, detail::list_allocator /*a*/ = {}) {
    append_or_clear(n, [&value](memory_manager& m) { return make_item_in(m, value); });
  }
  // Copies every element into a new item, in order; recounts l first when
  // its count is unrecorded. O(n), one chunk per element.
  list(const list& l) : dlist(), key_function(l.key_function) {
    append_copies(l);
  }
  list(const list& l, detail::list_allocator /*a*/) : list(l) {}
  // Takes l's chain over; l ends empty. Constant time.
  list(list&& l) noexcept : dlist(std::move(l)), key_function(l.key_function) {}
  list(list&& l, detail::list_allocator /*a*/) noexcept : list(std::move(l)) {}
  // Copies of the values in order. If a copy throws, the elements made so far
  // are destroyed and their items given back before the exception leaves.
  list(std::initializer_list<T> values, detail::list_allocator /*a*/ = {}) {
    append_or_clear(values.begin(), values.end());
  }
  // The elements of first .. last: classic input iterators or better, or an
  // input iterator and its sentinel.
  template <class It, class S>
    requires detail::input_pair<It, S> && std::constructible_from<T, std::iter_reference_t<It>>
  list(It first, S last, detail::list_allocator /*a*/ = {}) {
    append_or_clear(std::move(first), std::move(last));
  }

  // Nothing when l is this list; otherwise clear(), then copies l's elements.
  list& operator=(const list& l) {
    if (this != std::addressof(l)) {
      clear();
      append_copies(l);
    }
    return *this;
  }
  // Nothing when l is this list; otherwise clear(), then takes l's chain
  // over; l ends empty. Constant time apart from the clear.
  list& operator=(list&& l) noexcept {
    if (this != std::addressof(l)) {
      clear();
      take_chain(l);
    }
    return *this;
  }
  list& operator=(std::initializer_list<T> values) {
    assign(values.begin(), values.end());
    return *this;
  }

  // Replace the contents (basic guarantee: if an element's construction
  // throws, the list holds the elements made before it).
  void assign(size_type n, const T& value)
    requires std::copy_constructible<T>
  {
    clear();
    insert(end(), n, value);
  }
  template <class It, class S>
    requires detail::input_pair<It, S> && std::constructible_from<T, std::iter_reference_t<It>>
  void assign(It first, S last) {
    clear();
    insert(end(), std::move(first), std::move(last));
  }
  void assign(std::initializer_list<T> values)
    requires std::copy_constructible<T>
  {
    assign(values.begin(), values.end());
  }

  // First stage of destruction, with the typed operations in force; ~dlist
  // then finds the list empty.
  ~list() override {
    static_assert(alignof(T) <= alignof(dlist_item),
                  "zarn::list<T>: element types aligned beyond a pointer (such as long double) are not supported: "
                  "items are memory-manager chunks aligned to the pointer size");
    clear();
  }

  // An allocator over the calling thread's manager, equal to every other.
  allocator_type get_allocator() const noexcept { return allocator_type(); }

  // ------------------------------------------------------ element operations
  int bucket_key(const dlist_item* x) const override {
    return key_function != nullptr ? key_function(element(x)) : 0;
  }
  // A new item: links copied as they are, element copy-constructed. For an
  // element type that cannot be copied this is reported (error 1).
  dlist_item* clone_item(const dlist_item* x) const override {
    if constexpr (std::is_copy_constructible_v<T>) {
      return clone(x);
    } else {
      detail::report_not_copyable();
      return nullptr;
    }
  }
  dlist_item* read_item(std::istream&) const override { return nullptr; }
  void print_item(const dlist_item*, std::ostream&) const override {}
  void clear_element(dlist_item* x) const override { std::destroy_at(std::addressof(element(x))); }
  void swap_elements(dlist_item* x, dlist_item* y) const override {
    if constexpr (std::is_swappable_v<T>) {
      using std::swap;
      swap(element(x), element(y));
    } else {
      detail::report_not_swappable();
    }
  }
  int item_size() const override { return item_bytes; }
  int element_type_code() const override {
    if constexpr (std::is_same_v<T, int>) return int_elements;
    if constexpr (std::is_same_v<T, double>) return double_elements;
    return other_elements;
  }
  bool clears_elements() const override { return true; }

  // ------------------------------------------------------------------ access
  // The list must not be empty.
  T& front() noexcept { return element(head); }
  const T& front() const noexcept { return element(head); }
  T& back() noexcept { return element(tail); }
  const T& back() const noexcept { return element(tail); }

  // An iterator from begin() prefetches from the kept order while it walks
  // forward in agreement with the links (detail::order_cursor).
  iterator begin() noexcept { return iterator(head, this, order_at_head()); }
  iterator end() noexcept { return iterator(nullptr, this); }
  const_iterator begin() const noexcept { return const_iterator(head, this, order_at_head()); }
  const_iterator end() const noexcept { return const_iterator(nullptr, this); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  const_reverse_iterator crbegin() const noexcept { return rbegin(); }
  const_reverse_iterator crend() const noexcept { return rend(); }

  // ---------------------------------------------------------------- capacity
  // The number of elements (dlist::size: a walk when the count is
  // unrecorded). Safe from several threads at once on an unchanging list.
  size_type size() const noexcept { return static_cast<size_type>(dlist::size()); }
  // The count is an int.
  size_type max_size() const noexcept { return static_cast<size_type>(std::numeric_limits<int>::max()); }

  // Removes elements from the back down to n, or appends value-initialised
  // elements (copies of value) up to n. Growing is all or nothing: if an
  // element's construction throws, the list is unchanged.
  void resize(size_type n)
    requires std::default_initializable<T>
  {
    resize_with(n, [](memory_manager& m) { return make_item_in(m); });
  }
  void resize(size_type n, const T& value)
    requires std::copy_constructible<T>
  {
    resize_with(n, [&value](memory_manager& m) { return make_item_in(m, value); });
  }

  // ------------------------------------------------------------- adding values
  // Each makes one item holding a copy of (or the moved) x and links it; the
  // linked item is returned. If the element's constructor throws, the item is
  // given back and the list is unchanged.
  dlist_item* push(const T& x)
    requires std::copy_constructible<T>
  {
    return dlist::push(make_item(x));
  }
  dlist_item* push(T&& x) { return dlist::push(make_item(std::move(x))); }
  dlist_item* push_back(const T& x)
    requires std::copy_constructible<T>
  {
    return dlist::push_back(make_item(x));
  }
  dlist_item* push_back(T&& x) { return dlist::push_back(make_item(std::move(x))); }
  void push_front(const T& x)
    requires std::copy_constructible<T>
  {
    dlist::push(make_item(x));
  }
  void push_front(T&& x) { dlist::push(make_item(std::move(x))); }

  // The element constructed in place from args (T(args...)); a reference to
  // it. If the constructor throws, the list is unchanged.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return element(dlist::push_back(make_item(std::forward<Args>(args)...)));
  }
  template <class... Args>
  T& emplace_front(Args&&... args) {
    return element(dlist::push(make_item(std::forward<Args>(args)...)));
  }
  // In front of pos (behind tail for end()); an iterator to the new element.
  template <class... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    return iterator(link_before(make_item(std::forward<Args>(args)...), pos.item()), this);
  }

  // x after (dir == after) or before (dir == before) pos, behind tail when pos
  // is null. Another dir is reported (error 1) before anything is made.
  dlist_item* insert(const T& x, dlist_item* pos, int dir)
    requires std::copy_constructible<T>
  {
    if (dir != after && dir != before) [[unlikely]] {
      detail::report_insert_dir();
      return nullptr;
    }
    return dlist::insert(make_item(x), pos, dir);
  }
  // x in front of pos (behind tail for end()); an iterator to the new element.
  // Strong guarantee.
  iterator insert(const_iterator pos, const T& x)
    requires std::copy_constructible<T>
  {
    return iterator(link_before(make_item(x), pos.item()), this);
  }
  iterator insert(const_iterator pos, T&& x) {
    return iterator(link_before(make_item(std::move(x)), pos.item()), this);
  }
  // n copies of x, the elements of first .. last, or of values, in front of
  // pos; an iterator to the first element inserted (pos when none). All or
  // nothing: the new elements are built on a list of their own and spliced
  // in, so a throwing construction leaves this list unchanged.
  iterator insert(const_iterator pos, size_type n, const T& x)
    requires std::copy_constructible<T>
  {
    return splice_new(pos, list(n, x));
  }
  template <class It, class S>
    requires detail::input_pair<It, S> && std::constructible_from<T, std::iter_reference_t<It>>
  iterator insert(const_iterator pos, It first, S last) {
    return splice_new(pos, list(std::move(first), std::move(last)));
  }
  iterator insert(const_iterator pos, std::initializer_list<T> values)
    requires std::copy_constructible<T>
  {
    return splice_new(pos, list(values));
  }

  // ---------------------------------------------------------- removing values
  // Unlink, then destroy the element and give the item back. An empty list is
  // reported by dlist (error 1) before anything is disposed of.
  void pop() {
    if (dlist_item* x = dlist::pop()) [[likely]]
      dispose(x);
  }
  void pop_front() { pop(); }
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
  // Removes first .. last (last excluded); last as an iterator. O(distance).
  iterator erase(const_iterator first, const_iterator last) {
    dlist_item* a = first.item();
    dlist_item* b = last.item();
    if (a == b) return iterator(b, this);
    dlist_item* z = b != nullptr ? b->pred : tail;
    // One walk both destroys and counts.
    int n = 0;
    for (dlist_item* p = a; p != b; p = p->succ) {
      std::destroy_at(std::addressof(element(p)));
      ++n;
    }
    unlink_between(a->pred, b);
    release_chain(a, z, item_bytes);
    if (count >= 0) count -= n;
    return iterator(b, this);
  }

  // Destroys every element and gives the chain back with one release_chain.
  // The same effect as dlist::clear() with this list's operations (including
  // leaving an empty list's count as it is); for a trivially destructible T
  // there is nothing to destroy, so no walk is made.
  void clear() noexcept {
    drop_order();
    if (head == nullptr) return;
    dispose_chain(head, tail);
    forget_chain();
  }

  // Remove every element equal to value (remove) or satisfying pred
  // (remove_if); the number removed. value, and whatever pred refers to, may
  // be an element of this list: the removed elements are destroyed after the
  // walk. A pred of an empty class (a lambda without captures, say) refers
  // to nothing: each removed element is destroyed and its item marked free
  // as soon as it is unlinked, while it is in the cache. The removed items
  // are given back together at the end, also when pred or == throws (then
  // the list keeps the rest).
  size_type remove(const T& value)
    requires detail::equality_comparable<T>
  {
    removal_chain gone(*this);
    detail::order_cursor order(order_at_head());
    for (dlist_item* x = head; x != nullptr;) {
      dlist_item* const next = order.step(x->succ);
      // The built-in == of a scalar reaches no other element: only the
      // element value itself must outlive the walk.
      if (std::as_const(element(x)) == value)
        gone.take(x, std::is_scalar_v<T> && std::addressof(element(x)) != std::addressof(value));
      x = next;
    }
    return gone.removed();
  }
  template <class Pred>
    requires std::predicate<Pred&, const T&>
  size_type remove_if(Pred pred) {
    removal_chain gone(*this);
    detail::order_cursor order(order_at_head());
    for (dlist_item* x = head; x != nullptr;) {
      dlist_item* const next = order.step(x->succ);
      if (pred(std::as_const(element(x)))) gone.take(x, detail::holds_no_state<Pred>);
      x = next;
    }
    return gone.removed();
  }

  // Swaps contents and key functions with l. Constant time.
  void swap(list& l) noexcept {
    swap_contents(l);
    std::swap(key_function, l.key_function);
  }
  friend void swap(list& x, list& y) noexcept { x.swap(y); }

  // --------------------------------------------------------------- algorithms
  // Orders the items ascending by T's operator<, relinking them; elements stay
  // in their items. Copies (element, item) pairs into one array from
  // acquire_array (the general heap; from 2 MiB on a huge-page mapping),
  // quicksorts it (see detail::quick_sort: not stable; 2, x=1, y=1 gives y,
  // x, 2) and relinks once in array order. count ends exact. The array stays
  // with the list as its kept order (detail::kept_order: the items'
  // addresses in their new order, in the array's front), which the next
  // sort, merge, unique and iteration read their coming items from while it
  // agrees with the links; the next sort reuses the array. It is given back
  // by clear(), destruction, and a unique that leaves few items. An element type that cannot be
  // copied or assigned is sorted through an array of its items instead, in
  // the same order. If the array cannot be had (std::bad_alloc), or copying or
  // comparing throws, the list is unchanged.
  void sort()
    requires detail::less_comparable<T>;

  // Stable sort by comp, as std::list::sort(comp): equal elements keep their
  // order. The items go into an array (with copies of small trivially
  // copyable elements), which is merge-sorted and relinked once, and kept as
  // sort() keeps it. If comp throws, the list is unchanged. O(n log n).
  template <class Compare>
    requires std::strict_weak_order<Compare&, const T&, const T&>
  void sort(Compare comp);

  // Requires: this list and l sorted ascending, l not this list (merging a
  // list into itself changes nothing). Moves all of l's items into this list
  // in ascending order; l ends empty with count 0. Where the elements are
  // equal, the item of the chain being walked goes first (at the start, this
  // list's). Links are written only where the result switches chains.
  // count becomes -1 when either count was unrecorded, else the sum.
  // Linear in the items passed over; no element is copied. Counted lists of
  // 4096 items or more together take a working array from acquire_array, a
  // pointer for every second item, in which a walk from the tails records
  // the items ahead (detail::chain_record); without that memory the merge
  // follows the links, as for short lists, and does not fail. A chain with a
  // kept order that agrees with its links reads its coming items from it
  // instead, and such merges write the merged order as they go: in this
  // list's array when it has room, else in l's or a new one (a pointer per
  // item), kept as sort() keeps its array; l's is given back. If a
  // comparison throws, both lists keep consistent links and every item:
  // unchanged when it was the first comparison, otherwise l is empty and
  // this list holds all items, in no particular order.
  void merge(list& l)
    requires detail::less_comparable<T>;
  void merge(list&& l)
    requires detail::less_comparable<T>
  {
    merge(l);
  }
  // Stable merge by comp, as std::list::merge(l, comp): of equal elements,
  // this list's come first. Requires both sorted by comp. Counts as merge(l).
  // If comp throws, both lists keep consistent links and every item.
  template <class Compare>
    requires std::strict_weak_order<Compare&, const T&, const T&>
  void merge(list& l, Compare comp);
  template <class Compare>
    requires std::strict_weak_order<Compare&, const T&, const T&>
  void merge(list&& l, Compare comp) {
    merge(l, std::move(comp));
  }

  // Removes, from each run of consecutive equal elements (T's operator==, or
  // pred(kept, x)), every item but the first; the number removed. pred may
  // refer to an element: unique(pred) destroys the removed elements after
  // the walk (at once for a pred of an empty class, as remove_if). One pass.
  // unique() walks along the kept order when one starts at head, writing the
  // kept items back to it; otherwise from both ends at once when the count is
  // recorded, which gives the same result for an operator== that is an
  // equivalence (should it throw, the items removed so far may lie at either
  // end).
  size_type unique()
    requires detail::equality_comparable<T>;
  template <class BinaryPred>
    requires std::predicate<BinaryPred&, const T&, const T&>
  size_type unique(BinaryPred pred);

  // Unconstrained, as std::list's: a T without == fails where it is used.
  friend bool operator==(const list& x, const list& y) {
    const dlist_item* p = x.head;
    const dlist_item* q = y.head;
    for (; p != nullptr && q != nullptr; p = p->succ, q = q->succ)
      if (!(element(p) == element(q))) return false;
    return p == q;
  }
  // Lexicographic, by T's <=> when it has one, else by its <.
  friend auto operator<=>(const list& x, const list& y)
    requires detail::less_comparable<T>
  {
    return detail::lexicographical_three_way(x.begin(), x.end(), y.begin(), y.end());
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

  // The splices of std::list, with its meaning: l's elements (all, the one
  // at it, or first .. last) move in front of pos; no element is copied and
  // iterators to them stay valid. Whole list and one element: O(1), counts
  // kept exact when recorded. A range from another list: O(distance), to
  // keep both counts exact (as std::list); within one list: O(1).
  // Requires (as std::list): l not this list for the whole-list form, pos
  // not inside first .. last.
  void splice(const_iterator pos, list& l) {
    if (l.head == nullptr || std::addressof(l) == this) return;
    const int n = (count < 0 || l.count < 0) ? -1 : count + l.count;
    move_stretch(pos.item(), l, l.head, l.tail);
    count = n;
    l.count = 0;
  }
  void splice(const_iterator pos, list&& l) { splice(pos, l); }
  void splice(const_iterator pos, list& l, const_iterator it) { dlist::splice(pos.item(), l, it.item()); }
  void splice(const_iterator pos, list&& l, const_iterator it) { splice(pos, l, it); }
  void splice(const_iterator pos, list& l, const_iterator first, const_iterator last) {
    dlist_item* a = first.item();
    dlist_item* b = last.item();
    if (a == b || pos.item() == a || (pos.item() == b && std::addressof(l) == this)) return;  // nothing moves
    dlist_item* z = b != nullptr ? b->pred : l.tail;
    if (std::addressof(l) != this) {
      int n = 0;
      for (const dlist_item* p = a; p != b; p = p->succ) ++n;
      if (l.count >= 0) l.count -= n;
      if (count >= 0) count += n;
    }
    move_stretch(pos.item(), l, a, z);
  }
  void splice(const_iterator pos, list&& l, const_iterator first, const_iterator last) { splice(pos, l, first, last); }

  // Copies of this list's elements followed by copies of l's, count exact
  // (dlist::joined_copy, taken over by a typed list). The key function is
  // this list's.
  list joined_copy(const list& l) const
    requires std::copy_constructible<T>
  {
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
    print_each(out, sep, false, [&out, &print_element](const dlist_item* p) { print_element(out, element(p)); });
  }
  template <class F>
    requires std::invocable<F&, std::ostream&, const T&>
  void print(const char* s, std::ostream& out, char sep, F print_element) const {
    detail::write_console(s);
    print_each(out, sep, true, [&out, &print_element](const dlist_item* p) { print_element(out, element(p)); });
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
    append_read(in, d, [&read_element](std::istream& i) -> dlist_item* {
      dlist_item* x = make_item();
      bool ok = false;
      try {
        ok = read_element(i, element(x));
      } catch (...) {
        dispose(x);
        throw;
      }
      if (ok) return x;
      dispose(x);
      return nullptr;
    });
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
    static_assert(alignof(T) <= alignof(dlist_item),
                  "zarn::list<T>: element types aligned beyond a pointer (such as long double) are not supported: "
                  "items are memory-manager chunks aligned to the pointer size");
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
    std::destroy_at(std::addressof(element(x)));
    m.release(x, item_bytes);
  }
  static void dispose(dlist_item* x) noexcept { dispose_in(thread_manager(), x); }

  // Destroys the elements of the chain first .. last (not empty) and gives
  // its items back with one release_chain: dlist::dispose_chain with this
  // list's operations, without the virtual calls, and without a walk for a
  // trivially destructible T. The chain's list must forget it.
  static void dispose_chain(dlist_item* first, dlist_item* last) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (dlist_item* p = first;; p = p->succ) {
        std::destroy_at(std::addressof(element(p)));
        if (p == last) break;
      }
    }
    release_chain(first, last, item_bytes);
  }

  // Moves the new elements of l (a temporary) in front of pos; an iterator to
  // the first of them, pos when there are none.
  iterator splice_new(const_iterator pos, list&& l) noexcept {
    dlist_item* first = l.head;
    if (first == nullptr) return iterator(pos.item(), this);
    splice(pos, l);
    return iterator(first, this);
  }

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
  // Requires: this list empty. Appends n items made by make(manager).
  template <class Make>
  void append_or_clear(size_type n, Make make) {
    memory_manager& m = thread_manager();
    try {
      for (; n > 0; --n) dlist::push_back(make(m));
    } catch (...) {
      clear();
      throw;
    }
  }

  template <class Make>
  void resize_with(size_type n, Make make) {
    const size_type now = size();
    if (n <= now) {
      // The tail end from item n on.
      if (n == now) return;
      dlist_item* first = n < now / 2 ? step_forward(head, static_cast<int>(n))
                                      : step_backward(tail, static_cast<int>(now - n - 1));
      erase(const_iterator(first, this), end());
      return;
    }
    list more;
    more.append_or_clear(n - now, make);
    splice(end(), more);
  }

  // Requires: this list empty with count 0. Appends copies of l's elements;
  // count becomes l's recounted count. If a copy fails, this list is cleared
  // again and the failure propagates.
  void append_copies(const list& l) {
    const int n = l.dlist::size();
    if (n == 0) return;
    memory_manager& m = thread_manager();
    try {
      link_clones(l, [&m](const dlist_item* p) { return make_item_in(m, element(p)); });
    } catch (...) {
      clear();
      throw;
    }
    count = n;
  }

  // unique() along the kept order; at: head's slot in it.
  size_type unique_in_order(dlist_item* const* at) requires detail::equality_comparable<T>;

  // The items that remove, remove_if and unique take out: unlinked at once
  // (the list's count kept exact) and all given back by the time the
  // gatherer goes, on every exit; those that cannot be marked free in their
  // blocks go back in one release_chain. take destroys the element and marks
  // the item free while it is in the cache (where it may be handed out again
  // at once): for walks in which nothing refers to a removed element.
  // take_later keeps the element and its item until the gatherer goes, for
  // walks whose value or predicate may refer to an element.
  class removal_chain {
   public:
    explicit removal_chain(list& l) noexcept : list_(l), manager_(thread_manager()) {}
    removal_chain(const removal_chain&) = delete;
    removal_chain& operator=(const removal_chain&) = delete;
    ~removal_chain() {
      if (later_.first != nullptr) {
        if constexpr (std::is_trivially_destructible_v<T>) {
          append(dead_, later_.first, later_.last);
        } else {
          for (dlist_item* p = later_.first; p != nullptr;) {
            dlist_item* const next = p->succ;
            std::destroy_at(std::addressof(element(p)));
            if (!detail::release_marked(manager_, p, item_bytes)) append(dead_, p, p);
            p = next;
          }
        }
      }
      if (dead_.first != nullptr) release_chain(dead_.first, dead_.last, item_bytes);
    }
    // Unlinks x from the list and destroys its element.
    void take(dlist_item* x) noexcept {
      list_.unlink_item(x);
      std::destroy_at(std::addressof(element(x)));
      ++removed_;
      // Marked free in its block while it is in the cache; else chained.
      if (detail::release_marked(manager_, x, item_bytes)) return;
      append(dead_, x, x);
    }
    // Unlinks x from the list; its element lives until the gatherer goes.
    void take_later(dlist_item* x) noexcept {
      list_.unlink_item(x);
      ++removed_;
      append(later_, x, x);
    }
    // take when at_once, else take_later.
    void take(dlist_item* x, bool at_once) noexcept {
      if (at_once)
        take(x);
      else
        take_later(x);
    }
    size_type removed() const noexcept { return removed_; }

   private:
    // A chain through succ, null-ended; empty when first is null.
    struct chain {
      dlist_item* first = nullptr;
      dlist_item* last = nullptr;
    };
    // Links first .. last behind c; last's succ becomes null.
    static void append(chain& c, dlist_item* first, dlist_item* last) noexcept {
      last->succ = nullptr;
      if (c.last != nullptr)
        c.last->succ = first;
      else
        c.first = first;
      c.last = last;
    }

    list& list_;
    memory_manager& manager_;
    chain dead_;   // elements destroyed
    chain later_;  // elements still alive
    size_type removed_ = 0;
  };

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
    basic_iterator(const basic_iterator<other_const>& it) noexcept
        : item_(it.item_), owner_(it.owner_), left_(it.left_), order_(it.order_) {}

    reference operator*() const noexcept { return element(item_); }
    pointer operator->() const noexcept { return std::addressof(element(item_)); }
    basic_iterator& operator++() noexcept {
      dlist_item* const next = item_->succ;
      if (next == nullptr) [[unlikely]]
        leave_last();
      item_ = order_.step(next);
      return *this;
    }
    basic_iterator operator++(int) noexcept {
      basic_iterator old = *this;
      ++*this;
      return old;
    }
    // From the end to the last item: the owner's tail, or, for an end reached
    // from an element that had moved to another list, that element.
    basic_iterator& operator--() noexcept {
      item_ = item_ != nullptr ? item_->pred : (left_ != nullptr ? left_ : owner_->tail);
      order_ = detail::order_cursor();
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
    basic_iterator(dlist_item* x, const dlist* owner, dlist_item* const* order = nullptr) noexcept
        : item_(x), owner_(owner), order_(order) {}

    // item_ is the last item of the list that holds it. If that list is not
    // the owner (swap, merge or splice moved the element), the end this step
    // reaches is that list's: remembered as the item left behind.
    void leave_last() noexcept { left_ = item_ != owner_->tail ? item_ : nullptr; }

    dlist_item* item_ = nullptr;
    const dlist* owner_ = nullptr;  // the list the iterator was made for
    dlist_item* left_ = nullptr;    // at the end: the item it was reached from, when not the owner's
    detail::order_cursor order_;    // item_'s slot in the owner's kept order, while it agrees
  };
};

// As std::list's: list l(first, last) holds the iterators' value type.
template <class It, class S>
  requires detail::input_pair<It, S>
list(It, S) -> list<std::iter_value_t<It>>;
// With an allocator: the list of the allocator's value type, which std::list
// requires to be the iterators' value type.
template <class It, class S, class V>
  requires detail::input_pair<It, S>
list(It, S, allocator<V>) -> list<V>;
template <class It, class S, class V>
  requires detail::input_pair<It, S>
list(It, S, std::allocator<V>) -> list<V>;
// Any other allocator: the list of the iterators' value type, whose
// constructor then refuses the allocator with the reason.
template <class It, class S, detail::allocator_like A>
  requires detail::input_pair<It, S> && (!detail::honoured_allocator<A>)
list(It, S, A) -> list<std::iter_value_t<It>>;

// Remove the elements of l equal to value or satisfying pred; the number
// removed (as std::erase and std::erase_if for std::list, found by
// argument-dependent lookup: erase(l, v)).
template <class T, class U>
typename list<T>::size_type erase(list<T>& l, const U& value) {
  return l.remove_if([&value](const T& x) -> bool { return x == value; });
}
template <class T, class Pred>
typename list<T>::size_type erase_if(list<T>& l, Pred pred) {
  return l.remove_if(std::move(pred));
}

}  // namespace zarn

// The out-of-class definitions of sort, merge and unique.
#include <zarn/detail/list_algorithms.h>
