// SPDX-License-Identifier: MIT
// zarn::list<T> as a drop-in for std::list<T>: the member types and range
// concepts at compile time, then one table of the std::list operations that
// drives a zarn::list and a std::list side by side (from a fixed seed) for
// int, std::string, a move-only type and a type whose copies throw on
// command. After every step both pairs of lists must hold the same values
// and the operations must have answered the same. When an element copy
// throws, single-element insertions must leave the list exactly as it was
// (strong guarantee) and every other operation must leave valid lists that
// still own every live element (basic guarantee).
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <random>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/instance_tracker.h"
#include "list_test_helpers.h"

namespace {

using list_test::bytes_in_use;
using list_test::items_of;
using list_test::links_consistent;
using zarn_test::instance_tracker;

// ------------------------------------------------------------- compile time

template <class T>
constexpr bool same_member_types() {
  using Z = zarn::list<T>;
  using S = std::list<T>;
  return std::is_same_v<typename Z::value_type, typename S::value_type> &&
         std::is_same_v<typename Z::size_type, typename S::size_type> &&
         std::is_same_v<typename Z::difference_type, typename S::difference_type> &&
         std::is_same_v<typename Z::reference, typename S::reference> &&
         std::is_same_v<typename Z::const_reference, typename S::const_reference> &&
         std::is_same_v<typename Z::pointer, typename S::pointer> &&
         std::is_same_v<typename Z::const_pointer, typename S::const_pointer> &&
         std::is_same_v<std::iter_value_t<typename Z::iterator>, T> &&
         std::is_same_v<std::iter_reference_t<typename Z::iterator>, T&> &&
         std::is_same_v<std::iter_reference_t<typename Z::const_iterator>, const T&> &&
         std::is_same_v<std::iter_reference_t<typename Z::const_reverse_iterator>, const T&> &&
         std::is_convertible_v<typename Z::iterator, typename Z::const_iterator> &&
         !std::is_convertible_v<typename Z::const_iterator, typename Z::iterator>;
}
static_assert(same_member_types<int>());
static_assert(same_member_types<std::string>());
static_assert(same_member_types<std::unique_ptr<int>>());

template <class L>
constexpr bool is_bidirectional_sized_common() {
  return std::ranges::bidirectional_range<L> && std::ranges::common_range<L> && std::ranges::sized_range<L> &&
         std::ranges::bidirectional_range<const L> && std::ranges::common_range<const L> &&
         std::ranges::sized_range<const L> && !std::ranges::random_access_range<L>;
}
static_assert(is_bidirectional_sized_common<zarn::list<int>>());
static_assert(is_bidirectional_sized_common<zarn::list<std::unique_ptr<int>>>());

static_assert(std::is_nothrow_move_constructible_v<zarn::list<std::unique_ptr<int>>>);
static_assert(std::is_nothrow_move_assignable_v<zarn::list<std::unique_ptr<int>>>);
static_assert(std::is_nothrow_swappable_v<zarn::list<std::string>>);
// list(n) is explicit, as std::list's.
static_assert(!std::is_convertible_v<std::size_t, zarn::list<int>>);
static_assert(std::is_same_v<decltype(std::declval<const zarn::list<int>&>() <=> std::declval<const zarn::list<int>&>()),
                             std::strong_ordering>);

// Comparisons are declared as std::list's: == without a constraint, <=>
// wherever T has <. A T with only < gives a totally ordered list.
struct only_less {
  int v = 0;
  bool operator<(const only_less& y) const { return v < y.v; }
};
static_assert(std::totally_ordered<zarn::list<only_less>>);
static_assert(std::totally_ordered<zarn::list<int>>);
static_assert(std::is_same_v<decltype(std::declval<const zarn::list<only_less>&>() <=>
                                      std::declval<const zarn::list<only_less>&>()),
                             std::weak_ordering>);
static_assert(std::three_way_comparable<zarn::list<zarn::list<int>>>);

// A classic input iterator: iterator traits, no default constructor, so
// neither a std::input_iterator with itself as sentinel nor default-made.
class classic_input {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = int;
  using difference_type = std::ptrdiff_t;
  using pointer = const int*;
  using reference = const int&;
  explicit classic_input(const int* p) : p_(p) {}
  reference operator*() const { return *p_; }
  classic_input& operator++() {
    ++p_;
    return *this;
  }
  classic_input operator++(int) {
    classic_input old = *this;
    ++p_;
    return old;
  }
  friend bool operator==(const classic_input& x, const classic_input& y) { return x.p_ == y.p_; }

