// SPDX-License-Identifier: MIT
// joined_copy: a new list holding copies of this list's elements followed by
// the other's, typed and untyped, and its clean-up when an element copy fails.
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <vector>

#include "common/instance_tracker.h"
#include "list_test_helpers.h"

namespace {

using list_test::bytes_in_use;
using list_test::links_consistent;
using zarn::dlist;
using zarn_test::instance_tracker;
using ints = std::vector<int>;

TEST(JoinedCopy, CopiesBothListsInOrder) {
  instance_tracker::reset();
  const auto start = bytes_in_use();
  {
    zarn::list<instance_tracker> a{1, 2};
    zarn::list<instance_tracker> b{3, 4, 5};
    b.count = -1;
    a.key_function = [](const instance_tracker& t) { return t.value; };
    zarn::list<instance_tracker> j = a.joined_copy(b);
    std::vector<int> values;
    for (const instance_tracker& t : j) values.push_back(t.value);
    EXPECT_EQ(values, (ints{1, 2, 3, 4, 5}));
    EXPECT_EQ(j.count, 5);
    EXPECT_TRUE(links_consistent(j));
    EXPECT_TRUE(j.key_function == a.key_function);
    EXPECT_EQ(instance_tracker::live, 10);
    EXPECT_EQ(a.count, 2);  // the sources are unchanged
    EXPECT_EQ(b.size(), 3);

    zarn::list<instance_tracker> self = a.joined_copy(a);
    EXPECT_EQ(self.size(), 4);
    zarn::list<instance_tracker> empty;
    EXPECT_EQ(empty.joined_copy(empty).count, 0);
    EXPECT_EQ(empty.joined_copy(b).size(), 3);

    // The untyped form, handed to a typed owner.
    zarn::list<instance_tracker> owner;
    static_cast<dlist&>(owner) = static_cast<const dlist&>(a).joined_copy(b);
    EXPECT_EQ(owner.size(), 5);
    EXPECT_TRUE(links_consistent(owner));
  }
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

TEST(JoinedCopy, AFailingCopyLeavesNothingBehind) {
  instance_tracker::reset();
  const auto start = bytes_in_use();
  {
    zarn::list<instance_tracker> a;
    zarn::list<instance_tracker> b;
    for (int i = 0; i < 3; ++i) {
      a.push_back(instance_tracker(i));
      b.push_back(instance_tracker(10 + i));
    }
    for (int fail_at : {0, 2, 4}) {  // inside the copy of b, then inside that of a
      SCOPED_TRACE(fail_at);
      instance_tracker::transfers_left = fail_at;
      EXPECT_THROW(a.joined_copy(b), zarn_test::transfer_failed);
      EXPECT_EQ(instance_tracker::live, 6);
    }
    instance_tracker::transfers_left = -1;
  }
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

}  // namespace
