// SPDX-License-Identifier: MIT
// benchmark_run: fills a zarn::list<T> and a std::list<T> with the same N
// random values and times the same eleven operations on both, one table row
// per operation with the zarn time first. Also the memory estimate the driver
// uses to refuse an N that cannot fit.
#pragma once

#include <zarn/list.h>
#include <zarn/runtime.h>
#include <zarn/string.h>

#include <cstdint>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "my_struct.h"

namespace list_benchmark {

// Element made from a drawn integer x.
template <class T>
T element_from(int x) {
  return T(x);
}
template <>
inline double element_from<double>(int x) {
  return static_cast<double>(x);  // exact for 1 .. 10000
}

// The integer value of an element: the iteration row adds these, the final
// check compares them.
inline int integer_value(int x) { return x; }
inline int integer_value(double x) { return static_cast<int>(x); }  // truncation toward zero
inline int integer_value(const my_struct& x) { return x.a; }

// The lowest and highest value drawn.
inline constexpr int lowest_value = 1;
inline constexpr int highest_value = 10000;

namespace detail {

// One timed measurement: the operation alone lies between the mark and the
// lap. Writes the time as "    %5.3f sec", flushes, and adds it to total.
template <class Operation>
void measure(std::ostream& out, float& total, Operation&& operation) {
  float start = zarn::run_seconds_f();
  operation();
  const float t = zarn::lap_seconds(start);
  out << zarn::string("    %5.3f sec", static_cast<double>(t));
  out.flush();
  total = t + total;
}

}  // namespace detail

// Requires: 0 <= n, z and s empty. Draws n values from the shared generator
// (under random_lock, one call at a time), then runs the eleven rows, writing
// the section's table rows, the check's lines, the rule, the totals and two
// empty lines to out. Seeds the shared generator with n * 1234 (mod 2^32)
// before each side of the first row, which fixes the values of the next run.
// On return z and s hold the distinct drawn values in ascending order.
template <class T>
void benchmark_run(int n, zarn::list<T>& z, std::list<T>& s, std::ostream& out = std::cout) {
  zarn::list<T> z2;
  std::list<T> s2;
  // Default-initialised, as each entry is written before it is read (new T[n],
  // as make_unique_for_overwrite, which libc++ 14 lacks).
  const std::unique_ptr<T[]> values(new T[static_cast<std::size_t>(n)]);
  float zarn_total = 0, std_total = 0;
  std::int32_t zarn_sum = 0, std_sum = 0;
  const std::uint32_t seed = static_cast<std::uint32_t>(n) * 1234u;

  for (int i = 0; i < n; ++i) {
    int x;
    {
      std::lock_guard<zarn::spin_lock> hold(zarn::random_lock);
      x = zarn::shared_random_generator().draw_in(lowest_value, highest_value);
    }
    values[i] = element_from<T>(x);
  }
  auto seed_shared_generator = [seed] {
    std::lock_guard<zarn::spin_lock> hold(zarn::random_lock);
    zarn::shared_random_generator().seed_with(seed);
  };

  // One row: label (flushed), the zarn side, the std side, a line end.
  // prepare_zarn / prepare_std run untimed before their side.
  auto row = [&](const char* label, auto prepare_zarn, auto zarn_operation, auto prepare_std, auto std_operation) {
    out << label;
    out.flush();
    prepare_zarn();
    detail::measure(out, zarn_total, zarn_operation);
    prepare_std();
    detail::measure(out, std_total, std_operation);
    out << '\n';
    out.flush();
  };
  auto nothing = [] {};

  row(
      "build list     ", seed_shared_generator,
      [&] {
        for (int i = 0; i < n; ++i) z.push_back(values[i]);
      },
      seed_shared_generator,
      [&] {
        for (int i = 0; i < n; ++i) s.push_back(values[i]);
      });
  row(
      "pop and push   ", nothing,
      [&] {
        while (!z.empty()) {
          z2.push(z.back());
          z.pop_back();
        }
      },
      nothing,
      [&] {
        while (!s.empty()) {
          s2.push_front(s.back());
          s.pop_back();
        }
      });
  row(
      "reversing      ", nothing, [&] { z2.reverse_items(); }, nothing, [&] { s2.reverse(); });
  // The copies are what the row times.
  row(
      "copy constr    ", nothing,
      [&] { zarn::list<T> copy(z2); },  // NOLINT(performance-unnecessary-copy-initialization)
      nothing,
      [&] { std::list<T> copy(s2); });  // NOLINT(performance-unnecessary-copy-initialization)
  row(
      "assignment     ", nothing, [&] { z = z2; }, nothing, [&] { s = s2; });
  row(
      "clearing       ", nothing, [&] { z2.clear(); }, nothing, [&] { s2.clear(); });
  row(
      "sorting        ", nothing, [&] { z.sort(); }, nothing, [&] { s.sort(); });
  row(
      "sorting again  ", nothing, [&] { z.sort(); }, nothing, [&] { s.sort(); });
  row(
      "merging        ",
      [&] {
        z2 = z;
        s2 = s;
      },
      [&] { z.merge(z2); }, nothing, [&] { s.merge(s2); });
  row(
      "unique         ", nothing, [&] { z.unique(); }, nothing, [&] { s.unique(); });
  row(
      "iteration      ", nothing,
      [&] {
        zarn_sum = 0;
        for (const zarn::dlist_item* p = z.head; p != nullptr; p = p->succ)
          zarn_sum += integer_value(zarn::list<T>::element(p));
      },
      nothing,
      [&] {
        std_sum = 0;
        for (const T& x : s) std_sum += integer_value(x);
      });

  // Final check: the integer values position by position, then the sums.
  auto it = s.begin();
  for (const zarn::dlist_item* p = z.head; p != nullptr && it != s.end(); p = p->succ, ++it) {
    const int std_value = integer_value(*it);
    const int zarn_value = integer_value(zarn::list<T>::element(p));
    if (std_value != zarn_value) out << std_value << "    " << zarn_value << '\n';
  }
  if (zarn_sum != std_sum) out << "Error: lists are different." << '\n';

  out << "--------------------------------------------" << '\n';
  out << "total          "
      << zarn::string("    %5.3f sec    %5.3f sec", static_cast<double>(zarn_total), static_cast<double>(std_total))
      << '\n';
  out << '\n' << '\n';
  out.flush();
}

// Sizes behind the memory estimate of one section.
struct section_sizes {
  std::uint64_t element;    // sizeof(T)
  std::uint64_t zarn_slot;  // bytes a zarn item takes in its block
  std::uint64_t std_node;   // bytes a std::list node takes from the heap
  std::uint64_t sort_pair;  // one (element, item) pair of the zarn sort
};

// Bytes the general heap takes for a request of n bytes: one word of header,
// 16-byte granularity, 32 bytes at least (an estimate of the usual allocator).
constexpr std::uint64_t heap_bytes(std::uint64_t n) {
  const std::uint64_t chunk = (n + sizeof(void*) + 15) / 16 * 16;
  return chunk < 32 ? 32 : chunk;
}

template <class T>
constexpr section_sizes sizes_of() {
  constexpr std::uint64_t word = sizeof(void*);
  constexpr std::uint64_t item = static_cast<std::uint64_t>(zarn::list<T>::item_bytes);
  constexpr std::uint64_t node_align = alignof(T) > word ? alignof(T) : word;
  constexpr std::uint64_t node = (2 * word + sizeof(T) + node_align - 1) / node_align * node_align;
  return {sizeof(T), (item + word - 1) / word * word, heap_bytes(node), sizeof(std::pair<T, zarn::dlist_item*>)};
}

// The most memory a whole run with n entries holds at once, estimated from the
// element, item and node sizes: in each section both list pairs reach 2n
// entries (copy, assignment and merging rows) beside the value array and the
// sort array; the zarn items of earlier sections stay with the memory manager
// for reuse (each element type has its own item size), and the lists of earlier
// sections keep at most 10000 entries each.
inline std::uint64_t estimated_peak_bytes(int n) {
  if (n <= 0) return 0;
  const std::uint64_t entries = static_cast<std::uint64_t>(n);
  const std::uint64_t kept = entries < highest_value ? entries : highest_value;
  const section_sizes sections[] = {sizes_of<int>(), sizes_of<double>(), sizes_of<my_struct>()};
  std::uint64_t earlier_zarn = 0, earlier_std = 0, peak = 0;
  for (const section_sizes& sz : sections) {
    const std::uint64_t here = 2 * entries * (sz.zarn_slot + sz.std_node) + entries * (sz.element + sz.sort_pair);
    const std::uint64_t total = earlier_zarn + earlier_std + here;
    if (total > peak) peak = total;
    earlier_zarn += 2 * entries * sz.zarn_slot;
    earlier_std += kept * sz.std_node;
  }
  return peak;
}

}  // namespace list_benchmark
