// SPDX-License-Identifier: MIT
// my_struct: construction, the lexicographic order and equality.
#include "my_struct.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(MyStruct, Construction) {
  constexpr my_struct zero;
  static_assert(zero.a == 0 && zero.b == 0 && zero.c == 0);
  // One argument x fills the fields with x, 2x and 3x, here 7, 14 and 21; constexpr makes the
  // compiler evaluate it.
  constexpr my_struct seven(7);
  static_assert(seven.a == 7 && seven.b == 14 && seven.c == 21);
  std::ostringstream out;
  out << my_struct(-2);
  EXPECT_EQ(out.str(), "(-2, -4, -6)");
}

TEST(MyStruct, LexicographicOrderAndEquality) {
  struct Case {
    my_struct p, q;
    bool less, equal;
  };
  // The first differing field decides: {2, 0, 0} is not less than {1, 9, 9}, although its later
  // fields are smaller.
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 4}, true, false}, {{1, 2, 3}, {1, 3, 0}, true, false},  {{2, 0, 0}, {1, 9, 9}, false, false},
      {{1, 2, 3}, {1, 2, 3}, false, true}, {{1, 2, 3}, {1, 2, 2}, false, false}, {{-1, 0, 0}, {0, -5, -5}, true, false},
      {{1, 2, 3}, {2, 2, 3}, true, false}, {{1, 2, 3}, {1, 1, 3}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.p) + " vs " + ::testing::PrintToString(c.q));
    EXPECT_EQ(c.p < c.q, c.less);
    EXPECT_EQ(c.p == c.q, c.equal);
    EXPECT_EQ(c.q == c.p, c.equal);
    // Exactly one of less, equal and greater must hold, so greater follows from the other two
    // columns.
    EXPECT_EQ(c.p > c.q, !c.less && !c.equal);
  }
}

}  // namespace
