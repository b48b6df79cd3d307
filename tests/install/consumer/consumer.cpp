// SPDX-License-Identifier: MIT
// A program that uses the installed library: every public header, a list, a
// string and the memory manager.
#include <zarn/console.h>
#include <zarn/list.h>
#include <zarn/memory.h>
#include <zarn/runtime.h>
#include <zarn/string.h>
#include <zarn/system.h>

#include <iostream>

int main() {
  zarn::list<int> numbers{3, 1, 2};
  numbers.sort();
  int previous = 0;
  for (int x : numbers) {
    if (x < previous) return 1;
    previous = x;
  }
  if (zarn::string("%d items", static_cast<int>(numbers.size())) != "3 items") return 1;
  numbers.clear();
  if (zarn::bytes_in_use() != 0) return 1;
  std::cout << "consumer ok" << std::endl;
  return 0;
}
