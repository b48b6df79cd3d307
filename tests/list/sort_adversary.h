// SPDX-License-Identifier: MIT
// An adversary for comparison sorts that decides the values while the sort
// runs: every element starts as "gas" (greater than every decided value) and
// an element is frozen to the next small value only when a comparison between
// two gas elements forces it. Whichever gas element was the latest to be
// compared with a decided one (a likely pivot) is frozen first, so a
// quicksort keeps choosing pivots from the bottom of the remaining range.
// Against a plain median-of-three quicksort it forces about n^2/4
// comparisons and a recursion as deep as n/2.
//
// crafted_input(n, sort) runs sort on a vector of n probes and returns the
// values the adversary decided, as a permutation of 0 .. n-1 in the original
// order: the input on which that sort, being deterministic, makes exactly
// the same comparisons again.
#pragma once

#include <functional>
#include <vector>

namespace list_test {

class sort_adversary {
 public:
  // An element that answers comparisons through the adversary.
  struct probe {
    int index;
    sort_adversary* adversary;
    friend bool operator<(const probe& x, const probe& y) { return x.adversary->less(x.index, y.index); }
  };

  explicit sort_adversary(int n) : gas_(n), value_(static_cast<std::size_t>(n), n) {}

  long long comparisons() const { return comparisons_; }

  // Compares elements x and y (by index), deciding values as needed.
  bool less(int x, int y) {
    ++comparisons_;
    if (is_gas(x) && is_gas(y)) freeze(x == candidate_ ? x : y);
    if (is_gas(x))
      candidate_ = x;
    else if (is_gas(y))
      candidate_ = y;
    return value_[static_cast<std::size_t>(x)] < value_[static_cast<std::size_t>(y)];
  }

  // Runs sort on n probes and returns the decided values, every element still
  // gas at the end being frozen in index order.
  static std::vector<int> crafted_input(int n, const std::function<void(std::vector<probe>&)>& sort,
                                        long long* comparisons = nullptr) {
    sort_adversary a(n);
    std::vector<probe> probes;
    probes.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) probes.push_back(probe{i, &a});
    sort(probes);
    for (int i = 0; i < n; ++i)
      if (a.value_[static_cast<std::size_t>(i)] == a.gas_) a.freeze(i);
    if (comparisons != nullptr) *comparisons = a.comparisons_;
    return a.value_;
  }

 private:
  bool is_gas(int i) const { return value_[static_cast<std::size_t>(i)] == gas_; }
  void freeze(int i) { value_[static_cast<std::size_t>(i)] = solid_++; }

  int gas_;
  int solid_ = 0;
  int candidate_ = 0;
  long long comparisons_ = 0;
  std::vector<int> value_;
};

}  // namespace list_test
