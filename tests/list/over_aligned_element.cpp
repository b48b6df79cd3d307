// SPDX-License-Identifier: MIT
// Must not compile: list<T> refuses an element type aligned beyond a pointer
// with a message naming the reason (checked by the test
// list_refuses_over_aligned_elements, which compiles this file).
#include <zarn/list.h>

int main() {
  zarn::list<long double> l;
  l.push_back(1.0L);
  return 0;
}
