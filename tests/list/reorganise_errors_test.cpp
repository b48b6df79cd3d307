// SPDX-License-Identifier: MIT
// The reports of the operations that cut, join, move and reorder stretches
// of items: number, message and location, and nothing changed.
#include <gtest/gtest.h>
#include <zarn/list.h>
#include <zarn/runtime.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "list_test_helpers.h"

namespace {

using list_test::links_consistent;
using list_test::make_list;
using list_test::to_vector;
using ints = std::vector<int>;

using ReorganiseErrors = list_test::ThrowingHandler;

// The fixture's handler turns each report into a zarn_exception, so control returns to the test
// and the lists can be inspected afterwards.
TEST_F(ReorganiseErrors, ReportWithNumberMessageAndLocationAndChangeNothing) {
  struct Case {
    const char* name;
    ints start;
    // Receives the list under test and a second list, which serves as the other operand or as a
    // result list.
    std::function<void(zarn::list<int>&, zarn::list<int>&)> op;
    std::string message;
  };
  // Where a row breaks several rules, the expected message fixes the order of the checks: "split
  // checks in order" has an empty list, the same list twice and direction 5, and the empty list is
  // reported. The extract_range rows expect messages of dlist::split, which is where their errors
  // are raised. "split dir" passes l as a result of its own split without being refused for it:
  // the identity check concerns the two result lists.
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
      {"split checks in order",
       {},
       [](auto& l, auto& o) { l.split(nullptr, o, o, 5); },
       "dlist::split: list is empty."},
      {"extract_range empty",
       {},
       [](auto& l, auto& o) { l.extract_range(nullptr, nullptr, o); },
       "dlist::split: list is empty."},
      {"extract_range into itself",
       {1},
       [](auto& l, auto&) { l.extract_range(l.head, nullptr, l); },
       "dlist::split: identical arguments."},
      {"splice itself",
       {1},
       [](auto& l, auto&) { l.splice(nullptr, l); },
       "list::splice: cannot splice list into itself"},
      {"reverse null a",
       {1, 2},
       [](auto& l, auto&) { l.reverse(nullptr, l.tail); },
       "list::reverse(it1,it2): illegal arguments."},
      {"reverse_items empty",
       {},
       [](auto& l, auto&) { l.reverse_items(nullptr, nullptr); },
       "dlist::reverse_items:  empty list."},
      {"reverse_items null a",
       {1},
       [](auto& l, auto&) { l.reverse_items(nullptr, l.head); },
       "dlist::reverse_items: illegal arguments."},
      {"reverse_items b before a",
       {1, 2, 3},
       [](auto& l, auto&) { l.reverse_items(l.tail, l.head); },
       "dlist::reverse_items(it1,it2): it1 not before it2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn::list<int> l = make_list(c.start);
    // Its values differ from those in the table, so items moved across by mistake would show in
    // either list.
    zarn::list<int> other{7, 8};
    try {
      c.op(l, other);
      ADD_FAILURE() << "no error reported";
    } catch (const zarn::zarn_exception& e) {
      EXPECT_EQ(e.number, 1);
      const std::string text = e.message;
      EXPECT_EQ(text.substr(0, c.message.size()), c.message);
      // The message must be followed by nothing but the location, a blank and then _dlist with a
      // number in parentheses; the number itself is left open.
      EXPECT_TRUE(std::regex_match(text.substr(c.message.size()), std::regex(R"( \(_dlist:[0-9]+\))"))) << text;
    }
    EXPECT_EQ(to_vector(l), c.start);
    EXPECT_EQ(to_vector(other), (ints{7, 8}));
    EXPECT_TRUE(links_consistent(l));
  }
  // reverse(a, b) with b not reachable from a: the walk runs off the end.
  zarn::list<int> l{1, 2, 3};
  // Starting at 1, the walk passes 2 and 3 and reaches the end without meeting the item that holds
  // 4, so the error has to come before a link is changed.
  zarn::list<int> elsewhere{4};
  EXPECT_THROW(l.reverse(l.head, elsewhere.head), zarn::zarn_exception);
  EXPECT_TRUE(links_consistent(l));
}

}  // namespace
