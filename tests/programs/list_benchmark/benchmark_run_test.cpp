// SPDX-License-Identifier: MIT
#include "programs/list_benchmark/benchmark_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

template <class T>
std::vector<int> integer_values(const zarn::list<T>& z) {
  std::vector<int> v;
  for (const zarn::dlist_item* p = z.head; p != nullptr; p = p->succ)
    v.push_back(list_benchmark::integer_value(zarn::list<T>::element(p)));
  return v;
}

template <class T>
std::vector<int> integer_values(const std::list<T>& s) {
  std::vector<int> v;
  for (const T& x : s) v.push_back(list_benchmark::integer_value(x));
  return v;
}

// The distinct values among the first n draws of a generator seeded with seed.
std::vector<int> distinct_draws(std::uint32_t seed, int n) {
  zarn::random_generator g;
  g.seed_with(seed);
  std::set<int> drawn;
  for (int i = 0; i < n; ++i) drawn.insert(g.draw_in(1, 10000));
  return {drawn.begin(), drawn.end()};
}

void seed_shared(std::uint32_t seed) {
  std::lock_guard<zarn::spin_lock> hold(zarn::random_lock);
  zarn::shared_random_generator().seed_with(seed);
}

int next_shared_draw() {
  std::lock_guard<zarn::spin_lock> hold(zarn::random_lock);
  return zarn::shared_random_generator().draw_raw();
}

template <class T>
class BenchmarkRunTest : public testing::Test {};
using element_types = testing::Types<int, double, my_struct>;
TYPED_TEST_SUITE(BenchmarkRunTest, element_types);

// After a run both lists hold the distinct drawn values in ascending order,
// the output is the eleven rows, the rule, the totals and two empty lines, and
// the shared generator is left seeded with n * 1234.
TYPED_TEST(BenchmarkRunTest, ListsEndWithTheDistinctDrawnValues) {
  using T = TypeParam;
  for (const int n : {0, 1, 2, 5000}) {
    SCOPED_TRACE(n);
    const std::uint64_t in_use_before = zarn::bytes_in_use();
    {
      seed_shared(777);
      zarn::list<T> z;
      std::list<T> s;
      std::ostringstream out;
      list_benchmark::benchmark_run(n, z, s, out);

      const std::vector<int> expected = distinct_draws(777, n);
      EXPECT_EQ(integer_values(z), expected);
      EXPECT_EQ(integer_values(s), expected);
      EXPECT_TRUE(std::equal(z.begin(), z.end(), s.begin(), s.end()));

      zarn::random_generator reseeded;
      reseeded.seed_with(static_cast<std::uint32_t>(n) * 1234u);
      EXPECT_EQ(next_shared_draw(), reseeded.draw_raw());

      const std::string text = out.str();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11 + 2 + 2);
      EXPECT_EQ(text.find("Error"), std::string::npos);
      EXPECT_TRUE(text.ends_with(" sec\n\n\n"));
    }
    EXPECT_EQ(zarn::bytes_in_use(), in_use_before);  // every item went back
  }
}

// The second and third sections of the program draw the same integers: those
// after seeding with N * 1234, which the first section leaves behind.
TEST(BenchmarkRun, LaterSectionsDrawTheSameIntegers) {
  constexpr int n = 3000;
  std::ostringstream out;
  seed_shared(1);
  zarn::list<int> zi;
  std::list<int> si;
  list_benchmark::benchmark_run(n, zi, si, out);
  zarn::list<double> zd;
  std::list<double> sd;
  list_benchmark::benchmark_run(n, zd, sd, out);
  zarn::list<my_struct> zm;
  std::list<my_struct> sm;
  list_benchmark::benchmark_run(n, zm, sm, out);

  const std::vector<int> expected = distinct_draws(n * 1234u, n);
  EXPECT_EQ(integer_values(zd), expected);
  EXPECT_EQ(integer_values(zm), expected);
  EXPECT_NE(integer_values(zi), expected);  // drawn before the first seeding
  for (const my_struct& x : zm) EXPECT_EQ(x, my_struct(x.a));
}

TEST(BenchmarkRun, MemoryEstimate) {
  using list_benchmark::estimated_peak_bytes;
  EXPECT_EQ(estimated_peak_bytes(0), 0u);
  EXPECT_EQ(estimated_peak_bytes(-4), 0u);
  // The zarn items of all three sections stay with the memory manager: at
  // least 2n items of each kind, plus the std nodes of the last section.
  const std::uint64_t n = 1'000'000;
  const std::uint64_t zarn_items =
      2 * n * (zarn::list<int>::item_bytes + zarn::list<double>::item_bytes + zarn::list<my_struct>::item_bytes);
  const std::uint64_t last_std_nodes = 2 * n * (2 * sizeof(void*) + sizeof(my_struct));
  EXPECT_GE(estimated_peak_bytes(static_cast<int>(n)), zarn_items + last_std_nodes);
  EXPECT_LT(estimated_peak_bytes(static_cast<int>(n)), 2 * (zarn_items + last_std_nodes));
  EXPECT_LT(estimated_peak_bytes(1000), estimated_peak_bytes(1001));
  EXPECT_GT(estimated_peak_bytes(INT_MAX), std::uint64_t{400} << 30);
}

}  // namespace
