// SPDX-License-Identifier: MIT
// Items by index and by steps from an item, and moving single items to the
// front or back or into an order given by an array.
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <algorithm>
#include <string>
#include <vector>

#include "list_test_helpers.h"

namespace {

using list_test::items_of;
using list_test::links_consistent;
using list_test::to_vector;
using zarn::dlist;
using zarn::dlist_item;
using ints = std::vector<int>;

TEST(ItemAccess, GetItemAndStepping) {
  zarn::list<int> l{10, 20, 30};
  l.count = -1;
  EXPECT_EQ(zarn::list<int>::element(l.get_item(0)), 10);
  EXPECT_EQ(l.count, 3);  // recounted
  EXPECT_EQ(zarn::list<int>::element(l.get_item(2)), 30);

  // From item `from` (index), n steps; the value reached, or -1 for null.
  struct Case {
    int from, n;
    bool forward;
    int value;
  };
  // Stepping past either end gives null, however many steps are left (index 1, 9 steps). A
  // negative n does not turn round: from index 1, -4 steps forward stay at 20.
  const Case cases[] = {{0, 0, true, 10},  {0, 2, true, 30},  {0, 3, true, -1}, {1, 9, true, -1},
                        {2, 2, false, 10}, {2, 3, false, -1}, {1, -4, true, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + (c.forward ? " +" : " -") + std::to_string(c.n));
    dlist_item* x = l.get_item(c.from);
    dlist_item* y = c.forward ? dlist::step_forward(x, c.n) : dlist::step_backward(x, c.n);
    // -1 can stand for null because the list holds only 10, 20 and 30.
    EXPECT_EQ(y == nullptr ? -1 : zarn::list<int>::element(y), c.value);
  }
  EXPECT_EQ(dlist::step_forward(nullptr, 2), nullptr);
}

TEST(ItemAccess, MoveToFrontAndBack) {
  struct Case {
    const char* name;
    bool front;
    int index;
    ints out;
  };
  // Moving the head to the front or the tail to the back must change nothing.
  const Case cases[] = {{"front of head", true, 0, {1, 2, 3, 4}},   {"front of middle", true, 2, {3, 1, 2, 4}},
                        {"front of tail", true, 3, {4, 1, 2, 3}},   {"back of tail", false, 3, {1, 2, 3, 4}},
                        {"back of middle", false, 1, {1, 3, 4, 2}}, {"back of head", false, 0, {2, 3, 4, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l{1, 2, 3, 4};
    const auto items = items_of(l);
    dlist_item* x = l.get_item(c.index);
    c.front ? l.move_to_front(x) : l.move_to_back(x);
    EXPECT_EQ(to_vector(l), c.out);
    // The very item passed in must be at the end, so a move relinks it and does not copy its
    // element.
    EXPECT_EQ(c.front ? l.head : l.tail, x);
    EXPECT_EQ(l.count, 4);
    EXPECT_TRUE(links_consistent(l));
    auto after = items_of(l);
    // The same items as before, in whatever order.
    EXPECT_TRUE(std::is_permutation(after.begin(), after.end(), items.begin()));
  }
  // A single item is head and tail at once, so either move must leave it with null links.
  zarn::list<int> one{7};
  one.move_to_front(one.head);
  one.move_to_back(one.head);
  EXPECT_EQ(to_vector(one), ints{7});
  EXPECT_TRUE(links_consistent(one));
}

TEST(ItemAccess, RelinkFromArray) {
  zarn::list<int> l{1, 2, 3, 4};
  // The items by old index 2, 0, 3, 1, hence the values 3 1 4 2.
  std::vector<dlist_item*> v{l.get_item(2), l.get_item(0), l.get_item(3), l.get_item(1)};
  l.count = -1;
  // No length is passed, so the array must hold as many items as the list, here with its count
  // unknown.
  l.relink_from_array(v.data());
  EXPECT_EQ(to_vector(l), (ints{3, 1, 4, 2}));
  EXPECT_TRUE(links_consistent(l));
  zarn::list<int> empty;
  // An empty list needs no entries, so the null array must not be read.
  empty.relink_from_array(nullptr);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
