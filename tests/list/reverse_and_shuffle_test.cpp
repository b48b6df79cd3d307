// SPDX-License-Identifier: MIT
// Reordering in place: reverse exchanges elements between fixed items,
// reverse_items relinks the items, shuffle_items relinks them at random.
#include <gtest/gtest.h>
#include <zarn/list.h>
#include <zarn/memory.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reorganise_test_helpers.h"

namespace {

using list_test::at;
using list_test::items_of;
using list_test::links_consistent;
using list_test::make_list;
using list_test::to_vector;
using zarn::dlist_item;
using ints = std::vector<int>;

// Each test builds a short list, runs a reordering call and checks the resulting values, links or
// count. The item pointers captured before a call tell the operations apart: after reverse their
// sequence must be identical, while after shuffle_items it need only be a permutation, with every
// element still in its old item. The relinking tests also start from a count of -1, to see that
// the call leaves the exact length behind.
TEST(ReverseAndShuffle, ReverseExchangesElementsInPlace) {
  // reverse(a, b) on 1 2 3 4 5 with indices (-1: null b, meaning tail).
  struct Case {
    int a, b;
    ints out;
  };
  // In {1, 3} the 2 and the 4 trade places and the 3 between them stays; in {3, -1} the null b
  // stands for index 4, so 4 and 5 trade.
  const Case cases[] = {{0, 4, {5, 4, 3, 2, 1}},
                        {1, 3, {1, 4, 3, 2, 5}},
                        {1, 2, {1, 3, 2, 4, 5}},
                        {2, 2, {1, 2, 3, 4, 5}},
                        {3, -1, {1, 2, 3, 5, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ".." + std::to_string(c.b));
    zarn::list<int> l{1, 2, 3, 4, 5};
    const auto items = items_of(l);
    l.reverse(at(l, c.a), at(l, c.b));
    EXPECT_EQ(to_vector(l), c.out);
    EXPECT_EQ(items_of(l), items);
    EXPECT_TRUE(links_consistent(l));
  }
  // Lengths 0 to 5 cover the empty list, a single item, and both even and odd lengths, where an
  // odd one has a middle element without a partner.
  for (int n = 0; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ints v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    zarn::list<int> l = make_list(v);
    const auto items = items_of(l);
    l.reverse();
    std::reverse(v.begin(), v.end());
    EXPECT_EQ(to_vector(l), v);
    EXPECT_EQ(items_of(l), items);
    EXPECT_EQ(l.count, n);
  }
}

TEST(ReverseAndShuffle, ReverseItemsRelinksTheStretchAndCountsExactly) {
  // reverse_items(a, b) on 1 2 3 4 5 (indices; -1: null b, meaning tail).
  struct Case {
    int a, b;
    ints out;
  };
  const Case cases[] = {{0, 4, {5, 4, 3, 2, 1}},  {1, 3, {1, 4, 3, 2, 5}},  {0, 1, {2, 1, 3, 4, 5}},
                        {3, 4, {1, 2, 3, 5, 4}},  {2, -1, {1, 2, 5, 4, 3}}, {0, -1, {5, 4, 3, 2, 1}},
                        {4, -1, {1, 2, 3, 4, 5}}, {2, 2, {1, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    for (int start_count : {5, -1}) {
      SCOPED_TRACE(std::to_string(c.a) + ".." + std::to_string(c.b) + " count " + std::to_string(start_count));
      zarn::list<int> l{1, 2, 3, 4, 5};
      l.count = start_count;
      l.reverse_items(at(l, c.a), at(l, c.b));
      EXPECT_EQ(to_vector(l), c.out);
      EXPECT_TRUE(links_consistent(l));
      // {4, -1} is also a one-item stretch, since the tail is index 4. A start count of -1 may
      // survive such a call, so only size() is checked then.
      const bool nothing = c.a == c.b || (c.b < 0 && c.a == 4);  // a == b leaves the count alone
      if (!nothing) {
        EXPECT_EQ(l.count, 5);
      }
      EXPECT_EQ(l.size(), 5);
    }
  }
}

TEST(ReverseAndShuffle, ShuffleKeepsItemsAndLinks) {
  for (int n : {0, 1, 2, 3, 50}) {
    SCOPED_TRACE(n);
    ints v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    zarn::list<int> l = make_list(v);
    auto items = items_of(l);
    const auto large_pieces = zarn::thread_manager().large_piece_bytes();
    l.shuffle_items();
    EXPECT_EQ(zarn::thread_manager().large_piece_bytes(), large_pieces);  // the array is given back
    EXPECT_EQ(l.count, n);
    EXPECT_TRUE(links_consistent(l));
    auto after = items_of(l);
    EXPECT_TRUE(std::is_permutation(after.begin(), after.end(), items.begin()));
    // Values were filled as v[i] = i, so an item that stood at position 7 before the shuffle must
    // still hold 7.
    for (const dlist_item* p : after)  // elements stay in their items
      EXPECT_EQ(zarn::list<int>::element(p),
                static_cast<int>(std::find(items.begin(), items.end(), p) - items.begin()));
  }
  // It does reorder: 50 items staying in place by chance has odds 1 / 50!.
  zarn::list<int> l;
  for (int i = 0; i < 50; ++i) l.push_back(i);
  l.count = -1;
  l.shuffle_items();
  EXPECT_EQ(l.count, 50);
  ints v = to_vector(l);
  // The values were pushed in ascending order, so a sorted result would mean that nothing moved.
  EXPECT_FALSE(std::is_sorted(v.begin(), v.end()));
}

}  // namespace
