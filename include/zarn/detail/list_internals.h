// SPDX-License-Identifier: MIT
// The internals list<T> is built on: the element an item holds, the concepts
// its members are constrained on, and what its sorts use: the entries of the
// sort array, the quicksort of sort() with its heapsort fallback, and the
// sort's working array, which becomes the kept order (sort_block). The
// merge's internals are in detail/list_merge.h. Included through
// <zarn/list.h>.
#pragma once

#include <zarn/detail/dlist_core.h>

#include <algorithm>
#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <version>

namespace zarn::detail {

// The element held by item x of a list<T> (stored right after the links).
template <class T>
T& element_of(dlist_item* x) noexcept {
  return *std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(x) + sizeof(dlist_item)));
}
template <class T>
const T& element_of(const dlist_item* x) noexcept {
  return *std::launder(reinterpret_cast<const T*>(reinterpret_cast<const char*>(x) + sizeof(dlist_item)));
}

// One entry of sort's array: a copy of an item's element and the item.
template <class T>
struct sort_entry {
  T key;
  dlist_item* item;
  const T& sort_key() const noexcept { return key; }
  static void build(void* at, dlist_item* x) noexcept(std::is_nothrow_copy_constructible_v<T>) {
    ::new (at) sort_entry{element_of<T>(x), x};
  }
};

// An entry that compares through the item's own element: for element types
// that cannot, or should not, be copied into the array.
template <class T>
struct item_entry {
  dlist_item* item;
  const T& sort_key() const noexcept { return element_of<T>(item); }
  static void build(void* at, dlist_item* x) noexcept { ::new (at) item_entry{x}; }
};

// The entry sort arrays use for T: a copy of the element when that is cheap
// and cannot throw (small, trivially copyable, assignable so that entries
// can be exchanged), else the item alone.
template <class T>
using cheap_entry =
    std::conditional_t<std::is_trivially_copyable_v<T> && std::is_copy_assignable_v<T> && sizeof(T) <= 16,
                       sort_entry<T>, item_entry<T>>;

// Sorts a[l .. r] (inclusive) ascending on sort_key by heapsort: the fallback
// of quick_sort for ranges nested too deeply. O(k log k) for k entries, no
// memory, not stable.
template <class E>
void heap_sort(E* a, std::ptrdiff_t l, std::ptrdiff_t r) {
  auto by_key = [](const E& x, const E& y) { return x.sort_key() < y.sort_key(); };
  std::make_heap(a + l, a + r + 1, by_key);
  std::sort_heap(a + l, a + r + 1, by_key);
}

// Sorts a[l .. r] (inclusive, r > l) ascending on sort_key, swapping whole
// entries. Median of three of a[l], a[m], a[r] with m = l + (r - l) / 2; two-
// and three-entry ranges are finished by that step alone. The pivot sits at
// l + 1 during partitioning; a[l] (not greater) and a[r] (not less than the
// pivot) stop the two scans, so they need no bounds test. Entries equal to
// the pivot stop both scans and are swapped: not stable. O(n log n)
// comparisons on average, and also on sorted, reverse sorted and all-equal
// input.
//
// Worst case. Recursing into the smaller of the two ranges and looping on the
// larger keeps the stack at log2 n frames; the order and the comparisons are
// the same whichever range goes first. A range nested more than
// depth_limit(n) partitions deep is heapsorted instead, which bounds any
// input at O(n log n) comparisons. The limit, 3 log2 n, lies well above the
// deepest nesting that random input reaches (docs/design/list.md), so
// ordinary input never meets it and keeps the quicksort's order of equal
// elements.
inline int depth_limit(std::ptrdiff_t n) noexcept {
  return 3 * (static_cast<int>(std::bit_width(static_cast<std::size_t>(n))) - 1);
}

