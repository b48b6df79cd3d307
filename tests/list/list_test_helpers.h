// Shared by the list tests: the invariant checker, conversions to and from
// std::vector, the throwing-handler fixture and element types that count.
#pragma once

#include <gtest/gtest.h>
#include <zarn/list.h>
#include <zarn/memory.h>
#include <zarn/runtime.h>

#include <cstdint>
#include <string>
#include <vector>

namespace list_test {

// Invariants of a dlist: head null exactly when tail is; succ from head ends
// at tail; pred mirrors succ (tail->succ and head->pred null); a recorded
// count equals the number of items. O(n).
inline bool links_consistent(const zarn::dlist& l) {
  if ((l.head == nullptr) != (l.tail == nullptr)) return false;
  if (l.head == nullptr) return l.count <= 0;
  if (l.head->pred != nullptr || l.tail->succ != nullptr) return false;
  long n = 0;
  const zarn::dlist_item* prev = nullptr;
  for (const zarn::dlist_item* p = l.head; p != nullptr; prev = p, p = p->succ) {
    if (p->pred != prev) return false;
    if (++n > 100'000'000) return false;  // a cycle
  }
  if (prev != l.tail) return false;
  long back = 0;
  for (const zarn::dlist_item* p = l.tail; p != nullptr; p = p->pred) ++back;
  if (back != n) return false;
  return l.count < 0 || l.count == n;
}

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
  ThrowingHandler() { zarn::set_error_handler(zarn::exception_error_handler); }
  ~ThrowingHandler() override { zarn::set_error_handler(zarn::default_error_handler); }
};

inline std::uint64_t bytes_in_use() { return zarn::thread_manager().bytes_in_use(); }

// Built with ZARN_SYSTEM_ALLOCATOR, chunks come straight from malloc and the
// manager's counters do not see them (leaks are then the sanitizer's or
// valgrind's to find): growth checks expect no growth.
#ifdef ZARN_SYSTEM_ALLOCATOR
inline constexpr bool manager_counts_chunks = false;
#else
inline constexpr bool manager_counts_chunks = true;
#endif
inline std::uint64_t counted_bytes(std::uint64_t bytes) { return manager_counts_chunks ? bytes : 0; }

// An element that counts its live copies and catches a second destruction or
// a use after destruction (a destroyed object's guard no longer reads alive).
struct tracked {
  static constexpr std::uint32_t alive = 0x600d600d;
  static constexpr std::uint32_t dead = 0xdeaddead;
  static inline long live = 0;
  static inline long copies = 0;
  static inline long faults = 0;  // double destructions, copies from dead objects

  int value = 0;
  std::uint32_t guard = alive;

  tracked(int v = 0) : value(v) { ++live; }
  tracked(const tracked& t) : value(t.value) {
    if (t.guard != alive) ++faults;
    ++live;
    ++copies;
  }
  tracked& operator=(const tracked& t) {
    if (t.guard != alive || guard != alive) ++faults;
    value = t.value;
    return *this;
  }
  ~tracked() {
    if (guard != alive) ++faults;
    guard = dead;
    --live;
  }
  // Starts a test's tally from zero.
  static void reset() { live = copies = faults = 0; }
  friend bool operator<(const tracked& x, const tracked& y) { return x.value < y.value; }
  friend bool operator==(const tracked& x, const tracked& y) { return x.value == y.value; }
};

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
