// Cutting, joining, moving and reordering stretches of items: indexed access,
// move_to_front/back, conc, split, extract_range, the three splices, reverse,
// reverse_items(a, b), shuffle_items, relink_from_array, joined_copy, print
// and read; their error reports; a differential test of the moving operations
// against std::list; and that items and elements are never lost or leaked.
#include "list_test_helpers.h"

#include "../../programs/list_benchmark/my_struct.h"

#include <zarn/list.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <list>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using list_test::bytes_in_use;
using list_test::items_of;
using list_test::links_consistent;
using list_test::make_list;
using list_test::to_vector;
using list_test::tracked;
using zarn::dlist;
using zarn::dlist_item;
using ints = std::vector<int>;

// The item at index i of l; null for i < 0.
dlist_item* at(const dlist& l, int i) { return i < 0 ? nullptr : l.get_item(i); }

// The items of both lists, as a set: a reorganisation keeps them all.
std::multiset<const dlist_item*> all_items(const dlist& a, const dlist& b) {
  // Pointers are collected, not elements, so a copied item counts as a different one. A multiset
  // also shows an item that turns up twice, which a plain set would hide.
  std::multiset<const dlist_item*> s;
  for (const dlist_item* p : items_of(a)) s.insert(p);
  for (const dlist_item* p : items_of(b)) s.insert(p);
  return s;
}

TEST(Reorganise, GetItemAndStepping) {
  zarn::list<int> l{10, 20, 30};
  // A count of -1 marks the length as unrecorded. get_item needs the length for its range check,
  // so the call below is expected to determine it and store 3.
  l.count = -1;
  EXPECT_EQ(zarn::list<int>::element(l.get_item(0)), 10);
  EXPECT_EQ(l.count, 3);  // recounted
  EXPECT_EQ(zarn::list<int>::element(l.get_item(2)), 30);

  // From item `from` (index), n steps; the value reached, or -1 for null.
  struct Case {
    int from, n;
    bool forward;
    // The elements are all positive, so -1 cannot be confused with a value that was really
    // reached.
    int value;
  };
  // Running past either end gives null: 9 steps forward from 20 find nothing. A negative n takes
  // no step and does not turn round, so -4 from 20 stays at 20.
  const Case cases[] = {{0, 0, true, 10},  {0, 2, true, 30},  {0, 3, true, -1}, {1, 9, true, -1},
                        {2, 2, false, 10}, {2, 3, false, -1}, {1, -4, true, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + (c.forward ? " +" : " -") + std::to_string(c.n));
    dlist_item* x = l.get_item(c.from);
    dlist_item* y = c.forward ? dlist::step_forward(x, c.n) : dlist::step_backward(x, c.n);
    EXPECT_EQ(y == nullptr ? -1 : zarn::list<int>::element(y), c.value);
  }
  // Stepping from null stays at null, so the result of one step can be passed on to the next
  // without a check between them.
  EXPECT_EQ(dlist::step_forward(nullptr, 2), nullptr);
}

TEST(Reorganise, MoveToFrontAndBack) {
  struct Case {
    const char* name;
    bool front;
    int index;
    ints out;
  };
  // Moving the head to the front or the tail to the back leaves the order as it was. The other
  // rows take an item out of the middle or from the opposite end, where its neighbours or the
  // list's end must be relinked.
  const Case cases[] = {{"front of head", true, 0, {1, 2, 3, 4}},  {"front of middle", true, 2, {3, 1, 2, 4}},
                        {"front of tail", true, 3, {4, 1, 2, 3}},  {"back of tail", false, 3, {1, 2, 3, 4}},
                        {"back of middle", false, 1, {1, 3, 4, 2}}, {"back of head", false, 0, {2, 3, 4, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l{1, 2, 3, 4};
    // The item addresses are saved before the move, so the permutation check at the end fails if
    // an item was replaced by a new one holding the same element.
    const auto items = items_of(l);
    dlist_item* x = l.get_item(c.index);
    c.front ? l.move_to_front(x) : l.move_to_back(x);
    EXPECT_EQ(to_vector(l), c.out);
    EXPECT_EQ(c.front ? l.head : l.tail, x);
    EXPECT_EQ(l.count, 4);
    EXPECT_TRUE(links_consistent(l));
    auto after = items_of(l);
    EXPECT_TRUE(std::is_permutation(after.begin(), after.end(), items.begin()));
  }
  // With a single item, head and tail are the same, so both moves must leave it linked as the
  // whole list.
  zarn::list<int> one{7};
  one.move_to_front(one.head);
  one.move_to_back(one.head);
  EXPECT_EQ(to_vector(one), ints{7});
  EXPECT_TRUE(links_consistent(one));
}

TEST(Reorganise, Conc) {
  struct Case {
    const char* name;
    ints self, other;
    int self_count, other_count;  // 0: leave recorded, -1: unrecorded
    int dir;
    ints out;
    // The expected count is the sum when both sides are recorded, 3 + 2 = 5, and -1 as soon as a
    // non-empty side is unrecorded. An empty list takes over the other's count as it stands,
    // whether that is 2 or -1.
    int count;
  };
  // The direction 7 is accepted because the receiving list is empty and there is no order to
  // choose. With items on both sides an illegal direction is an error, as the error cases further
  // down show.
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
    // The field is overwritten directly to reach the unrecorded state without first running an
    // operation that leaves it behind.
    if (c.self_count < 0) a.count = -1;
    if (c.other_count < 0) b.count = -1;
    a.conc(b, c.dir);
    EXPECT_EQ(to_vector(a), c.out);
    EXPECT_EQ(a.count, c.count);
    // The items are moved and not copied, so b ends empty. Its count must be a recorded 0 even in
    // the case where it started at -1.
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.count, 0);
    EXPECT_TRUE(links_consistent(a));
    EXPECT_TRUE(links_consistent(b));
  }
  zarn::list<int> l{1, 2};
  // Joining the tail to the list's own head would close it into a ring, so the same list on both
  // sides has to be recognised and left alone.
  static_cast<dlist&>(l).conc(l);  // with itself: nothing
  EXPECT_EQ(to_vector(l), (ints{1, 2}));
}

