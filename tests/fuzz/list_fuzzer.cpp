// SPDX-License-Identifier: MIT
// list<T> beside std::list<T>: the input bytes choose an element type and a
// sequence of operations on two lists of each kind; after every operation the
// links of both zarn lists are checked and their elements compared with the
// reference. At the end, with every list gone, the thread's memory manager
// must hold exactly what it held before (no item lost or given back twice).
//
// Element types: int (trivial, 20-byte items), and elements that own heap
// text (so a lost or twice destroyed element shows under AddressSanitizer)
// padded to 64-byte items, to 248-byte items (just below the largest size
// class) and to 296-byte items, which the memory manager serves as large
// pieces. Their elements carry an identity beside the key that ==, < and the
// key function look at, so the order of equal elements is compared too.
//
// Where zarn documents another order of equal elements than std::list (sort()
// and merge(l) are not stable), the result is checked to be sorted and a
// permutation of the elements, and the reference then takes zarn's order.
// reverse() exchanges elements instead of relinking items: by value that is
// std::list::reverse.
//
// ZARN_FUZZ_TRACE set in the environment writes each operation to standard
// error, to turn a crashing input into a sequence of calls.
#include <zarn/list.h>
#include <zarn/memory.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "common/links_consistent.h"
#include "fuzz_input.h"

namespace {

using zarn_fuzz::expect;
using zarn_fuzz::fuzz_input;

const bool trace = std::getenv("ZARN_FUZZ_TRACE") != nullptr;

// An element with a key (compared) and an identity (not compared).
template <std::size_t pad>
struct element {
  int key = 0;
  int id = 0;
  std::string owned;  // on the heap: longer than any short-string buffer
  char padding[pad] = {};

  element() = default;
  element(int k, int i) : key(k), id(i), owned("element owning heap text, key " + std::to_string(k)) {}