 private:
  const int* p_;
};
static_assert(!std::sentinel_for<classic_input, classic_input>);

// list l(first, last) deduces the value type, as std::list's deduction guide.
static_assert(std::is_same_v<decltype(zarn::list(std::declval<std::vector<int>::iterator>(),
                                                 std::declval<std::vector<int>::iterator>())),
                             zarn::list<int>>);
static_assert(std::is_same_v<decltype(zarn::list(std::declval<std::string::const_iterator>(),
                                                 std::declval<std::string::const_iterator>())),
                             zarn::list<char>>);
static_assert(std::is_same_v<decltype(zarn::list(std::declval<classic_input>(), std::declval<classic_input>())),
                             zarn::list<int>>);

TEST(ListInterface, ClassicInputIteratorsAndDeduction) {
  const int values[] = {3, 1, 4, 1, 5};
  const classic_input first(values);
  const classic_input last(values + 5);
  zarn::list<int> built(first, last);
  EXPECT_EQ(list_test::to_vector(built), (std::vector<int>{3, 1, 4, 1, 5}));
  zarn::list<int> l{9};
  l.assign(first, last);
  EXPECT_EQ(list_test::to_vector(l), (std::vector<int>{3, 1, 4, 1, 5}));
  auto at = l.insert(std::next(l.begin()), classic_input(values + 3), last);
  EXPECT_EQ(*at, 1);
  EXPECT_EQ(list_test::to_vector(l), (std::vector<int>{3, 1, 5, 1, 4, 1, 5}));
  EXPECT_TRUE(links_consistent(l));

  const std::vector<std::string> words{"a", "b"};
  zarn::list deduced(words.begin(), words.end());
  static_assert(std::is_same_v<decltype(deduced), zarn::list<std::string>>);
  EXPECT_EQ(deduced.back(), "b");
  zarn::list from_classic(first, last);
  EXPECT_EQ(from_classic.size(), 5u);
  zarn::list copies(3, 2.5);
  static_assert(std::is_same_v<decltype(copies), zarn::list<double>>);

  zarn::list<only_less> a;
  zarn::list<only_less> b;
  a.push_back({1});
  b.push_back({2});
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b >= a);
  EXPECT_TRUE((a <=> a) == 0);
}

// ---------------------------------------------------------- element types

// Holds its value on the heap; cannot be copied.
struct move_only {
  std::unique_ptr<int> p;
  move_only() = default;
  explicit move_only(int v) : p(std::make_unique<int>(v)) {}
  int value() const { return p ? *p : -1; }
  friend bool operator==(const move_only& x, const move_only& y) { return x.value() == y.value(); }
  friend bool operator<(const move_only& x, const move_only& y) { return x.value() < y.value(); }
};

template <class T>
T make(int v) {
  if constexpr (std::is_same_v<T, int>)
    return v;
  else if constexpr (std::is_same_v<T, std::string>)
    return "v" + std::to_string(v);
  else
    return T(v);
}

// What emplace builds an element from: the int itself, except for strings.
template <class T>
auto emplace_argument(int v) {
  if constexpr (std::is_same_v<T, std::string>)
    return make<T>(v);
  else
    return v;
}

