// SPDX-License-Identifier: MIT
// sort, merge and unique: results, the documented orders of equal elements,
// the links merge writes, the comparison counts of sort, and a differential
// run against std::list.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zarn/list.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/instance_tracker.h"
#include "my_struct.h"
#include "list_test_helpers.h"
#include "sort_adversary.h"

namespace {

using list_test::bytes_in_use;
using list_test::items_of;
using list_test::links_consistent;
using list_test::make_list;
using list_test::to_vector;
using zarn::dlist_item;

// ---------------------------------------------------------------------- sort

TEST(Sort, OrdersAndKeepsCountExact) {
  std::mt19937 random(7);
  std::vector<std::vector<int>> inputs = {{},
                                          {4},
                                          {1, 2},
                                          {2, 1},
                                          {1, 1},
                                          {1, 2, 3},
                                          {1, 3, 2},
                                          {2, 1, 3},
                                          {2, 3, 1},
                                          {3, 1, 2},
                                          {3, 2, 1},
                                          {5, 5, 5, 5},
                                          {-3, 7, -3, 0, 2, -8, 7}};
  for (int n : {4, 5, 17, 100, 1000}) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int& x : v) x = static_cast<int>(random() % 50) - 25;
    inputs.push_back(v);
  }
  for (const auto& in : inputs) {
    for (int start_count : {0, -1}) {
      SCOPED_TRACE(::testing::PrintToString(in) + " count " + std::to_string(start_count));
      zarn::list<int> l = make_list(in);
      if (start_count < 0) l.count = -1;
      const auto items = items_of(l);
      std::vector<std::pair<int, const dlist_item*>> pairs;  // element stays in its item
      for (const dlist_item* p : items) pairs.emplace_back(zarn::list<int>::element(p), p);
      l.sort();
      std::vector<int> expected = in;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(to_vector(l), expected);
      EXPECT_EQ(l.count, static_cast<int>(in.size()));
      EXPECT_TRUE(links_consistent(l));
      auto after = items_of(l);
      for (const auto& [value, item] : pairs) EXPECT_EQ(zarn::list<int>::element(item), value);
      std::sort(after.begin(), after.end());
      auto before = items;
      std::sort(before.begin(), before.end());
      EXPECT_EQ(after, before);  // the same items, relinked
    }
  }
}

TEST(Sort, IsNotStableInTheDocumentedWay) {
  // 2, x = 1, y = 1: the first step swaps the ends and the three-entry step
  // leaves y, x, 2.
  zarn::list<int> l{2, 1, 1};
  const auto in = items_of(l);
  l.sort();
  EXPECT_EQ(items_of(l), (std::vector<const dlist_item*>{in[2], in[1], in[0]}));
  // Two equal entries are not swapped.
  zarn::list<int> two{1, 1};
  const auto pair = items_of(two);
  two.sort();
  EXPECT_EQ(items_of(two), pair);
}

TEST(Sort, OtherElementTypes) {
  zarn::list<double> d{2.5, -1.0, 2.25, 0.0};
  d.sort();
  EXPECT_EQ(to_vector(d), (std::vector<double>{-1.0, 0.0, 2.25, 2.5}));
  zarn::list<my_struct> s{my_struct(1, 3, 0), my_struct(2, 0, 0), my_struct(1, 2, 4), my_struct(1, 2, 3)};
  s.sort();
  EXPECT_EQ(to_vector(s),
            (std::vector<my_struct>{my_struct(1, 2, 3), my_struct(1, 2, 4), my_struct(1, 3, 0), my_struct(2, 0, 0)}));
  zarn::list<std::string> t{"pear", "apple", "fig", "apple"};
  t.sort();
  EXPECT_EQ(to_vector(t), (std::vector<std::string>{"apple", "apple", "fig", "pear"}));
  EXPECT_TRUE(links_consistent(t));
}

// Sorted, reverse sorted and all-equal input stay at O(n log n) comparisons.
TEST(Sort, PresortedInputStaysNLogN) {
  using list_test::counted;
  constexpr int n = 100'000;
  const double bound = 4.0 * n * std::log2(n);
  struct Shape {
    const char* name;
    int (*value)(int i);
  };
  const Shape shapes[] = {{"sorted", [](int i) { return i; }},
                          {"reverse sorted", [](int i) { return n - i; }},
                          {"all equal", [](int) { return 7; }},
                          {"two values", [](int i) { return i % 2; }}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    zarn::list<counted> l;
    for (int i = 0; i < n; ++i) l.push_back(counted{s.value(i)});
    counted::comparisons = 0;
    l.sort();
    EXPECT_LT(static_cast<double>(counted::comparisons), bound) << counted::comparisons;
    EXPECT_TRUE(links_consistent(l));
    EXPECT_EQ(l.count, n);
    // Walking back from tail visits the elements in descending order.
    int previous = std::numeric_limits<int>::max();
    bool descending = true;
    for (const dlist_item* p = l.tail; p != nullptr; p = p->pred) {
      descending = descending && zarn::list<counted>::element(p).value <= previous;
      previous = zarn::list<counted>::element(p).value;
    }
    EXPECT_TRUE(descending);
  }
}

