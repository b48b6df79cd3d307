/*
 * Sorts a list and prints it with a summary line; the sort must come first, because the last
 * element is reported as the largest.
 */
#include <zarn/list.h>
#include <zarn/string.h>

#include <iostream>
#include <numeric>

int main() {
  zarn::list<int> numbers{42, 7, 19, 3, 25};
  numbers.push_back(11);
  numbers.sort();

  for (int x : numbers) std::cout << x << ' ';  // 3 7 11 19 25 42
  std::cout << '\n';

  const int sum = std::accumulate(numbers.begin(), numbers.end(), 0);
  const zarn::string summary("%zu items, sum %d, largest %d", numbers.size(), sum, numbers.back());
  std::cout << summary << '\n';  // 6 items, sum 107, largest 42
}
