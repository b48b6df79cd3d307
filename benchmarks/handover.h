// SPDX-License-Identifier: MIT
// Hands values (filled containers) from a producer thread to a consumer
// thread through a queue of at most `capacity` waiting values: put waits for
// room, take for a value.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace zarn_bench {

template <class T>
class handover {
 public:
  explicit handover(std::size_t capacity = 2) : capacity_(capacity) {}

  void put(T&& value) {
    std::unique_lock<std::mutex> hold(lock_);
    room_.wait(hold, [&] { return waiting_.size() < capacity_; });
    waiting_.push_back(std::move(value));
    filled_.notify_one();
  }

  T take() {
    std::unique_lock<std::mutex> hold(lock_);
    filled_.wait(hold, [&] { return !waiting_.empty(); });
    T value = std::move(waiting_.front());
    waiting_.pop_front();
    room_.notify_one();
    return value;
  }

 private:
  std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable filled_, room_;
  std::deque<T> waiting_;
};

}  // namespace zarn_bench