TEST(Reorganise, Split) {
  // Split 1 2 3 4 5 at index x (-1: null) into two other lists.
  struct Case {
    const char* name;
    int x, dir;
    ints first, second;
  };
  // With a null item the direction makes no difference: the first part is empty and the second
  // gets everything. Otherwise dir tells which side item x falls on, so cutting at index 1 gives 1
  // 2 | 3 4 5 for after and 1 | 2 3 4 5 for before.
  const Case cases[] = {
      {"after middle", 1, dlist::after, {1, 2}, {3, 4, 5}},  {"before middle", 1, dlist::before, {1}, {2, 3, 4, 5}},
      {"after tail", 4, dlist::after, {1, 2, 3, 4, 5}, {}},  {"before head", 0, dlist::before, {}, {1, 2, 3, 4, 5}},
      {"after head", 0, dlist::after, {1}, {2, 3, 4, 5}},    {"before tail", 4, dlist::before, {1, 2, 3, 4}, {5}},
      {"null", -1, dlist::after, {}, {1, 2, 3, 4, 5}},       {"null before", -1, dlist::before, {}, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source may itself be one of the targets. Clearing a target before looking whether it is
    // the source would destroy the items about to be split, and rounds 1 and 2 would show that.
    for (int target : {0, 1, 2}) {  // 0: two other lists; 1: this is l1; 2: this is l2
      SCOPED_TRACE(target);
      zarn::list<int> l{1, 2, 3, 4, 5};
      zarn::list<int> t1{8, 9};  // previous contents are cleared
      zarn::list<int> t2{7};
      // These are references, so in rounds 1 and 2 one of them is l itself and the split really
      // works on an aliased argument.
      zarn::list<int>& l1 = target == 1 ? l : t1;
      zarn::list<int>& l2 = target == 2 ? l : t2;
      l.split(at(l, c.x), l1, l2, c.dir);
      EXPECT_EQ(to_vector(l1), c.first);
      EXPECT_EQ(to_vector(l2), c.second);
      // A split does not count its parts, so both lengths are left unrecorded. This is checked
      // before size() is asked for the real numbers below.
      EXPECT_EQ(l1.count, -1);
      EXPECT_EQ(l2.count, -1);
      // With two separate targets the source must give up all its items. In the other rounds l
      // holds one of the parts and need not be empty.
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

TEST(Reorganise, ExtractRange) {
  // On 1 2 3 4 5 with a and b given by index (-1: null).
  struct Case {
    const char* name;
    int a, b;
    // When false, a and b stay behind and the items strictly between them go. For indices 1 and 3
    // that is 3 alone, against 2 3 4 when true.
    bool inclusive;
    ints rest, extracted;
  };
  // A null b means up to and including the tail in both modes, so the exclusive form from index 2
  // still takes 4 and 5. A null a starts at the head. When a and b coincide or are neighbours, the
  // exclusive form has nothing to take, yet the target is still emptied.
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
    // The items of out are left out of this snapshot on purpose: its three 9s are to be destroyed,
    // and afterwards both lists together must consist of exactly l's original items.
    const auto items = all_items(l, zarn::list<int>());
    l.extract_range(at(l, c.a), at(l, c.b), out, c.inclusive);
    EXPECT_EQ(to_vector(l), c.rest);
    EXPECT_EQ(to_vector(out), c.extracted);
    // Both lengths become unrecorded even when nothing was extracted, as in the rows where the
    // whole list stays in place.
    EXPECT_EQ(l.count, -1);
    EXPECT_EQ(out.count, -1);
    EXPECT_TRUE(links_consistent(l));
    EXPECT_TRUE(links_consistent(out));
    EXPECT_EQ(all_items(l, out), items);
  }
}

TEST(Reorganise, SpliceWholeList) {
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
    // The count is checked where the list goes in front of an item. For an append this test makes
    // no demand on it and looks at the order and the links.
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

TEST(Reorganise, SpliceStretch) {
  // Move the stretch [a, b) (indices in the source; -1: null) in front of pos
  // (index in the target; -1: null). same: the source is the target itself.
  struct Case {
    const char* name;
    bool same;
    int pos, a, b;
    ints target, source;
  };
  // In "same list at b" the stretch 2 3 4 already stands in front of 5, the item named by pos, so
  // the list must come out unchanged. In "same list before a" the stretch 3 4 5 moves past its
  // direct neighbour 2, where the links around pos and around a are partly the same ones.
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
    // The snapshots compare addresses, so a copied list would never match. When source and target
    // are one list, an empty list takes the second place, because listing l twice would count its
    // items double.
    const dlist& second = c.same ? static_cast<const dlist&>(none) : other;  // no copy
    const auto items = all_items(l, second);
    // All three indices are turned into item pointers before splice runs, so they refer to the
    // order before the move.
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
  // Null bounds mean the whole source, and here that is nothing, so the target keeps its recorded
  // count.
  l.splice(nullptr, empty, nullptr, nullptr);
  EXPECT_EQ(l.count, 1);
}

TEST(Reorganise, SpliceSingleItem) {
  // Move item x (index in the source) in front of pos (index in the target;
  // -1: null). same: the source is the target.
  struct Case {
    const char* name;
    bool same;
    int pos, x;
    ints target, source;
  };
  // In "other's tail to end" the successor of x equals pos because both are null, yet the item
  // must still move from one list to the other. Comparing the successor with pos is therefore not
  // enough to recognise a move that changes nothing; the two lists must be the same as well.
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
    // Moving one item changes each length by a known amount, so unlike split and extract_range
    // this form keeps recorded counts recorded: 3 + 1 in the target and 3 - 1 in the source, or no
    // change within one list.
    EXPECT_EQ(l.count, static_cast<int>(c.target.size()));  // recorded counts stay exact
    EXPECT_EQ(other.count, c.same ? 3 : 2);
  }
  zarn::list<int> l{1, 2};
  zarn::list<int> other{3};
  // A null item means there is nothing to move, and this is not reported as an error.
  l.splice(l.head, other, nullptr);
  EXPECT_EQ(to_vector(l), (ints{1, 2}));
  EXPECT_EQ(to_vector(other), ints{3});
}

TEST(Reorganise, ReverseExchangesElementsInPlace) {
  // reverse(a, b) on 1 2 3 4 5 with indices (-1: null b, meaning tail).
  struct Case {
    int a, b;
    ints out;
  };
  const Case cases[] = {{0, 4, {5, 4, 3, 2, 1}}, {1, 3, {1, 4, 3, 2, 5}}, {1, 2, {1, 3, 2, 4, 5}},
                        {2, 2, {1, 2, 3, 4, 5}}, {3, -1, {1, 2, 3, 5, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ".." + std::to_string(c.b));
    zarn::list<int> l{1, 2, 3, 4, 5};
    // The item sequence is saved in order and must be identical afterwards: the items keep their
    // places and the elements change hands. A pointer to the item at index 1 therefore sees 4
    // instead of 2 after reversing the range 1 to 3.
    const auto items = items_of(l);
    l.reverse(at(l, c.a), at(l, c.b));
    EXPECT_EQ(to_vector(l), c.out);
    EXPECT_EQ(items_of(l), items);
    EXPECT_TRUE(links_consistent(l));
  }
  // The lengths 0 to 5 cover the empty list, a single item, and both parities, where an odd length
  // has a middle element that stays where it is.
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

TEST(Reorganise, ReverseItemsRelinksTheStretchAndCountsExactly) {
  // reverse_items(a, b) on 1 2 3 4 5 (indices; -1: null b, meaning tail).
  struct Case {
    int a, b;
    ints out;
  };
  const Case cases[] = {{0, 4, {5, 4, 3, 2, 1}}, {1, 3, {1, 4, 3, 2, 5}}, {0, 1, {2, 1, 3, 4, 5}},
                        {3, 4, {1, 2, 3, 5, 4}}, {2, -1, {1, 2, 5, 4, 3}}, {0, -1, {5, 4, 3, 2, 1}},
                        {4, -1, {1, 2, 3, 4, 5}}, {2, 2, {1, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    // Starting from a recorded and from an unrecorded count shows that the result does not depend
    // on what was stored: after a real reversal the count is 5 either way.
    for (int start_count : {5, -1}) {
      SCOPED_TRACE(std::to_string(c.a) + ".." + std::to_string(c.b) + " count " + std::to_string(start_count));
      zarn::list<int> l{1, 2, 3, 4, 5};
      l.count = start_count;
      l.reverse_items(at(l, c.a), at(l, c.b));
      EXPECT_EQ(to_vector(l), c.out);
      EXPECT_TRUE(links_consistent(l));
      // Besides a == b, a null b with a at the tail also describes a one-item stretch. In these
      // cases a starting count of -1 may remain, so the field is not compared and size() below is
      // asked instead.
      const bool nothing = c.a == c.b || (c.b < 0 && c.a == 4);  // a == b leaves the count alone
      if (!nothing) {
        EXPECT_EQ(l.count, 5);
      }
      EXPECT_EQ(l.size(), 5);
    }
  }
}

TEST(Reorganise, ShuffleKeepsItemsAndLinks) {
  for (int n : {0, 1, 2, 3, 50}) {
    SCOPED_TRACE(n);
    ints v(static_cast<std::size_t>(n));
    // Each element equals its starting index, which the check at the end of the loop uses to find
    // out where an item came from.
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    zarn::list<int> l = make_list(v);
    auto items = items_of(l);
    // Read after the list has been built, so the comparison below covers the shuffle alone and not
    // the items of the list.
    const auto large_pieces = zarn::thread_manager().chunk_count[0];
    l.shuffle_items();
    EXPECT_EQ(zarn::thread_manager().chunk_count[0], large_pieces);  // the array is given back
    EXPECT_EQ(l.count, n);
    EXPECT_TRUE(links_consistent(l));
    auto after = items_of(l);
    EXPECT_TRUE(std::is_permutation(after.begin(), after.end(), items.begin()));
    // An item found at position 3 of the saved order must still hold 3. The shuffle may change the
    // links between items but not what they contain.
    for (const dlist_item* p : after)  // elements stay in their items
      EXPECT_EQ(zarn::list<int>::element(p), static_cast<int>(std::find(items.begin(), items.end(), p) - items.begin()));
  }
  // It does reorder: 50 items staying in place by chance has odds 1 / 50!.
  zarn::list<int> l;
  for (int i = 0; i < 50; ++i) l.push_back(i);
  // With the count unrecorded, the shuffle has to find the length itself, and it is expected to
  // leave it recorded.
  l.count = -1;
  l.shuffle_items();
  EXPECT_EQ(l.count, 50);
  ints v = to_vector(l);
  // The elements are distinct, so the starting order is the one arrangement that counts as sorted.
  EXPECT_FALSE(std::is_sorted(v.begin(), v.end()));
}

TEST(Reorganise, RelinkFromArray) {
  zarn::list<int> l{1, 2, 3, 4};
  // The array names the items at indices 2, 0, 3 and 1, which gives 3 1 4 2. It has to contain
  // each item of the list exactly once, since the new chain is made from its entries.
  std::vector<dlist_item*> v{l.get_item(2), l.get_item(0), l.get_item(3), l.get_item(1)};
  // The call below passes a bare pointer without a length, so the number of entries has to follow
  // from the list. With -1 stored here it cannot simply be read from the field.
  l.count = -1;
  l.relink_from_array(v.data());
  EXPECT_EQ(to_vector(l), (ints{3, 1, 4, 2}));
  EXPECT_TRUE(links_consistent(l));
  zarn::list<int> empty;
  // An empty list needs no entries, so a null array is acceptable and must not be read.
  empty.relink_from_array(nullptr);
  EXPECT_TRUE(empty.empty());
}

TEST(Reorganise, JoinedCopy) {
  tracked::reset();
  // The memory in use is noted before the inner block and compared after it, when the destructors
  // of all the lists in the block have run.
  const auto start = bytes_in_use();
  {
    zarn::list<tracked> a{1, 2};
    zarn::list<tracked> b{3, 4, 5};
    b.count = -1;
    // The function is set on a alone, so finding it in the result shows that the left operand's
    // settings are carried over.
    a.key_function = [](const tracked& t) { return t.value; };
    zarn::list<tracked> j = a.joined_copy(b);
    std::vector<int> values;
    for (const tracked& t : j) values.push_back(t.value);
    EXPECT_EQ(values, (ints{1, 2, 3, 4, 5}));
    EXPECT_EQ(j.count, 5);
    EXPECT_TRUE(links_consistent(j));
    EXPECT_TRUE(j.key_function == a.key_function);
    // Two elements in a, three in b and five copies in j make 10. The loop above binds by
    // reference and adds none.
    EXPECT_EQ(tracked::live, 10);
    EXPECT_EQ(a.count, 2);  // the sources are unchanged
    EXPECT_EQ(b.size(), 3);

    // The same list on both sides has to be copied twice, giving 1 2 1 2, without the growing
    // result being mistaken for the source.
    zarn::list<tracked> self = a.joined_copy(a);
    EXPECT_EQ(self.size(), 4);
    zarn::list<tracked> empty;
    EXPECT_EQ(empty.joined_copy(empty).count, 0);
    EXPECT_EQ(empty.joined_copy(b).size(), 3);

    // The untyped form, handed to a typed owner.
    zarn::list<tracked> owner;
    // Both casts are needed to reach the base class operations. The owner receives the five items
    // in this way and must destroy their elements when the block ends, which the counters below
    // confirm.
    static_cast<dlist&>(owner) = static_cast<const dlist&>(a).joined_copy(b);
    EXPECT_EQ(owner.size(), 5);
    EXPECT_TRUE(links_consistent(owner));
  }
  EXPECT_EQ(tracked::live, 0);
  EXPECT_EQ(tracked::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

// An element whose copy fails after a set number of copies.
struct fragile {
  // Holding n lets n copies succeed and makes the next one throw. The decrement takes place even
  // on the failing copy, so the counter passes zero and one setting causes one failure.
  static inline int copies_left = 0;
  static inline long live = 0;
  int value = 0;
  explicit fragile(int v) : value(v) { ++live; }
  fragile(const fragile& f) : value(f.value) {
    // The throw comes before the increment of live. No destructor runs for an object whose
    // constructor threw, so counting it first would leave live too high by one.
    if (copies_left-- == 0) throw std::runtime_error("copy failed");
    ++live;
  }
  ~fragile() { --live; }
};

TEST(Reorganise, AFailingJoinedCopyLeavesNothingBehind) {
  const auto start = bytes_in_use();
  {
    zarn::list<fragile> a;
    zarn::list<fragile> b;
    // The allowance is raised while the lists are filled. The class has a copy constructor of its
    // own and thus no implicit move, so passing in a temporary can use up copies as well.
    fragile::copies_left = 1000;
    for (int i = 0; i < 3; ++i) {
      a.push_back(fragile(i));
      b.push_back(fragile(10 + i));
    }
    // With 4, the three elements of b are copied, then the first of a, and the second of a throws.
    // A finished copy and a partial one must both be undone.
    for (int fail_at : {0, 2, 4}) {  // inside the copy of b, then inside that of a
      SCOPED_TRACE(fail_at);
      fragile::copies_left = fail_at;
      EXPECT_THROW(a.joined_copy(b), std::runtime_error);
      // Only the three elements in each source may be alive: neither the partial result nor the
      // failed copy may leave anything.
      EXPECT_EQ(fragile::live, 6);
    }
    fragile::copies_left = 1000;
  }
  EXPECT_EQ(fragile::live, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

// A list whose elements are read and printed by overriding the element
// operations: the untyped print and read use them.
struct hex_list : zarn::list<int> {
  dlist_item* read_item(std::istream& in) const override {
    int x = 0;
    // A null item tells read that nothing could be read, which ends the input.
    if (!(in >> std::hex >> x)) return nullptr;
    // Building a one-element list lets the ordinary list code create the item. It is then taken
    // out, so the destructor of the helper list does not destroy it and it passes to the caller.
    zarn::list<int> one{x};
    return static_cast<dlist&>(one).pop();  // the item, unlinked; one ends empty
  }
  // The stream is put back to decimal afterwards, because std::hex would otherwise stay in force
  // for whatever is written to it next.
  void print_item(const dlist_item* x, std::ostream& out) const override { out << std::hex << element(x) << std::dec; }
};

TEST(Reorganise, PrintWritesSeparatorsAndFlushes) {
  zarn::list<int> l{1, 2, 3};
  std::ostringstream out;
  l.print(out, ',');
  EXPECT_EQ(out.str(), "1,2,3");

  // With a prompt: the prompt goes to standard output, sep before every element.
  std::ostringstream out2;
  // The prompt does not go to the stream given for the elements, so standard output is captured to
  // check the two destinations separately.
  testing::internal::CaptureStdout();
  l.print("values:", out2, ';');
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "values:");
  EXPECT_EQ(out2.str(), ";1;2;3");

  std::ostringstream out3;
  // The function writes a single element. The separators still come from print, between the
  // elements and not after the last.
  l.print(out3, ' ', [](std::ostream& o, int x) { o << '<' << x << '>'; });
  EXPECT_EQ(out3.str(), "<1> <2> <3>");

  zarn::list<my_struct> m{my_struct(1), my_struct(2)};
  std::ostringstream out4;
  m.print(out4, ' ');
  EXPECT_EQ(out4.str(), "(1, 2, 3) (2, 4, 6)");

  // No operator<<: print_item, which writes nothing; the separators remain.
  zarn::list<tracked> t{1, 2, 3};
  std::ostringstream out5;
  t.print(out5, ',');
  // Three elements give two separators, so the empty output of print_item does not stop the loop
  // or change its spacing.
  EXPECT_EQ(out5.str(), ",,");

  // The untyped form calls print_item.
  hex_list h;
  h.push_back(255);
  h.push_back(16);
  std::ostringstream out6;
  // The cast selects the untyped print, which reaches the override through the virtual call: 255
  // is written as ff and 16 as 10.
  static_cast<const dlist&>(h).print(out6, '-');
  EXPECT_EQ(out6.str(), "ff-10");
  std::ostringstream out7;
  zarn::list<int>().print(out7, ',');
  EXPECT_EQ(out7.str(), "");
}

TEST(Reorganise, ReadAppendsUntilEndFailureOrDelimiter) {
  struct Case {
    const char* name;
    std::string text;
    // An int and not a char, so that -1 can mean no delimiter without clashing with a character.
    int d;
    ints values;
    std::string left;  // what remains unread
  };
  // The delimiter itself is consumed: after "1 2\n3 4" the rest starts at 3 and not at the line
  // end. A delimiter in first place gives an empty list and leaves 5 unread.
  const Case cases[] = {
      {"to end", " 1 2\n 3 ", -1, {1, 2, 3}, ""},
      {"stops at a line end", "1 2\n3 4", '\n', {1, 2}, "3 4"},
      {"stops at a comma", "1 2,3", ',', {1, 2}, "3"},
      {"delimiter first", "\n5", '\n', {}, "5"},
      {"stops at what it cannot read", "1 2 x 4", -1, {1, 2}, ""},
      {"empty", "", -1, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l{9, 9};  // cleared first
    std::istringstream in(c.text);
    testing::internal::CaptureStdout();
    l.read(in, "> ", c.d);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "> ");
    EXPECT_EQ(to_vector(l), c.values);
    EXPECT_EQ(l.count, static_cast<int>(c.values.size()));
    EXPECT_TRUE(links_consistent(l));
    // The rest is compared only if the stream is still usable. After a failed extraction, as at
    // the x, nothing more could be read from it, so left has no effect there.
    if (in) {
      std::string rest;
      // A zero character as terminator makes getline take everything that remains, line ends
      // included.
      std::getline(in, rest, '\0');
      EXPECT_EQ(rest, c.left);
    }
  }
  // With a function; and the untyped form through read_item.
  zarn::list<int> l;
  std::istringstream in("a b c");
  // The function reports through its result whether x was filled; false ends the reading and no
  // element is added for that call. Here a, b and c become 0, 1 and 2.
  l.read(in, "", -1, [](std::istream& i, int& x) {
    char c = 0;
    if (!(i >> c)) return false;
    x = c - 'a';
    return true;
  });
  EXPECT_EQ(to_vector(l), (ints{0, 1, 2}));

  hex_list h;
  std::istringstream hex_in("ff 10;7");
  // The cast selects the untyped read, which obtains its items from read_item: ff becomes 255 and
  // 10 becomes 16. Reading ends at the semicolon, so 7 is not taken.
  static_cast<dlist&>(h).read(hex_in, "", ';');
  EXPECT_EQ(to_vector<int>(h), (ints{255, 16}));

  // An element type without operator>> reads nothing (read_item yields no
  // item) instead of looping.
  zarn::list<tracked> t{1};
  std::istringstream t_in("1 2");
  t.read(t_in, nullptr);
  EXPECT_TRUE(t.empty());
}

using ReorganiseErrors = list_test::ThrowingHandler;

// As every call in the table must fail before it changes anything, one pair of comparisons with
// the starting contents serves for all of them.
TEST_F(ReorganiseErrors, ReportWithNumberMessageAndLocationAndChangeNothing) {
  struct Case {
    const char* name;
    ints start;
    std::function<void(zarn::list<int>&, zarn::list<int>&)> op;
    std::string message;
  };
  // "split checks in order" breaks three rules in one call: the list is empty, both targets are
  // the same, and 5 is no direction. The report about the empty list must win, which fixes the
  // order of the checks.
  const Case cases[] = {
      {"get_item -1", {1, 2}, [](auto& l, auto&) { l.get_item(-1); }, "dlist::get_item: index out of range"},
      {"get_item size", {1, 2}, [](auto& l, auto&) { l.get_item(2); }, "dlist::get_item: index out of range"},
      {"get_item empty", {}, [](auto& l, auto&) { l.get_item(0); }, "dlist::get_item: index out of range"},
      {"move_to_front", {1}, [](auto& l, auto&) { l.move_to_front(nullptr); }, "dlist::move_to_front: nil argument"},
      {"move_to_back", {1}, [](auto& l, auto&) { l.move_to_back(nullptr); }, "dlist::move_to_back: nil argument"},
      {"conc dir", {1}, [](auto& l, auto& o) { l.conc(o, 2); }, "dlist::conc: illegal dir argument."},
      {"split empty", {}, [](auto& l, auto& o) { l.split(nullptr, l, o); }, "dlist::split: list is empty."},
      {"split identical", {1}, [](auto& l, auto& o) { l.split(l.head, o, o); }, "dlist::split: identical arguments."},
      {"split dir", {1}, [](auto& l, auto& o) { l.split(l.head, l, o, -1); }, "dlist::split: illegal dir argument."},
      {"split checks in order", {}, [](auto& l, auto& o) { l.split(nullptr, o, o, 5); },
       "dlist::split: list is empty."},
      {"extract_range empty", {}, [](auto& l, auto& o) { l.extract_range(nullptr, nullptr, o); },
       "dlist::split: list is empty."},
      {"extract_range into itself", {1}, [](auto& l, auto&) { l.extract_range(l.head, nullptr, l); },
       "dlist::split: identical arguments."},
      {"splice itself", {1}, [](auto& l, auto&) { l.splice(nullptr, l); },
       "list::splice: cannot splice list into itself"},
      {"reverse null a", {1, 2}, [](auto& l, auto&) { l.reverse(nullptr, l.tail); },
       "list::reverse(it1,it2): illegal arguments."},
      {"reverse_items empty", {}, [](auto& l, auto&) { l.reverse_items(nullptr, nullptr); },
       "dlist::reverse_items:  empty list."},
      {"reverse_items null a", {1}, [](auto& l, auto&) { l.reverse_items(nullptr, l.head); },
       "dlist::reverse_items: illegal arguments."},
      {"reverse_items b before a", {1, 2, 3}, [](auto& l, auto&) { l.reverse_items(l.tail, l.head); },
       "dlist::reverse_items(it1,it2): it1 not before it2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l = make_list(c.start);
    zarn::list<int> other{7, 8};
    try {
      c.op(l, other);
      ADD_FAILURE() << "no error reported";
    } catch (const zarn::zarn_exception& e) {
      EXPECT_EQ(e.number, 1);
      const std::string text = e.message;
      EXPECT_EQ(text.substr(0, c.message.size()), c.message);
      EXPECT_TRUE(std::regex_match(text.substr(c.message.size()), std::regex(R"( \(_dlist:[0-9]+\))"))) << text;
    }
    EXPECT_EQ(to_vector(l), c.start);
    EXPECT_EQ(to_vector(other), (ints{7, 8}));
    EXPECT_TRUE(links_consistent(l));
  }
  // reverse(a, b) with b not reachable from a: the walk runs off the end.
  zarn::list<int> l{1, 2, 3};
  zarn::list<int> elsewhere{4};
  EXPECT_THROW(l.reverse(l.head, elsewhere.head), zarn::zarn_exception);
  // The walk that fails must leave the chain intact, so the links are checked even though the
  // exception came in the middle of an operation.
  EXPECT_TRUE(links_consistent(l));
}

// The moving operations against std::list::splice on random positions. Values
// are unique, so equal sequences mean the same items in the same order.
TEST(Reorganise, MovingMatchesStdList) {
  // A fixed seed repeats the same sequence of operations on each run with the same standard
  // library, so a failing step can be reached again.
  std::mt19937 random(20240611);
  auto draw = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  zarn::list<int> za;
  zarn::list<int> zb;
  std::list<int> sa;
  std::list<int> sb;
  int next_value = 0;
  for (int step = 0; step < 4000; ++step) {
    // Either list can be the one that receives, and its std::list counterpart is swapped along
    // with it, so x always pairs with sx and y with sy.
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
    // When pos equals nx this is the end iterator, the counterpart of the null item above. Both
    // are taken before the operation, and list insertion and splicing do not invalidate the
    // iterator.
    auto spos = std::next(sx.begin(), pos);
    const int op = draw(0, 8);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0: {  // grow
        const int k = draw(1, 4);
        for (int i = 0; i < k; ++i) {
          // Each new value goes directly in front of the same position, so a run such as 5, 6, 7
          // comes out in that order in both lists. With a null position the values are appended.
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
        // For std::list an a at the end would be an empty stretch, so the two calls would not mean
        // the same and the step is skipped.
        if (a == ny) break;  // a null would mean head
        x.splice(zpos, y, y.get_item(a), b < ny ? y.get_item(b) : nullptr);
        sx.splice(spos, sy, std::next(sy.begin(), a), std::next(sy.begin(), b));
        break;
      }
      case 3: {  // a stretch of x itself, pos outside it
        if (nx == 0) break;
        const int a = draw(0, nx - 1);
        const int b = draw(a, nx);
        // std::list::splice is undefined for a position inside the moved range. A pos equal to b
        // is allowed and changes nothing.
        if (pos >= a && pos < b) break;  // pos inside the stretch
        x.splice(zpos, x, x.get_item(a), b < nx ? x.get_item(b) : nullptr);
        sx.splice(spos, sx, std::next(sx.begin(), a), std::next(sx.begin(), b));
        break;
      }
      case 4: {  // one item, from either list
        const bool same = draw(0, 1) == 1;
        zarn::list<int>& from = same ? x : y;
        std::list<int>& sfrom = same ? sx : sy;
        // Without items there is no valid index, and the range from 0 to -1 may not be given to
        // the distribution.
        if (sfrom.empty()) break;
        const int i = draw(0, static_cast<int>(sfrom.size()) - 1);
        // When both lists are the same, pos may be the item itself or its successor. Neither side
        // may change the order then.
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
        // Splitting an empty list is reported as an error, so that case belongs to the error test
        // and is left out here.
        if (nx == 0) break;
        const int dir = draw(0, 1);
        const int i = draw(-1, nx - 1);
        x.split(i < 0 ? nullptr : x.get_item(i), x, y, dir);
        sy.clear();
        // The cut is the number of items that stay in x. For i = 2 it is 3 with after, because
        // item 2 stays, and 2 with before; a null item keeps none.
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
        // With a = b = 2 and not inclusive, first stands at index 3 while b alone would give 2, a
        // range that ends before it begins. Taking the larger of b and a + 1 makes it empty
        // instead. The inclusive form adds one because the end iterator is exclusive.
        auto last = b == nx ? sx.end() : std::next(sx.begin(), inclusive ? b + 1 : std::max(b, a + 1));
        sy.splice(sy.end(), sx, first, last);
        break;
      }
      case 8: {  // trim, so that the lists stay short
        // The other operations keep or lower the total, and growth adds up to four at a time, so
        // trimming now and then keeps the 4000 full comparisons affordable.
        while (x.size() > 40) {
          x.pop_back();
          sx.pop_back();
        }
        break;
      }
    }
    // These checks are fatal, unlike those in the other tests. The next step takes its indices
    // from the std::list lengths, which would no longer fit once the pairs differ.
    ASSERT_TRUE(links_consistent(za));
    ASSERT_TRUE(links_consistent(zb));
    ASSERT_EQ(to_vector(za), ints(sa.begin(), sa.end()));
    ASSERT_EQ(to_vector(zb), ints(sb.begin(), sb.end()));
    // Some operations leave the count recorded and others do not, so size() is checked after every
    // step against a length kept independently.
    ASSERT_EQ(za.size(), static_cast<int>(sa.size()));
    ASSERT_EQ(zb.size(), static_cast<int>(sb.size()));
  }
}

// Elements are destroyed exactly once and every item comes back, through
// operations that clear targets (split, extract_range) and move items.
TEST(Reorganise, NothingLeaksAndNothingIsDestroyedTwice) {
  tracked::reset();
  const auto start = bytes_in_use();
  {
    zarn::list<tracked> a{1, 2, 3, 4, 5, 6};
    zarn::list<tracked> b{7, 8};
    zarn::list<tracked> c{9};
    // Nine elements exist before this call. a keeps 1 2 3, b receives 4 5 6, and losing the old 7
    // and 8 leaves seven.
    a.split(a.get_item(2), a, b);  // b's 7 and 8 are destroyed
    EXPECT_EQ(tracked::live, 7);
    // Not inclusive, so 4 stays in b while 5 and 6 replace the 9 in c, which leaves six elements.
    b.extract_range(b.head, nullptr, c, false);  // c's 9 destroyed
    EXPECT_EQ(tracked::live, 6);
    a.splice(a.head, c);
    a.splice(nullptr, b, b.head);
    // b gave away its last item in the line above, so this joins an empty list and must change
    // nothing.
    a.conc(b, dlist::before);
    a.reverse();
    a.reverse_items(a.head, nullptr);
    a.shuffle_items();
    a.move_to_front(a.tail);
    // The first two items move in front of the tail within the same list, after reversing,
    // shuffling and moving have already changed the links.
    a.splice(a.tail, a, a.head, a.get_item(2));
    EXPECT_EQ(a.size(), 6);
    EXPECT_EQ(tracked::live, 6);
    EXPECT_TRUE(links_consistent(a));
  }
  // Checked after the block, when the three lists are gone: zero shows that the lists destroyed
  // what they held, and the tracked type counts faults separately.
  EXPECT_EQ(tracked::live, 0);
  EXPECT_EQ(tracked::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

}  // namespace