// The partition of quick_sort, pivot value p: with i and j the last pair of
// entries swapped (at first l + 1, the pivot, and r), every entry strictly
// between them untouched, a[i] not greater and a[j] not less than p, goes on
// as the plain partition does: scans up from i to an entry not less than p,
// down from j to one not greater, swaps the two while they have not met, and
// returns where the downward scan stopped last. Entries equal to p stop both
// scans.
//
// Ranges longer than partition_block * 2 are first partitioned in blocks, on
// the same swaps: the stops of the upward scan are the entries not less than
// p in ascending order, those of the downward scan the entries not greater
// than p in descending order, and the plain partition swaps the k-th of the
// one with the k-th of the other while they have not met. The block step
// records the stops of a block of partition_block entries from each end with
// no branch on the comparisons (offsets kept, a counter raised by the
// comparison's result), swaps them in pairs, and refills whichever block is
// used up, while both blocks lie in entries neither side has scanned. Then the
// plain scans finish, from each side's next stop or from the entries no block
// has looked at, so each entry is compared about once, as in the plain
// partition. The blocks spare random input the mispredicted branch of about
// every second comparison of the plain scans.
inline constexpr int partition_block = 128;

template <class E, class K>
std::ptrdiff_t partition_plain(E* a, std::ptrdiff_t i, std::ptrdiff_t j, const K& p) {
  using std::swap;
  for (;;) {
    while (a[++i].sort_key() < p) {
    }
    while (p < a[--j].sort_key()) {
    }
    if (i >= j) return j;
    swap(a[i], a[j]);
  }
}

template <class E, class K>
std::ptrdiff_t partition(E* a, std::ptrdiff_t l, std::ptrdiff_t r, const K& p) {
  using std::swap;
  constexpr std::ptrdiff_t b = partition_block;
  std::ptrdiff_t i = l + 1;
  std::ptrdiff_t j = r;
  if (r - l > 2 * b) {
    unsigned char up[b];
    unsigned char down[b];
    int up_count = 0, up_next = 0, down_count = 0, down_next = 0;
    std::ptrdiff_t low = l + 2;  // [low, high]: entries no scan has looked at
    std::ptrdiff_t high = r - 1;
    std::ptrdiff_t up_base = 0;    // the upward block's first entry
    std::ptrdiff_t down_base = 0;  // the downward block's last entry
    for (;;) {
      if (up_next == up_count) {
        if (high - low + 1 < b) break;
        up_count = 0;
        up_next = 0;
        for (int k = 0; k < b; ++k) {
          up[up_count] = static_cast<unsigned char>(k);
          up_count += !(a[low + k].sort_key() < p);
        }
        up_base = low;
        low += b;
      }
      if (down_next == down_count) {
        if (high - low + 1 < b) break;
        down_count = 0;
        down_next = 0;
        for (int k = 0; k < b; ++k) {
          down[down_count] = static_cast<unsigned char>(k);
          down_count += !(p < a[high - k].sort_key());
        }
        down_base = high;
        high -= b;
      }
      const int pairs = std::min(up_count - up_next, down_count - down_next);
      if (pairs == 0) continue;
      for (int k = 0; k < pairs; ++k) swap(a[up_base + up[up_next + k]], a[down_base - down[down_next + k]]);
      up_next += pairs;
      down_next += pairs;
      i = up_base + up[up_next - 1];
      j = down_base - down[down_next - 1];
    }
    // Skip what the blocks have already looked at: the entries before a
    // side's next stop, or before the unscanned entries, do not stop its scan.
    i = up_next < up_count ? up_base + up[up_next] - 1 : std::max(i, low - 1);
    j = down_next < down_count ? down_base - down[down_next] + 1 : std::min(j, high + 1);
  }
  return partition_plain(a, i, j, p);
}

