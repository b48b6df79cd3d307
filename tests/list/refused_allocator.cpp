// SPDX-License-Identifier: MIT
// Must not compile: list<T> refuses an allocator it cannot honour (one with
// state, here an allocator that counts what it hands out) with a message
// naming the reason (checked by the test list_refuses_stateful_allocators,
// which compiles this file).
#include <zarn/list.h>

#include <cstddef>
#include <memory>

template <class T>
struct counting_allocator {
  using value_type = T;
  std::size_t* handed_out;
  T* allocate(std::size_t n) {
    *handed_out += n;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  bool operator==(const counting_allocator& other) const { return handed_out == other.handed_out; }
};

int main() {
  std::size_t count = 0;
  const zarn::list<int> l(2, counting_allocator<int>{&count});
  const int a[] = {1, 2};
  const zarn::list deduced(a, a + 2, counting_allocator<int>{&count});
  return static_cast<int>(l.size() + deduced.size());
}