// The input that the comparison adversary crafts against this very sort
// (a quicksort alone would need about n^2/4 comparisons and n/2 nested
// ranges) is sorted in O(n log n) comparisons, and re-sorting the crafted
// permutation costs the same.
TEST(Sort, AdversaryInputStaysNLogN) {
  using list_test::counted;
  using list_test::sort_adversary;
  constexpr int n = 20'000;
  const double bound = 6.0 * n * std::log2(n);
  long long adversary_comparisons = 0;
  const std::vector<int> crafted = sort_adversary::crafted_input(
      n,
      [](std::vector<sort_adversary::probe>& probes) {
        zarn::list<sort_adversary::probe> l(probes.begin(), probes.end());
        l.sort();
      },
      &adversary_comparisons);
  EXPECT_LT(static_cast<double>(adversary_comparisons), bound) << adversary_comparisons;

  zarn::list<counted> l;
  for (int v : crafted) l.push_back(counted{v});
  counted::comparisons = 0;
  l.sort();
  EXPECT_LT(static_cast<double>(counted::comparisons), bound) << counted::comparisons;
  EXPECT_TRUE(links_consistent(l));
  int expected = 0;
  bool ascending = true;
  for (const counted& c : l) ascending = ascending && c.value == expected++;
  EXPECT_TRUE(ascending);
}

// The quicksort exactly as documented on list<T>::sort, with no bound on its
// depth: the reference for the order of equal elements.
void reference_quick_sort(std::vector<std::pair<int, int>>& a, std::ptrdiff_t l, std::ptrdiff_t r) {
  auto less = [&](std::ptrdiff_t x, std::ptrdiff_t y) { return a[x].first < a[y].first; };
  for (;;) {
    if (less(r, l)) std::swap(a[l], a[r]);
    if (r == l + 1) return;
    const std::ptrdiff_t m = l + (r - l) / 2;
    if (less(m, l))
      std::swap(a[l], a[m]);
    else if (less(r, m))
      std::swap(a[m], a[r]);
    if (r == l + 2) return;
    std::swap(a[l + 1], a[m]);
    const int pivot = a[l + 1].first;
    std::ptrdiff_t i = l + 1;
    std::ptrdiff_t j = r;
    for (;;) {
      while (a[++i].first < pivot) {
      }
      while (pivot < a[--j].first) {
      }
      if (i >= j) break;
      std::swap(a[i], a[j]);
    }
    std::swap(a[l + 1], a[j]);
    if (l < j - 1) reference_quick_sort(a, l, j - 1);
    if (j + 1 >= r) return;
    l = j + 1;
  }
}

// Sorts l, whose elements are ordered as values (its keys, in list order), and
// expects its items in the order the reference quicksort gives them.
template <class T>
void expect_quicksort_order(zarn::list<T>& l, const std::vector<int>& values) {
  const auto items = items_of(l);
  std::vector<std::pair<int, int>> reference;
  for (std::size_t i = 0; i < values.size(); ++i) reference.emplace_back(values[i], static_cast<int>(i));
  reference_quick_sort(reference, 0, static_cast<std::ptrdiff_t>(values.size()) - 1);
  l.sort();
  std::vector<const dlist_item*> expected;
  for (const auto& [value, index] : reference) expected.push_back(items[static_cast<std::size_t>(index)]);
  EXPECT_TRUE(items_of(l) == expected);
}

