// SPDX-License-Identifier: MIT
// bucket_sort: stable and ascending on the key (checked against
// std::stable_sort over sizes and key ranges), items relinked rather than
// copied, the automatic range, a key out of range reported as error 4 with
// the list left whole and the table given back.
#include "list_test_helpers.h"

#include <zarn/list.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using list_test::bytes_in_use;
using list_test::items_of;
using list_test::links_consistent;
using list_test::to_vector;
using zarn::dlist;
using zarn::dlist_item;

// A keyed element; name tells equal keys apart.
struct keyed {
  int key;
  int name;
  friend bool operator==(const keyed&, const keyed&) = default;
};
int key_of(const keyed& k) { return k.key; }

zarn::list<keyed> make_keyed(const std::vector<int>& keys) {
  zarn::list<keyed> l;
  l.key_function = key_of;
  for (std::size_t i = 0; i < keys.size(); ++i) l.push_back(keyed{keys[i], static_cast<int>(i)});
  return l;
}

// Bytes of large pieces (the bucket tables) held by this thread's manager.
std::int64_t large_bytes() { return zarn::thread_manager().large_piece_bytes(); }

TEST(BucketSort, IsStable) {
  // Keys 3, 1, 3, 2 for items a, b, c, d give b, d, a, c.
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "bucket_sort()" : "bucket_sort(1, 3)");
    zarn::list<keyed> l = make_keyed({3, 1, 3, 2});
    const auto items = items_of(l);
    automatic ? l.bucket_sort() : l.bucket_sort(1, 3);
    EXPECT_EQ(items_of(l), (std::vector<const dlist_item*>{items[1], items[3], items[0], items[2]}));
    EXPECT_EQ(l.count, 4);
    EXPECT_TRUE(links_consistent(l));
  }
}

TEST(BucketSort, MatchesStableSortOverSizesAndRanges) {
  std::mt19937 random(77);
  struct Range {
    int low, high;  // keys are drawn from [low, high]
    int slack;      // the sort's range is [low - slack, high + slack]
  };
  const Range ranges[] = {{0, 0, 0}, {0, 3, 0}, {-5, 5, 2}, {1, 10000, 0}, {INT_MIN, INT_MIN + 3, 0},
                          {INT_MAX - 3, INT_MAX, 0}};
  for (const Range& r : ranges) {
    for (int n : {0, 1, 2, 3, 7, 20, 1000}) {
      for (bool automatic : {false, true}) {
        SCOPED_TRACE(std::to_string(r.low) + ".." + std::to_string(r.high) + " n=" + std::to_string(n) +
                     (automatic ? " auto" : ""));
        std::uniform_int_distribution<int> draw(r.low, r.high);
        std::vector<int> keys(static_cast<std::size_t>(n));
        for (int& k : keys) k = draw(random);
        zarn::list<keyed> l = make_keyed(keys);
        std::vector<keyed> expected = to_vector(l);
        std::stable_sort(expected.begin(), expected.end(), [](const keyed& a, const keyed& b) { return a.key < b.key; });
        auto items = items_of(l);
        l.count = n % 2 == 0 ? n : -1;  // an unrecorded count stays unrecorded
        const int count = l.count;
        const auto large = large_bytes();
        if (automatic)
          l.bucket_sort();
        else
          l.bucket_sort(r.low - r.slack, r.high + r.slack);
        EXPECT_EQ(to_vector(l), expected);
        EXPECT_EQ(l.count, count);
        EXPECT_TRUE(links_consistent(l));
        auto after = items_of(l);
        EXPECT_TRUE(std::is_permutation(after.begin(), after.end(), items.begin()));
        EXPECT_EQ(large_bytes(), large);
      }
    }
  }
}

TEST(BucketSort, UntypedListAndMissingKeyFunctionChangeNothing) {
  std::array<dlist_item, 3> n{};
  dlist l;
  for (dlist_item& x : n) l.push_back(&x);
  l.bucket_sort();  // every key 0
  EXPECT_EQ(items_of(l), (std::vector<const dlist_item*>{&n[0], &n[1], &n[2]}));
  EXPECT_TRUE(links_consistent(l));
  l.head = l.tail = nullptr;
  l.count = 0;

  zarn::list<int> typed{3, 1, 2};
  typed.bucket_sort(0, 0);  // no key function: every key 0
  EXPECT_EQ(to_vector(typed), (std::vector<int>{3, 1, 2}));
  dlist empty;
  empty.bucket_sort();
  empty.bucket_sort(5, 1);  // an empty list is left alone, whatever the range
  EXPECT_TRUE(empty.empty());
}

TEST(BucketSort, KeyConvenienceSetsTheKeyFunction) {
  zarn::list<int> l{5, -2, 9, 0, -2};
  l.bucket_sort([](const int& x) { return -x; });  // descending
  EXPECT_EQ(to_vector(l), (std::vector<int>{9, 5, 0, -2, -2}));
  EXPECT_NE(l.key_function, nullptr);
  l.bucket_sort([](const int& x) { return x % 3 < 0 ? x % 3 + 3 : x % 3; }, 0, 2);
  EXPECT_EQ(to_vector(l), (std::vector<int>{9, 0, -2, -2, 5}));
  EXPECT_TRUE(links_consistent(l));
}