int value_of(int x) { return x; }
int value_of(const std::string& s) { return s.empty() ? -1 : std::stoi(s.substr(1)); }
int value_of(const move_only& m) { return m.value(); }
int value_of(const instance_tracker& t) { return t.value; }

template <class L>
std::vector<int> values(const L& l) {
  std::vector<int> v;
  for (const auto& x : l) v.push_back(value_of(x));
  return v;
}

// ------------------------------------------------------- the operation table

// The arguments of one step, drawn once and given to both lists. Positions
// are indices, turned into iterators of each list.
struct step_args {
  std::size_t pos, first, last, other_pos, n;
  int v, w;
};

enum op : int {
  push_back_copy, push_front_copy, push_back_move, emplace_back, emplace_front, emplace_mid, insert_copy,
  insert_move,  // the single-element insertions: strong guarantee
  insert_n, insert_range, insert_braced, pop_front, pop_back, erase_one, erase_range, remove_value, remove_if_odd,
  erase_free, erase_if_free, unique_plain, unique_parity, sort_plain, sort_greater, merge_plain, merge_greater,
  merge_rvalue, splice_all, splice_one, splice_range, splice_inside, resize_default, resize_value, assign_n,
  assign_range, assign_braced, swap_member, swap_free, reverse_all, clear_all, copy_assign, move_assign,
  braced_assign, copy_construct, construct_n, construct_n_value, compare, op_count
};

constexpr bool single_insertion(int o) { return o <= insert_move; }

// The operations that copy elements (unavailable for a move-only T).
constexpr bool copies(int o) {
  switch (o) {
    case push_back_copy: case push_front_copy: case insert_copy: case insert_n: case insert_range: case insert_braced:
    case resize_value: case assign_n: case assign_range: case assign_braced: case copy_assign: case braced_assign:
    case copy_construct: case construct_n_value:
      return true;
    default:
      return false;
  }
}

template <class L>
typename L::iterator at(L& l, std::size_t i) {
  return std::next(l.begin(), static_cast<std::ptrdiff_t>(std::min(i, l.size())));
}

template <class L>
long distance_from_begin(L& l, typename L::const_iterator it) {
  return static_cast<long>(std::distance(l.cbegin(), it));
}

long ordering_code(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }
long ordering_code(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }
// The sign of l <=> r; from < for a standard library whose list has no <=>
// (libc++ 14), so that the reference answers all the same.
template <class L>
long three_way_code(const L& l, const L& r) {
  if constexpr (requires { l <=> r; })
    return ordering_code(l <=> r);
  else
    return l < r ? -1 : r < l ? 1 : 0;
}

