// SPDX-License-Identifier: MIT
// Parcels that threads hand each other in the stress run of memory going
// home: a standard container on zarn::allocator or on manager_resource(), or
// a raw block, whose contents all derive from the parcel's id (element k of
// a container holds parcel_value(id, k)), so that any thread can check them.
// A parcel may be grown or shrunk on the thread that holds it, its new nodes
// and buffers then coming from that thread's manager.
#pragma once

#include <zarn/allocator.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__cpp_lib_memory_resource)
#include <memory_resource>
#endif

#include "raw_blocks.h"

namespace zarn_test {

inline std::uint64_t parcel_value(std::uint64_t id, std::size_t k) {
  const std::uint64_t x = (id + 1) * 0x9e3779b97f4a7c15ull ^ (k + 1) * 0xc2b2ae3d27d4eb4full;
  return x ^ (x >> 29);
}

// A list element aligned beyond the pointer: its nodes take the allocator's
// over-aligned route.
struct alignas(64) wide_value {
  std::uint64_t value;
};

enum class parcel_kind : std::uint8_t { list, map, hash, vector, wide_list, pmr_list, pmr_map, pmr_vector, block };
inline constexpr int parcel_kinds = 9;

// Sizes of raw blocks: mostly size classes and the pieces just past them,
// some large pieces kept for reuse, and a few mapped for themselves (from
// arena_bytes on).
inline std::size_t random_block_bytes(std::mt19937& random) {
  const unsigned pick = random() % 200;
  auto between = [&](std::size_t low, std::size_t high) { return low + random() % (high - low + 1); };
  if (pick < 100) return between(0, 254);
  if (pick < 130) return between(232, 280);
  if (pick < 190) return between(255, 16384);
  if (pick < 199) return between(16385, 300000);
  return between(zarn::arena_bytes, zarn::arena_bytes + 300000);
}

// One parcel; only the member of its kind holds anything.
struct parcel {
  using z_list = std::list<std::uint64_t, zarn::allocator<std::uint64_t>>;
  using z_map =
      std::map<std::size_t, std::uint64_t, std::less<>, zarn::allocator<std::pair<const std::size_t, std::uint64_t>>>;
  using z_hash = std::unordered_map<std::size_t, std::uint64_t, std::hash<std::size_t>, std::equal_to<>,
                                    zarn::allocator<std::pair<const std::size_t, std::uint64_t>>>;
  using z_vector = std::vector<std::uint64_t, zarn::allocator<std::uint64_t>>;
  using z_wide_list = std::list<wide_value, zarn::allocator<wide_value>>;

  std::uint64_t id = 0;
  parcel_kind kind = parcel_kind::list;
  std::size_t n = 0;  // elements (containers)
  int hops = 0;       // times handed on after the first receiver
  z_list list;
  z_map map;
  z_hash hash;
  z_vector vector;
  z_wide_list wide_list;
#if defined(__cpp_lib_memory_resource)
  std::pmr::list<std::uint64_t> pmr_list{zarn::manager_resource()};
  // Strings longer than any short-string buffer, on the map's resource.
  std::pmr::map<std::size_t, std::pmr::string> pmr_map{zarn::manager_resource()};
  std::pmr::vector<std::uint64_t> pmr_vector{zarn::manager_resource()};
#endif
  raw_block block;

  // The text of element k of a pmr map: 24 to 55 letters.
  static std::string text_of(std::uint64_t v) {
    std::string s(24 + v % 32, 'a');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (v >> (i % 58)) % 26);
    return s;
  }

  // A parcel of kind made on the calling thread: n elements, or a block of
  // block_bytes aligned to block_alignment by route.
  static parcel make(std::uint64_t id, parcel_kind kind, std::size_t n, std::mt19937& random) {
    parcel p;
    p.id = id;
    p.kind = kind;
    if (kind == parcel_kind::block) {
      const auto route = static_cast<block_route>(random() % block_routes);
      p.block = raw_block(id, random_block_bytes(random), std::size_t{1} << (random() % 13), route);
    } else {
      p.resize(n);
    }
    return p;
  }