  friend bool operator==(const element& a, const element& b) { return a.key == b.key; }
  friend bool operator<(const element& a, const element& b) { return a.key < b.key; }
};

using small_element = element<8>;    // 48 bytes, 64-byte items
using edge_element = element<192>;   // 232 bytes, 248-byte items
using large_element = element<240>;  // 280 bytes, 296-byte items: large pieces
static_assert(zarn::list<small_element>::item_bytes == 64);
// A manager's size classes end below max_size (its table length less one).
constexpr int max_size = zarn::default_table_length - 1;
static_assert(zarn::list<edge_element>::item_bytes < max_size);
static_assert(zarn::list<large_element>::item_bytes >= max_size);
static_assert(sizeof(large_element) >= 256);

int key_of(int x) { return x; }
template <std::size_t pad>
int key_of(const element<pad>& x) {
  return x.key;
}
bool same(int x, int y) { return x == y; }
template <std::size_t pad>
bool same(const element<pad>& x, const element<pad>& y) {
  return x.key == y.key && x.id == y.id && x.owned == y.owned;
}

template <class T>
T make(int key, int& next_id) {
  if constexpr (std::is_same_v<T, int>) {
    ++next_id;
    return key;
  } else {
    return T(key, next_id++);
  }
}

using zarn_test::links_consistent;

constexpr int max_length = 300;  // longer lists find nothing new, only slow the run
constexpr int key_range = 16;    // few keys: many equal elements

template <class T>
std::string describe(const zarn::list<T>& l, const std::list<T>& m) {
  std::string s = "zarn:";
  int n = 0;
  for (const zarn::dlist_item* p = l.head; p != nullptr && n < 64; p = p->succ, ++n)
    s += " " + std::to_string(key_of(zarn::list<T>::element(p)));
  s += "\nstd: ";
  n = 0;
  for (const T& x : m) {
    if (n++ == 64) break;
    s += " " + std::to_string(key_of(x));
  }
  return s;
}

template <class T>
void check(const zarn::list<T>& l, const std::list<T>& m, const char* op) {
  expect(links_consistent(l), op, "links or count broken");
  const zarn::dlist_item* p = l.head;
  for (const T& x : m) {
    if (p == nullptr || !same(zarn::list<T>::element(p), x)) zarn_fuzz::mismatch(op, describe(l, m));
    p = p->succ;
  }
  if (p != nullptr) zarn_fuzz::mismatch(op, describe(l, m));
  // The same by iterator, which reads its addresses from the order kept by
  // the last sort, merge or unique while that agrees with the links: after
  // whatever relinked the items since (every operation is checked so).
  auto it = l.begin();
  for (const T& x : m) {
    if (it == l.end() || !same(*it, x)) zarn_fuzz::mismatch(op, describe(l, m));
    ++it;
  }
  if (it != l.end()) zarn_fuzz::mismatch(op, describe(l, m));
}

template <class It>
It at(It first, std::size_t i) {
  return std::next(first, static_cast<std::ptrdiff_t>(i));
}

// The reference takes zarn's order of l, after checking that zarn's result is
// sorted by key and holds the same elements.
template <class T>
void adopt_sorted(const zarn::list<T>& l, std::list<T>& m, const char* op) {
  std::vector<T> got(l.begin(), l.end());
  std::vector<T> want(m.begin(), m.end());
  expect(std::is_sorted(got.begin(), got.end(), [](const T& x, const T& y) { return key_of(x) < key_of(y); }), op,
         "not sorted");
  expect(got.size() == want.size() && std::is_permutation(got.begin(), got.end(), want.begin(), want.end(),
                                                          [](const T& x, const T& y) { return same(x, y); }),
         op, "not a permutation of the elements");
  m.assign(got.begin(), got.end());
}

template <class T>
int key_function(const T& x) {
  return key_of(x);
}

template <class T>
struct by_key {
  long* comparisons;
  bool operator()(const T& x, const T& y) const {
    ++*comparisons;
    return key_of(x) < key_of(y);
  }
};

template <class T>
void run(fuzz_input& in) {
  zarn::list<T> z[2];
  std::list<T> s[2];
  int next_id = 0;
  auto value = [&] { return make<T>(in.below(key_range), next_id); };

  for (int step = 0; step < 400 && !in.empty(); ++step) {
    const int op = in.below(48);
    const int k = in.byte() & 1;
    const int o = 1 - k;
    zarn::list<T>& a = z[k];
    std::list<T>& ma = s[k];
    zarn::list<T>& b = z[o];
    std::list<T>& mb = s[o];
    const std::size_t n = ma.size();
    // A position 0 .. n (n: the end) and an element index 0 .. n - 1.
    const std::size_t pos = static_cast<std::size_t>(in.below(static_cast<int>(n) + 1));
    const bool room = n < max_length && mb.size() < max_length;
    if (trace)
      std::fprintf(stderr, "step %d: op %d on list %d (sizes %zu, %zu), pos %zu\n", step, op, k, n, mb.size(), pos);
    const char* name = "?";
    switch (op) {
      case 0:
        name = "push_back";
        if (!room) break;
        {
          const T x = value();
          a.push_back(x);
          ma.push_back(x);
        }
        break;
      case 1:
        name = "push_front";
        if (!room) break;
        {
          const T x = value();
          a.push_front(x);
          ma.push_front(x);
        }
        break;
      case 2:
        name = "pop_back";
        if (n == 0) break;
        a.pop_back();
        ma.pop_back();
        break;
      case 3:
        name = "pop_front";
        if (n == 0) break;
        a.pop_front();
        ma.pop_front();
        break;
      case 4:
        name = "insert(pos, x)";
        if (!room) break;
        {
          const T x = value();
          const auto it = a.insert(at(a.cbegin(), pos), x);
          const auto mt = ma.insert(at(ma.cbegin(), pos), x);
          expect(std::distance(a.begin(), it) == std::distance(ma.begin(), mt), name, "returned position");
        }
        break;
      case 5:
        name = "insert(pos, count, x)";
        if (!room) break;
        {
          const T x = value();
          const std::size_t c = static_cast<std::size_t>(in.below(8));
          const auto it = a.insert(at(a.cbegin(), pos), c, x);
          const auto mt = ma.insert(at(ma.cbegin(), pos), c, x);
          expect(std::distance(a.begin(), it) == std::distance(ma.begin(), mt), name, "returned position");
        }
        break;
      case 6:
        name = "insert(pos, first, last)";
        if (!room) break;
        {
          std::vector<T> v;
          for (int i = in.below(8); i > 0; --i) v.push_back(value());
          a.insert(at(a.cbegin(), pos), v.begin(), v.end());
          ma.insert(at(ma.cbegin(), pos), v.begin(), v.end());
        }
        break;
      case 7:
        name = "emplace, emplace_front, emplace_back, insert(x, item, dir)";
        if (!room) break;
        {
          const T x = value();
          switch (in.below(4)) {
            case 0:
              a.emplace(at(a.cbegin(), pos), x);
              ma.emplace(at(ma.cbegin(), pos), x);
              break;
            case 1:
              expect(same(a.emplace_front(x), x), name, "returned element");
              ma.emplace_front(x);
              break;
            case 2:
              expect(same(a.emplace_back(x), x), name, "returned element");
              ma.emplace_back(x);
              break;
            default: {
              // After or before the item at pos; behind tail when pos is the end.
              const bool after = in.flag();
              a.insert(x, pos == n ? nullptr : at(a.begin(), pos).item(),
                       after ? zarn::dlist::after : zarn::dlist::before);
              ma.insert(at(ma.cbegin(), pos == n ? n : (after ? pos + 1 : pos)), x);
              break;
            }
          }
        }
        break;
      case 8:
        name = "erase(pos)";
        if (pos == n) break;
        {
          const auto it = a.erase(at(a.cbegin(), pos));
          ma.erase(at(ma.cbegin(), pos));
          expect(static_cast<std::size_t>(std::distance(a.begin(), it)) == pos, name, "returned position");
        }
        break;
      case 9:
        name = "erase(first, last)";
        {
          const std::size_t last = pos + static_cast<std::size_t>(in.below(static_cast<int>(n - pos) + 1));
          const auto it = a.erase(at(a.cbegin(), pos), at(a.cbegin(), last));
          ma.erase(at(ma.cbegin(), pos), at(ma.cbegin(), last));
          expect(static_cast<std::size_t>(std::distance(a.begin(), it)) == pos, name, "returned position");
        }
        break;
      case 10:
        name = "clear";
        a.clear();
        ma.clear();
        break;
      case 11:
        name = "resize(count)";
        {
          const std::size_t c = static_cast<std::size_t>(in.below(static_cast<int>(n) + 8));
          if (c > max_length) break;
          a.resize(c);
          ma.resize(c);
        }
        break;
      case 12:
        name = "resize(count, x)";
        {
          const std::size_t c = static_cast<std::size_t>(in.below(static_cast<int>(n) + 8));
          if (c > max_length) break;
          const T x = value();
          a.resize(c, x);
          ma.resize(c, x);
        }
        break;
      case 13:
        name = "assign(count, x)";
        {
          const T x = value();
          const std::size_t c = static_cast<std::size_t>(in.below(8));
          a.assign(c, x);
          ma.assign(c, x);
        }
        break;
      case 14:
        name = "assign(other's elements)";
        a.assign(b.begin(), b.end());
        ma.assign(mb.begin(), mb.end());
        break;
      case 15:
        name = "remove(value)";
        {
          const T x = value();
          expect(a.remove(x) == static_cast<std::size_t>(std::erase(ma, x)), name, "number removed");
        }
        break;
      case 16:
        name = "remove(an element of the list)";
        if (pos == n) break;
        {
          const T x = *at(ma.begin(), pos);
          expect(a.remove(*at(a.begin(), pos)) == static_cast<std::size_t>(std::erase(ma, x)), name, "number removed");
        }
        break;
      case 17:
        name = "remove_if";
        {
          const int m = in.below(4) + 1;
          const int r = in.below(m);
          auto pred = [m, r](const T& x) { return key_of(x) % m == r; };
          expect(a.remove_if(pred) == static_cast<std::size_t>(std::erase_if(ma, pred)), name, "number removed");
        }
        break;
      case 18:
        name = "unique()";
        {
          const std::size_t before = ma.size();
          ma.unique();
          expect(a.unique() == before - ma.size(), name, "number removed");
        }
        break;
      case 19:
        name = "unique(pred)";
        {
          auto pred = [](const T& x, const T& y) { return key_of(x) / 4 == key_of(y) / 4; };
          const std::size_t before = ma.size();
          ma.unique(pred);
          expect(a.unique(pred) == before - ma.size(), name, "number removed");
        }
        break;
      case 20:
        name = "sort()";
        a.sort();
        ma.sort();
        adopt_sorted(a, ma, name);
        break;
      case 21:
        name = "sort(comp)";
        {
          long unused = 0;
          a.sort(by_key<T>{&unused});
          ma.sort(by_key<T>{&unused});
        }
        break;
      case 22:
      case 23:
        // Both lists sorted first (stably), as merging requires.
        {
          long unused = 0;
          a.sort(by_key<T>{&unused});
          ma.sort(by_key<T>{&unused});
          b.sort(by_key<T>{&unused});
          mb.sort(by_key<T>{&unused});
        }
        if (op == 22) {
          name = "merge(l)";
          a.merge(b);
          ma.merge(mb);
          adopt_sorted(a, ma, name);
        } else {
          name = "merge(l, comp)";
          const std::size_t na = ma.size();
          const std::size_t nb = mb.size();
          long comparisons = 0;
          long unused = 0;
          a.merge(b, by_key<T>{&comparisons});
          ma.merge(mb, by_key<T>{&unused});
          expect(na == 0 || nb == 0 || comparisons <= static_cast<long>(na + nb - 1), name,
                 "more than n + m - 1 comparisons");
        }
        break;
      case 24:
        name = "splice(pos, other)";
        if (in.flag())
          a.splice(at(a.cbegin(), pos), b);
        else
          a.splice(pos == n ? nullptr : at(a.begin(), pos).item(), b);  // the item form: null is the end
        ma.splice(at(ma.cbegin(), pos), mb);
        break;
      case 25:
        name = "splice(pos, other, it)";
        if (mb.empty()) break;
        {
          const std::size_t i = static_cast<std::size_t>(in.below(static_cast<int>(mb.size())));
          if (in.flag())
            a.splice(at(a.cbegin(), pos), b, at(b.cbegin(), i));
          else
            a.splice(pos == n ? nullptr : at(a.begin(), pos).item(), b, at(b.begin(), i).item());
          ma.splice(at(ma.cbegin(), pos), mb, at(mb.cbegin(), i));
        }
        break;
      case 26:
        name = "splice(pos, other, first, last)";
        {
          const std::size_t i = static_cast<std::size_t>(in.below(static_cast<int>(mb.size()) + 1));
          const std::size_t j = i + static_cast<std::size_t>(in.below(static_cast<int>(mb.size() - i) + 1));
          if (in.flag()) {
            a.splice(at(a.cbegin(), pos), b, at(b.cbegin(), i), at(b.cbegin(), j));
          } else {
            // The item form, from item i up to item j (null: from head, to tail); it
            // leaves both counts unrecorded.
            if (i == j) break;  // an empty stretch has no item form (a null first is l's head)
            zarn::dlist_item* first = i == 0 && in.flag() ? nullptr : at(b.begin(), i).item();
            zarn::dlist_item* last = j == mb.size() ? nullptr : at(b.begin(), j).item();
            a.splice(pos == n ? nullptr : at(a.begin(), pos).item(), b, first, last);
          }
          ma.splice(at(ma.cbegin(), pos), mb, at(mb.cbegin(), i), at(mb.cbegin(), j));
        }
        break;
      case 27:
        name = "splice(pos, this list, first, last)";
        {
          // first .. last must not hold pos: both before it or both after.
          const bool after_pos = in.flag() && pos < n;
          const std::size_t lo = after_pos ? pos + 1 : 0;
          const std::size_t hi = after_pos ? n : pos;
          const std::size_t i = lo + static_cast<std::size_t>(in.below(static_cast<int>(hi - lo) + 1));
          const std::size_t j = i + static_cast<std::size_t>(in.below(static_cast<int>(hi - i) + 1));
          a.splice(at(a.cbegin(), pos), a, at(a.cbegin(), i), at(a.cbegin(), j));
          ma.splice(at(ma.cbegin(), pos), ma, at(ma.cbegin(), i), at(ma.cbegin(), j));
        }
        break;
      case 28:
        name = "splice(pos, this list, it)";
        if (n == 0) break;
        {
          const std::size_t i = static_cast<std::size_t>(in.below(static_cast<int>(n)));
          a.splice(at(a.cbegin(), pos), a, at(a.cbegin(), i));
          ma.splice(at(ma.cbegin(), pos), ma, at(ma.cbegin(), i));
        }
        break;
      case 29:
        name = "reverse()";
        a.reverse();
        ma.reverse();
        break;
      case 30:
        name = "reverse_items()";
        a.reverse_items();
        ma.reverse();
        break;
      case 31:
        if (in.flag()) {
          name = "swap (member)";
          a.swap(b);
        } else {
          name = "swap (non-member)";
          swap(a, b);
        }
        ma.swap(mb);
        break;
      case 32:
        name = "bucket_sort(key, i, j)";
        {
          // A narrow range gets the bucket tables, a wide one the key array.
          const bool wide = in.flag();
          const int lo = wide ? -1'000'000 : -in.below(4);
          const int hi = wide ? 1'000'000 : key_range - 1 + in.below(4);
          a.bucket_sort(&key_function<T>, lo, hi);
          long unused = 0;
          ma.sort(by_key<T>{&unused});
        }
        break;
      case 33:
        name = "bucket_sort()";
        a.key_function = &key_function<T>;
        a.bucket_sort();
        {
          long unused = 0;
          ma.sort(by_key<T>{&unused});
        }
        break;
      case 34:
        name = "conc(other, dir)";
        if (in.flag()) {
          a.conc(b, zarn::dlist::after);
          ma.splice(ma.end(), mb);
        } else {
          a.conc(b, zarn::dlist::before);
          ma.splice(ma.begin(), mb);
        }
        break;
      case 35:
        name = "split(x, l1, l2, dir)";
        if (n == 0) break;
        {
          // Cut at item pos (null at n): a's items go to a and b, in either
          // order; b's own items are cleared first.
          const bool dir_after = in.flag();
          const bool a_first = in.flag();
          zarn::dlist_item* x = pos == n ? nullptr : at(a.begin(), pos).item();
          std::list<T> front;
          std::list<T> back;
          std::size_t cut = x == nullptr ? 0 : (dir_after ? pos + 1 : pos);
          front.splice(front.end(), ma, ma.begin(), at(ma.begin(), cut));
          back.splice(back.end(), ma);
          mb.clear();
          if (a_first) {
            a.split(x, a, b, dir_after ? zarn::dlist::after : zarn::dlist::before);
            ma.swap(front);
            mb.swap(back);
          } else {
            a.split(x, b, a, dir_after ? zarn::dlist::after : zarn::dlist::before);
            mb.swap(front);
            ma.swap(back);
          }
        }
        break;
      case 36:
        name = "extract_range(first, last, other, inclusive)";
        if (n == 0) break;
        {
          // first at item i (null: head), last at item j >= i (null: tail).
          const bool inclusive = in.flag();
          const bool first_null = in.flag();
          const bool last_null = in.flag();
          const std::size_t i = first_null ? 0 : static_cast<std::size_t>(in.below(static_cast<int>(n)));
          const std::size_t j = last_null ? n - 1 : i + static_cast<std::size_t>(in.below(static_cast<int>(n - i)));
          zarn::dlist_item* first = first_null ? nullptr : at(a.begin(), i).item();
          zarn::dlist_item* last = last_null ? nullptr : at(a.begin(), j).item();
          // Inclusive: i .. j; otherwise strictly between (a null end counts
          // as inclusive of that end).
          std::size_t from = i;
          std::size_t to = j + 1;
          if (!inclusive) {
            if (!first_null) from = i + 1;
            if (!last_null) to = j;
            if (to < from) to = from;
          }
          a.extract_range(first, last, b, inclusive);
          mb.clear();
          mb.splice(mb.end(), ma, at(ma.begin(), from), at(ma.begin(), to));
        }
        break;
      case 37:
        name = "move_to_front / move_to_back";
        if (pos == n) break;
        if (in.flag()) {
          a.move_to_front(at(a.begin(), pos).item());
          ma.splice(ma.begin(), ma, at(ma.begin(), pos));
        } else {
          a.move_to_back(at(a.begin(), pos).item());
          ma.splice(ma.end(), ma, at(ma.begin(), pos));
        }
        break;
      case 38:
        name = "copy assignment";
        a = b;
        ma = mb;
        break;
      case 39:
        name = "move assignment";
        a = std::move(b);
        ma = std::move(mb);
        mb.clear();  // a moved-from std::list is valid but unspecified; zarn's ends empty
        expect(b.empty(), name, "moved-from list not empty");  // NOLINT(bugprone-use-after-move): documented empty
        break;
      case 40:
        name = "copy construction";
        {
          zarn::list<T> c(a);
          check(c, ma, name);
          zarn::list<T> d(std::move(c));
          check(d, ma, name);
          expect(c.empty(), name, "moved-from list not empty");  // NOLINT(bugprone-use-after-move): documented empty
        }
        break;
      case 41:
        name = "joined_copy";
        if (!room) break;
        {
          zarn::list<T> c = a.joined_copy(b);
          std::list<T> mc(ma);
          mc.insert(mc.end(), mb.begin(), mb.end());
          check(c, mc, name);
          expect(c.size() == mc.size(), name, "size");
        }
        break;
      case 42:
        name = "comparisons";
        expect((a == b) == (ma == mb), name, "==");
        expect(((a <=> b) < 0) == ((ma <=> mb) < 0), name, "<=>");
        expect(((a <=> b) > 0) == ((ma <=> mb) > 0), name, "<=>");
        break;
      case 43:
        name = "size, empty, front, back";
        expect(a.size() == n && a.empty() == (n == 0), name, "size");
        if (n > 0) expect(same(a.front(), ma.front()) && same(a.back(), ma.back()), name, "front, back");
        break;
      case 44:
        name = "erase(l, value) / erase_if(l, pred)";
        if (in.flag()) {
          const T x = value();
          expect(erase(a, x) == static_cast<std::size_t>(std::erase(ma, x)), name, "number removed");
        } else {
          const int r = in.below(3);
          auto pred = [r](const T& x) { return key_of(x) % 3 == r; };
          expect(erase_if(a, pred) == static_cast<std::size_t>(std::erase_if(ma, pred)), name, "number removed");
        }
        break;
      case 45:
        name = "shuffle_items";
        a.shuffle_items();
        {
          std::vector<T> got(a.begin(), a.end());
          expect(got.size() == ma.size() && std::is_permutation(got.begin(), got.end(), ma.begin(), ma.end(),
                                                                [](const T& x, const T& y) { return same(x, y); }),
                 name, "not a permutation of the elements");
          ma.assign(got.begin(), got.end());
        }
        break;
      case 46:
        name = "reverse(first, last)";
        if (n == 0) break;
        {
          const std::size_t i = static_cast<std::size_t>(in.below(static_cast<int>(n)));
          const bool to_tail = in.flag();
          const std::size_t j = to_tail ? n - 1 : i + static_cast<std::size_t>(in.below(static_cast<int>(n - i)));
          a.reverse(at(a.begin(), i).item(), to_tail ? nullptr : at(a.begin(), j).item());
          std::reverse(at(ma.begin(), i), at(ma.begin(), j + 1));
        }
        break;
      case 47:
        name = "reverse_items(first, last)";
        if (n == 0) break;
        {
          const std::size_t i = static_cast<std::size_t>(in.below(static_cast<int>(n)));
          const bool to_tail = in.flag();
          const std::size_t j = to_tail ? n - 1 : i + static_cast<std::size_t>(in.below(static_cast<int>(n - i)));
          a.reverse_items(at(a.begin(), i).item(), to_tail ? nullptr : at(a.begin(), j).item());
          std::list<T> middle;
          middle.splice(middle.end(), ma, at(ma.begin(), i), at(ma.begin(), j + 1));
          middle.reverse();
          ma.splice(at(ma.begin(), i), middle);
        }
        break;
      default:
        break;
    }
    check(a, ma, name);
    check(b, mb, name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  zarn::memory_manager& manager = zarn::thread_manager();
  const std::int64_t bytes = manager.bytes_in_use();
  const std::int64_t pieces = manager.large_piece_count();
  switch (in.below(4)) {
    case 0:
      run<int>(in);
      break;
    case 1:
      run<small_element>(in);
      break;
    case 2:
      run<edge_element>(in);
      break;
    default:
      run<large_element>(in);
      break;
  }
  expect(manager.bytes_in_use() == bytes, "items given back", "bytes in use differ after every list is gone");
  expect(manager.large_piece_count() == pieces, "large pieces given back", "large pieces differ");
  return 0;
}
