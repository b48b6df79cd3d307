// SPDX-License-Identifier: MIT
// Element types a std::list accepts: move-only, without a default
// constructor, neither copyable nor movable (built in place by emplace),
// incomplete where the list is declared, with an overloaded unary &, with
// operators that argument-dependent lookup finds for the list itself, and
// copyable but not assignable.
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "list_test_helpers.h"

namespace {

using list_test::bytes_in_use;
using list_test::links_consistent;

TEST(ListElementTypes, MoveOnlyElements) {
  const auto start = bytes_in_use();
  {
    zarn::list<std::unique_ptr<int>> l;
    l.push_back(std::make_unique<int>(3));
    l.push_front(std::make_unique<int>(1));
    l.emplace_back(new int(7));
    l.emplace(std::next(l.begin()), std::make_unique<int>(2));
    l.insert(l.end(), std::make_unique<int>(5));
    auto deref_less = [](const auto& x, const auto& y) { return *x < *y; };
    l.sort(deref_less);
    std::vector<int> v;
    for (const auto& p : l) v.push_back(*p);
    EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 5, 7}));
    zarn::list<std::unique_ptr<int>> other;
    other.push_back(std::make_unique<int>(4));
    l.merge(other, deref_less);
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(l.remove_if([](const auto& p) { return *p % 2 == 0; }), 2u);
    l.reverse();  // exchanges the elements: moves, no copies
    EXPECT_EQ(*l.front(), 7);
    l.resize(5);
    EXPECT_EQ(l.back(), nullptr);
    zarn::list<std::unique_ptr<int>> moved(std::move(l));
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_TRUE(links_consistent(moved));
  }
  EXPECT_EQ(bytes_in_use(), start);
}

// Neither copyable nor movable, without a default constructor: emplace
// builds it in its item, where it stays.
struct pinned {
  std::string name;
  int weight;
  pinned(std::string n, int w) : name(std::move(n)), weight(w) {}
  pinned(const pinned&) = delete;
  pinned& operator=(const pinned&) = delete;
  friend bool operator<(const pinned& x, const pinned& y) { return x.weight < y.weight; }
};

TEST(ListElementTypes, ElementsBuiltInPlace) {
  zarn::list<pinned> l;
  pinned& b = l.emplace_back("b", 2);
  l.emplace_front("a", 3);
  l.emplace(l.end(), "c", 1);
  const pinned* where = &b;
  l.sort();  // relinks items; elements stay put
  EXPECT_EQ(l.front().name, "c");
  EXPECT_EQ(&*std::next(l.begin()), where);
  l.sort([](const pinned& x, const pinned& y) { return y.weight < x.weight; });
  EXPECT_EQ(l.front().name, "a");
  EXPECT_EQ(l.remove_if([](const pinned& p) { return p.name == "b"; }), 1u);
  EXPECT_EQ(l.size(), 2u);
  EXPECT_TRUE(links_consistent(l));
}

// The list is a member of its own element type. (clang before 16 checks a
// constructor's constraint on the still incomplete type and rejects this.)
#if !defined(__clang__) || __clang_major__ >= 16
struct tree_node {
  int value = 0;
  zarn::list<tree_node> children;
  explicit tree_node(int v) : value(v) {}
};

int total(const tree_node& n) {
  int sum = n.value;
  for (const tree_node& c : n.children) sum += total(c);
  return sum;
}

TEST(ListElementTypes, IncompleteWhereDeclared) {
  const auto start = bytes_in_use();
  {
    tree_node root(1);
    tree_node& left = root.children.emplace_back(2);
    left.children.emplace_back(4);
    left.children.emplace_back(5);
    root.children.emplace_back(3).children.emplace_back(6);
    EXPECT_EQ(total(root), 21);
    tree_node moved(std::move(root));
    EXPECT_TRUE(root.children.empty());
    EXPECT_EQ(total(moved), 21);
  }
  EXPECT_EQ(bytes_in_use(), start);
}
#endif

// Taking the address with & does not compile: the list must use
// std::addressof.
struct no_address {
  int v = 0;
  explicit no_address(int x) : v(x) {}
  void operator&() const = delete;
  friend bool operator<(const no_address& x, const no_address& y) { return x.v < y.v; }
  friend bool operator==(const no_address& x, const no_address& y) { return x.v == y.v; }
};