  // Elements 0 .. m - 1 (containers): those past m are removed, the missing
  // ones added; a vector is then fitted to its size, so that its buffer
  // comes from the calling thread too.
  void resize(std::size_t m) {
    for (std::size_t k = n; k < m; ++k) {
      const std::uint64_t v = parcel_value(id, k);
      switch (kind) {
        case parcel_kind::list:
          list.push_back(v);
          break;
        case parcel_kind::map:
          map.emplace(k, v);
          break;
        case parcel_kind::hash:
          hash.emplace(k, v);
          break;
        case parcel_kind::vector:
          vector.push_back(v);
          break;
        case parcel_kind::wide_list:
          wide_list.push_back(wide_value{v});
          break;
#if defined(__cpp_lib_memory_resource)
        case parcel_kind::pmr_list:
          pmr_list.push_back(v);
          break;
        case parcel_kind::pmr_map:
          pmr_map.emplace(k, text_of(v));
          break;
        case parcel_kind::pmr_vector:
          pmr_vector.push_back(v);
          break;
#endif
        default:
          break;
      }
    }
    for (std::size_t k = n; k > m; --k) {
      switch (kind) {
        case parcel_kind::list:
          list.pop_back();
          break;
        case parcel_kind::map:
          map.erase(k - 1);
          break;
        case parcel_kind::hash:
          hash.erase(k - 1);
          break;
        case parcel_kind::wide_list:
          wide_list.pop_back();
          break;
#if defined(__cpp_lib_memory_resource)
        case parcel_kind::pmr_list:
          pmr_list.pop_back();
          break;
        case parcel_kind::pmr_map:
          pmr_map.erase(k - 1);
          break;
#endif
        default:
          break;
      }
    }
    if (kind == parcel_kind::vector) {
      vector.resize(m);
      vector.shrink_to_fit();
    }
#if defined(__cpp_lib_memory_resource)
    if (kind == parcel_kind::pmr_vector) {
      pmr_vector.resize(m);
      pmr_vector.shrink_to_fit();
    }
#endif
    n = m;
  }

  // Every element (or byte) as it was made, in its container's order, and
  // each at its alignment.
  bool intact() const {
    std::size_t k = 0;
    auto value_at = [&](std::uint64_t v) { return v == parcel_value(id, k++); };
    auto sorted_pairs = [&](const auto& c, auto same) {
      if (c.size() != n) return false;
      for (const auto& [key, v] : c)
        if (key != k || !same(v, parcel_value(id, k++))) return false;
      return true;
    };
    const auto equal = [](std::uint64_t a, std::uint64_t b) { return a == b; };
    switch (kind) {
      case parcel_kind::list:
        return list.size() == n && std::all_of(list.begin(), list.end(), value_at);
      case parcel_kind::map:
        return sorted_pairs(map, equal);
      case parcel_kind::hash:
        if (hash.size() != n) return false;
        for (const auto& [key, v] : hash)
          if (key >= n || v != parcel_value(id, key)) return false;
        return true;
      case parcel_kind::vector:
        return vector.size() == n && std::all_of(vector.begin(), vector.end(), value_at);
      case parcel_kind::wide_list:
        if (wide_list.size() != n) return false;
        for (const wide_value& w : wide_list)
          if (reinterpret_cast<std::uintptr_t>(&w) % alignof(wide_value) != 0 || !value_at(w.value)) return false;
        return true;
#if defined(__cpp_lib_memory_resource)
      case parcel_kind::pmr_list:
        return pmr_list.size() == n && std::all_of(pmr_list.begin(), pmr_list.end(), value_at);
      case parcel_kind::pmr_map:
        return sorted_pairs(
            pmr_map, [](const std::pmr::string& s, std::uint64_t v) { return std::string_view(s) == text_of(v); });
      case parcel_kind::pmr_vector:
        return pmr_vector.size() == n && std::all_of(pmr_vector.begin(), pmr_vector.end(), value_at);
#else
      case parcel_kind::pmr_list:
      case parcel_kind::pmr_map:
      case parcel_kind::pmr_vector:
        return true;  // never made without <memory_resource>
#endif
      case parcel_kind::block:
        return block.aligned() && block.intact();
    }
    return false;
  }

  // About the bytes of the parcel that lie in size-class chunks (nodes,
  // strings, short buffers and blocks), for the live-data figure that the
  // arenas are measured against: a node is its value and its links.
  std::size_t chunk_bytes() const {
    constexpr std::size_t word = sizeof(void*);
    const auto if_chunk = [](std::size_t bytes) { return bytes < zarn::default_table_length - 1 ? bytes : 0; };
    switch (kind) {
      case parcel_kind::list:
      case parcel_kind::pmr_list:
      case parcel_kind::hash:
        return n * (sizeof(std::uint64_t) + 2 * word);
      case parcel_kind::map:
        return n * (sizeof(std::uint64_t) + 6 * word);
      case parcel_kind::pmr_map:
        return n * (sizeof(std::string) + 7 * word + 56);  // a node and its string's buffer
      case parcel_kind::wide_list:
        return n * 3 * sizeof(wide_value);  // 128-byte nodes on the 64-byte aligned route
      case parcel_kind::vector:
      case parcel_kind::pmr_vector:
        return if_chunk(n * sizeof(std::uint64_t));
      case parcel_kind::block:
        return if_chunk(block.bytes() + (block.alignment() > word ? block.alignment() : 0));
    }
    return 0;
  }
};

// A kind that this standard library can make: the pmr kinds only with
// <memory_resource>.
inline parcel_kind random_parcel_kind(std::mt19937& random) {
#if defined(__cpp_lib_memory_resource)
  return static_cast<parcel_kind>(random() % parcel_kinds);
#else
  constexpr parcel_kind kinds[] = {parcel_kind::list,   parcel_kind::map,       parcel_kind::hash,
                                   parcel_kind::vector, parcel_kind::wide_list, parcel_kind::block};
  return kinds[random() % std::size(kinds)];
#endif
}

}  // namespace zarn_test