using BucketSortErrors = list_test::ThrowingHandler;

TEST_F(BucketSortErrors, KeyOutOfRangeIsReportedWithTheListWholeAndTheTableBack) {
  // Keys in list order, the range, the key reported, and the order left:
  // the items distributed before the bad key, sorted, then the rest as it was.
  struct Case {
    const char* name;
    std::vector<int> keys;
    int i, j;
    int bad;
    std::vector<int> names;  // item order afterwards, by original position
  };
  const Case cases[] = {
      {"j + 1 in the middle", {3, 1, 4, 2, 1}, 1, 3, 4, {1, 0, 2, 3, 4}},
      {"first item", {0, 1, 2}, 1, 3, 0, {0, 1, 2}},
      {"last item", {2, 1, 3, 9}, 1, 3, 9, {1, 0, 2, 3}},
      {"negative key", {2, -7}, 0, 5, -7, {0, 1}},
      {"empty range", {2, 3}, 3, 2, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = bytes_in_use();
    const auto large = large_bytes();
    {
      zarn::list<keyed> l = make_keyed(c.keys);
      const auto items = items_of(l);
      try {
        l.bucket_sort(c.i, c.j);
        ADD_FAILURE() << "no error reported";
      } catch (const zarn::zarn_exception& e) {
        EXPECT_EQ(e.number, 4);
        const std::string message = "bucket_sort: value " + std::to_string(c.bad) + " out of range";
        const std::string text = e.message;
        EXPECT_EQ(text.substr(0, message.size()), message);
        EXPECT_TRUE(std::regex_match(text.substr(message.size()), std::regex(R"( \(_dlist:[0-9]+\))"))) << text;
      }
      EXPECT_EQ(large_bytes(), large);
      EXPECT_TRUE(links_consistent(l));
      EXPECT_EQ(l.size(), static_cast<int>(c.keys.size()));
      std::vector<int> names;
      for (const keyed& k : to_vector(l)) names.push_back(k.name);
      EXPECT_EQ(names, c.names);
    }
    EXPECT_EQ(bytes_in_use(), start);
  }
}

// A key function that throws: whether it throws while the range is found or
// while the items are distributed, the list keeps every item with
// consistent links and the bucket table is given back.
TEST(BucketSort, AThrowingKeyFunctionLeavesTheListWhole) {
  static int calls_left = -1;
  auto throwing_key = [](const keyed& k) {
    if (calls_left == 0) throw std::runtime_error("key failed");
    --calls_left;
    return k.key;
  };
  const std::vector<int> keys{5, 3, 9, 3, 1, 7, 5, 2};
  for (bool automatic : {false, true}) {
    for (int k = 0; k < 2 * static_cast<int>(keys.size()); ++k) {
      SCOPED_TRACE(std::string(automatic ? "bucket_sort()" : "bucket_sort(0, 9)") + ", calls before the throw: " +
                   std::to_string(k));
      const auto start = bytes_in_use();
      const auto large = large_bytes();
      {
        zarn::list<keyed> l = make_keyed(keys);
        l.key_function = throwing_key;
        auto items = items_of(l);
        calls_left = k;
        try {
          automatic ? l.bucket_sort() : l.bucket_sort(0, 9);
        } catch (const std::runtime_error&) {
        }
        calls_left = -1;
        EXPECT_EQ(large_bytes(), large);
        EXPECT_TRUE(links_consistent(l));
        auto after = items_of(l);
        std::sort(items.begin(), items.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, items);
      }
      EXPECT_EQ(bytes_in_use(), start);
    }
  }
}

// A key range far wider than the list (here as wide as int itself) is
// sorted without a table of that width: stable by key, every key asked for
// no more often than with a table, nothing left held.
TEST(BucketSort, AWideKeyRangeNeedsNoTableOfItsWidth) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> any_int(INT_MIN, INT_MAX);
  std::vector<std::vector<int>> inputs = {{INT_MIN, INT_MAX}, {INT_MAX, INT_MIN, 0, INT_MAX, INT_MIN, -1}};
  std::vector<int> wide(5000);
  for (int& k : wide) k = any_int(random) / 1024 * 1024;  // some keys repeat
  for (std::size_t i = 0; i < 500; ++i) wide[i] = wide[i + 1000];
  inputs.push_back(wide);
  for (const auto& keys : inputs) {
    for (bool automatic : {false, true}) {
      SCOPED_TRACE(std::to_string(keys.size()) + " keys" + (automatic ? ", bucket_sort()" : ""));
      const auto large = large_bytes();
      const auto held = zarn::thread_manager().bytes_held;
      zarn::list<keyed> l = make_keyed(keys);
      std::vector<keyed> expected = to_vector(l);
      std::stable_sort(expected.begin(), expected.end(), [](const keyed& a, const keyed& b) { return a.key < b.key; });
      automatic ? l.bucket_sort() : l.bucket_sort(INT_MIN, INT_MAX);
      EXPECT_EQ(to_vector(l), expected);
      EXPECT_TRUE(links_consistent(l));
      EXPECT_EQ(l.count, static_cast<int>(keys.size()));
      EXPECT_EQ(large_bytes(), large);
      EXPECT_LT(zarn::thread_manager().bytes_held, held + (std::uint64_t{1} << 24));
    }
  }
}

}  // namespace
