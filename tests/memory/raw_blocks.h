// SPDX-License-Identifier: MIT
// Raw blocks of memory taken through zarn::allocator and manager_resource(),
// for the tests and the fuzz target that hand memory between threads: a
// block of any size and alignment, filled with bytes that derive from its id
// so that whichever thread holds it can check them, and a record of the
// blocks live at one time that counts a block handed out over another.
#pragma once

#include <zarn/allocator.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#if defined(__cpp_lib_memory_resource)
#include <memory_resource>
#endif

#include "cross_thread_stress.h"

namespace zarn_test {

// A type aligned to its size, for zarn::allocator's over-aligned route.
template <std::size_t alignment>
struct alignas(alignment) aligned_unit {
  unsigned char bytes[alignment];
};

// How a raw block was taken, and so how it goes back.
enum class block_route : std::uint8_t {
  char_allocator,    // zarn::allocator<char>: any size, aligned to a pointer
  unit16,            // zarn::allocator<aligned_unit<16>>: a multiple of 16 bytes
  unit64,            // zarn::allocator<aligned_unit<64>>
  unit256,           // zarn::allocator<aligned_unit<256>>
  manager_resource,  // manager_resource(), any power-of-two alignment (without
                     // <memory_resource>, zarn::allocator<char>)
};
inline constexpr int block_routes = 5;

// Whether the resource's route honours the alignment asked (it is
// zarn::allocator<char>'s without <memory_resource>).
#if defined(__cpp_lib_memory_resource)
inline constexpr bool resource_route_aligns = true;
#else
inline constexpr bool resource_route_aligns = false;
#endif

// The unit a route takes its bytes in, which is also its alignment.
constexpr std::size_t route_unit(block_route r) {
  switch (r) {
    case block_route::unit16:
      return 16;
    case block_route::unit64:
      return 64;
    case block_route::unit256:
      return 256;
    default:
      return 1;
  }
}

// Owns its bytes until give_back; moves leave the source empty.
class raw_block {
 public:
  raw_block() = default;
  // At least bytes (rounded up to the route's unit; 0 is allowed), aligned
  // to alignment (a power of two) on the resource's route, filled for id.
  raw_block(std::uint64_t id, std::size_t bytes, std::size_t alignment, block_route route)
      : id_(id),
        alignment_(route == block_route::manager_resource && resource_route_aligns ? alignment : route_unit(route)),
        route_(route) {
    const std::size_t unit = route_unit(route);
    bytes_ = (bytes + unit - 1) / unit * unit;
    p_ = take();
    for (std::size_t k = 0; k < bytes_; k = next_sample(k)) p_[k] = cookie_byte(id_, k);
  }
  raw_block(raw_block&& other) noexcept { *this = std::move(other); }
  raw_block& operator=(raw_block&& other) noexcept {
    std::swap(p_, other.p_);
    std::swap(id_, other.id_);
    std::swap(bytes_, other.bytes_);
    std::swap(alignment_, other.alignment_);
    std::swap(route_, other.route_);
    return *this;
  }
  raw_block(const raw_block&) = delete;
  raw_block& operator=(const raw_block&) = delete;
  ~raw_block() { give_back(); }

  const unsigned char* data() const { return p_; }
  std::size_t bytes() const { return bytes_; }
  std::size_t alignment() const { return alignment_; }
  bool aligned() const { return reinterpret_cast<std::uintptr_t>(p_) % alignment_ == 0; }
  // Every byte filled is as it was filled.
  bool intact() const {
    for (std::size_t k = 0; k < bytes_; k = next_sample(k))
      if (p_[k] != cookie_byte(id_, k)) return false;
    return true;
  }
  // Gives the bytes back on the calling thread (nothing when empty).
  void give_back() noexcept {
    if (p_ == nullptr) return;
    const std::size_t units = bytes_ / route_unit(route_);
    switch (route_) {
      case block_route::char_allocator:
        zarn::allocator<char>().deallocate(reinterpret_cast<char*>(p_), units);
        break;
      case block_route::unit16:
        zarn::allocator<aligned_unit<16>>().deallocate(reinterpret_cast<aligned_unit<16>*>(p_), units);
        break;
      case block_route::unit64:
        zarn::allocator<aligned_unit<64>>().deallocate(reinterpret_cast<aligned_unit<64>*>(p_), units);
        break;
      case block_route::unit256:
        zarn::allocator<aligned_unit<256>>().deallocate(reinterpret_cast<aligned_unit<256>*>(p_), units);
        break;
      case block_route::manager_resource:
#if defined(__cpp_lib_memory_resource)
        zarn::manager_resource()->deallocate(p_, bytes_, alignment_);
#else
        zarn::allocator<char>().deallocate(reinterpret_cast<char*>(p_), units);
#endif
        break;
    }
    p_ = nullptr;
  }

 private:
  // The bytes filled and checked: the first and last 256 (every byte of a
  // chunk), and every 251st between them, so that a large piece costs a
  // small share of its bytes (a block handed out twice is overwritten from
  // its start, where the manager's links lie too).
  std::size_t next_sample(std::size_t k) const {
    constexpr std::size_t edge = 256;
    return k < edge || k + edge >= bytes_ ? k + 1 : k + 251;
  }

  unsigned char* take() const {
    const std::size_t units = bytes_ / route_unit(route_);
    switch (route_) {
      case block_route::unit16:
        return reinterpret_cast<unsigned char*>(zarn::allocator<aligned_unit<16>>().allocate(units));
      case block_route::unit64:
        return reinterpret_cast<unsigned char*>(zarn::allocator<aligned_unit<64>>().allocate(units));
      case block_route::unit256:
        return reinterpret_cast<unsigned char*>(zarn::allocator<aligned_unit<256>>().allocate(units));
      case block_route::manager_resource:
#if defined(__cpp_lib_memory_resource)
        return static_cast<unsigned char*>(zarn::manager_resource()->allocate(bytes_, alignment_));
#else
        [[fallthrough]];
#endif
      case block_route::char_allocator:
        break;
    }
    return reinterpret_cast<unsigned char*>(zarn::allocator<char>().allocate(units));
  }

  unsigned char* p_ = nullptr;
  std::uint64_t id_ = 0;
  std::size_t bytes_ = 0;
  std::size_t alignment_ = 1;
  block_route route_ = block_route::char_allocator;
};

// The blocks live at one time, by address, over every thread: a block handed
// out while another still covers one of its bytes is counted, not recorded.
class live_blocks {
 public:
  void add(const raw_block& b) {
    const auto start = reinterpret_cast<std::uintptr_t>(b.data());
    const std::uintptr_t end = start + (b.bytes() == 0 ? 1 : b.bytes());
    std::lock_guard<std::mutex> hold(lock_);
    const auto next = ranges_.lower_bound(start);
    if ((next != ranges_.end() && next->first < end) || (next != ranges_.begin() && std::prev(next)->second > start)) {
      ++overlaps_;
      return;
    }
    ranges_.emplace_hint(next, start, end);
  }
  void remove(const raw_block& b) {
    std::lock_guard<std::mutex> hold(lock_);
    ranges_.erase(reinterpret_cast<std::uintptr_t>(b.data()));
  }
  std::int64_t overlaps() {
    std::lock_guard<std::mutex> hold(lock_);
    return overlaps_;
  }
  std::size_t live() {
    std::lock_guard<std::mutex> hold(lock_);
    return ranges_.size();
  }

 private:
  std::mutex lock_;
  std::map<std::uintptr_t, std::uintptr_t> ranges_;  // start -> end, disjoint
  std::int64_t overlaps_ = 0;
};

}  // namespace zarn_test
