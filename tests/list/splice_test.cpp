// SPDX-License-Identifier: MIT
// The three splices (a whole list, a stretch, one item; from another list or
// within one), and a differential test of every moving operation against
// std::list on random positions.
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "reorganise_test_helpers.h"

namespace {

using list_test::all_items;
using list_test::at;
using list_test::links_consistent;
using list_test::make_list;
using list_test::to_vector;
using zarn::dlist;
using zarn::dlist_item;
using ints = std::vector<int>;

TEST(Splice, WholeList) {
  // Into 1 2 3 at index pos (-1: null) the list `other`.
  struct Case {
    const char* name;
    int pos;
    ints other, out;
  };
  const Case cases[] = {{"at end", -1, {7, 8}, {1, 2, 3, 7, 8}},
                        {"before head", 0, {7, 8}, {7, 8, 1, 2, 3}},
                        {"before middle", 1, {7, 8}, {1, 7, 8, 2, 3}},
                        {"before tail", 2, {7}, {1, 2, 7, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l{1, 2, 3};
    zarn::list<int> other = make_list(c.other);
    l.splice(at(l, c.pos), other);
    EXPECT_EQ(to_vector(l), c.out);
    EXPECT_TRUE(other.empty());
    if (c.pos >= 0) {
      EXPECT_EQ(l.count, -1);
    }
    EXPECT_TRUE(links_consistent(l));
    EXPECT_TRUE(links_consistent(other));
  }
  // An empty list changes nothing, not even the count.
  zarn::list<int> l{1, 2, 3};
  zarn::list<int> empty;
  l.splice(l.get_item(1), empty);
  EXPECT_EQ(to_vector(l), (ints{1, 2, 3}));
  EXPECT_EQ(l.count, 3);
}

TEST(Splice, Stretch) {
  // Move the stretch [a, b) (indices in the source; -1: null) in front of pos
  // (index in the target; -1: null). same: the source is the target itself.
  struct Case {
    const char* name;
    bool same;
    int pos, a, b;
    ints target, source;
  };
  const Case cases[] = {
      {"middle to end", false, -1, 1, 3, {1, 2, 3, 6, 7}, {5, 8, 9}},
      {"to front", false, 0, 1, 3, {6, 7, 1, 2, 3}, {5, 8, 9}},
      {"null a", false, 1, -1, 2, {1, 5, 6, 2, 3}, {7, 8, 9}},
      {"null b", false, 1, 3, -1, {1, 8, 9, 2, 3}, {5, 6, 7}},
      {"whole", false, 2, -1, -1, {1, 2, 5, 6, 7, 8, 9, 3}, {}},
      {"empty stretch", false, 0, 2, 2, {1, 2, 3}, {5, 6, 7, 8, 9}},
      {"same list to front", true, 0, 2, 4, {3, 4, 1, 2, 5}, {}},
      {"same list to end", true, -1, 0, 2, {3, 4, 5, 1, 2}, {}},
      {"same list at b", true, 4, 1, 4, {1, 2, 3, 4, 5}, {}},
      {"same list before a", true, 1, 2, -1, {1, 3, 4, 5, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l = c.same ? zarn::list<int>{1, 2, 3, 4, 5} : zarn::list<int>{1, 2, 3};
    zarn::list<int> other{5, 6, 7, 8, 9};
    zarn::list<int>& source = c.same ? l : other;
    const zarn::list<int> none;
    const dlist& second = c.same ? static_cast<const dlist&>(none) : other;  // no copy
    const auto items = all_items(l, second);
    l.splice(at(l, c.pos), source, at(source, c.a), at(source, c.b));
    EXPECT_EQ(to_vector(l), c.target);
    if (!c.same) {
      EXPECT_EQ(to_vector(other), c.source);
    }
    EXPECT_TRUE(links_consistent(l));
    EXPECT_TRUE(links_consistent(other));
    EXPECT_EQ(all_items(l, second), items);
  }
  zarn::list<int> l{1};
  zarn::list<int> empty;
  l.splice(nullptr, empty, nullptr, nullptr);
  EXPECT_EQ(l.count, 1);
}

TEST(Splice, SingleItem) {
  // Move item x (index in the source) in front of pos (index in the target;
  // -1: null). same: the source is the target.
  struct Case {
    const char* name;
    bool same;
    int pos, x;
    ints target, source;
  };
  const Case cases[] = {
      {"other to front", false, 0, 1, {6, 1, 2, 3}, {5, 7}},
      {"other to end", false, -1, 0, {1, 2, 3, 5}, {6, 7}},
      {"other's tail to end", false, -1, 2, {1, 2, 3, 7}, {5, 6}},  // x->succ == pos == null
      {"same forward", true, 3, 0, {2, 3, 1, 4}, {}},
      {"same backward", true, 0, 3, {4, 1, 2, 3}, {}},
      {"same to end", true, -1, 1, {1, 3, 4, 2}, {}},
      {"same pos is x", true, 2, 2, {1, 2, 3, 4}, {}},
      {"same pos is successor", true, 3, 2, {1, 2, 3, 4}, {}},
      {"same tail to end", true, -1, 3, {1, 2, 3, 4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l = c.same ? zarn::list<int>{1, 2, 3, 4} : zarn::list<int>{1, 2, 3};
    zarn::list<int> other{5, 6, 7};
    zarn::list<int>& source = c.same ? l : other;
    l.splice(at(l, c.pos), source, at(source, c.x));
    EXPECT_EQ(to_vector(l), c.target);
    if (!c.same) {
      EXPECT_EQ(to_vector(other), c.source);
    }
    EXPECT_TRUE(links_consistent(l));
    EXPECT_TRUE(links_consistent(other));
    EXPECT_EQ(l.count, static_cast<int>(c.target.size()));  // recorded counts stay exact
    EXPECT_EQ(other.count, c.same ? 3 : 2);
  }
  zarn::list<int> l{1, 2};
  zarn::list<int> other{3};
  l.splice(l.head, other, nullptr);
  EXPECT_EQ(to_vector(l), (ints{1, 2}));
  EXPECT_EQ(to_vector(other), ints{3});
}

// The moving operations against std::list::splice on random positions. Values
// are unique, so equal sequences mean the same items in the same order.
TEST(Splice, MovingMatchesStdList) {
  std::mt19937 random(20240611);
  auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  zarn::list<int> za;
  zarn::list<int> zb;
  std::list<int> sa;
  std::list<int> sb;
  int next_value = 0;
  for (int step = 0; step < 4000; ++step) {
    const bool flip = draw(0, 1) == 1;
    zarn::list<int>& x = flip ? zb : za;
    zarn::list<int>& y = flip ? za : zb;
    std::list<int>& sx = flip ? sb : sa;
    std::list<int>& sy = flip ? sa : sb;
    const int nx = static_cast<int>(sx.size());
    const int ny = static_cast<int>(sy.size());
    // A position in x, as an index; nx means "behind tail" (null).
    const int pos = draw(0, nx);
    dlist_item* zpos = pos < nx ? x.get_item(pos) : nullptr;
    auto spos = std::next(sx.begin(), pos);
    const int op = draw(0, 8);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0: {  // grow
        const int k = draw(1, 4);
        for (int i = 0; i < k; ++i) {
          x.insert(next_value, zpos, dlist::before);
          sx.insert(spos, next_value++);
        }
        break;
      }
      case 1:  // whole list
        x.splice(zpos, y);
        sx.splice(spos, sy);
        break;
      case 2: {  // stretch [a, b) of the other list
        const int a = draw(0, ny);
        const int b = draw(a, ny);
        if (a == ny) break;  // a null would mean head
        x.splice(zpos, y, y.get_item(a), b < ny ? y.get_item(b) : nullptr);
        sx.splice(spos, sy, std::next(sy.begin(), a), std::next(sy.begin(), b));
        break;
      }
      case 3: {  // a stretch of x itself, pos outside it
        if (nx == 0) break;
        const int a = draw(0, nx - 1);
        const int b = draw(a, nx);
        if (pos >= a && pos < b) break;  // pos inside the stretch
        x.splice(zpos, x, x.get_item(a), b < nx ? x.get_item(b) : nullptr);
        sx.splice(spos, sx, std::next(sx.begin(), a), std::next(sx.begin(), b));
        break;
      }
      case 4: {  // one item, from either list
        const bool same = draw(0, 1) == 1;
        zarn::list<int>& from = same ? x : y;
        std::list<int>& sfrom = same ? sx : sy;
        if (sfrom.empty()) break;
        const int i = draw(0, static_cast<int>(sfrom.size()) - 1);
        x.splice(zpos, from, from.get_item(i));
        sx.splice(spos, sfrom, std::next(sfrom.begin(), i));
        break;
      }
      case 5: {  // conc
        const int dir = draw(0, 1);
        x.conc(y, dir);
        sx.splice(dir == dlist::after ? sx.end() : sx.begin(), sy);
        break;
      }
      case 6: {  // split x into x and y (y's contents are destroyed)
        if (nx == 0) break;
        const int dir = draw(0, 1);
        const int i = draw(-1, nx - 1);
        x.split(i < 0 ? nullptr : x.get_item(i), x, y, dir);
        sy.clear();
        const int cut = i < 0 ? 0 : (dir == dlist::after ? i + 1 : i);
        sy.splice(sy.end(), sx, std::next(sx.begin(), cut), sx.end());
        break;
      }
      case 7: {  // extract_range from x into y
        if (nx == 0) break;
        const bool inclusive = draw(0, 1) == 1;
        const int a = draw(0, nx - 1);
        const int b = draw(a, nx);  // nx: null
        x.extract_range(x.get_item(a), b < nx ? x.get_item(b) : nullptr, y, inclusive);
        sy.clear();
        auto first = std::next(sx.begin(), inclusive ? a : a + 1);
        auto last = b == nx ? sx.end() : std::next(sx.begin(), inclusive ? b + 1 : std::max(b, a + 1));
        sy.splice(sy.end(), sx, first, last);
        break;
      }
      case 8: {  // trim, so that the lists stay short
        while (x.size() > 40) {
          x.pop_back();
          sx.pop_back();
        }
        break;
      }
    }
    ASSERT_TRUE(links_consistent(za));
    ASSERT_TRUE(links_consistent(zb));
    ASSERT_EQ(to_vector(za), ints(sa.begin(), sa.end()));
    ASSERT_EQ(to_vector(zb), ints(sb.begin(), sb.end()));
    ASSERT_EQ(za.size(), static_cast<int>(sa.size()));
    ASSERT_EQ(zb.size(), static_cast<int>(sb.size()));
  }
}

// An iterator to an element that swap, merge or splice moves into another
// list refers into that list: stepped past the element and back, it walks
// the list that now holds the element, as std::list's does, also when the
// element is that list's last (end, then the element again).
TEST(Splice, IteratorsFollowTheirElementIntoItsNewList) {
  // src is {1, 2, 5} and dst {3, 4, 9} (or empty); the iterator starts at
  // src's last element, 5.
  struct Case {
    const char* name;
    bool empty_dst;
    void (*on_zarn)(zarn::list<int>& src, zarn::list<int>& dst);
    void (*on_std)(std::list<int>& src, std::list<int>& dst);
  };
  const Case cases[] = {
      {"swap", false, [](auto& s, auto& d) { s.swap(d); }, [](auto& s, auto& d) { s.swap(d); }},
      {"swap with an empty list", true, [](auto& s, auto& d) { s.swap(d); }, [](auto& s, auto& d) { s.swap(d); }},
      {"std::swap", false, [](auto& s, auto& d) { std::swap(s, d); }, [](auto& s, auto& d) { std::swap(s, d); }},
      {"merge", false, [](auto& s, auto& d) { d.merge(s); }, [](auto& s, auto& d) { d.merge(s); }},
      {"merge into an empty list", true, [](auto& s, auto& d) { d.merge(s); }, [](auto& s, auto& d) { d.merge(s); }},
      {"merge(l, comp)", false, [](auto& s, auto& d) { d.merge(s, std::less<>()); },
       [](auto& s, auto& d) { d.merge(s, std::less<>()); }},
      {"splice all at the end", false, [](auto& s, auto& d) { d.splice(d.end(), s); },
       [](auto& s, auto& d) { d.splice(d.end(), s); }},
      {"splice all in front", false, [](auto& s, auto& d) { d.splice(d.begin(), s); },
       [](auto& s, auto& d) { d.splice(d.begin(), s); }},
      {"splice one at the end", false, [](auto& s, auto& d) { d.splice(d.end(), s, std::prev(s.end())); },
       [](auto& s, auto& d) { d.splice(d.end(), s, std::prev(s.end())); }},
      {"splice a range at the end", false,
       [](auto& s, auto& d) { d.splice(d.end(), s, std::next(s.begin()), s.end()); },
       [](auto& s, auto& d) { d.splice(d.end(), s, std::next(s.begin()), s.end()); }},
      {"splice a range in the middle", false,
       [](auto& s, auto& d) { d.splice(std::next(d.begin()), s, s.begin(), s.end()); },
       [](auto& s, auto& d) { d.splice(std::next(d.begin()), s, s.begin(), s.end()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ints dst_values = c.empty_dst ? ints{} : ints{3, 4, 9};
    // The values met stepping ++, --, --, from the element; -1 for the end.
    auto walk = [](auto& src, auto& dst, auto op, const ints& d) {
      src.assign({1, 2, 5});
      dst.assign(d.begin(), d.end());
      auto it = std::prev(src.end());
      op(src, dst);
      // The list that holds the element now.
      auto& holder = std::find(dst.begin(), dst.end(), 5) != dst.end() ? dst : src;
      ints met;
      ++it;
      met.push_back(it == holder.end() ? -1 : *it);
      --it;
      met.push_back(*it);
      if (it != holder.begin()) {
        --it;
        met.push_back(*it);
      }
      return met;
    };
    zarn::list<int> zs;
    zarn::list<int> zd;
    std::list<int> ss;
    std::list<int> sd;
    EXPECT_EQ(walk(zs, zd, c.on_zarn, dst_values), walk(ss, sd, c.on_std, dst_values));
    EXPECT_TRUE(links_consistent(zs));
    EXPECT_TRUE(links_consistent(zd));
  }
}

}  // namespace
