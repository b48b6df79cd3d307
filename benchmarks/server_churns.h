// SPDX-License-Identifier: MIT
// The churns of allocator_server_benchmark's one_process and thread_scaling
// shapes, on a contender's allocator (allocator_contenders.h): the maps
// three times insert N keys, erase every second, emplace all N again (half
// are there: the node is made and given back at once) and clear; the list
// three times push_back N keys, pop_front and push_back half, clear. Each
// answers a count of what it found, the same on every allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarn_bench {

// n random 32-bit keys from a fixed seed, the same for every contender.
inline std::vector<std::uint64_t> random_keys(std::size_t n) {
  std::mt19937 random(20270104);
  std::vector<std::uint64_t> keys(n);
  for (std::uint64_t& k : keys) k = random();
  return keys;
}

template <class Map>
std::uint64_t map_churn(Map m, const std::vector<std::uint64_t>& keys) {
  std::uint64_t count = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::uint64_t k : keys) m.emplace(k, k);
    for (std::size_t i = 1; i < keys.size(); i += 2) count += m.erase(keys[i]);
    for (std::uint64_t k : keys) m.emplace(k, k);
    count += m.size();
    m.clear();
  }
  return count;
}

template <class List>
std::uint64_t list_churn(List l, const std::vector<std::uint64_t>& keys) {
  std::uint64_t count = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::uint64_t k : keys) l.push_back(k);
    for (std::size_t i = 0; i < keys.size() / 2; ++i) {
      count += l.front() == keys[i];
      l.pop_front();
      l.push_back(keys[i]);
    }
    count += l.size();
    l.clear();
  }
  return count;
}

template <class C>
using hash_table =
    std::unordered_map<std::uint64_t, std::uint64_t, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                       typename C::template allocator<std::pair<const std::uint64_t, std::uint64_t>>>;
template <class C>
using tree = std::map<std::uint64_t, std::uint64_t, std::less<std::uint64_t>,
                      typename C::template allocator<std::pair<const std::uint64_t, std::uint64_t>>>;
template <class C>
using queue = std::list<std::uint64_t, typename C::template allocator<std::uint64_t>>;

template <class Container, class C>
Container empty_container() {
  return Container(C::template make<typename Container::allocator_type>());
}

}  // namespace zarn_bench
