// SPDX-License-Identifier: MIT
// The typed layer: item layout and the typed element operations, adding and
// removing values, copying and moving, iterators, and that every element is
// destroyed once and every item given back.
#include <gtest/gtest.h>
#include <zarn/list.h>
#include <zarn/string.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "my_struct.h"
#include "common/instance_tracker.h"
#include "list_test_helpers.h"

namespace {

using list_test::bytes_in_use;
using list_test::links_consistent;
using list_test::to_vector;
using zarn::dlist;
using zarn::dlist_item;
using zarn_test::instance_tracker;

// Code below relies on stepping in both directions, as in --l.end() and std::prev(l.end()), so the
// iterator category is checked at compile time, before a test runs.
static_assert(std::bidirectional_iterator<zarn::list<int>::iterator>);
static_assert(std::bidirectional_iterator<zarn::list<int>::const_iterator>);
// A std::vector that grows relocates its elements by move when their move constructor is noexcept
// and otherwise copies them; for a vector of lists that would mean cloning all the items.
static_assert(std::is_nothrow_move_constructible_v<zarn::list<std::string>>);
static_assert(std::is_nothrow_move_assignable_v<zarn::list<std::string>>);

// The element operations of list<T> as seen through a dlist: item size, type
// code, clone (a new item with the links and a copy of the element), swap,
// clear_element, and the neutral read and print.
template <class T>
void check_element_operations(T x, T y, int type_code) {
  // The checks run once per element type from the same source lines, so a failure needs the type
  // name to be told apart.
  SCOPED_TRACE(typeid(T).name());
  zarn::list<T> typed{x, y};
  const dlist& l = typed;
  // Two links and then the element, with no padding counted: with 8-byte pointers and a 4-byte int
  // this is 2 * 8 + 4 = 20.
  EXPECT_EQ(l.item_size(), static_cast<int>(2 * sizeof(void*) + sizeof(T)));
  EXPECT_EQ(l.element_type_code(), type_code);
  EXPECT_TRUE(l.clears_elements());
  EXPECT_EQ(reinterpret_cast<const char*>(&zarn::list<T>::element(l.head)),
            reinterpret_cast<const char*>(l.head) + 2 * sizeof(void*));

  // Taken after the list has been built, so the difference measured below is the clone alone.
  const auto start = bytes_in_use();
  dlist_item* c = l.clone_item(l.head);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, l.head);
  // The list has two items, so the head's successor is the tail and its predecessor is null; the
  // clone must carry the same two links.
  EXPECT_EQ(c->succ, l.tail);
  EXPECT_EQ(c->pred, nullptr);
  EXPECT_TRUE(zarn::list<T>::element(c) == x);
  EXPECT_EQ(bytes_in_use(), start + list_test::counted_bytes(static_cast<std::uint64_t>(l.item_size())));
  // The order matters: the element lives inside the chunk, so it is destroyed first and the memory
  // given back second, with the size of the whole item.
  l.clear_element(c);
  zarn::release_chunk(c, static_cast<std::size_t>(l.item_size()));
  EXPECT_EQ(bytes_in_use(), start);

  l.swap_elements(l.head, l.tail);
  EXPECT_TRUE(typed.front() == y);
  EXPECT_TRUE(typed.back() == x);

  // Even int and double, which have stream operators, yield a null item and print nothing at this
  // level; reading and printing values takes an override of these two operations.
  std::istringstream in("1 2");
  std::ostringstream out;
  EXPECT_EQ(l.read_item(in), nullptr);
  l.print_item(l.head, out);
  EXPECT_EQ(out.str(), "");
}

TEST(List, ElementOperationsPerType) {
  // The last argument is the expected type code: 3 for int, 6 for double and 0 for the three class
  // types.
  check_element_operations<int>(1, 2, 3);
  check_element_operations<double>(1.5, 2.5, 6);
  check_element_operations<my_struct>(my_struct(1), my_struct(2), 0);
  check_element_operations<std::string>(std::string(40, 'x'), "y", 0);
  check_element_operations<zarn::string>("x", "y", 0);
  static_assert(zarn::list<int>::item_bytes == 2 * sizeof(void*) + sizeof(int));
  // With 8-byte pointers this is 16 + 12 = 28, not a multiple of 8: item sizes are not rounded up
  // to the alignment of the links.
  static_assert(zarn::list<my_struct>::item_bytes == 2 * sizeof(void*) + 12);
}