// Ordinary input never reaches the depth bound: the items of equal elements
// end in exactly the order of the plain quicksort. The shapes cover ranges
// short and long enough for the partition's block step, runs that leave the
// step with stops of one side still pending, and sorted input.
TEST(Sort, OrdinaryInputKeepsTheQuicksortOrderOfEqualElements) {
  std::mt19937 random(2024);
  struct Shape {
    const char* name;
    int (*value)(std::mt19937& random, int i, int n, int distinct);
  };
  const Shape shapes[] = {
      {"random", [](std::mt19937& r, int, int, int d) { return static_cast<int>(r() % static_cast<unsigned>(d)); }},
      {"ascending", [](std::mt19937&, int i, int n, int d) { return static_cast<int>(std::int64_t{i} * d / n); }},
      {"descending", [](std::mt19937&, int i, int n, int d) { return static_cast<int>(std::int64_t{n - i} * d / n); }},
      // Long runs of small values, then of large ones: whole blocks without a
      // stop on one side.
      {"runs", [](std::mt19937& r, int i, int, int d) {
         return i % 1000 < 600 ? static_cast<int>(r() % 5) : d - static_cast<int>(r() % 5);
       }},
  };
  for (const Shape& shape : shapes) {
    for (int n : {300, 1001, 100'000}) {
      for (int distinct : {3, 1000, n}) {
        SCOPED_TRACE(std::string(shape.name) + " n=" + std::to_string(n) + " distinct=" + std::to_string(distinct));
        std::vector<int> values(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = shape.value(random, i, n, distinct);
        zarn::list<int> l = make_list(values);
        expect_quicksort_order(l, values);
      }
    }
  }
}

// The same for a class element, whose entries carry a 12-byte key.
TEST(Sort, ClassElementsKeepTheQuicksortOrderOfEqualElements) {
  std::mt19937 random(99);
  const int n = 50'000;
  std::vector<int> values(static_cast<std::size_t>(n));
  for (int& v : values) v = static_cast<int>(random() % 500);
  zarn::list<my_struct> l;
  for (int v : values) l.push_back(my_struct(v));
  expect_quicksort_order(l, values);
}

// --------------------------------------------------------------------- merge

TEST(Merge, ResultsAndCounts) {
  struct Case {
    const char* name;
    std::vector<int> a, b;
    int a_count, b_count;  // -1: unrecorded
    std::vector<int> out;
    int count;
  };
  const Case cases[] = {
      {"both empty", {}, {}, 0, 0, {}, 0},
      {"both empty, unrecorded", {}, {}, -1, 0, {}, -1},  // nothing changes
      {"empty L", {1, 4}, {}, 2, 0, {1, 4}, 2},
      {"empty unrecorded L", {1, 4}, {}, 2, -1, {1, 4}, -1},
      {"into empty", {}, {2, 3, 9}, 0, 3, {2, 3, 9}, 3},
      {"interleaved", {1, 3, 5}, {2, 4, 6}, 3, 3, {1, 2, 3, 4, 5, 6}, 6},
      {"L before", {5, 6}, {1, 2}, 2, 2, {1, 2, 5, 6}, 4},
      {"L after", {1, 2}, {5, 6}, -1, 2, {1, 2, 5, 6}, -1},
      {"runs", {1, 1, 7, 8, 8, 20}, {0, 1, 8, 9, 30, 31}, 6, 6, {0, 1, 1, 1, 7, 8, 8, 8, 9, 20, 30, 31}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> a = make_list(c.a);
    zarn::list<int> b = make_list(c.b);
    if (c.a_count < 0) a.count = -1;
    if (c.b_count < 0) b.count = -1;
    a.merge(b);
    EXPECT_EQ(to_vector(a), c.out);
    EXPECT_EQ(a.count, c.count);
    EXPECT_TRUE(links_consistent(a));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.count, c.b.empty() && c.a.empty() ? (c.b_count < 0 ? -1 : 0) : 0);
    EXPECT_TRUE(links_consistent(b));
  }
  zarn::list<int> self{1, 2};
  self.merge(self);  // not allowed; leaves the list alone
  EXPECT_EQ(to_vector(self), (std::vector<int>{1, 2}));
}

// merge makes at most n + m - 1 comparisons (none when a list is empty), and
// merge(l, comp) leaves what std::list's stable merge leaves. Sweeps both
// lengths over sorted random keys with few distinct values, so that ties are
// common; elements carry a tag that shows their order.
TEST(Merge, AtMostOneComparisonPerItemLessOne) {
  struct tagged {
    int key;
    int tag;
    bool operator==(const tagged&) const = default;
  };
  long long comparisons = 0;
  auto by_key = [&comparisons](const tagged& x, const tagged& y) {
    ++comparisons;
    return x.key < y.key;
  };
  std::mt19937 random(7);
  for (int n = 0; n <= 9; ++n) {
    for (int m = 0; m <= 9; ++m) {
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(testing::Message() << n << " + " << m << ", round " << round);
        std::vector<tagged> a(static_cast<std::size_t>(n));
        std::vector<tagged> b(static_cast<std::size_t>(m));
        const int spread = 1 + round * 3;
        for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(i)] = {static_cast<int>(random() % spread), i};
        for (int i = 0; i < m; ++i) b[static_cast<std::size_t>(i)] = {static_cast<int>(random() % spread), 100 + i};
        auto key_less = [](const tagged& x, const tagged& y) { return x.key < y.key; };
        std::stable_sort(a.begin(), a.end(), key_less);
        std::stable_sort(b.begin(), b.end(), key_less);
        const long long bound = (n == 0 || m == 0) ? 0 : n + m - 1;

        std::list<tagged> sa(a.begin(), a.end());
        std::list<tagged> sb(b.begin(), b.end());
        sa.merge(sb, key_less);
        const std::vector<tagged> expected(sa.begin(), sa.end());

        zarn::list<tagged> za = make_list(a);
        zarn::list<tagged> zb = make_list(b);
        comparisons = 0;
        za.merge(zb, by_key);
        EXPECT_LE(comparisons, bound);
        EXPECT_EQ(to_vector(za), expected);
        EXPECT_TRUE(zb.empty());
        EXPECT_EQ(za.size(), static_cast<std::size_t>(n + m));
        EXPECT_TRUE(links_consistent(za));
        EXPECT_TRUE(links_consistent(zb));

        zarn::list<tagged> ra = make_list(a);
        comparisons = 0;
        ra.merge(make_list(b), by_key);
        EXPECT_LE(comparisons, bound);
        EXPECT_EQ(to_vector(ra), expected);

        // merge(l) by operator<, with its own order of ties.
        std::vector<list_test::counted> ca;
        std::vector<list_test::counted> cb;
        for (const tagged& x : a) ca.push_back({x.key});
        for (const tagged& x : b) cb.push_back({x.key});
        zarn::list<list_test::counted> la = make_list(ca);
        zarn::list<list_test::counted> lb = make_list(cb);
        list_test::counted::comparisons = 0;
        la.merge(lb);
        EXPECT_LE(list_test::counted::comparisons, bound);
        EXPECT_EQ(la.size(), static_cast<std::size_t>(n + m));
      }
    }
  }
}

