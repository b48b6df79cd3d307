// SPDX-License-Identifier: MIT
// The untyped core: linking and unlinking caller-built items, the lazy count,
// the error reports, reverse_items, the taking constructor, and copying and
// clearing through the element operations of a typed list.
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <array>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/instance_tracker.h"
#include "list_test_helpers.h"

namespace {

using list_test::links_consistent;
using zarn::dlist;
using zarn::dlist_item;

// Items that the test owns: a plain dlist links them but never releases them.
struct Items {
  std::array<dlist_item, 8> n{};
  dlist_item* operator[](int i) { return &n[static_cast<std::size_t>(i)]; }
  // The positions in n of the items of l, head to tail.
  std::vector<int> order(const dlist& l) const {
    std::vector<int> v;
    // The pointer difference is the item's index, which holds only for items that lie in n.
    for (const dlist_item* p = l.head; p != nullptr; p = p->succ) v.push_back(static_cast<int>(p - n.data()));
    return v;
  }
  // A list holding items 0 .. k-1 in order.
  dlist chain(int k) {
    // The returned list points into n, so the Items object must outlive it; the tests declare it
    // before the list.
    dlist l;
    for (int i = 0; i < k; ++i) l.push_back((*this)[i]);
    return l;
  }
};

// Leaves l empty without releasing anything (the items are the test's).
void forget(dlist& l) {
  // The three fields are reset together, since an empty list has null ends and count 0. The items
  // keep their old links.
  l.head = l.tail = nullptr;
  l.count = 0;
}

TEST(Dlist, DefaultIsEmptyWithCountZero) {
  dlist l;
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l.head, nullptr);
  EXPECT_EQ(l.tail, nullptr);
  // 0 is a recorded count, unlike a negative one, which stands for unknown.
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(l.size(), 0);
}

TEST(Dlist, PushOrPushBackOnEmptyMakesHeadAndTailWithNullLinks) {
  // On an empty list both ends are the same place, so the two calls must give the same result.
  for (bool back : {false, true}) {
    SCOPED_TRACE(back ? "push_back" : "push");
    Items it;
    it[0]->succ = it[0]->pred = it[5];  // stale links must be overwritten
    dlist l;
    EXPECT_EQ(back ? l.push_back(it[0]) : l.push(it[0]), it[0]);
    EXPECT_EQ(l.head, it[0]);
    EXPECT_EQ(l.tail, it[0]);
    EXPECT_EQ(it[0]->succ, nullptr);
    EXPECT_EQ(it[0]->pred, nullptr);
    EXPECT_EQ(l.count, 1);
    EXPECT_TRUE(links_consistent(l));
    forget(l);
  }
}