TEST(List, BucketKeyAppliesTheKeyFunction) {
  zarn::list<my_struct> l{my_struct(4)};
  EXPECT_EQ(l.bucket_key(l.head), 0);  // no key function yet
  // my_struct(4) holds 8 in b, so the key is 8 + 1 = 9. The call goes through a const dlist to
  // show that the untyped layer reaches the typed function.
  l.key_function = [](const my_struct& s) { return s.b + 1; };
  EXPECT_EQ(static_cast<const dlist&>(l).bucket_key(l.head), 9);
  // The copy has items of its own but must take over the key function as well; without it the key
  // would fall back to 0.
  zarn::list<my_struct> copy(l);
  EXPECT_EQ(copy.bucket_key(copy.head), 9);
}

TEST(List, PushPopFrontAndBack) {
  zarn::list<int> l;
  EXPECT_TRUE(l.empty());
  l.push_back(2);
  // push adds at the front and push_back at the back, so adding 2, 1, 3 in these ways gives 1, 2,
  // 3.
  l.push(1);
  dlist_item* x = l.push_back(3);
  EXPECT_EQ(x, l.tail);
  EXPECT_EQ(to_vector(l), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(l.front(), 1);
  EXPECT_EQ(l.back(), 3);
  EXPECT_EQ(l.size(), 3);
  l.back() = 30;
  // pop takes the front element, here 1, and pop_back further down takes the 30 that was written
  // through the reference from back().
  l.pop();
  EXPECT_EQ(to_vector(l), (std::vector<int>{2, 30}));
  l.pop_back();
  EXPECT_EQ(to_vector(l), std::vector<int>{2});
  EXPECT_TRUE(links_consistent(l));
}

TEST(List, PopBackOfTheOnlyElementGivesTheItemBack) {
  const auto start = bytes_in_use();
  zarn::list<double> l;
  l.push_back(1.0);
  // One item is in use: with 8-byte pointers and an 8-byte double, 24 bytes when the manager
  // counts chunks, and 0 otherwise.
  EXPECT_EQ(bytes_in_use(), start + list_test::counted_bytes(zarn::list<double>::item_bytes));
  // This item is head and tail at once, so the pop has to leave an empty list with a count of 0.
  l.pop_back();
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

TEST(List, TypedInsertAndErase) {
  zarn::list<int> l{1, 3};
  EXPECT_EQ(zarn::list<int>::element(l.insert(2, l.head, dlist::after)), 2);
  l.insert(0, l.head, dlist::before);
  l.insert(4, nullptr, dlist::before);  // null position: at the back
  EXPECT_EQ(to_vector(l), (std::vector<int>{0, 1, 2, 3, 4}));
  // The iterator form inserts before its position: two steps into 0, 1, 2, 3, 4 stands the 2, so 9
  // lands between 1 and 2, and the result points to the new element.
  auto it = l.insert(std::next(l.begin(), 2), 9);
  EXPECT_EQ(*it, 9);
  l.insert(l.end(), 5);
  EXPECT_EQ(to_vector(l), (std::vector<int>{0, 1, 9, 2, 3, 4, 5}));
  // erase returns the iterator behind the removed element, so the loop idiom it = l.erase(it)
  // works; for the last element that is end().
  it = l.erase(it);
  EXPECT_EQ(*it, 2);
  it = l.erase(std::prev(l.end()));
  EXPECT_EQ(it, l.end());
  l.erase(l.begin());
  EXPECT_EQ(to_vector(l), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(l.count, 4);
  EXPECT_TRUE(links_consistent(l));
}

using ListErrors = list_test::ThrowingHandler;

TEST_F(ListErrors, TypedFormsReportBeforeTouchingAnything) {
  instance_tracker::reset();
  const auto start = bytes_in_use();
  {
    // The inner scope ends the list's life before the live count and the bytes are compared with
    // their starting values.
    zarn::list<instance_tracker> l;
    EXPECT_THROW(l.pop(), zarn::zarn_exception);
    EXPECT_THROW(l.pop_back(), zarn::zarn_exception);
    try {
      // The direction 5 is neither before nor after. The temporary passed in is destroyed during
      // unwinding, so a live count above 0 at the end would point to an element made before the
      // check.
      l.insert(instance_tracker(1), nullptr, 5);
      ADD_FAILURE();
    } catch (const zarn::zarn_exception& e) {
      // rfind with position 0 tests for a prefix; the text goes on with a number that this test
      // leaves open.
      EXPECT_EQ(std::string(e.message).rfind("dlist::insert: illegal dir argument. (_dlist:", 0), 0u) << e.message;
    }
    EXPECT_THROW(l.erase(l.end()), zarn::zarn_exception);  // a nil item
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.count, 0);
  }
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

TEST(List, IteratorsWalkBothWays) {
  zarn::list<std::string> l{"a", "b", "c"};
  std::string forward;
  for (const std::string& s : l) forward += s;
  EXPECT_EQ(forward, "abc");
  // The past-the-end position refers to no element, yet stepping back from it has to reach the
  // tail.
  EXPECT_EQ(*--l.end(), "c");
  EXPECT_EQ(std::string(l.rbegin()->c_str()) + *std::next(l.rbegin()), "cb");
  std::vector<std::string> reversed(l.rbegin(), l.rend());
  EXPECT_EQ(reversed, (std::vector<std::string>{"c", "b", "a"}));
  for (auto it = l.begin(); it != l.end(); ++it) *it += "!";
  const zarn::list<std::string>& cl = l;
  zarn::list<std::string>::const_iterator ci = l.begin();  // iterator converts
  EXPECT_EQ(ci, cl.begin());
  EXPECT_EQ(std::distance(cl.begin(), cl.end()), 3);
  EXPECT_EQ(*std::find(cl.begin(), cl.end(), "b!"), "b!");
  // The two iterators come from two different temporary lists, so the end positions of separate
  // empty lists must compare equal.
  EXPECT_EQ(zarn::list<int>{}.begin(), zarn::list<int>{}.end());
}

// Copy, move and assignment: a table of source and target contents.
TEST(List, CopyMoveAndAssign) {
  // The 4 * 4 = 16 pairs cover growing, shrinking and equal lengths, and an empty list on either
  // side.
  const std::vector<std::vector<int>> shapes = {{}, {5}, {1, 2, 3}, {4, 4, 1, 9, 0}};
  for (const auto& from : shapes) {
    for (const auto& to : shapes) {
      SCOPED_TRACE(::testing::PrintToString(from) + " -> " + ::testing::PrintToString(to));
      zarn::list<int> source = list_test::make_list(from);
      source.count = -1;  // copies recount the source
      zarn::list<int> copy(source);
      EXPECT_EQ(source.count, static_cast<int>(from.size()));
      EXPECT_EQ(copy.count, static_cast<int>(from.size()));
      EXPECT_EQ(to_vector(copy), from);
      EXPECT_TRUE(links_consistent(copy));
      // Two empty lists both have a null head, so the comparison would fail for them without
      // meaning anything.
      if (!from.empty()) {
        EXPECT_NE(copy.head, source.head);
      }

      zarn::list<int> target = list_test::make_list(to);
      target = source;
      EXPECT_EQ(to_vector(target), from);
      EXPECT_EQ(target.count, static_cast<int>(from.size()));
      EXPECT_TRUE(links_consistent(target));

      zarn::list<int> moved_into = list_test::make_list(to);
      // Recorded before the move, since copy is empty afterwards; the same addresses must then
      // turn up in moved_into and later in constructed.
      const auto items = list_test::items_of(copy);
      moved_into = std::move(copy);
      EXPECT_EQ(list_test::items_of(moved_into), items);  // the same items, not copies
      EXPECT_TRUE(copy.empty());
      EXPECT_EQ(copy.count, 0);
      zarn::list<int> constructed(std::move(moved_into));
      EXPECT_EQ(list_test::items_of(constructed), items);
      EXPECT_TRUE(moved_into.empty());
      EXPECT_TRUE(links_consistent(constructed));
    }
  }
  zarn::list<int> self{1, 2};
  // Self-assignment by copy and by move must keep both elements: clearing the target before
  // reading the source would lose them.
  auto& alias = self;
  self = alias;
  self = std::move(alias);
  EXPECT_EQ(to_vector(self), (std::vector<int>{1, 2}));
  self = {7, 8, 9};
  EXPECT_EQ(to_vector(self), (std::vector<int>{7, 8, 9}));
  std::vector<int> v{3, 1};
  EXPECT_EQ(to_vector(zarn::list<int>(v.begin(), v.end())), v);
  EXPECT_TRUE(zarn::list<int>({1, 2}) == zarn::list<int>({1, 2}));
  EXPECT_FALSE(zarn::list<int>({1, 2}) == zarn::list<int>({1}));
}

// Every path that makes or disposes of elements, for an element that counts
// its live copies: none left over, none destroyed twice, every item back.
TEST(List, NothingLeaksAndNothingIsDestroyedTwice) {
  instance_tracker::reset();
  const auto start = bytes_in_use();
  {
    zarn::list<instance_tracker> a{3, 1, 2, 2};
    zarn::list<instance_tracker> b(a);
    // Four elements in each list; the temporaries of the braced list are already gone here.
    EXPECT_EQ(instance_tracker::live, 8);
    b.push(instance_tracker(0));
    b.push_back(instance_tracker(9));
    b.pop();
    b.pop_back();
    // The two pushes and two pops cancel out, so b again holds 3, 1, 2, 2 and both lists have
    // equal contents.
    a = b;
    // merge expects both lists in order, and unique compares neighbours: the merged 1, 1, 2, 2, 2,
    // 2, 3, 3 shrinks to 1, 2, 3.
    a.sort();
    b.sort();
    a.merge(b);
    a.unique();
    EXPECT_EQ(to_vector(a), (std::vector<instance_tracker>{1, 2, 3}));
    a.insert(instance_tracker(5), a.head, dlist::after);
    a.erase(a.begin());
    zarn::list<instance_tracker> c(std::move(a));
    a = c;
    static_cast<const dlist&>(c).swap_elements(c.head, c.tail);
    c.reverse_items();
    b = std::move(c);
    // Inserting 5 and erasing the first element left three elements. a holds a copy of them and b
    // took over the items of c, which holds none: 3 + 3 + 0.
    EXPECT_EQ(instance_tracker::live, 2 * 3);
    a.clear();
    EXPECT_EQ(instance_tracker::live, 3);
  }
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

TEST(List, DestroyThroughABasePointer) {
  instance_tracker::reset();
  const auto start = bytes_in_use();
  dlist* l = new zarn::list<instance_tracker>{1, 2, 3};
  EXPECT_EQ(instance_tracker::live, 3);
  // The static type knows nothing of the element type, so the destructor has to be virtual for the
  // three elements to be destroyed.
  delete l;
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

TEST(List, StdStringElementsAreCopiedNotShared) {
  const auto start = bytes_in_use();
  {
    const std::string long_text(100, 'q');  // on the heap, not in the handle
    zarn::list<std::string> a{long_text, "short"};
    zarn::list<std::string> b(a);
    // Writing to one list must not show in the other; the 100 characters make a shared buffer
    // visible in the pointer comparison as well.
    b.front()[0] = 'Q';
    EXPECT_EQ(a.front(), long_text);
    EXPECT_NE(a.front().data(), b.front().data());
    a = b;
    EXPECT_EQ(a.front()[0], 'Q');
    // Both calls leave the contents alone: the two strings differ, and 'Q' sorts before 's'.
    a.unique();
    a.sort();
    EXPECT_EQ(to_vector(a), (std::vector<std::string>{b.front(), "short"}));
  }
  EXPECT_EQ(bytes_in_use(), start);
}

// zarn::string elements share their representation: copying a list adds one
// reference per element, clearing or destroying it takes them back, and the
// last reference releases the representation.
TEST(List, ZarnStringElementsShareRepresentations) {
  const auto start = bytes_in_use();
  {
    zarn::string kept("kept");
    zarn::list<zarn::string> a;
    for (int i = 0; i < 3; ++i) a.push_back(kept);
    a.push_back(zarn::string("own"));
    // The three elements and the variable kept make four references.
    EXPECT_EQ(kept.ref_count(), 4);
    {
      zarn::list<zarn::string> copy(a);
      // The copy adds three references, 4 + 3 = 7, and the assignment below three more, giving 10.
      // "own" has 2, one from each list, as its temporary is gone.
      EXPECT_EQ(kept.ref_count(), 7);
      EXPECT_EQ(copy.back().ref_count(), 2);
      EXPECT_EQ(copy.front().rep(), kept.rep());
      zarn::list<zarn::string> assigned;
      assigned = copy;
      EXPECT_EQ(kept.ref_count(), 10);
      dlist_item* clone = a.clone_item(a.head);
      EXPECT_EQ(kept.ref_count(), 11);
      a.clear_element(clone);
      zarn::release_chunk(clone, zarn::list<zarn::string>::item_bytes);
      EXPECT_EQ(kept.ref_count(), 10);
      // Swapping exchanges the two strings without gaining or losing a reference, so the count
      // stays at 10.
      a.swap_elements(a.head, a.tail);
      EXPECT_EQ(kept.ref_count(), 10);
      EXPECT_EQ(a.front(), "own");
      a.swap_elements(a.head, a.tail);
    }
    // The end of the scope destroyed copy and assigned, which held three references each: 10 - 6 =
    // 4.
    EXPECT_EQ(kept.ref_count(), 4);
    const auto before_clear = bytes_in_use();
    a.unique();  // the three equal "kept" become one
    EXPECT_EQ(kept.ref_count(), 2);
    a.sort();
    EXPECT_EQ(to_vector(a), (std::vector<zarn::string>{"kept", "own"}));
    a.clear();  // "own" is released with its last reference
    EXPECT_EQ(kept.ref_count(), 1);
    // Without chunk counting both readings are the same, and a strict comparison would fail.
    if (list_test::manager_counts_chunks) {
      EXPECT_LT(bytes_in_use(), before_clear);
    }
  }
  EXPECT_EQ(bytes_in_use(), start);
}

// An element copy or move that throws on command leaves every list as it was.
TEST(List, AFailingCopyLeavesNothingBehind) {
  instance_tracker::reset();
  const auto start = bytes_in_use();
  {
    zarn::list<instance_tracker> source{1, 2, 3, 4};
    const auto items = list_test::items_of(source);
    const long live = instance_tracker::live;
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      // The countdown lets k transfers succeed and makes the next one throw; -1 switches it off.
      // With four elements, k from 0 to 3 fails at each position of the copy once.
      instance_tracker::transfers_left = k;
      EXPECT_THROW(zarn::list<instance_tracker>{source}, zarn_test::transfer_failed);
      // Switched off first, because building target copies the 7 out of the braced list and would
      // throw too.
      instance_tracker::transfers_left = -1;
      zarn::list<instance_tracker> target{7};
      instance_tracker::transfers_left = k;
      // The casts select the assignment of the untyped base, which copies through the element
      // operations; the typed assignment is tried next.
      EXPECT_THROW(static_cast<dlist&>(target) = static_cast<const dlist&>(source), zarn_test::transfer_failed);
      // A failed assignment does not restore the old contents: the 7 is gone, and so are the
      // copies made before the throw.
      EXPECT_TRUE(target.empty());
      EXPECT_TRUE(links_consistent(target));
      instance_tracker::transfers_left = k;
      EXPECT_THROW(target = source, zarn_test::transfer_failed);
      EXPECT_TRUE(target.empty());
      instance_tracker::transfers_left = 0;
      EXPECT_THROW(source.push_back(source.front()), zarn_test::transfer_failed);
      EXPECT_THROW(source.insert(source.front(), source.head, dlist::after), zarn_test::transfer_failed);
      instance_tracker::transfers_left = k;
      // The elements are already in order, but sort still makes more than three transfers, so it
      // fails for each k. The items must keep their addresses and their order.
      EXPECT_THROW(source.sort(), zarn_test::transfer_failed);
      EXPECT_EQ(list_test::items_of(source), items);  // unchanged
      // target is still alive here but empty, so the four elements of source are all that may be
      // counted.
      EXPECT_EQ(instance_tracker::live, live);
    }
    instance_tracker::transfers_left = -1;
  }
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

// The constructors from a braced list and from an iterator range destroy the
// elements made so far and give their items back when a copy throws.
TEST(List, ConstructorsFromValuesCleanUpAFailingCopy) {
  instance_tracker::reset();
  const auto start = bytes_in_use();
  {
    const std::vector<instance_tracker> values{1, 2, 3, 4, 5};
    const long live = instance_tracker::live;
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(k);
      instance_tracker::transfers_left = k;
      // The temporaries are built from int in place and use up no transfers; the countdown sees
      // just the copies from the braced list into the items. The outer parentheses keep the macro
      // from splitting its argument at the commas.
      EXPECT_THROW((zarn::list<instance_tracker>{instance_tracker(1), instance_tracker(2), instance_tracker(3),
                                                 instance_tracker(4), instance_tracker(5)}),
                   zarn_test::transfer_failed);
      instance_tracker::transfers_left = k;
      EXPECT_THROW((zarn::list<instance_tracker>(values.begin(), values.end())), zarn_test::transfer_failed);
      instance_tracker::transfers_left = -1;
      EXPECT_EQ(instance_tracker::live, live);
      // Compared in each round, so a leak shows at the k that causes it: with k = 2, two finished
      // elements and the item of the third must all be given back.
      EXPECT_EQ(bytes_in_use(), start);
    }
  }
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
}

}  // namespace