TEST(Merge, TiesFollowTheChainBeingWalked) {
  // this a1=1 a2=2 a3=3, L b1=1 b2=2 b3=3 gives a1 b1 b2 a2 a3 b3.
  zarn::list<int> a{1, 2, 3};
  zarn::list<int> b{1, 2, 3};
  const auto ai = items_of(a);
  const auto bi = items_of(b);
  a.merge(b);
  EXPECT_EQ(items_of(a), (std::vector<const dlist_item*>{ai[0], bi[0], bi[1], ai[1], ai[2], bi[2]}));
  // A sorted list merged with a copy of itself keeps each pair adjacent.
  zarn::list<int> s{1, 1, 2, 5, 5, 5, 8};
  zarn::list<int> copy(s);
  s.merge(copy);
  EXPECT_EQ(to_vector(s), (std::vector<int>{1, 1, 1, 1, 2, 2, 5, 5, 5, 5, 5, 5, 8, 8}));
}

// The merge exactly as documented on list<T>::merge, on values: ties follow
// the chain being walked, this list's at the start. The reference for long
// merges, which find the successors of far items in a record of the chains.
// Answers each placed item as (0 for this list, 1 for l; index in its list).
std::vector<std::pair<int, int>> reference_merge(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<std::pair<int, int>> out;
  const std::vector<int>* chain[2] = {&a, &b};
  if (a.empty() || b.empty()) {
    for (int c = 0; c < 2; ++c)
      for (std::size_t i = 0; i < chain[c]->size(); ++i) out.emplace_back(c, static_cast<int>(i));
    return out;
  }
  int walked = b[0] < a[0] ? 1 : 0;
  std::size_t next[2] = {0, 0};
  out.emplace_back(walked, 0);
  next[walked] = 1;
  for (;;) {
    const int waiting = 1 - walked;
    const int o = (*chain[waiting])[next[waiting]];
    while (next[walked] < chain[walked]->size() && !(o < (*chain[walked])[next[walked]]))
      out.emplace_back(walked, static_cast<int>(next[walked]++));
    if (next[walked] == chain[walked]->size()) {
      while (next[waiting] < chain[waiting]->size()) out.emplace_back(waiting, static_cast<int>(next[waiting]++));
      return out;
    }
    walked = waiting;
    out.emplace_back(walked, static_cast<int>(next[walked]++));
  }
}

// Long merges, counted and uncounted, of every shape: the items end in
// exactly the documented order.
TEST(Merge, LongChainsKeepTheDocumentedOrder) {
  std::mt19937 random(77);
  struct Shape {
    const char* name;
    int a_n, b_n, a_distinct, b_distinct, b_offset;
  };
  const Shape shapes[] = {
      {"equal lengths, many ties", 5000, 5000, 100, 100, 0},
      {"a list and its copy", 6000, 0, 500, 0, 0},  // b is a copy of a
      {"short into long", 10, 9000, 50, 1000, 0},
      {"long into short", 9000, 7, 1000, 50, 0},
      {"all of this list first", 3000, 3000, 1000, 1000, 1000},
      {"all of l first", 3000, 3000, 1000, 1000, -1000},
      {"odd lengths", 4097, 1, 10, 10, 0},
  };
  for (const Shape& shape : shapes) {
    for (bool counted : {true, false}) {
      SCOPED_TRACE(std::string(shape.name) + (counted ? ", counted" : ", uncounted"));
      std::vector<int> av(static_cast<std::size_t>(shape.a_n));
      for (int& v : av) v = static_cast<int>(random() % static_cast<unsigned>(shape.a_distinct));
      std::sort(av.begin(), av.end());
      std::vector<int> bv(static_cast<std::size_t>(shape.b_n));
      for (int& v : bv) v = static_cast<int>(random() % static_cast<unsigned>(shape.b_distinct)) + shape.b_offset;
      std::sort(bv.begin(), bv.end());
      if (shape.b_n == 0) bv = av;
      zarn::list<int> a = make_list(av);
      zarn::list<int> b = make_list(bv);
      a.sort();  // scatters the items' order in memory; equal values only
      b.sort();
      const std::vector<const dlist_item*> items[2] = {items_of(a), items_of(b)};
      std::vector<const dlist_item*> expected;
      for (const auto& [c, i] : reference_merge(av, bv)) expected.push_back(items[c][static_cast<std::size_t>(i)]);
      if (!counted) b.count = -1;
      a.merge(b);
      EXPECT_TRUE(items_of(a) == expected);
      EXPECT_TRUE(links_consistent(a));
      EXPECT_TRUE(b.empty());
      EXPECT_EQ(a.count, counted ? static_cast<int>(expected.size()) : -1);
    }
  }
}

