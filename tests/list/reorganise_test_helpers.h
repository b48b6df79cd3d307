// SPDX-License-Identifier: MIT
// Shared by the tests that cut, join, move and reorder stretches of items:
// items named by index, and the multiset of items two lists hold together.
#pragma once

#include <zarn/list.h>

#include <set>

#include "list_test_helpers.h"

namespace list_test {

// The item at index i of l; null for i < 0.
inline zarn::dlist_item* at(const zarn::dlist& l, int i) { return i < 0 ? nullptr : l.get_item(i); }

// The items of both lists, as a multiset: a reorganisation keeps them all.
inline std::multiset<const zarn::dlist_item*> all_items(const zarn::dlist& a, const zarn::dlist& b) {
  std::multiset<const zarn::dlist_item*> s;
  for (const zarn::dlist_item* p : items_of(a)) s.insert(p);
  for (const zarn::dlist_item* p : items_of(b)) s.insert(p);
  return s;
}

}  // namespace list_test