TEST(Dlist, PushAndPushBackBuildBothEnds) {
  Items it;
  dlist l;
  l.push_back(it[1]);
  // Goes in front of item 1, so the order becomes 0 1 2 although item 1 was linked first.
  l.push(it[0]);
  l.push_back(it[2]);
  EXPECT_EQ(it.order(l), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(l.count, 3);
  EXPECT_TRUE(links_consistent(l));
  forget(l);
}

TEST(Dlist, InsertLinksAfterOrBeforePosition) {
  // Start from items 0 1 2; insert item 5 at pos (-1: null) in direction dir.
  struct Case {
    const char* name;
    int pos;
    int dir;
    std::vector<int> out;
  };
  // A null position appends at the tail in either direction, so both null rows give 0 1 2 5.
  const Case cases[] = {
      {"after head", 0, dlist::after, {0, 5, 1, 2}},   {"after tail", 2, dlist::after, {0, 1, 2, 5}},
      {"before head", 0, dlist::before, {5, 0, 1, 2}}, {"before middle", 1, dlist::before, {0, 5, 1, 2}},
      {"null after", -1, dlist::after, {0, 1, 2, 5}},  {"null before", -1, dlist::before, {0, 1, 2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items it;
    dlist l = it.chain(3);
    EXPECT_EQ(l.insert(it[5], c.pos < 0 ? nullptr : it[c.pos], c.dir), it[5]);
    EXPECT_EQ(it.order(l), c.out);
    EXPECT_EQ(l.count, 4);
    EXPECT_TRUE(links_consistent(l));
    forget(l);
  }
  Items it;
  dlist l;
  // With no tail to append to, the item must become head and tail at once.
  l.insert(it[3], nullptr, dlist::before);  // into an empty list
  EXPECT_EQ(it.order(l), std::vector<int>{3});
  EXPECT_TRUE(links_consistent(l));
  forget(l);
}

TEST(Dlist, UnlinkingReturnsTheItemWithItsLinksAsTheyWere) {
  // From items 0 1 2 3, unlink with op; expected item, rest, and the links the
  // returned item still carries (-1: null).
  struct Case {
    const char* name;
    std::function<dlist_item*(dlist&, Items&)> op;
    int removed;
    std::vector<int> rest;
    int succ, pred;
  };
  // Removing item 2 from 0 1 2 3 returns it with succ 3 and pred 1, although 1 and 3 are now
  // linked to each other. remove_after is given the predecessor, the item and its successor, which
  // is null at the tail.
  const Case cases[] = {
      {"pop", [](dlist& l, Items&) { return l.pop(); }, 0, {1, 2, 3}, 1, -1},
      {"pop_back", [](dlist& l, Items&) { return l.pop_back(); }, 3, {0, 1, 2}, -1, 2},
      {"remove first", [](dlist& l, Items& it) { return l.remove_item(it[0]); }, 0, {1, 2, 3}, 1, -1},
      {"remove middle", [](dlist& l, Items& it) { return l.remove_item(it[2]); }, 2, {0, 1, 3}, 3, 1},
      {"remove last", [](dlist& l, Items& it) { return l.remove_item(it[3]); }, 3, {0, 1, 2}, -1, 2},
      {"remove_after middle",
       [](dlist& l, Items& it) { return l.remove_after(it[1], it[2], it[3]); },
       2,
       {0, 1, 3},
       3,
       1},
      {"remove_after at tail",
       [](dlist& l, Items& it) { return l.remove_after(it[2], it[3], nullptr); },
       3,
       {0, 1, 2},
       -1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items it;
    dlist l = it.chain(4);
    dlist_item* x = c.op(l, it);
    EXPECT_EQ(x, it[c.removed]);
    // A caller can still step on from the unlinked item, so its links must not be set to null.
    EXPECT_EQ(x->succ, c.succ < 0 ? nullptr : it[c.succ]);
    EXPECT_EQ(x->pred, c.pred < 0 ? nullptr : it[c.pred]);
    EXPECT_EQ(it.order(l), c.rest);
    EXPECT_EQ(l.count, 3);
    EXPECT_TRUE(links_consistent(l));
    forget(l);
  }
}

TEST(Dlist, PoppingTheOnlyItemEmptiesTheList) {
  for (int start_count : {1, -1}) {
    for (bool back : {false, true}) {
      SCOPED_TRACE(std::to_string(start_count) + (back ? " pop_back" : " pop"));
      Items it;
      dlist l = it.chain(1);
      // With -1 the list has to see from its links, not from the count, that the last item is
      // going.
      l.count = start_count;
      EXPECT_EQ(back ? l.pop_back() : l.pop(), it[0]);
      EXPECT_EQ(l.head, nullptr);
      EXPECT_EQ(l.tail, nullptr);
      // A recorded 1 falls to 0. An unrecorded count need only stay negative, so its exact value
      // is not checked.
      if (start_count >= 0) {
        EXPECT_EQ(l.count, 0);
      } else {
        EXPECT_LT(l.count, 0);
      }
      EXPECT_TRUE(links_consistent(l));
      // Comes last because size() would store 0 over the negative count. No forget is needed: the
      // list is already empty.
      EXPECT_EQ(l.size(), 0);
    }
  }
}

TEST(Dlist, UnrecordedCountStaysUnrecordedUntilSizeWalks) {
  Items it;
  dlist l = it.chain(3);
  // Adding 1 to -1 would give 0, which reads as a recorded count, so each operation has to test
  // the sign before it adjusts the count.
  l.count = -1;
  l.push(it[3]);
  l.push_back(it[4]);
  l.insert(it[5], it[0], dlist::after);
  EXPECT_LT(l.count, 0);
  // The order is now 3 0 5 1 2 4. Taking off 3, 4 and 5 and then 1 leaves 0 2.
  l.pop();
  l.pop_back();
  l.remove_item(it[5]);
  // Needs item 5 gone first: only then do 0, 1 and 2 stand next to each other, as the three
  // arguments require.
  l.remove_after(it[0], it[1], it[2]);
  EXPECT_LT(l.count, 0);
  // order() follows the links only, so the count is still unrecorded when size() is called.
  EXPECT_EQ(it.order(l), (std::vector<int>{0, 2}));
  EXPECT_EQ(l.size(), 2);
  EXPECT_EQ(l.count, 2);  // stored by size
  l.count = -1;
  EXPECT_EQ(l.recount(), 2);
  EXPECT_EQ(l.count, 2);
  forget(l);
}

using DlistErrors = list_test::ThrowingHandler;

TEST_F(DlistErrors, ReportsWithNumberMessageAndLocation) {
  struct Case {
    const char* name;
    std::function<void(dlist&, Items&)> op;
    int number;
    std::string message;
  };
  // Each operation runs on an empty list. The two insert rows pass a null position, which is
  // legal, so the direction alone causes the report.
  const Case cases[] = {
      {"pop", [](dlist& l, Items&) { l.pop(); }, 1, "dlist::pop on empty list."},
      {"pop_back", [](dlist& l, Items&) { l.pop_back(); }, 1, "dlist::pop_back on empty list."},
      {"insert dir 2", [](dlist& l, Items& it) { l.insert(it[0], nullptr, 2); }, 1,
       "dlist::insert: illegal dir argument."},
      {"insert dir -1", [](dlist& l, Items& it) { l.insert(it[0], nullptr, -1); }, 1,
       "dlist::insert: illegal dir argument."},
      {"remove nil", [](dlist& l, Items&) { l.remove_item(nullptr); }, 999, "dlist: delete nil-item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items it;
    dlist l;
    try {
      c.op(l, it);
      // Reached only when the operation returned without throwing.
      ADD_FAILURE() << "no error reported";
    } catch (const zarn::zarn_exception& e) {
      EXPECT_EQ(e.number, c.number);
      const std::string text = e.message;
      // The text is the fixed message followed by a location such as " (_dlist:120)". The number
      // is matched as any run of digits, so that it may change without breaking the test.
      EXPECT_EQ(text.substr(0, c.message.size()), c.message);
      EXPECT_TRUE(std::regex_match(text.substr(c.message.size()), std::regex(R"( \(_dlist:[0-9]+\))"))) << text;
    }
    EXPECT_TRUE(l.empty());  // nothing happened
    EXPECT_EQ(l.count, 0);
  }
  // A bad direction is refused on a non-empty list too, leaving it as it was.
  Items it;
  dlist l = it.chain(2);
  // The direction must be checked before any link is written, or item 5 would be left half linked.
  EXPECT_THROW(l.insert(it[5], it[0], 7), zarn::zarn_exception);
  EXPECT_EQ(it.order(l), (std::vector<int>{0, 1}));
  EXPECT_EQ(l.count, 2);
  forget(l);
}

TEST(Dlist, ReverseItemsRelinksInPlace) {
  // Covers the empty list, a single item, and even and odd lengths; three items 0 1 2 become 2 1
  // 0.
  for (int k = 0; k <= 5; ++k) {
    for (int start_count : {0, -1}) {
      SCOPED_TRACE(std::to_string(k) + " items, count " + std::to_string(start_count));
      Items it;
      dlist l = it.chain(k);
      if (start_count < 0) l.count = -1;
      const int before = l.count;
      l.reverse_items();
      std::vector<int> expected;
      for (int i = k - 1; i >= 0; --i) expected.push_back(i);
      EXPECT_EQ(it.order(l), expected);
      // Reversing changes no number of items, so a recorded count is kept and an unrecorded one is
      // not filled in.
      EXPECT_EQ(l.count, before);
      EXPECT_TRUE(links_consistent(l));
      forget(l);
    }
  }
}

TEST(Dlist, SwapContentsAndTakingConstructor) {
  Items it;
  dlist a = it.chain(3);
  dlist b;
  b.push_back(it[5]);
  // Gives the two lists different kinds of count, to show that the count travels with the items: a
  // receives -1 and b receives 3.
  b.count = -1;
  a.swap_contents(b);
  EXPECT_EQ(it.order(a), std::vector<int>{5});
  EXPECT_EQ(a.count, -1);
  EXPECT_EQ(it.order(b), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(b.count, 3);

  dlist taken(std::move(b));
  EXPECT_EQ(it.order(taken), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(taken.count, 3);
  // b is read after the move on purpose: the taking constructor must leave its source as a usable
  // empty list.
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.count, 0);
  EXPECT_TRUE(links_consistent(taken));
  EXPECT_TRUE(links_consistent(b));
  // b needs no forget, as its items now belong to taken.
  forget(a);
  forget(taken);
}

TEST(Dlist, UntypedElementOperationsAreNeutral) {
  Items it;
  dlist l;
  // A plain dlist knows no element type, so it can neither clone an item nor name a size or key.
  // The item is only passed in, never linked.
  EXPECT_EQ(l.bucket_key(it[0]), 0);
  EXPECT_EQ(l.clone_item(it[0]), nullptr);
  EXPECT_EQ(l.item_size(), 0);
  EXPECT_EQ(l.element_type_code(), 0);
  EXPECT_FALSE(l.clears_elements());
}

// Copying and clearing through dlist's own algorithms, which reach the
// elements only through the virtual operations of the typed list.
TEST(Dlist, CopyAndAssignThroughTheBaseUseTheTypedClone) {
  using zarn_test::instance_tracker;
  instance_tracker::reset();
  const auto start = list_test::bytes_in_use();
  {
    zarn::list<instance_tracker> source{1, 2, 3};
    // Makes the copy start from a source whose count is unknown.
    source.count = -1;
    // The new object is a plain dlist, whose own clone_item yields null, so the clones must come
    // from the source's virtual operations.
    dlist copy(static_cast<const dlist&>(source));
    EXPECT_EQ(source.count, 3);  // recounted and stored in the source
    EXPECT_EQ(copy.count, 3);
    EXPECT_TRUE(links_consistent(copy));
    // Three originals and three clones.
    EXPECT_EQ(instance_tracker::live, 6);
    std::vector<int> values;
    for (const dlist_item* p = copy.head; p != nullptr; p = p->succ)
      values.push_back(zarn::list<instance_tracker>::element(p).value);
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(copy.head, source.head);

    // Hand the untyped copy to a typed owner, which disposes of it.
    zarn::list<instance_tracker> owner{9, 9};
    // copy could not destroy its elements itself. The assignment destroys the owner's two 9s and
    // takes over the three clones, so the live number goes from 8 back to 6.
    static_cast<dlist&>(owner) = std::move(copy);
    EXPECT_EQ(instance_tracker::live, 6);
    EXPECT_TRUE(copy.empty());

    // Base assignment: clear, then clone with the target's own operations.
    zarn::list<instance_tracker> target{7, 8, 9, 10};
    static_cast<dlist&>(target) = static_cast<const dlist&>(source);
    EXPECT_EQ(list_test::to_vector(target), list_test::to_vector(source));
    EXPECT_EQ(target.count, 3);
    EXPECT_TRUE(links_consistent(target));
    // Clearing first would destroy the very elements to be cloned, so self-assignment has to be
    // caught before that.
    static_cast<dlist&>(target) = static_cast<const dlist&>(target);  // self: unchanged
    EXPECT_EQ(target.count, 3);
    // Three each in source, owner and target: the four old elements of target are gone.
    EXPECT_EQ(instance_tracker::live, 9);

    // dlist::clear on a typed list visits every element and gives all back.
    static_cast<dlist&>(target).clear();
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(target.count, 0);
    // Only source and owner still hold elements.
    EXPECT_EQ(instance_tracker::live, 6);
  }
  // The lists are gone by now, including the plain copy, which was emptied before its destructor
  // ran.
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(list_test::bytes_in_use(), start);
}

TEST(Dlist, ClearOnEmptyListKeepsAnUnrecordedCount) {
  zarn::list<int> l;
  // An empty list may carry an unknown count: emptiness is judged by the links.
  l.count = -1;
  // With nothing to give back, clear leaves the count alone, both through the base here and
  // through the typed call below.
  static_cast<dlist&>(l).clear();
  EXPECT_EQ(l.count, -1);
  l.clear();
  EXPECT_EQ(l.count, -1);
  // Walks no items and stores the 0 that the next line reads.
  EXPECT_EQ(l.size(), 0);
  EXPECT_EQ(l.count, 0);
}

}  // namespace