// Applies operation o to l (and its partner list o_l) with the std::list
// interface; what the operation answered, as a number.
template <class L>
long apply(int o, L& l, L& other, const step_args& a) {
  using T = typename L::value_type;
  const std::size_t size = l.size();
  if constexpr (!std::copy_constructible<T>) {
    if (copies(o)) return 0;
  } else {
    switch (o) {
      case push_back_copy: {
        const T x = make<T>(a.v);
        l.push_back(x);
        return 0;
      }
      case push_front_copy: {
        const T x = make<T>(a.v);
        l.push_front(x);
        return 0;
      }
      case insert_copy: {
        const T x = make<T>(a.v);
        return distance_from_begin(l, l.insert(at(l, a.pos), x));
      }
      case insert_n:
        return distance_from_begin(l, l.insert(at(l, a.pos), a.n % 4, make<T>(a.v)));
      case insert_range: {
        // Arrays, not vectors, as sources: built in place, so only the list
        // copies (and may throw), and a throwing copy in a standard library's
        // vector constructor cannot be charged to the list (libc++ 14 leaks
        // the elements made before it).
        const std::array<T, 3> src{make<T>(a.v), make<T>(a.w), make<T>(a.v + 1)};
        return distance_from_begin(l, l.insert(at(l, a.pos), src.begin(), src.begin() + static_cast<long>(a.n % 4)));
      }
      case insert_braced:
        return distance_from_begin(l, l.insert(at(l, a.pos), {make<T>(a.v), make<T>(a.w)}));
      case resize_value:
        l.resize(a.n % 12, make<T>(a.v));
        return 0;
      case assign_n:
        l.assign(a.n % 6, make<T>(a.v));
        return 0;
      case assign_range: {
        const std::array<T, 2> src{make<T>(a.w), make<T>(a.v)};
        l.assign(src.begin(), src.end());
        return 0;
      }
      case assign_braced:
        l.assign({make<T>(a.v), make<T>(a.v), make<T>(a.w)});
        return 0;
      case copy_assign:
        l = other;
        return 0;
      case braced_assign:
        l = {make<T>(a.w), make<T>(a.v)};
        return 0;
      case copy_construct:
        l = L(other);
        return 0;
      case construct_n_value:
        l = L(a.n % 5, make<T>(a.w));
        return 0;
      default:
        break;
    }
  }
  switch (o) {
    case push_back_move:
      l.push_back(make<T>(a.v));
      return 0;
    case emplace_back:
      return value_of(l.emplace_back(emplace_argument<T>(a.v)));
    case emplace_front:
      return value_of(l.emplace_front(emplace_argument<T>(a.v)));
    case emplace_mid:
      return distance_from_begin(l, l.emplace(at(l, a.pos), emplace_argument<T>(a.v)));
    case insert_move:
      return distance_from_begin(l, l.insert(at(l, a.pos), make<T>(a.v)));
    case pop_front:
      if (size > 0) l.pop_front();
      return 0;
    case pop_back:
      if (size > 0) l.pop_back();
      return 0;
    case erase_one:
      return size > 0 ? distance_from_begin(l, l.erase(at(l, a.pos % size))) : 0;
    case erase_range: {
      const std::size_t f = std::min(a.first, a.last), t = std::max(a.first, a.last);
      return distance_from_begin(l, l.erase(at(l, f), at(l, t)));
    }
    case remove_value:
      return static_cast<long>(l.remove(make<T>(a.v)));
    case remove_if_odd:
      return static_cast<long>(l.remove_if([](const T& x) { return value_of(x) % 2 != 0; }));
    case erase_free:
      return static_cast<long>(erase(l, make<T>(a.w)));
    case erase_if_free:
      return static_cast<long>(erase_if(l, [&a](const T& x) { return value_of(x) < a.v; }));
    case unique_plain:
      return static_cast<long>(l.unique());
    case unique_parity:
      return static_cast<long>(l.unique([](const T& x, const T& y) { return value_of(x) % 2 == value_of(y) % 2; }));
    case sort_plain:
      l.sort();
      return 0;
    case sort_greater:
      l.sort([](const T& x, const T& y) { return y < x; });
      return 0;
    case merge_plain:
      l.sort();
      other.sort();
      l.merge(other);
      return 0;
    case merge_greater: {
      auto greater = [](const T& x, const T& y) { return y < x; };
      l.sort(greater);
      other.sort(greater);
      l.merge(other, greater);
      return 0;
    }
    case merge_rvalue:
      l.sort();
      other.sort();
      l.merge(std::move(other));
      return 0;
    case splice_all:
      l.splice(at(l, a.pos), other);
      return 0;
    case splice_one:
      if (!other.empty()) l.splice(at(l, a.pos), other, at(other, a.other_pos % other.size()));
      return 0;
    case splice_range: {
      const std::size_t f = std::min(a.first, a.last), t = std::max(a.first, a.last);
      l.splice(at(l, a.pos), other, at(other, f), at(other, t));
      return 0;
    }
    case splice_inside: {
      // [f, t) moved in front of a position outside it.
      const std::size_t f = std::min(a.first, a.last) % (size + 1), t = std::min(std::max(a.first, a.last), size);
      if (f >= t) return 0;
      const std::size_t p = a.pos % (size + 1);
      if (p >= f && p < t) return 0;  // inside the range: not allowed
      l.splice(at(l, p), l, at(l, f), at(l, t));
      return 0;
    }
    case resize_default:
      l.resize(a.n % 12);
      return 0;
    case swap_member:
      l.swap(other);
      return 0;
    case swap_free:
      swap(l, other);
      return 0;
    case reverse_all:
      l.reverse();
      return 0;
    case clear_all:
      if (a.n % 3 == 0) l.clear();
      return 0;
    case move_assign:
      l = std::move(other);
      other.clear();  // a moved-from list is valid but unspecified
      return 0;
    case construct_n:
      l = L(a.n % 5);
      return 0;
    case compare:
      return three_way_code(l, other) * 10 + (l == other) + 2 * (l < other) + 4 * (l >= other);
    default:
      return 0;
  }
}