// A comparison that throws part-way through a merge leaves both lists valid
// and every element in one of them.
// An element whose comparison throws once comparisons_left reaches 0.
struct bomb {
  static inline int comparisons_left = -1;
  int value;
  friend bool operator<(const bomb& x, const bomb& y) {
    if (comparisons_left == 0) throw std::runtime_error("comparison failed");
    --comparisons_left;
    return x.value < y.value;
  }
};

// Merges b into a with a comparison that throws once k comparisons are made;
// expects both lists left with consistent links and answers the values they
// hold together, ascending.
std::vector<int> merge_throwing_after(int k, zarn::list<bomb>& a, zarn::list<bomb>& b) {
  bomb::comparisons_left = k;
  try {
    a.merge(b);
  } catch (const std::runtime_error&) {
  }
  bomb::comparisons_left = -1;
  EXPECT_TRUE(links_consistent(a));
  EXPECT_TRUE(links_consistent(b));
  std::vector<int> all;
  for (const zarn::list<bomb>* l : {&a, &b})
    for (const bomb& x : *l) all.push_back(x.value);
  std::sort(all.begin(), all.end());
  return all;
}

TEST(Merge, AThrowingComparisonLosesNothing) {
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE("comparisons before the throw: " + std::to_string(k));
    const auto start = bytes_in_use();
    {
      zarn::list<bomb> a{{1}, {3}, {5}, {7}, {9}, {11}};
      zarn::list<bomb> b{{2}, {4}, {6}, {8}, {10}, {12}};
      EXPECT_EQ(merge_throwing_after(k, a, b), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
      EXPECT_EQ(a.size() + b.size(), 12);
    }
    EXPECT_EQ(bytes_in_use(), start);
  }
}

