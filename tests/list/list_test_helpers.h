// SPDX-License-Identifier: MIT
// Shared by the list tests: the invariant checker, conversions to and from
// std::vector, the throwing-handler fixture and an element type that counts
// comparisons (the one that counts instances is zarn_test::instance_tracker).
#pragma once

#include <gtest/gtest.h>
#include <zarn/list.h>
#include <zarn/memory.h>
#include <zarn/runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/links_consistent.h"
#include "common/system_allocator.h"
#include "common/throwing_handler.h"

namespace list_test {

using zarn_test::links_consistent;

template <class T>
std::vector<T> to_vector(const zarn::list<T>& l) {
  std::vector<T> v;
  for (const zarn::dlist_item* p = l.head; p != nullptr; p = p->succ) v.push_back(zarn::list<T>::element(p));
  return v;
}

template <class T>
zarn::list<T> make_list(const std::vector<T>& v) {
  zarn::list<T> l;
  for (const T& x : v) l.push_back(x);
  return l;
}

// The items of l in order, for identity checks.
inline std::vector<const zarn::dlist_item*> items_of(const zarn::dlist& l) {
  std::vector<const zarn::dlist_item*> v;
  for (const zarn::dlist_item* p = l.head; p != nullptr; p = p->succ) v.push_back(p);
  return v;
}

// Errors throw zarn_exception while a test of this fixture runs.
struct ThrowingHandler : ::testing::Test {
  zarn_test::throwing_handler handler;
};

inline std::uint64_t bytes_in_use() { return zarn::thread_manager().bytes_in_use(); }

// With the system allocator the manager's counters do not see the chunks:
// growth checks expect no growth.
inline constexpr bool manager_counts_chunks = !zarn_test::system_allocator;
inline std::uint64_t counted_bytes(std::uint64_t bytes) { return manager_counts_chunks ? bytes : 0; }

// Counts comparisons made through operator<.
struct counted {
  static inline long long comparisons = 0;
  int value = 0;
  friend bool operator<(const counted& x, const counted& y) {
    ++comparisons;
    return x.value < y.value;
  }
};

}  // namespace list_test
