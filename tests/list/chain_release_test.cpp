// SPDX-License-Identifier: MIT
// Every operation of list<T> that gives items back as one chain, for item
// sizes on both sides of the manager's size-class limit (max_size): below it
// the chain is marked free in its blocks, from it on each item is a large
// piece of its own. Exactly the items removed may be given back: the items
// still linked must survive, and the manager's count of items in use must
// fall by the number removed, no more.
#include <gtest/gtest.h>
#include <zarn/list.h>
#include <zarn/memory.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "list_test_helpers.h"

namespace {

using list_test::links_consistent;

// An element of exactly N bytes (alignment 1), so that an item is
// 2 * sizeof(void*) + N bytes. Holds an int at its front and a fill pattern
// derived from it behind; counts its live instances.
template <std::size_t N>
struct sized_element {
  static inline long live = 0;
  unsigned char bytes[N];

  sized_element(int v) {
    std::memcpy(bytes, &v, sizeof v);
    std::memset(bytes + sizeof v, static_cast<unsigned char>(v), N - sizeof v);
    ++live;
  }
  sized_element(const sized_element& x) {
    std::memcpy(bytes, x.bytes, N);
    ++live;
  }
  sized_element& operator=(const sized_element&) = default;
  ~sized_element() { --live; }

  int value() const {
    int v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  // The fill still reads as written: the element was not overwritten.
  bool intact() const {
    for (std::size_t i = sizeof(int); i < N; ++i)
      if (bytes[i] != static_cast<unsigned char>(value())) return false;
    return true;
  }
  friend bool operator==(const sized_element& x, const sized_element& y) { return x.value() == y.value(); }
  friend bool operator<(const sized_element& x, const sized_element& y) { return x.value() < y.value(); }
};

// Items of item_bytes that the calling thread's manager counts as in use
// (0 for a size class when chunks come from malloc).
std::int64_t items_in_use(std::size_t item_bytes) {
  zarn::memory_manager& m = zarn::thread_manager();
  if (item_bytes >= m.max_size) return m.large_piece_count();
  if (zarn_test::system_allocator) return 0;
  return m.class_counts(static_cast<long>(item_bytes)).used;
}

template <class E>
class ChainRelease : public ::testing::Test {};

// Items of 2 * 8 + N bytes: 240, 254, 255, 256 and 272 on a 64-bit machine,
// with max_size 255.
using element_sizes = ::testing::Types<sized_element<224>, sized_element<238>, sized_element<239>, sized_element<240>,
                                       sized_element<256>>;
TYPED_TEST_SUITE(ChainRelease, element_sizes);

TYPED_TEST(ChainRelease, GivesBackExactlyTheItemsRemoved) {
  using E = TypeParam;
  using L = zarn::list<E>;
  constexpr std::size_t item_bytes = L::item_bytes;
  SCOPED_TRACE(item_bytes);

  struct op_case {
    const char* name;
    std::function<void(L&)> op;
    std::vector<int> kept;
  };
  auto at = [](L& l, int i) { return std::next(l.begin(), i); };
  const op_case cases[] = {
      {"erase a middle range", [&](L& l) { l.erase(at(l, 2), at(l, 5)); }, {0, 1, 5, 6, 7, 8, 9}},
      {"erase from the front", [&](L& l) { l.erase(l.begin(), at(l, 3)); }, {3, 4, 5, 6, 7, 8, 9}},
      {"erase to the end", [&](L& l) { l.erase(at(l, 7), l.end()); }, {0, 1, 2, 3, 4, 5, 6}},
      {"erase one", [&](L& l) { l.erase(at(l, 4)); }, {0, 1, 2, 3, 5, 6, 7, 8, 9}},
      {"clear", [](L& l) { l.clear(); }, {}},
      {"resize smaller", [](L& l) { l.resize(4, E(0)); }, {0, 1, 2, 3}},
      {"resize to half", [](L& l) { l.resize(5, E(0)); }, {0, 1, 2, 3, 4}},
      {"assign fewer", [](L& l) { l.assign(2, E(7)); }, {7, 7}},
      {"assign a range",
       [](L& l) {
         const std::vector<E> v{E(5), E(6)};
         l.assign(v.begin(), v.end());
       },
       {5, 6}},
      {"copy-assign a shorter list",
       [](L& l) {
         const L shorter{E(1)};
         l = shorter;
       },
       {1}},
      {"remove", [](L& l) { l.remove(E(3)); }, {0, 1, 2, 4, 5, 6, 7, 8, 9}},
      {"remove_if in the middle",
       [](L& l) { l.remove_if([](const E& x) { return x.value() % 3 == 1; }); },
       {0, 2, 3, 5, 6, 8, 9}},
      {"pop_front and pop_back",
       [](L& l) {
         l.pop_front();
         l.pop_back();
       },
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"erase_if", [](L& l) { erase_if(l, [](const E& x) { return x.value() > 6; }); }, {0, 1, 2, 3, 4, 5, 6}},
      {"unique after runs",
       [&](L& l) {
         l.insert(at(l, 3), 3, E(2));
         l.insert(at(l, 10), 2, E(7));
         l.unique();
       },
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"unique with a predicate",
       [](L& l) { l.unique([](const E& x, const E& y) { return y.value() == x.value() + 1 && x.value() % 4 == 1; }); },
       {0, 1, 3, 4, 5, 7, 8, 9}},
  };
  for (const op_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = items_in_use(item_bytes);
    const long live = E::live;
    {
      L l;
      for (int i = 0; i < 10; ++i) l.push_back(E(i));
      c.op(l);
      ASSERT_TRUE(links_consistent(l));
      std::vector<int> values;
      for (const E& x : l) {
        EXPECT_TRUE(x.intact()) << x.value();
        values.push_back(x.value());
      }
      EXPECT_EQ(values, c.kept);
      EXPECT_EQ(E::live - live, static_cast<long>(l.size()));
      if (item_bytes >= zarn::thread_manager().max_size || !zarn_test::system_allocator) {
        EXPECT_EQ(items_in_use(item_bytes) - start, static_cast<std::int64_t>(l.size()));
      }
    }
    // The destructor gives the rest back.
    EXPECT_EQ(items_in_use(item_bytes), start);
    EXPECT_EQ(E::live, live);
  }
}

// The sizes above do straddle the limit.
TEST(ChainRelease, ItemSizesLieOnBothSidesOfTheSizeClassLimit) {
  const std::size_t limit = zarn::thread_manager().max_size;
  EXPECT_LT(zarn::list<sized_element<224>>::item_bytes, static_cast<int>(limit));
  EXPECT_GE(zarn::list<sized_element<256>>::item_bytes, static_cast<int>(limit));
}

}  // namespace