// The same for long chains, with throws before and after the merge reaches
// the part recorded from the tails.
TEST(Merge, AThrowingComparisonInALongMergeLosesNothing) {
  constexpr int n = 6000;
  for (int k : {0, 1, 100, n - 10, n, n + 500, 2 * n - 3}) {
    SCOPED_TRACE("comparisons before the throw: " + std::to_string(k));
    const auto start = bytes_in_use();
    {
      zarn::list<bomb> a;
      zarn::list<bomb> b;
      for (int i = 0; i < n; ++i) {
        a.push_back(bomb{2 * i + (i % 3 == 0 ? 1 : 0)});
        b.push_back(bomb{2 * i + 1});
      }
      const std::vector<int> all = merge_throwing_after(k, a, b);
      EXPECT_EQ(a.size() + b.size(), 2 * n);
      std::vector<int> expected;
      for (int i = 0; i < n; ++i) {
        expected.push_back(2 * i + (i % 3 == 0 ? 1 : 0));
        expected.push_back(2 * i + 1);
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(all, expected);
    }
    EXPECT_EQ(bytes_in_use(), start);
  }
}

// Items the test builds itself, for list<int>, on two pages of their own.
class PagedItems {
 public:
  PagedItems() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<char*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~PagedItems() {
    protect_first_page(false);
    munmap(base_, 2 * page_);
  }
  bool ok() const { return base_ != MAP_FAILED; }
  // Item k (k < 32) of page p holding value.
  dlist_item* item(int p, int k, int value) {
    char* at = base_ + static_cast<std::size_t>(p) * page_ + static_cast<std::size_t>(k) * 32;
    auto* x = ::new (at) dlist_item{nullptr, nullptr};
    ::new (at + sizeof(dlist_item)) int(value);
    return x;
  }
  void protect_first_page(bool read_only) { mprotect(base_, page_, read_only ? PROT_READ : PROT_READ | PROT_WRITE); }

 private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
};

// Links are written only at switch points: in both merges below the result
// switches chains once, so items 1 and 6, on a read-only page, are never
// written (a write there would kill the merging process).
TEST(MergeDeathTest, WritesLinksOnlyAtSwitchPoints) {
  for (bool l_first : {true, false}) {
    SCOPED_TRACE(l_first ? "this 5 6, L 1 2" : "this 1 2, L 5 6");
    PagedItems pages;
    ASSERT_TRUE(pages.ok());
    dlist_item* one = pages.item(0, 0, 1);
    dlist_item* six = pages.item(0, 1, 6);
    dlist_item* two = pages.item(1, 0, 2);
    dlist_item* five = pages.item(1, 1, 5);
    zarn::list<int> low;
    zarn::list<int> high;
    low.zarn::dlist::push_back(one);
    low.zarn::dlist::push_back(two);
    high.zarn::dlist::push_back(five);
    high.zarn::dlist::push_back(six);
    zarn::list<int>& self = l_first ? high : low;
    zarn::list<int>& other = l_first ? low : high;
    pages.protect_first_page(true);
    auto merge_and_check = [&] {
      self.merge(other);
      const bool right = items_of(self) == std::vector<const dlist_item*>{one, two, five, six} &&
                         links_consistent(self) && other.empty();
      std::_Exit(right ? 0 : 1);
    };
    EXPECT_EXIT(merge_and_check(), ::testing::ExitedWithCode(0), "");
    pages.protect_first_page(false);
    for (zarn::list<int>* l : {&low, &high}) {  // the items are the test's
      l->head = l->tail = nullptr;
      l->count = 0;
    }
  }
}

// -------------------------------------------------------------------- unique

TEST(Unique, KeepsTheFirstOfEachRun) {
  struct Case {
    const char* name;
    std::vector<int> in, out;
  };
  const Case cases[] = {{"empty", {}, {}},
                        {"one", {7}, {7}},
                        {"runs", {1, 1, 2, 2, 2, 3, 1}, {1, 2, 3, 1}},
                        {"no adjacent equal", {1, 2, 1, 2}, {1, 2, 1, 2}},
                        {"all equal", {4, 4, 4, 4, 4}, {4}},
                        {"run at the end", {1, 2, 2}, {1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = bytes_in_use();
    {
      zarn::list<int> l = make_list(c.in);
      const auto items = items_of(l);
      l.unique();
      EXPECT_EQ(to_vector(l), c.out);
      EXPECT_EQ(l.count, static_cast<int>(c.out.size()));
      EXPECT_TRUE(links_consistent(l));
      if (!items.empty()) {
        EXPECT_EQ(l.head, items[0]);  // the first of a run stays
      }
      l.count = -1;
      l.unique();  // an unrecorded count stays unrecorded
      EXPECT_LT(l.count, 0);
      EXPECT_EQ(l.size(), static_cast<int>(c.out.size()));
      EXPECT_EQ(bytes_in_use(), start + list_test::counted_bytes(c.out.size() * zarn::list<int>::item_bytes));
    }
    EXPECT_EQ(bytes_in_use(), start);
  }
}

TEST(Unique, UsesTheElementsEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  zarn::list<double> d{nan, nan, 1.0, 1.0, -0.0, 0.0};
  d.unique();
  EXPECT_EQ(d.size(), 4);  // NaN never equals NaN; -0.0 equals 0.0
  zarn::list<my_struct> s{my_struct(1, 2, 3), my_struct(1, 2, 3), my_struct(1, 2, 4), my_struct(1)};
  s.unique();
  EXPECT_EQ(to_vector(s), (std::vector<my_struct>{my_struct(1, 2, 3), my_struct(1, 2, 4), my_struct(1)}));
  zarn_test::instance_tracker::reset();
  {
    zarn::list<zarn_test::instance_tracker> t{1, 1, 2, 2, 2, 3};
    t.unique();
    EXPECT_EQ(zarn_test::instance_tracker::live, 3);
  }
  EXPECT_EQ(zarn_test::instance_tracker::live, 0);
  EXPECT_EQ(zarn_test::instance_tracker::faults, 0);
}

// Long lists, walked from both ends: the items kept are exactly the first of
// each run, whatever the length's parity and wherever the walks meet (runs of
// equal values across the middle included).
TEST(Unique, LongListsKeepTheFirstItemOfEachRun) {
  std::mt19937 random(31);
  for (int n : {4, 5, 6, 7, 1000, 1001}) {
    for (int distinct : {1, 2, 5, 1000}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " distinct=" + std::to_string(distinct));
      std::vector<int> values(static_cast<std::size_t>(n));
      for (int& v : values) v = static_cast<int>(random() % static_cast<unsigned>(distinct));
      if (n > 100) std::sort(values.begin() + n / 2 - 50, values.begin() + n / 2 + 50);  // runs across the middle
      zarn::list<int> l = make_list(values);
      const auto items = items_of(l);
      std::vector<const dlist_item*> expected;
      for (std::size_t i = 0; i < values.size(); ++i)
        if (i == 0 || values[i] != values[i - 1]) expected.push_back(items[i]);
      EXPECT_EQ(l.unique(), static_cast<std::size_t>(n) - expected.size());
      EXPECT_TRUE(items_of(l) == expected);
      EXPECT_EQ(l.count, static_cast<int>(expected.size()));
      EXPECT_TRUE(links_consistent(l));
    }
  }
}

// An equality that throws part-way leaves a consistent list: every item not
// removed still linked, the count exact, nothing leaked.
struct equality_bomb {
  static inline int comparisons_left = -1;
  int value;
  friend bool operator==(const equality_bomb& x, const equality_bomb& y) {
    if (comparisons_left == 0) throw std::runtime_error("comparison failed");
    --comparisons_left;
    return x.value == y.value;
  }
};

TEST(Unique, AThrowingEqualityLeavesAConsistentList) {
  for (int k = 0; k < 11; ++k) {  // twelve items: eleven comparisons
    SCOPED_TRACE("comparisons before the throw: " + std::to_string(k));
    const auto start = bytes_in_use();
    {
      zarn::list<equality_bomb> l{{1}, {1}, {2}, {2}, {2}, {3}, {3}, {4}, {4}, {4}, {5}, {5}};
      equality_bomb::comparisons_left = k;
      EXPECT_THROW(l.unique(), std::runtime_error);
      equality_bomb::comparisons_left = -1;
      EXPECT_TRUE(links_consistent(l));
      EXPECT_EQ(l.count, l.size());
      std::vector<int> left;
      for (const equality_bomb& x : l) left.push_back(x.value);
      EXPECT_TRUE(std::is_sorted(left.begin(), left.end()));
      // Every value is still there at least once.
      left.erase(std::unique(left.begin(), left.end()), left.end());
      EXPECT_EQ(left, (std::vector<int>{1, 2, 3, 4, 5}));
    }
    EXPECT_EQ(bytes_in_use(), start);
  }
}

// ---------------------------------------------------------- differential run

// --------------------------------------------- remove, remove_if, unique(pred)

// Scribbles over its value when destroyed, so that a read of a destroyed
// element shows even without a sanitizer. Called with another element, it
// tells whether that one equals it (a predicate that is an element).
struct scribbled {
  int v = 0;
  scribbled(int x) : v(x) {}
  scribbled(const scribbled&) = default;
  scribbled& operator=(const scribbled&) = default;
  ~scribbled() { v = -32767; }
  bool operator()(const scribbled& x) const { return x.v == v; }
  friend bool operator==(const scribbled&, const scribbled&) = default;
};

// The value, or the predicate, of remove, remove_if and unique(pred) may
// refer to an element of the list, also to one that the call removes: each
// call must answer and leave what std::list's does.
template <class T, class Make>
void check_removals_that_refer_to_elements(Make make) {
  SCOPED_TRACE(typeid(T).name());
  struct Case {
    const char* name;
    std::vector<int> in;
    std::function<std::size_t(zarn::list<T>&)> on_zarn;
    std::function<std::size_t(std::list<T>&)> on_std;
  };
  // The predicate of unique: x equals the second element.
  auto equals_second = [](auto& l) {
    return [&second = *std::next(l.begin())](const T&, const T& x) { return x == second; };
  };
  using std::placeholders::_1;
  const Case cases[] = {
      {"remove(front)", {1, 2, 1, 3, 5, 8, 11}, [](auto& l) { return l.remove(l.front()); },
       [](auto& l) { return l.remove(l.front()); }},
      {"remove(an element in the middle)", {1, 2, 1, 3, 2, 8, 2},
       [](auto& l) { return l.remove(*std::next(l.begin(), 4)); },
       [](auto& l) { return l.remove(*std::next(l.begin(), 4)); }},
      {"remove_if(equal to front)", {1, 2, 1, 3, 5, 1, 11},
       [](auto& l) { return l.remove_if(std::bind(std::equal_to<T>(), _1, std::cref(l.front()))); },
       [](auto& l) { return l.remove_if(std::bind(std::equal_to<T>(), _1, std::cref(l.front()))); }},
      {"erase(l, front)", {4, 4, 2, 4}, [](auto& l) { return erase(l, l.front()); },
       [](auto& l) { return erase(l, l.front()); }},
      {"unique(pred) removing what pred refers to", {1, 2, 2, 2, 3, 2},
       [&](auto& l) { return l.unique(equals_second(l)); }, [&](auto& l) { return l.unique(equals_second(l)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<T> z;
    std::list<T> s;
    for (int v : c.in) {
      z.push_back(make(v));
      s.push_back(make(v));
    }
    EXPECT_EQ(c.on_zarn(z), c.on_std(s));
    EXPECT_TRUE(std::equal(z.begin(), z.end(), s.begin(), s.end()));
    EXPECT_EQ(z.size(), s.size());
    EXPECT_TRUE(links_consistent(z));
  }
}

TEST(Removal, TheValueOrPredicateMayReferToAnElement) {
  check_removals_that_refer_to_elements<int>([](int v) { return v; });
  check_removals_that_refer_to_elements<scribbled>([](int v) { return scribbled(v); });
  // Longer than any string kept inside the object: destroyed, the
  // characters go back to the heap.
  check_removals_that_refer_to_elements<std::string>([](int v) { return std::string(40, 'x') + std::to_string(v); });
}

TEST(Removal, AnElementMayBeItsOwnPredicate) {
  zarn::list<scribbled> l{1, 2, 1, 3, 5, 1, 11};
  EXPECT_EQ(l.remove_if(std::cref(l.front())), 3u);
  EXPECT_EQ(to_vector(l), (std::vector<scribbled>{2, 3, 5, 11}));
  EXPECT_TRUE(links_consistent(l));
}

// Every removed element is destroyed once, on every way out of the walk.
TEST(Removal, DestroysEveryRemovedElementOnce) {
  using zarn_test::instance_tracker;
  instance_tracker::reset();
  const auto start = bytes_in_use();
  {
    zarn::list<instance_tracker> l;
    for (int v : {1, 2, 1, 1, 3, 1}) l.emplace_back(v);
    EXPECT_EQ(l.remove(l.front()), 4u);
    EXPECT_EQ(instance_tracker::live, 2);
    int calls = 0;
    for (int v : {4, 4, 5}) l.emplace_back(v);
    EXPECT_THROW(l.remove_if([&calls](const instance_tracker& x) {
      if (++calls == 4) throw std::runtime_error("stop");
      return x.value % 2 == 0;
    }),
                 std::runtime_error);
    EXPECT_EQ(to_vector(l), (std::vector<instance_tracker>{3, 4, 5}));
    EXPECT_EQ(instance_tracker::live, 3);
    EXPECT_TRUE(links_consistent(l));
  }
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

// zarn::list<int> and std::list<int> driven by the same random operations;
// compared, and the links checked, after every step.
TEST(ListDifferential, AgreesWithStdList) {
  const auto start = bytes_in_use();
  {
    std::mt19937 random(20240611);
    auto draw = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    zarn::list<int> z;
    std::list<int> s;
    auto random_pair = [&](int n, zarn::list<int>& zl, std::list<int>& sl) {
      for (int k = draw(n); k > 0; --k) {
        const int v = draw(40);
        zl.push_back(v);
        sl.push_back(v);
      }
    };
    for (int step = 0; step < 20000; ++step) {
      const int op = draw(16);
      switch (op) {
        case 0:
        case 1: {
          const int v = draw(40);
          z.push_back(v);
          s.push_back(v);
          break;
        }
        case 2:
        case 3: {
          const int v = draw(40);
          z.push(v);
          s.push_front(v);
          break;
        }
        case 4:
          if (!s.empty()) {
            z.pop();
            s.pop_front();
          }
          break;
        case 5:
          if (!s.empty()) {
            z.pop_back();
            s.pop_back();
          }
          break;
        case 6:
          z.sort();
          s.sort();
          break;
        case 7: {
          zarn::list<int> zo;
          std::list<int> so;
          random_pair(30, zo, so);
          z.sort();
          s.sort();
          zo.sort();
          so.sort();
          z.merge(zo);
          s.merge(so);
          ASSERT_TRUE(zo.empty());
          break;
        }
        case 8:
          z.unique();
          s.unique();
          break;
        case 9:
          z.reverse_items();
          s.reverse();
          break;
        case 10: {
          zarn::list<int> copy(z);
          ASSERT_EQ(to_vector(copy), std::vector<int>(s.begin(), s.end()));
          ASSERT_TRUE(links_consistent(copy));
          z = std::move(copy);
          break;
        }
        case 11: {
          zarn::list<int> zo;
          std::list<int> so;
          random_pair(40, zo, so);
          z = zo;
          s = so;
          break;
        }
        case 12:
          if (draw(8) == 0) {
            z.clear();
            s.clear();
          }
          break;
        case 13: {
          // Insert at a random position, in either direction.
          const int v = draw(40);
          const int at = draw(static_cast<int>(s.size()) + 1);
          auto zi = std::next(z.begin(), at);
          auto si = std::next(s.begin(), at);
          if (zi != z.end() && draw(2) == 0) {
            z.insert(v, zi.item(), zarn::dlist::after);
            s.insert(std::next(si), v);
          } else {
            z.insert(zi, v);
            s.insert(si, v);
          }
          break;
        }
        case 14:
          if (!s.empty()) {
            const int at = draw(static_cast<int>(s.size()));
            z.erase(std::next(z.begin(), at));
            s.erase(std::next(s.begin(), at));
          }
          break;
        case 15:
          z.count = -1;  // as the reorganising operations leave it
          break;
      }
      ASSERT_TRUE(links_consistent(z)) << "step " << step << " op " << op;
      ASSERT_EQ(to_vector(z), std::vector<int>(s.begin(), s.end())) << "step " << step << " op " << op;
      ASSERT_EQ(z.size(), static_cast<int>(s.size())) << "step " << step << " op " << op;
      ASSERT_EQ(std::vector<int>(z.rbegin(), z.rend()), std::vector<int>(s.rbegin(), s.rend()));
    }
  }
  EXPECT_EQ(bytes_in_use(), start);
}

}  // namespace