TEST(ListElementTypes, OverloadedAddressOf) {
  zarn::list<no_address> l{no_address(3), no_address(1), no_address(3), no_address(2)};
  l.sort();
  EXPECT_EQ(l.unique(), 1u);
  EXPECT_EQ(l.begin()->v, 1);
  l.erase(l.begin());
  l.emplace_back(9);
  l.resize(1, no_address(0));
  zarn::list<no_address> copy(l);
  EXPECT_TRUE(copy == l);
  l.clear();
  EXPECT_TRUE(l.empty());
}

// Declares & and the comma operator deleted for every argument type whose
// associated classes include it: a list<hijacker> (and its iterators) too,
// so each address the list takes of itself or of an element must go
// through std::addressof.
namespace hijacked {
struct hijacker {
  int v = 0;
  explicit hijacker(int x) : v(x) {}
  friend bool operator<(const hijacker& x, const hijacker& y) { return x.v < y.v; }
  friend bool operator==(const hijacker& x, const hijacker& y) { return x.v == y.v; }
  template <class U>
  friend void operator&(U&&) = delete;
  template <class U, class V>
  friend void operator,(U&&, V&&) = delete;
};
}  // namespace hijacked

TEST(ListElementTypes, OperatorsFoundForTheListItself) {
  using hijacked::hijacker;
  using L = zarn::list<hijacker>;
  L a{hijacker(1), hijacker(4), hijacker(6)};
  L b{hijacker(2), hijacker(3), hijacker(5)};
  L copy;
  copy = a;  // copy assignment
  L moved;
  moved = std::move(copy);  // move assignment
  moved.insert(moved.begin(), 2, hijacker(0));
  moved.insert(moved.end(), b.begin(), b.end());
  moved.assign(a.begin(), a.end());
  a.merge(b);
  EXPECT_TRUE(b.empty());
  L c{hijacker(0), hijacker(7)};
  a.merge(c, std::less<>());
  L d{hijacker(8), hijacker(9)};
  a.splice(a.end(), d, d.begin(), d.end());
  a.splice(a.begin(), moved);
  L e{hijacker(-1)};
  a.splice(a.begin(), e, e.begin());
  a.sort();
  a.sort(std::less<>());
  a.remove(hijacker(6));
  a.unique();
  a.resize(6, hijacker(0));
  a.swap(b);
  std::vector<int> values;
  for (const hijacker& x : b) values.push_back(x.v);
  EXPECT_EQ(values, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
  EXPECT_TRUE(b == b);
  EXPECT_TRUE(links_consistent(b));
  EXPECT_TRUE(a.empty());
}

// Copyable, not assignable: a const member.
struct fixed {
  const int v;
  int tag;
};

TEST(ListElementTypes, CopyableButNotAssignableElementsSort) {
  static_assert(std::is_copy_constructible_v<fixed> && !std::is_copy_assignable_v<fixed>);
  const std::vector<int> keys{5, 3, 9, 3, 1, 5, 0, 3, 7, 2, 8, 3};
  auto make = [&keys] {
    zarn::list<fixed> l;
    for (int i = 0; i < static_cast<int>(keys.size()); ++i) l.push_back(fixed{keys[static_cast<std::size_t>(i)], i});
    return l;
  };
  // sort(comp): stable, as std::list's.
  zarn::list<fixed> l = make();
  l.sort([](const fixed& x, const fixed& y) { return x.v < y.v; });
  std::vector<std::pair<int, int>> got;
  for (const fixed& x : l) got.emplace_back(x.v, x.tag);
  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < static_cast<int>(keys.size()); ++i) expected.emplace_back(keys[static_cast<std::size_t>(i)], i);
  std::stable_sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.first < y.first; });
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(links_consistent(l));

  // sort(): the same order of equal elements as for an assignable type
  // with the same keys.
  struct assignable {
    int v;
    int tag;
    bool operator<(const assignable& y) const { return v < y.v; }
  };
  zarn::list<assignable> reference;
  for (int i = 0; i < static_cast<int>(keys.size()); ++i) reference.push_back({keys[static_cast<std::size_t>(i)], i});
  reference.sort();
  struct fixed_ordered {
    const int v;
    int tag;
    bool operator<(const fixed_ordered& y) const { return v < y.v; }
  };
  zarn::list<fixed_ordered> f;
  for (int i = 0; i < static_cast<int>(keys.size()); ++i) f.push_back({keys[static_cast<std::size_t>(i)], i});
  f.sort();
  got.clear();
  expected.clear();
  for (const fixed_ordered& x : f) got.emplace_back(x.v, x.tag);
  for (const assignable& x : reference) expected.emplace_back(x.v, x.tag);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(links_consistent(f));
}

}  // namespace
