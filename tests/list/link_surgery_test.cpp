// SPDX-License-Identifier: MIT
// The two functions every linking and unlinking of dlist goes through,
// link_between and unlink_between, swept over every place and length in
// short lists; and the relinking of a bucket sort over a very wide key range
// (through an array of keyed items) when a key is out of range.
#include "list_test_helpers.h"

#include <zarn/list.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using list_test::items_of;
using list_test::links_consistent;
using zarn::dlist;
using zarn::dlist_item;

// A plain dlist that lets the tests call the two link functions.
struct surgeon : dlist {
  using dlist::link_between;
  using dlist::unlink_between;
  // Links items[0 .. n) in order (the list must be empty).
  void build(dlist_item* items, int n) {
    for (int i = 0; i < n; ++i) push_back(&items[i]);
  }
};

using order = std::vector<const dlist_item*>;

constexpr int most = 4;  // list lengths 0 .. most

// The chain first .. last (k items, in no list) goes into every gap of a list
// of n items: in front of head (gap 0), between items g - 1 and g, behind
// tail (gap n).
//
//   n = 2, gap 1, k = 2:   a0 [c0 c1] a1
TEST(LinkSurgery, LinkBetweenFillsEveryGap) {
  for (int n = 0; n <= most; ++n) {
    for (int gap = 0; gap <= n; ++gap) {
      for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("n " + std::to_string(n) + ", gap " + std::to_string(gap) + ", k " + std::to_string(k));
        dlist_item a[most] = {};
        dlist_item c[3] = {};
        surgeon l;
        l.build(a, n);
        surgeon chain;  // gives c its inner links
        chain.build(c, k);
        chain.forget_chain();
        l.count = 1000;  // link_between leaves count alone
        dlist_item* p = gap > 0 ? &a[gap - 1] : nullptr;
        dlist_item* s = gap < n ? &a[gap] : nullptr;
        l.link_between(&c[0], &c[k - 1], p, s);
        EXPECT_EQ(l.count, 1000);
        l.count = -1;
        order expected;
        for (int i = 0; i < gap; ++i) expected.push_back(&a[i]);
        for (int i = 0; i < k; ++i) expected.push_back(&c[i]);
        for (int i = gap; i < n; ++i) expected.push_back(&a[i]);
        EXPECT_EQ(items_of(l), expected);
        EXPECT_TRUE(links_consistent(l));
        l.forget_chain();
      }
    }
  }
}

// Every stretch of a list of n items is taken out, first .. last, by making
// its outer neighbours p and s neighbours; the stretch keeps its own links.
//
//   n = 4, stretch 1 .. 2:   a0 [a1 a2] a3   ->   a0 a3
TEST(LinkSurgery, UnlinkBetweenTakesOutEveryStretch) {
  for (int n = 1; n <= most; ++n) {
    for (int first = 0; first < n; ++first) {
      for (int last = first; last < n; ++last) {
        SCOPED_TRACE("n " + std::to_string(n) + ", stretch " + std::to_string(first) + " .. " + std::to_string(last));
        dlist_item a[most] = {};
        surgeon l;
        l.build(a, n);
        l.count = 1000;
        dlist_item* const p = a[first].pred;
        dlist_item* const s = a[last].succ;
        l.unlink_between(p, s);
        EXPECT_EQ(l.count, 1000);
        l.count = -1;
        order expected;
        for (int i = 0; i < n; ++i)
          if (i < first || i > last) expected.push_back(&a[i]);
        EXPECT_EQ(items_of(l), expected);
        EXPECT_TRUE(links_consistent(l));
        // The stretch's own links are as they were.
        EXPECT_EQ(a[first].pred, p);
        EXPECT_EQ(a[last].succ, s);
        for (int i = first; i < last; ++i) {
          EXPECT_EQ(a[i].succ, &a[i + 1]);
          EXPECT_EQ(a[i + 1].pred, &a[i]);
        }
        l.forget_chain();
      }
    }
  }
}

int identity(const int& x) { return x; }

struct LinkSurgeryErrors : list_test::ThrowingHandler {};

// A key range far wider than the list is sorted through an array of keyed
// items; a key out of range leaves, as with a table, the items keyed before
// it in key order, then the offending item and the rest in their old order.
TEST_F(LinkSurgeryErrors, WideKeyRangeWithAKeyOutOfRangeKeepsEveryItem) {
  constexpr int low = 0;
  constexpr int high = 1'000'000;  // far wider than 4 n + 65536
  struct Case {
    const char* name;
    std::vector<int> keys;
    int bad;
    std::vector<int> positions;  // item order afterwards, by original position
  };
  const Case cases[] = {
      {"in the middle", {9, 4, high, 7, -1, 3, 5}, -1, {1, 3, 0, 2, 4, 5, 6}},
      {"first item", {-1, 3, 2}, -1, {0, 1, 2}},
      {"last item", {5, 2, high + 1}, high + 1, {1, 0, 2}},
      {"only item", {-5}, -5, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l = list_test::make_list(c.keys);
    l.key_function = identity;
    const auto items = items_of(l);
    try {
      l.bucket_sort(low, high);
      ADD_FAILURE() << "no error reported";
    } catch (const zarn::zarn_exception& e) {
      EXPECT_EQ(e.number, 4);
      const std::string message = "bucket_sort: value " + std::to_string(c.bad) + " out of range";
      EXPECT_EQ(std::string(e.message).substr(0, message.size()), message);
    }
    order expected;
    for (int i : c.positions) expected.push_back(items[static_cast<std::size_t>(i)]);
    EXPECT_EQ(items_of(l), expected);
    EXPECT_TRUE(links_consistent(l));
    EXPECT_EQ(l.size(), c.keys.size());
  }
}

}  // namespace
