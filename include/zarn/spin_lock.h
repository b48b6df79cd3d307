// SPDX-License-Identifier: MIT
// zarn spin lock: the one-word lock that guards the shared random generator,
// the memory managers' registry and their exit reports.
#pragma once

#include <atomic>

namespace zarn {

// One word, taken by exchanging 1 into it until the exchange returns 0 (busy
// waiting, no back-off), released by storing 0. Constant-initialised, so it is
// usable before any start-up code runs. A BasicLockable type:
// std::lock_guard<zarn::spin_lock> holds it.
class spin_lock {
 public:
  constexpr spin_lock() = default;
  spin_lock(const spin_lock&) = delete;
  spin_lock& operator=(const spin_lock&) = delete;

  void lock() noexcept {
    while (word_.exchange(1, std::memory_order_acquire) != 0) {
    }
  }
  void unlock() noexcept { word_.store(0, std::memory_order_release); }
  bool is_locked() const noexcept { return word_.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<int> word_{0};
};

}  // namespace zarn