template <class E>
void quick_sort(E* a, std::ptrdiff_t l, std::ptrdiff_t r, int depth_left) {
  using std::swap;
  using key_type = std::remove_cvref_t<decltype(a->sort_key())>;
  for (;;) {
    if (a[r].sort_key() < a[l].sort_key()) swap(a[l], a[r]);
    if (r == l + 1) return;
    const std::ptrdiff_t m = l + (r - l) / 2;
    if (a[m].sort_key() < a[l].sort_key())
      swap(a[l], a[m]);
    else if (a[r].sort_key() < a[m].sort_key())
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
    using pivot_type = std::conditional_t<std::is_trivially_copyable_v<key_type> && sizeof(key_type) <= 16,
                                          const key_type, const key_type&>;
    pivot_type pivot = a[l + 1].sort_key();
    const std::ptrdiff_t j = partition(a, l, r, pivot);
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

template <class E>
void quick_sort(E* a, std::ptrdiff_t l, std::ptrdiff_t r) {
  quick_sort(a, l, r, depth_limit(r - l + 1));
}

// The working array of a sort of n items: the entries, in the slots of a
// kept-order block, the list's own when it has room (else a new one from
// acquire_array). After the sort each entry's item goes to the slot of its
// index (take), the entries giving way to the order as the relinking pass
// reads them, and the block becomes the list's kept order (keep).
template <class E>
class sort_block {
  static_assert(sizeof(E) >= kept_order::slot_bytes && alignof(E) <= alignof(dlist_item*),
                "an entry covers at least its own slot");
  // Entries built without a throw and with nothing to destroy can overwrite
  // the list's own order as it is read.
  static constexpr bool plain = std::is_trivially_destructible_v<E> && noexcept(E::build(nullptr, nullptr));

 public:
  // kept: the list's kept order (null when none). Throws std::bad_alloc when
  // no memory is left.
  sort_block(kept_order*& kept, std::size_t n) : kept_(kept), n_(n) {
    // Room for the order of a merge with a list as long as this one, when
    // the entries take two slots or more.
    const std::size_t slots = std::max((n * sizeof(E) + kept_order::slot_bytes - 1) / kept_order::slot_bytes,
                                       n + 1 + kept_order::prefetch_pad) +
                              1 + kept_order::prefetch_pad;
    if (kept != nullptr && kept->slots() >= slots && (plain || kept->length == 0)) {
      block_ = kept;
    } else {
      block_ = kept_order::make(slots);
      if (block_ == nullptr) throw std::bad_alloc();
    }
    a_ = reinterpret_cast<E*>(block_->items());
  }
  sort_block(const sort_block&) = delete;
  sort_block& operator=(const sort_block&) = delete;
  // Unless kept: the entries not taken are destroyed, and a new block given
  // back; the list's own block is left holding no order.
  ~sort_block() {
    if constexpr (!std::is_trivially_destructible_v<E>) std::destroy(a_ + taken_, a_ + built_);
    if (done_) return;
    if (block_ == kept_)
      block_->end_at(0);
    else
      kept_order::release(block_);
  }

  // Builds one entry per item of l (n items) in list order. The walk follows
  // the links; where l's kept order agrees with them, it reads the coming
  // items' addresses there and prefetches them, and in the list's own block
  // it fills from the tail, so that each entry overwrites only slots already
  // read. Without an order, plain entries are filled from both ends at once:
  // two chains of loads in flight instead of one.
  void fill(const dlist& l) {
    dlist_item* const* const order = kept_ != nullptr && kept_->length == n_ ? kept_->items() : nullptr;
    if constexpr (plain) {
      if (order != nullptr && block_ == kept_ && order[n_ - 1] == l.tail) {
        fill_from_tail(l.tail, order);
        return;
      }
      if (order != nullptr && block_ != kept_ && order[0] == l.head) {
        fill_from_head(l.head, order_cursor(order));
        return;
      }
      dlist_item* front = l.head;
      dlist_item* back = l.tail;
      std::size_t low = 0;
      std::size_t high = n_;
      for (; high - low >= 2; ++low, --high) {
        E::build(a_ + low, front);
        E::build(a_ + high - 1, back);
        front = front->succ;
        back = back->pred;
      }
      if (low < high) E::build(a_ + low, front);
      built_ = n_;
    } else {
      fill_from_head(l.head, order_cursor(order != nullptr && order[0] == l.head ? order : nullptr));
    }
  }
  E* data() const noexcept { return a_; }

  // Requires: every entry built; called for i = 0, 1, ..., n - 1 in turn.
  // The item of entry i, which becomes slot i of the order (it overlaps
  // entries at or before i, all taken by then).
  dlist_item* take(std::size_t i) noexcept {
    dlist_item* const x = a_[i].item;
    if constexpr (!std::is_trivially_destructible_v<E>) {
      std::destroy_at(a_ + i);
      ++taken_;
    }
    ::new (static_cast<void*>(block_->items() + i)) dlist_item*(x);
    return x;
  }
  // After every entry is taken: the block becomes the list's kept order
  // (the one it replaces given back), or goes back when orders are not kept.
  void keep() noexcept {
    done_ = true;
    block_->end_at(n_);
    if (block_ != kept_) {
      kept_order::release(kept_);
      kept_ = block_;
    }
    if (!keeping_orders()) {
      kept_order::release(kept_);
      kept_ = nullptr;
    }
  }

 private:
  void fill_from_head(dlist_item* x, order_cursor c) {
    for (std::size_t i = 0; i < n_; ++i) {
      E::build(a_ + i, x);
      ++built_;
      x = c.step(x->succ);
    }
  }
  // order: the block's own order of the n items, tail at slot n - 1. Entry i
  // covers slots from i on; slots below i are read before it is built.
  void fill_from_tail(dlist_item* x, dlist_item* const* order) noexcept {
    bool agrees = true;
    for (std::size_t i = n_ - 1;; --i) {
      E::build(a_ + i, x);
      if (i == 0) break;
      dlist_item* const prev = x->pred;
      // While the order agrees with the links the next address is read from
      // it, as order_cursor::step does forward.
      if (agrees && order[i - 1] == prev) {
        // The fill's steps (a load and a store) are shorter than a walk's,
        // so it prefetches further ahead (kept_order::fill_ahead), down to
        // the front padding's slots (null) and no further.
        constexpr auto ahead = static_cast<std::ptrdiff_t>(kept_order::fill_ahead);
        constexpr auto pad = static_cast<std::ptrdiff_t>(kept_order::prefetch_pad);
        if (const auto k = static_cast<std::ptrdiff_t>(i - 1) - ahead; k >= -pad) __builtin_prefetch(order[k]);
        x = order[i - 1];
        asm("" : "+r"(x));
      } else {
        agrees = false;
        x = prev;
      }
    }
    built_ = n_;
  }

  kept_order*& kept_;
  std::size_t n_;
  kept_order* block_ = nullptr;
  E* a_ = nullptr;
  std::size_t built_ = 0;
  std::size_t taken_ = 0;
  bool done_ = false;
};

template <class T>
concept less_comparable = requires(const T& x, const T& y) {
  { x < y } -> std::convertible_to<bool>;
};

// An iterator whose traits give input iterator or better: the classic
// requirements, which (unlike std::input_iterator) do not ask for a default
// constructor.
template <class It>
concept classic_input_iterator = requires { typename std::iterator_traits<It>::iterator_category; } &&
                                 std::derived_from<typename std::iterator_traits<It>::iterator_category,
                                                   std::input_iterator_tag>;

// The iterator pairs a list is built from: two classic input iterators of one
// type, or an input iterator and its sentinel.
template <class It, class S>
concept input_pair = (std::input_iterator<It> && std::sentinel_for<S, It>) ||
                     (classic_input_iterator<It> && std::same_as<It, S>);

// A function object without state (an empty class: a lambda without
// captures, std::less<>): it holds no reference to an element of a list.
template <class F>
inline constexpr bool holds_no_state = std::is_class_v<F> && std::is_empty_v<F>;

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

// The three-way comparison of the lists' elements: T's own <=> when it has
// one, otherwise one built from < (a weak ordering), as the standard
// containers compare.
struct synth_three_way {
  template <class T>
    requires less_comparable<T>
  constexpr auto operator()(const T& x, const T& y) const {
    if constexpr (std::three_way_comparable<T>) {
      return x <=> y;
    } else {
      if (x < y) return std::weak_ordering::less;
      if (y < x) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;
    }
  }
};

// std::lexicographical_compare_three_way by synth_three_way; written out for a
// standard library that lacks it (libc++ 14).
template <class It>
constexpr auto lexicographical_three_way(It p, It p_end, It q, It q_end) {
#if defined(__cpp_lib_three_way_comparison)
  return std::lexicographical_compare_three_way(p, p_end, q, q_end, synth_three_way{});
#else
  using result = decltype(synth_three_way{}(*p, *q));
  for (; p != p_end && q != q_end; ++p, ++q)
    if (const result c = synth_three_way{}(*p, *q); c != 0) return c;
  return static_cast<result>((p != p_end) <=> (q != q_end));
#endif
}

}  // namespace zarn::detail
