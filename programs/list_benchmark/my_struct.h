// SPDX-License-Identifier: MIT
// my_struct: the small class element type of the list benchmark.
//
// Three signed 32-bit members; built from a drawn integer x it holds
// (x, 2x, 3x). Ordered lexicographically on (a, b, c); equal when all three
// members are equal. Trivially copyable and destructible: 12 bytes, copied
// member by member, nothing to release.
#pragma once

#include <cstdint>
#include <ostream>

struct my_struct {
  std::int32_t a = 0;
  std::int32_t b = 0;
  std::int32_t c = 0;

  constexpr my_struct() = default;
  // (x, 2x, 3x). Implicit, so that generic code over int, double and
  // my_struct can write `T value = x;`. The caller keeps |x| small enough for
  // 3x to fit (the benchmark draws x from 1 .. 10000).
  constexpr my_struct(int x) : a(x), b(2 * x), c(3 * x) {}
  constexpr my_struct(std::int32_t a_value, std::int32_t b_value, std::int32_t c_value)
      : a(a_value), b(b_value), c(c_value) {}

  // Lexicographic on (a, b, c), all comparisons signed.
  friend constexpr bool operator<(const my_struct& p, const my_struct& q) {
    if (p.a != q.a) return p.a < q.a;
    if (p.b != q.b) return p.b < q.b;
    return p.c < q.c;
  }
  friend constexpr bool operator>(const my_struct& p, const my_struct& q) { return q < p; }
  friend constexpr bool operator<=(const my_struct& p, const my_struct& q) { return !(q < p); }
  friend constexpr bool operator>=(const my_struct& p, const my_struct& q) { return !(p < q); }

  // a, then b, then c.
  friend constexpr bool operator==(const my_struct& p, const my_struct& q) {
    return p.a == q.a && p.b == q.b && p.c == q.c;
  }

  // Writes "(a, b, c)".
  friend std::ostream& operator<<(std::ostream& out, const my_struct& s) {
    return out << '(' << s.a << ", " << s.b << ", " << s.c << ')';
  }
};

static_assert(sizeof(my_struct) == 12);
