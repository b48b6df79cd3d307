// SPDX-License-Identifier: MIT
// The invariant checker of a dlist, shared by the list tests and the list
// fuzz target (which cannot include GoogleTest).
#pragma once

#include <zarn/list.h>

namespace zarn_test {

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

}  // namespace zarn_test
