// SPDX-License-Identifier: MIT
// The kept order (detail::kept_order): sort, merge and unique leave one that
// agrees with the links, and no relink after them lets a walk go by a stale
// one. The reference for every walk is the same walk with orders not kept:
// the order is only a hint, so the results (which item holds which element,
// equal elements included) must be the same.
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "list_test_helpers.h"

namespace {

using list_test::items_of;
using list_test::links_consistent;

// A key that sorts, merges and compares equal, and an id that tells equal
// elements apart.
struct element {
  int key = 0;
  int id = 0;
  friend bool operator<(const element& x, const element& y) { return x.key < y.key; }
  friend bool operator==(const element& x, const element& y) { return x.key == y.key; }
};
using list = zarn::list<element>;

// The order l keeps, as far as it agrees with the links from head: null
// when none is kept or it does not start at head.
struct order_view : list {
  explicit order_view(list&& l) : list(std::move(l)) {}
  std::vector<const zarn::dlist_item*> kept() const {
    std::vector<const zarn::dlist_item*> r;
    if (order_at_head() == nullptr) return r;
    for (std::size_t i = 0; i < kept_->length; ++i) r.push_back(kept_->items()[i]);
    return r;
  }
};

std::vector<std::pair<int, int>> contents(const list& l) {
  std::vector<std::pair<int, int>> v;
  for (const zarn::dlist_item* p = l.head; p != nullptr; p = p->succ)
    v.emplace_back(list::element(p).key, list::element(p).id);
  return v;
}

list make(int n, int seed, int keys) {
  list l;
  unsigned x = static_cast<unsigned>(seed);
  for (int i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    l.push_back(element{static_cast<int>((x >> 8) % static_cast<unsigned>(keys)), seed * 100000 + i});
  }
  return l;
}

// make(n, seed, 400), sorted (keeping its order).
list sorted(int n, int seed) {
  list l = make(n, seed, 400);
  l.sort();
  return l;
}

// Sets whether orders are kept for the life of the object.
struct keeping {
  explicit keeping(bool on) : was(zarn::detail::keep_list_orders.exchange(on)) {}
  ~keeping() { zarn::detail::keep_list_orders.store(was); }
  bool was;
};

// The k-th item of l from head (k < size), as an item and as an iterator.
zarn::dlist_item* at(list& l, int k) { return zarn::dlist::step_forward(l.head, k); }
list::const_iterator it(list& l, int k) { return std::next(l.cbegin(), k); }

TEST(KeptOrder, SortMergeAndUniqueLeaveAnOrderThatAgreesWithTheLinks) {
  // Long enough for merge to keep its order (4096 items together).
  order_view l(make(3000, 1, 400));
  l.sort();
  EXPECT_EQ(l.kept(), items_of(l)) << "after sort";
  l.sort();
  EXPECT_EQ(l.kept(), items_of(l)) << "after sorting again";
  order_view other(make(2500, 2, 400));
  other.sort(std::less<>());
  EXPECT_EQ(other.kept(), items_of(other)) << "after sort(comp)";
  l.merge(other);
  EXPECT_EQ(l.kept(), items_of(l)) << "after merge";
  EXPECT_TRUE(other.kept().empty());
  l.unique();
  EXPECT_EQ(l.size(), 400u);
  EXPECT_EQ(l.kept(), items_of(l)) << "after unique";
  EXPECT_TRUE(links_consistent(l));
  // Not kept when switched off.
  keeping off(false);
  order_view m(make(3000, 3, 400));
  m.sort();
  EXPECT_TRUE(m.kept().empty());
}

// What happens between the sort (or the sort and a merge) and the walk.
struct relink {
  const char* name;
  std::function<void(list&, list&)> apply;  // the list, a second sorted list
};
const relink relinks[] = {
    {"nothing", [](list&, list&) {}},
    {"splice of a list into the middle", [](list& l, list& o) { l.splice(it(l, 900), o); }},
    {"splice of one item", [](list& l, list& o) { l.splice(it(l, 10), o, o.begin()); }},
    {"splice of a stretch within the list", [](list& l, list&) { l.splice(l.begin(), l, it(l, 700), it(l, 800)); }},
    {"insert in the middle",
     [](list& l, list&) {
       l.insert(it(l, 1500), element{-1, -1});
     }},
    {"push_front",
     [](list& l, list&) {
       l.push_front(element{9999, -2});
     }},
    {"push_back",
     [](list& l, list&) {
       l.push_back(element{-3, -3});
     }},
    {"erase in the middle", [](list& l, list&) { l.erase(it(l, 1200)); }},
    {"erase of head", [](list& l, list&) { l.pop_front(); }},
    {"erase of a stretch", [](list& l, list&) { l.erase(it(l, 100), it(l, 2000)); }},
    {"reverse_items", [](list& l, list&) { l.reverse_items(); }},
    {"reverse_items of a stretch", [](list& l, list&) { l.reverse_items(at(l, 300), at(l, 1300)); }},
    {"swap", [](list& l, list& o) { l.swap(o); }},
    {"a second list's merge, spliced back",
     [](list& l, list& o) {
       o.merge(l);
       l.splice(l.end(), o);
     }},
    {"move_to_front", [](list& l, list&) { l.move_to_front(at(l, 2500)); }},
    {"links relinked by hand",
     [](list& l, list&) {
       std::vector<zarn::dlist_item*> v;
       for (zarn::dlist_item* p = l.head; p != nullptr; p = p->succ) v.push_back(p);
       std::swap(v[5], v[v.size() - 7]);
       l.relink_from_array(v.data());
     }},
};

// The walk after it, returning what it leaves.
struct walk {
  const char* name;
  std::function<std::vector<std::pair<int, int>>(list&, list&)> apply;
};
const walk walks[] = {
    {"iteration",
     [](list& l, list&) {
       std::vector<std::pair<int, int>> v;
       for (const element& x : l) v.emplace_back(x.key, x.id);
       return v;
     }},
    {"sort",
     [](list& l, list&) {
       l.sort();
       return contents(l);
     }},
    {"sort(comp)",
     [](list& l, list&) {
       l.sort([](const element& x, const element& y) { return x.key < y.key; });
       return contents(l);
     }},
    {"merge with a sorted list",
     [](list& l, list&) {
       list m = sorted(2000, 7);
       l.merge(m);
       return contents(l);
     }},
    {"merge into a sorted list",
     [](list& l, list&) {
       list m = sorted(2000, 8);
       m.merge(l);
       return contents(m);
     }},
    {"unique, then iteration",
     [](list& l, list&) {
       l.unique();
       std::vector<std::pair<int, int>> v;
       for (const element& x : std::as_const(l)) v.emplace_back(x.key, x.id);
       return v;
     }},
    {"copy", [](list& l, list&) { return contents(list(l)); }},
    {"remove_if, then unique(pred)",
     [](list& l, list&) {
       l.remove_if([](const element& x) { return x.key % 3 == 0; });
       l.unique([](const element& x, const element& y) { return x.key / 2 == y.key / 2; });
       return contents(l);
     }},
};

// The list sorted (and merged with a second one when merged), relinked,
// walked; then its contents and those the walk answered.
std::vector<std::pair<int, int>> run(bool merged, const relink& r, const walk& w, bool keep) {
  keeping k(keep);
  list l = make(3000, 4, 300);
  list o = make(1200, 5, 300);
  l.sort();
  o.sort();
  if (merged) {
    list m = make(2000, 6, 300);
    m.sort();
    l.merge(m);
  }
  r.apply(l, o);
  std::vector<std::pair<int, int>> v = w.apply(l, o);
  EXPECT_TRUE(links_consistent(l));
  EXPECT_TRUE(links_consistent(o));
  const std::vector<std::pair<int, int>> rest = contents(l);
  v.insert(v.end(), rest.begin(), rest.end());
  return v;
}

TEST(KeptOrder, NoRelinkLetsAWalkUseAStaleOrder) {
  for (const bool merged : {false, true}) {
    for (const relink& r : relinks) {
      for (const walk& w : walks) {
        SCOPED_TRACE(std::string(merged ? "sort and merge, " : "sort, ") + r.name + ", then " + w.name);
        EXPECT_EQ(run(merged, r, w, true), run(merged, r, w, false));
      }
    }
  }
}

}  // namespace

// Elements that cannot be copied are sorted through an array of their items
// alone (8-byte entries, one slot each), filled again in the list's own
// array from the tail.
TEST(KeptOrder, MoveOnlyElementsSortAgainInTheirOwnArray) {
  auto run_with = [](bool keep) {
    keeping k(keep);
    zarn::list<std::unique_ptr<element>> l;
    const list values = make(3000, 9, 200);
    for (const element& e : values) l.push_back(std::make_unique<element>(e));
    auto less = [](const std::unique_ptr<element>& x, const std::unique_ptr<element>& y) { return *x < *y; };
    l.sort(less);
    l.push_front(std::make_unique<element>(element{150, -1}));  // relinked after the sort
    l.sort(less);
    l.sort(less);
    std::vector<std::pair<int, int>> v;
    for (const std::unique_ptr<element>& e : l) v.emplace_back(e->key, e->id);
    EXPECT_TRUE(links_consistent(l));
    return v;
  };
  const std::vector<std::pair<int, int>> kept = run_with(true);
  EXPECT_EQ(kept, run_with(false));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end(), [](auto& x, auto& y) { return x.first < y.first; }));
}
