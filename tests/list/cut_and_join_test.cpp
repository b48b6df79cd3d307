// SPDX-License-Identifier: MIT
// Joining two lists (conc), cutting one in two (split) and cutting out a
// stretch (extract_range): the items end where they should, recorded counts
// stay true, and the elements of cleared targets are destroyed exactly once.
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <vector>

#include "common/instance_tracker.h"
#include "reorganise_test_helpers.h"

namespace {

using list_test::all_items;
using list_test::at;
using list_test::bytes_in_use;
using list_test::links_consistent;
using list_test::make_list;
using list_test::to_vector;
using zarn::dlist;
using zarn_test::instance_tracker;
using ints = std::vector<int>;

// Each row joins b onto a and checks both sides: a holds all the elements in order, and b ends up
// empty with count 0.
TEST(CutAndJoin, Conc) {
  struct Case {
    const char* name;
    ints self, other;
    int self_count, other_count;  // 0: leave recorded, -1: unrecorded
    int dir;
    ints out;
    // The sum when both counts were recorded (3 + 2 = 5); -1 as soon as either was not, even if
    // the other list is empty.
    int count;
  };
  // dir decides only between two non-empty lists. When self is empty there is nothing to place
  // other before or after, so even 7, which names no direction, is accepted.
  const Case cases[] = {
      {"after", {1, 2, 3}, {4, 5}, 0, 0, dlist::after, {1, 2, 3, 4, 5}, 5},
      {"before", {1, 2, 3}, {4, 5}, 0, 0, dlist::before, {4, 5, 1, 2, 3}, 5},
      {"into empty takes the count", {}, {4, 5}, 0, 0, dlist::before, {4, 5}, 2},
      {"into empty keeps unrecorded", {}, {4, 5}, 0, -1, dlist::after, {4, 5}, -1},
      {"into empty ignores dir", {}, {4}, 0, 0, 7, {4}, 1},
      {"empty other", {1, 2}, {}, 0, 0, dlist::after, {1, 2}, 2},
      {"unrecorded self", {1, 2}, {3}, -1, 0, dlist::after, {1, 2, 3}, -1},
      {"unrecorded other", {1, 2}, {3}, 0, -1, dlist::before, {3, 1, 2}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> a = make_list(c.self);
    zarn::list<int> b = make_list(c.other);
    if (c.self_count < 0) a.count = -1;
    if (c.other_count < 0) b.count = -1;
    a.conc(b, c.dir);
    EXPECT_EQ(to_vector(a), c.out);
    EXPECT_EQ(a.count, c.count);
    EXPECT_TRUE(b.empty());
    // Holds in the rows that set b.count to -1 as well: an emptied list has a known count.
    EXPECT_EQ(b.count, 0);
    EXPECT_TRUE(links_consistent(a));
    EXPECT_TRUE(links_consistent(b));
  }
  zarn::list<int> l{1, 2};
  // Linking the tail to the list's own head would close a ring, so conc has to notice that both
  // lists are the same object.
  static_cast<dlist&>(l).conc(l);  // with itself: nothing
  EXPECT_EQ(to_vector(l), (ints{1, 2}));
}

TEST(CutAndJoin, Split) {
  // Split 1 2 3 4 5 at index x (-1: null) into two other lists.
  struct Case {
    const char* name;
    int x, dir;
    ints first, second;
  };
  // The item x goes to the first list with after and to the second with before: at index 1 (value
  // 2) that gives {1, 2} and {3, 4, 5}, or {1} and {2, 3, 4, 5}. With a null x everything goes to
  // the second list, whatever dir says.
  const Case cases[] = {
      {"after middle", 1, dlist::after, {1, 2}, {3, 4, 5}}, {"before middle", 1, dlist::before, {1}, {2, 3, 4, 5}},
      {"after tail", 4, dlist::after, {1, 2, 3, 4, 5}, {}}, {"before head", 0, dlist::before, {}, {1, 2, 3, 4, 5}},
      {"after head", 0, dlist::after, {1}, {2, 3, 4, 5}},   {"before tail", 4, dlist::before, {1, 2, 3, 4}, {5}},
      {"null", -1, dlist::after, {}, {1, 2, 3, 4, 5}},      {"null before", -1, dlist::before, {}, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int target : {0, 1, 2}) {  // 0: two other lists; 1: this is l1; 2: this is l2
      SCOPED_TRACE(target);
      zarn::list<int> l{1, 2, 3, 4, 5};
      zarn::list<int> t1{8, 9};  // previous contents are cleared
      zarn::list<int> t2{7};
      // Targets 1 and 2 pass the list being cut as one of its own targets, so split must not clear
      // that target as it does the 8, 9 and 7 of the others.
      zarn::list<int>& l1 = target == 1 ? l : t1;
      zarn::list<int>& l2 = target == 2 ? l : t2;
      l.split(at(l, c.x), l1, l2, c.dir);
      EXPECT_EQ(to_vector(l1), c.first);
      EXPECT_EQ(to_vector(l2), c.second);
      // Neither part is counted by the cut. This is checked before the size() calls below, because
      // size() stores the number it finds.
      EXPECT_EQ(l1.count, -1);
      EXPECT_EQ(l2.count, -1);
      // With target 1 or 2, l is itself one of the results and need not be empty.
      if (target == 0) {
        EXPECT_TRUE(l.empty());
        EXPECT_TRUE(links_consistent(l));
      }
      EXPECT_TRUE(links_consistent(l1));
      EXPECT_TRUE(links_consistent(l2));
      EXPECT_EQ(l1.size() + l2.size(), 5);
    }
  }
}

TEST(CutAndJoin, ExtractRange) {
  // On 1 2 3 4 5 with a and b given by index (-1: null).
  struct Case {
    const char* name;
    int a, b;
    bool inclusive;
    ints rest, extracted;
  };
  // Inclusive takes a and b along, exclusive only what lies strictly between: indices 1 and 3 give
  // {2, 3, 4} or {3}. A null b means up to and including the tail in both modes, and a null a
  // starts at the head.
  const Case cases[] = {
      {"inclusive", 1, 3, true, {1, 5}, {2, 3, 4}},
      {"exclusive", 1, 3, false, {1, 2, 4, 5}, {3}},
      {"inclusive whole", 0, 4, true, {}, {1, 2, 3, 4, 5}},
      {"exclusive whole", 0, 4, false, {1, 5}, {2, 3, 4}},
      {"inclusive to tail", 2, -1, true, {1, 2}, {3, 4, 5}},
      {"exclusive to tail", 2, -1, false, {1, 2, 3}, {4, 5}},
      {"inclusive a == b", 2, 2, true, {1, 2, 4, 5}, {3}},
      {"exclusive a == b", 2, 2, false, {1, 2, 3, 4, 5}, {}},
      {"exclusive neighbours", 1, 2, false, {1, 2, 3, 4, 5}, {}},
      {"exclusive from tail", 4, -1, false, {1, 2, 3, 4, 5}, {}},
      {"null a", -1, 1, true, {3, 4, 5}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l{1, 2, 3, 4, 5};
    zarn::list<int> out{9, 9, 9};
    // Taken before the cut and compared with l and out together afterwards: the stretch must be
    // moved by relinking, and the three 9s must be gone.
    const auto items = all_items(l, zarn::list<int>());
    l.extract_range(at(l, c.a), at(l, c.b), out, c.inclusive);
    EXPECT_EQ(to_vector(l), c.rest);
    EXPECT_EQ(to_vector(out), c.extracted);
    EXPECT_EQ(l.count, -1);
    // Unrecorded even in the rows that extract nothing.
    EXPECT_EQ(out.count, -1);
    EXPECT_TRUE(links_consistent(l));
    EXPECT_TRUE(links_consistent(out));
    EXPECT_EQ(all_items(l, out), items);
  }
}

// Elements are destroyed exactly once and every item comes back, through
// operations that clear targets (split, extract_range) and move items.
TEST(CutAndJoin, NothingLeaksAndNothingIsDestroyedTwice) {
  // The tracker's counters are static, so whatever earlier tests left in them is cleared first.
  instance_tracker::reset();
  const auto start = bytes_in_use();
  {
    zarn::list<instance_tracker> a{1, 2, 3, 4, 5, 6};
    zarn::list<instance_tracker> b{7, 8};
    zarn::list<instance_tracker> c{9};
    a.split(a.get_item(2), a, b);  // b's 7 and 8 are destroyed
    // 6 + 2 + 1 = 9 elements were live, less the two destroyed.
    EXPECT_EQ(instance_tracker::live, 7);
    // Exclusive from the head to the tail: b keeps only its head item, and c receives the others.
    b.extract_range(b.head, nullptr, c, false);  // c's 9 destroyed
    EXPECT_EQ(instance_tracker::live, 6);
    // From here on items are only relinked, so the six elements must stay live to the end of the
    // block.
    a.splice(a.head, c);
    a.splice(nullptr, b, b.head);
    // The splice above took b's last item, so this joins an empty list.
    a.conc(b, dlist::before);
    a.reverse();
    a.reverse_items(a.head, nullptr);
    a.shuffle_items();
    a.move_to_front(a.tail);
    // Source and target are the same list here.
    a.splice(a.tail, a, a.head, a.get_item(2));
    // After the shuffle the order is arbitrary, so only the number of items, the live elements and
    // the links are checked.
    EXPECT_EQ(a.size(), 6);
    EXPECT_EQ(instance_tracker::live, 6);
    EXPECT_TRUE(links_consistent(a));
  }
  // Checked outside the block, once the destructors of the three lists have run.
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

}  // namespace