template <class T>
class ListConformance : public ::testing::Test {};

using element_types = ::testing::Types<int, std::string, move_only, instance_tracker>;
TYPED_TEST_SUITE(ListConformance, element_types);

TYPED_TEST(ListConformance, AgreesWithStdListStepByStep) {
  using T = TypeParam;
  constexpr bool throws_on_command = std::is_same_v<T, instance_tracker>;
  instance_tracker::reset();
  const auto start = bytes_in_use();
  {
    zarn::list<T> z, zo;
    std::list<T> s, so;
    std::mt19937 random(20250613);
    auto draw = [&](std::size_t bound) { return static_cast<std::size_t>(random() % (bound + 1)); };
    int throws = 0;
    for (int step = 0; step < 4000; ++step) {
      const int o = static_cast<int>(random() % op_count);
      const std::size_t size = s.size();
      const step_args a{draw(size), draw(size), draw(size), draw(so.size() + 1), draw(20),
                        static_cast<int>(random() % 12), static_cast<int>(random() % 12)};
      // Keep the lists short enough for every operation to stay cheap.
      const int op_now = size > 40 ? static_cast<int>(resize_default) : o;
      SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op_now));
      const std::vector<int> before = values(z);
      const auto items_before = items_of(z);
      bool threw = false;
      long z_answer = 0;
      if constexpr (throws_on_command) {
        instance_tracker::transfers_left = static_cast<long>(random() % 3) - 1 + (step % 2);
      }
      try {
        z_answer = apply(op_now, z, zo, a);
      } catch (const zarn_test::transfer_failed&) {
        threw = true;
      }
      if constexpr (throws_on_command) instance_tracker::transfers_left = -1;
      ASSERT_TRUE(links_consistent(z));
      ASSERT_TRUE(links_consistent(zo));
      if (threw) {
        ++throws;
        if (single_insertion(op_now)) {
          EXPECT_EQ(values(z), before);
          EXPECT_TRUE(items_of(z) == items_before);
        }
        // Basic guarantee: every live element is owned by one of the lists.
        if constexpr (throws_on_command) {
          ASSERT_EQ(instance_tracker::live, static_cast<long>(z.size() + zo.size() + s.size() + so.size()));
        }
        // Carry on from where zarn::list stands.
        s.clear();
        so.clear();
        for (const T& x : z) s.push_back(make<T>(value_of(x)));
        for (const T& x : zo) so.push_back(make<T>(value_of(x)));
        continue;
      }
      const long s_answer = apply(op_now, s, so, a);
      EXPECT_EQ(z_answer, s_answer);
      ASSERT_EQ(values(z), values(s));
      ASSERT_EQ(values(zo), values(so));
      ASSERT_EQ(z.size(), s.size());
      ASSERT_EQ(zo.size(), so.size());
    }
    if constexpr (throws_on_command) {
      EXPECT_GT(throws, 100);
    }
  }
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
  EXPECT_EQ(bytes_in_use(), start);
}

}  // namespace
