// SPDX-License-Identifier: MIT
// Printing a list with separators, a prompt or a function, and reading one
// until the end, a failure or a delimiter; typed and through the untyped
// element operations.
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <istream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "my_struct.h"
#include "common/instance_tracker.h"
#include "list_test_helpers.h"

namespace {

using list_test::links_consistent;
using list_test::to_vector;
using zarn::dlist;
using zarn::dlist_item;
using zarn_test::instance_tracker;
using ints = std::vector<int>;

// A list whose elements are read and printed by overriding the element
// operations: the untyped print and read use them.
struct hex_list : zarn::list<int> {
  dlist_item* read_item(std::istream& in) const override {
    int x = 0;
    if (!(in >> std::hex >> x)) return nullptr;
    zarn::list<int> one{x};
    return static_cast<dlist&>(one).pop();  // the item, unlinked; one ends empty
  }
  void print_item(const dlist_item* x, std::ostream& out) const override { out << std::hex << element(x) << std::dec; }
};

TEST(PrintAndRead, PrintWritesSeparatorsAndFlushes) {
  zarn::list<int> l{1, 2, 3};
  std::ostringstream out;
  l.print(out, ',');
  EXPECT_EQ(out.str(), "1,2,3");

  // With a prompt: the prompt goes to standard output, sep before every element.
  std::ostringstream out2;
  testing::internal::CaptureStdout();
  l.print("values:", out2, ';');
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "values:");
  EXPECT_EQ(out2.str(), ";1;2;3");

  std::ostringstream out3;
  l.print(out3, ' ', [](std::ostream& o, int x) { o << '<' << x << '>'; });
  EXPECT_EQ(out3.str(), "<1> <2> <3>");

  zarn::list<my_struct> m{my_struct(1), my_struct(2)};
  std::ostringstream out4;
  m.print(out4, ' ');
  EXPECT_EQ(out4.str(), "(1, 2, 3) (2, 4, 6)");

  // No operator<<: print_item, which writes nothing; the separators remain.
  zarn::list<instance_tracker> t{1, 2, 3};
  std::ostringstream out5;
  t.print(out5, ',');
  EXPECT_EQ(out5.str(), ",,");

  // The untyped form calls print_item.
  hex_list h;
  h.push_back(255);
  h.push_back(16);
  std::ostringstream out6;
  static_cast<const dlist&>(h).print(out6, '-');
  EXPECT_EQ(out6.str(), "ff-10");
  std::ostringstream out7;
  zarn::list<int>().print(out7, ',');
  EXPECT_EQ(out7.str(), "");
}

TEST(PrintAndRead, ReadAppendsUntilEndFailureOrDelimiter) {
  struct Case {
    const char* name;
    std::string text;
    int d;
    ints values;
    std::string left;  // what remains unread
  };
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
    if (in) {
      std::string rest;
      std::getline(in, rest, '\0');
      EXPECT_EQ(rest, c.left);
    }
  }
  // With a function; and the untyped form through read_item.
  zarn::list<int> l;
  std::istringstream in("a b c");
  l.read(in, "", -1, [](std::istream& i, int& x) {
    char c = 0;
    if (!(i >> c)) return false;
    x = c - 'a';
    return true;
  });
  EXPECT_EQ(to_vector(l), (ints{0, 1, 2}));

  hex_list h;
  std::istringstream hex_in("ff 10;7");
  static_cast<dlist&>(h).read(hex_in, "", ';');
  EXPECT_EQ(to_vector<int>(h), (ints{255, 16}));

  // An element type without operator>> reads nothing (read_item yields no
  // item) instead of looping.
  zarn::list<instance_tracker> t{1};
  std::istringstream t_in("1 2");
  t.read(t_in, nullptr);
  EXPECT_TRUE(t.empty());
}

}  // namespace
