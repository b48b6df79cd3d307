// SPDX-License-Identifier: MIT
// Must not compile: list<T> refuses an allocator it cannot honour (one with
// state, here a polymorphic allocator) with a message naming the reason
// (checked by the test list_refuses_stateful_allocators, which compiles this
// file).
#include <zarn/list.h>

#include <memory_resource>

int main() {
  const zarn::list<int> l(2, std::pmr::polymorphic_allocator<int>());
  const int a[] = {1, 2};
  const zarn::list deduced(a, a + 2, std::pmr::polymorphic_allocator<int>());
  return static_cast<int>(l.size() + deduced.size());
}
