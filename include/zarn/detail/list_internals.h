// The internals list<T> is built on: the element an item holds, the concepts
// its members are constrained on, and what its algorithms use: the entries of
// the sort array, the quicksort of sort() with its heapsort fallback, the
// stable sort of sort(comp) and the merge's records. Included through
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

// Owns an uninitialised array of n entries from the general heap (see
// acquire_array: a large one on huge pages, kept for the next sort) and the
// entries built in it so far.
template <class E>
class entry_array {
 public:
  explicit entry_array(std::size_t n) : a_(static_cast<E*>(acquire_array(sizeof(E) * n))), n_(n) {}
  entry_array(const entry_array&) = delete;
  entry_array& operator=(const entry_array&) = delete;
  ~entry_array() {
    if constexpr (!std::is_trivially_destructible_v<E>) std::destroy_n(a_, built_);
    release_array(a_, sizeof(E) * n_);
  }
  // Builds one entry per item of l in list order; l holds n items (n no more
  // than the array's length).
  //
  // The walk waits on each item's link before it can load the next, and a
  // list whose order is not its memory order (a sorted one, say) pays a miss
  // per item. Where building cannot throw and entries need no destruction,
  // the array is filled from both ends at once: two chains of loads in
  // flight instead of one.
  void fill(const dlist& l, std::size_t n) {
    if constexpr (std::is_trivially_destructible_v<E> && noexcept(E::build(nullptr, nullptr))) {
      dlist_item* front = l.head;
      dlist_item* back = l.tail;
      std::size_t low = 0;
      std::size_t high = n;
      for (; high - low >= 2; ++low, --high) {
        E::build(a_ + low, front);
        E::build(a_ + high - 1, back);
        front = front->succ;
        back = back->pred;
      }
      if (low < high) E::build(a_ + low, front);
      built_ = n;
    } else {
      for (dlist_item* p = l.head; p != nullptr; p = p->succ, ++built_) E::build(a_ + built_, p);
    }
  }
  E* data() const noexcept { return a_; }
  std::size_t size() const noexcept { return built_; }

 private:
  E* a_;
  std::size_t n_;
  std::size_t built_ = 0;
};

// One chain of a merge, with the part ahead of the merge recorded from the
// tail backwards. A merge waits on each item's link before it can look at the
// next item, a miss per item on a chain whose order is not its memory order;
// the record is written one item per step of the merge, by a second walk
// from the tail that runs beside it, and once the merge reaches the recorded
// part it finds each successor in the record, where the item after next is
// known before the next one is loaded. The record only reads links (pred),
// of items the merge has not reached, and gives the same successor as the
// link would.
class chain_record {
 public:
  // record: room for capacity items; n: the chain's length; tail: its last item.
  chain_record(dlist_item** record, int capacity, int n, dlist_item* tail) noexcept
      : record_(record), capacity_(capacity), n_(n), to_record_(tail) {}

  // The successor of x, the chain's item at (0-based) index i.
  dlist_item* succ(const dlist_item* x, int i) const noexcept {
    const int k = n_ - 2 - i;  // where x's successor is in the record
    if (k >= recorded_) return x->succ;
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

 private:
  static constexpr int prefetch_distance = 8;
  dlist_item** record_;
  int capacity_;
  int n_;
  int recorded_ = 0;
  dlist_item* to_record_;
};

// The two chain records of a merge, in one array from acquire_array. Chains
// of merge_record_min items or more together, with both lengths known (n >= 0),
// are recorded up to half their length each; otherwise, or when the array
// cannot be had, each record is empty and the merge follows the links.
inline constexpr int merge_record_min = 4096;

class merge_records {
 public:
  merge_records(int a_n, int b_n, dlist_item* a_tail, dlist_item* b_tail) noexcept
      : a_(nullptr, 0, unknown_length, nullptr), b_(nullptr, 0, unknown_length, nullptr) {
    if (a_n < 0 || b_n < 0 || std::int64_t{a_n} + b_n < merge_record_min) return;
    const int a_room = a_n / 2;
    const int b_room = b_n / 2;
    // The record holds item pointers: the pointer's size is meant.
    bytes_ = sizeof(dlist_item*) * static_cast<std::size_t>(a_room + b_room);  // NOLINT(bugprone-sizeof-expression)
    try {
      array_ = static_cast<dlist_item**>(acquire_array(bytes_));
    } catch (const std::bad_alloc&) {
      return;
    }
    a_ = chain_record(array_, a_room, a_n, a_tail);
    b_ = chain_record(array_ + a_room, b_room, b_n, b_tail);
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
