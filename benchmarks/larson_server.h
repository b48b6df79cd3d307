// SPDX-License-Identifier: MIT
// The Larson-style server of allocator_server_benchmark: threads that each own
// objects of 8 to 200 bytes, replace them at random and hand a quarter of
// them to the next thread at each epoch's end. The threads are the caller's:
// persistent ones run every epoch, or a new set runs each one.
#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn_bench {

struct object {
  char* p = nullptr;
  std::uint32_t size = 0;
};

inline char tag_of(std::uint32_t size) { return static_cast<char>(size * 37U + 11U); }

// A cheap generator (xorshift), so that the allocator is the work.
struct xorshift {
  std::uint64_t x;
  std::uint64_t operator()() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

template <class C>
class larson {
 public:
  using bytes = typename C::template allocator<char>;

  larson(int threads, bool smoke)
      : threads_(threads),
        objects_(smoke ? 1'000 : 5'000),
        replacements_(smoke ? 10'000 : 100'000),
        owned_(static_cast<std::size_t>(threads)),
        outbox_(static_cast<std::size_t>(threads), std::vector<object>(objects_ / 4)),
        sync_(threads) {}

  // Thread t's objects, made on the calling thread.
  void fill(int t) {
    bytes a = C::template make<bytes>();
    xorshift random{0x9e3779b97f4a7c15U * static_cast<std::uint64_t>(t + 1)};
    owned_[static_cast<std::size_t>(t)].resize(objects_);
    for (object& x : owned_[static_cast<std::size_t>(t)]) x = make(a, random);
  }

  // One epoch of thread t: its replacements, then a quarter of its objects
  // handed to the next thread and as many taken from the one before.
  void epoch(int t, std::uint64_t seed) {
    bytes a = C::template make<bytes>();
    xorshift random{seed * 0xbf58476d1ce4e5b9U + static_cast<std::uint64_t>(t) + 1};
    std::vector<object>& mine = owned_[static_cast<std::size_t>(t)];
    for (std::size_t r = 0; r < replacements_; ++r) {
      object& x = mine[random() % objects_];
      give_back(a, x);
      x = make(a, random);
    }
    std::vector<object>& out = outbox_[static_cast<std::size_t>(t)];
    std::copy_n(mine.begin(), out.size(), out.begin());
    sync_.arrive_and_wait();
    const std::vector<object>& in = outbox_[static_cast<std::size_t>((t + threads_ - 1) % threads_)];
    std::copy(in.begin(), in.end(), mine.begin());
    sync_.arrive_and_wait();
  }

  // Gives back thread t's objects on the calling thread.
  void empty(int t) {
    bytes a = C::template make<bytes>();
    for (object& x : owned_[static_cast<std::size_t>(t)]) give_back(a, x);
    owned_[static_cast<std::size_t>(t)].clear();
  }

  // Objects found overwritten when they were given back.
  long overwritten() const { return overwritten_.load(); }

  double replacements(int epochs) const { return static_cast<double>(replacements_) * threads_ * epochs; }

 private:
  static object make(bytes& a, xorshift& random) {
    const auto size = static_cast<std::uint32_t>(8 + random() % 193);
    char* p = a.allocate(size);
    p[0] = p[size - 1] = tag_of(size);
    return {p, size};
  }

  void give_back(bytes& a, const object& x) {
    if (x.p[0] != tag_of(x.size) || x.p[x.size - 1] != tag_of(x.size)) overwritten_.fetch_add(1);
    a.deallocate(x.p, x.size);
  }

  int threads_;
  std::size_t objects_;
  std::size_t replacements_;
  std::vector<std::vector<object>> owned_;
  std::vector<std::vector<object>> outbox_;
  std::barrier<> sync_;
  std::atomic<long> overwritten_{0};
};

}  // namespace zarn_bench
