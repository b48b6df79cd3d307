// SPDX-License-Identifier: MIT
// zarn::list<T> where code written for std::list names an allocator:
// allocator_type is zarn::allocator<T>, and every constructor that takes one
// builds what the same constructor of std::list<T, zarn::allocator<T>> builds
// from the same arguments, and what the form without the allocator builds
// (items from the calling thread's manager). At compile time: the forms
// declared as std::list's (explicit where its are, noexcept where either
// standard library's are), the allocator traits and deduction; at run time:
// one table of forms and sizes beside std::list, the clean-up when an element
// copy throws, get_allocator() in generic code, and uses-allocator
// construction through std::scoped_allocator_adaptor.
#include <gtest/gtest.h>
#include <zarn/allocator.h>
#include <zarn/list.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <list>
#include <memory>
#include <scoped_allocator>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/instance_tracker.h"
#include "list_test_helpers.h"

namespace {

using list_test::bytes_in_use;
using list_test::counted_bytes;
using list_test::items_of;
using list_test::links_consistent;
using zarn_test::instance_tracker;

// ------------------------------------------------------------- compile time

template <class T>
constexpr bool allocator_types_as_std_code_reads_them() {
  using L = zarn::list<T>;
  using A = typename L::allocator_type;
  using traits = std::allocator_traits<A>;
  constexpr bool get_allocator_as_std = noexcept(std::declval<const L&>().get_allocator()) &&
                                        std::is_same_v<decltype(std::declval<const L&>().get_allocator()), A>;
  return std::is_same_v<A, zarn::allocator<T>> && get_allocator_as_std &&
         // The container requirements: the allocator's types are the list's.
         std::is_same_v<typename traits::value_type, typename L::value_type> &&
         std::is_same_v<typename traits::pointer, typename L::pointer> &&
         std::is_same_v<typename traits::const_pointer, typename L::const_pointer> &&
         std::is_same_v<typename traits::size_type, typename L::size_type> &&
         std::is_same_v<typename traits::difference_type, typename L::difference_type> &&
         traits::is_always_equal::value &&
         // Rebound to another element type: that list's allocator_type.
         std::is_same_v<typename traits::template rebind_alloc<std::string>, zarn::list<std::string>::allocator_type> &&
         std::is_same_v<typename traits::template rebind_traits<long>::allocator_type, zarn::allocator<long>> &&
         // Uses-allocator construction (std::scoped_allocator_adaptor's, for
         // one) passes the allocator down.
         std::uses_allocator<L, A>::value && std::uses_allocator<L, zarn::allocator<char>>::value;
}
static_assert(allocator_types_as_std_code_reads_them<int>());
static_assert(allocator_types_as_std_code_reads_them<std::string>());
static_assert(allocator_types_as_std_code_reads_them<std::unique_ptr<int>>());

// How the constructor of C for these arguments is declared: whether there is
// one, whether it is noexcept, and whether copy-list-initialisation ({args...}
// where a C is expected) may use it, which an explicit one refuses.
template <class C>
void take(C);

template <class C, class... Args>
struct form_of {
  static constexpr bool exists = std::is_constructible_v<C, Args...>;
  static constexpr bool nothrow = std::is_nothrow_constructible_v<C, Args...>;
  static constexpr bool implicit = requires(Args && ... args) { take<C>({std::forward<Args>(args)...}); };
};

using int_allocator = zarn::allocator<int>;
using int_iterator = std::vector<int>::const_iterator;
template <class L>
using with_allocator = form_of<L, const int_allocator&>;
template <class L>
using count_with_allocator = form_of<L, std::size_t, const int_allocator&>;
template <class L>
using count_value_with_allocator = form_of<L, std::size_t, const int&, const int_allocator&>;
template <class L>
using iterators_with_allocator = form_of<L, int_iterator, int_iterator, const int_allocator&>;
template <class L>
using copy_with_allocator = form_of<L, const L&, const int_allocator&>;
template <class L>
using move_with_allocator = form_of<L, L&&, const int_allocator&>;
template <class L>
using braced_with_allocator = form_of<L, std::initializer_list<int>, const int_allocator&>;
// An allocator of another value type converts, as it does for std::list.
template <class L>
using count_with_long_allocator = form_of<L, std::size_t, zarn::allocator<long>>;

// zarn::list<int>'s form F is declared as std::list<int, zarn::allocator<int>>'s:
// it exists, is explicit exactly where std::list's is, and is noexcept at
// least where this standard library's is.
template <template <class> class F>
constexpr bool declared_as_std() {
  using Z = F<zarn::list<int>>;
  using S = F<std::list<int, int_allocator>>;
  return Z::exists && S::exists && Z::implicit == S::implicit && (Z::nothrow || !S::nothrow);
}
static_assert(declared_as_std<with_allocator>());
static_assert(declared_as_std<count_with_allocator>());
static_assert(declared_as_std<count_value_with_allocator>());
static_assert(declared_as_std<iterators_with_allocator>());
static_assert(declared_as_std<copy_with_allocator>());
static_assert(declared_as_std<move_with_allocator>());
static_assert(declared_as_std<braced_with_allocator>());
static_assert(declared_as_std<count_with_long_allocator>());
// As std::list's: the two that make an empty list or n default elements are
// explicit, the others are not.
static_assert(!with_allocator<zarn::list<int>>::implicit && !count_with_allocator<zarn::list<int>>::implicit);
static_assert(count_value_with_allocator<zarn::list<int>>::implicit &&
              iterators_with_allocator<zarn::list<int>>::implicit && copy_with_allocator<zarn::list<int>>::implicit &&
              move_with_allocator<zarn::list<int>>::implicit && braced_with_allocator<zarn::list<int>>::implicit);
// The two that make no item cannot fail, as libstdc++ declares them (libc++ 14
// leaves both without noexcept); those that make items can.
static_assert(with_allocator<zarn::list<int>>::nothrow && move_with_allocator<zarn::list<int>>::nothrow);
static_assert(!count_with_allocator<zarn::list<int>>::nothrow && !copy_with_allocator<zarn::list<int>>::nothrow);
// A move-only element type: the forms that copy nothing are there, noexcept
// as for any other.
static_assert(move_with_allocator<zarn::list<std::unique_ptr<int>>>::nothrow);
static_assert(
    form_of<zarn::list<std::unique_ptr<int>>, std::size_t, const zarn::allocator<std::unique_ptr<int>>&>::exists);

// Deduction with an allocator gives the value type std::list's guide gives.
static_assert(
    std::is_same_v<decltype(zarn::list(std::declval<int_iterator>(), std::declval<int_iterator>(), int_allocator())),
                   zarn::list<int>>);
static_assert(std::is_same_v<decltype(std::list(std::declval<int_iterator>(), std::declval<int_iterator>(),
                                                int_allocator()))::value_type,
                             int>);
static_assert(std::is_same_v<decltype(zarn::list(std::declval<std::string::const_iterator>(),
                                                 std::declval<std::string::const_iterator>(), zarn::allocator<char>())),
                             zarn::list<char>>);

// ------------------------------------------------------------- run time

template <class T>
T make(int v) {
  if constexpr (std::is_same_v<T, std::string>)
    return "v" + std::to_string(v);
  else
    return T(v);
}

template <class T>
std::vector<T> values_for(std::size_t n) {
  std::vector<T> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(make<T>(static_cast<int>(3 * i + 1)));
  return v;
}

template <class T>
int key_of(const T& /*x*/) {
  return 7;
}

template <class L>
constexpr bool is_zarn_list = std::is_base_of_v<zarn::dlist, L>;

enum class form { allocator_only, count, count_value, iterators, iterator_sentinel, braced, copy, move };

struct form_case {
  const char* name;
  form f;
};
constexpr form_case forms[] = {
    {"(alloc)", form::allocator_only},
    {"(n, alloc)", form::count},
    {"(n, value, alloc)", form::count_value},
    {"(first, last, alloc)", form::iterators},
    {"(iterator, sentinel, alloc)", form::iterator_sentinel},
    {"({...}, alloc)", form::braced},
    {"(const list&, alloc)", form::copy},
    {"(list&&, alloc)", form::move},
};

// An L made by form f from v (and from source for the copy and the move),
// with rest as the last arguments: the allocator, or nothing for the form
// without it. std::list, which takes no sentinel, gets the iterator and
// sentinel as common iterators.
template <class L, class... Rest>
L build(form f, const std::vector<typename L::value_type>& v, L& source, const Rest&... rest) {
  using T = typename L::value_type;
  const int n = static_cast<int>(v.size());
  switch (f) {
    case form::allocator_only:
      return L(rest...);
    case form::count:
      return L(v.size(), rest...);
    case form::count_value:
      return L(v.size(), make<T>(n), rest...);
    case form::iterators:
      return L(v.begin(), v.end(), rest...);
    case form::iterator_sentinel: {
      const std::counted_iterator first(v.begin(), static_cast<std::ptrdiff_t>(v.size()));
      if constexpr (is_zarn_list<L>) {
        return L(first, std::default_sentinel, rest...);
      } else {
        using common = std::common_iterator<std::remove_const_t<decltype(first)>, std::default_sentinel_t>;
        return L(common(first), common(std::default_sentinel), rest...);
      }
    }
    case form::braced:
      return L({make<T>(n), make<T>(n + 1), make<T>(n)}, rest...);
    case form::copy:
      return L(std::as_const(source), rest...);
    case form::move:
      return L(std::move(source), rest...);
  }
  return L(rest...);
}

template <class T>
class ListAllocatorForms : public ::testing::Test {};

using element_types = ::testing::Types<int, std::string, instance_tracker>;
TYPED_TEST_SUITE(ListAllocatorForms, element_types);

// Each form with an allocator against std::list's with the same arguments and
// against zarn::list's form without it: the same elements, a consistent
// chain, equal allocators, the same items taken from the calling thread's
// manager (none for the move, which takes the source's chain over), and the
// key function carried by the copy and the move as without an allocator.
TYPED_TEST(ListAllocatorForms, BuildWhatStdListAndTheFormWithoutItBuild) {
  using T = TypeParam;
  using Z = zarn::list<T>;
  using S = std::list<T, zarn::allocator<T>>;
  const zarn::allocator<T> a;
  instance_tracker::reset();
  const auto start = bytes_in_use();
  for (const form_case& c : forms) {
    for (std::size_t n = 0; n <= 5; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", n = " + std::to_string(n));
      const std::vector<T> v = values_for<T>(n);
      Z source(v.begin(), v.end());
      Z plain_source(v.begin(), v.end());
      S std_source(v.begin(), v.end());
      source.key_function = key_of<T>;
      plain_source.key_function = key_of<T>;
      const auto source_items = items_of(source);

      const auto before = bytes_in_use();
      Z z = build(c.f, v, source, a);
      const auto z_bytes = bytes_in_use() - before;
      Z plain = build(c.f, v, plain_source);
      const auto plain_bytes = bytes_in_use() - before - z_bytes;
      const S s = build(c.f, v, std_source, a);

      EXPECT_EQ(std::vector<T>(z.begin(), z.end()), std::vector<T>(s.begin(), s.end()));
      EXPECT_EQ(z.size(), s.size());
      EXPECT_TRUE(z == plain);
      EXPECT_TRUE(links_consistent(z));
      EXPECT_TRUE(z.get_allocator() == a);
      EXPECT_TRUE(z.get_allocator() == s.get_allocator());
      EXPECT_EQ(z_bytes, plain_bytes);
      const bool from_source = c.f == form::copy || c.f == form::move;
      const typename Z::key_function_type key = key_of<T>;
      EXPECT_EQ(z.key_function, from_source ? key : nullptr);
      if (c.f == form::move) {
        EXPECT_TRUE(items_of(z) == source_items);
        EXPECT_TRUE(source.empty());
        EXPECT_TRUE(links_consistent(source));
        EXPECT_EQ(z_bytes, 0u);
      } else {
        EXPECT_EQ(z_bytes, counted_bytes(z.size() * Z::item_bytes));
        EXPECT_EQ(std::vector<T>(source.begin(), source.end()), v);
      }
    }
  }
  EXPECT_EQ(bytes_in_use(), start);
  EXPECT_EQ(instance_tracker::live, 0);
  EXPECT_EQ(instance_tracker::faults, 0);
}

// The forms that copy elements, when the k-th copy throws: the exception
// leaves the constructor with every element made so far destroyed and every
// item given back, and the source as it was.
TEST(ListAllocator, AThrowingElementCopyLeavesNothingBehind) {
  using Z = zarn::list<instance_tracker>;
  const zarn::allocator<instance_tracker> a;
  instance_tracker::reset();
  const std::vector<instance_tracker> v = values_for<instance_tracker>(3);
  for (const form_case& c : forms) {
    if (c.f == form::allocator_only || c.f == form::count || c.f == form::move) continue;
    for (long k = 0; k < 3; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", copy " + std::to_string(k) + " throws");
      Z source(v.begin(), v.end());
      const long live = instance_tracker::live;
      const auto before = bytes_in_use();
      instance_tracker::transfers_left = k;
      EXPECT_THROW(static_cast<void>(build(c.f, v, source, a)), zarn_test::transfer_failed);
      instance_tracker::transfers_left = -1;
      EXPECT_EQ(instance_tracker::live, live);
      EXPECT_EQ(bytes_in_use(), before);
      EXPECT_EQ(std::vector<instance_tracker>(source.begin(), source.end()), v);
      EXPECT_TRUE(links_consistent(source));
    }
  }
  EXPECT_EQ(instance_tracker::faults, 0);
}

TEST(ListAllocator, DeductionWithAnAllocatorAgreesWithStdList) {
  const zarn::allocator<std::string> a;
  const std::vector<std::string> words{"a", "b", "c"};
  zarn::list z(words.begin(), words.end(), a);
  std::list s(words.begin(), words.end(), a);
  static_assert(std::is_same_v<decltype(z), zarn::list<std::string>>);
  static_assert(std::is_same_v<decltype(s), std::list<std::string, zarn::allocator<std::string>>>);
  EXPECT_TRUE(std::equal(z.begin(), z.end(), s.begin(), s.end()));

  // A single-pass range, and an iterator with its sentinel.
  std::istringstream in("3 1 4");
  const std::istream_iterator<int> first(in);
  const std::istream_iterator<int> last;
  zarn::list read(first, last, zarn::allocator<int>());
  static_assert(std::is_same_v<decltype(read), zarn::list<int>>);
  EXPECT_EQ(list_test::to_vector(read), (std::vector<int>{3, 1, 4}));
  zarn::list counted(std::counted_iterator(words.begin(), 2), std::default_sentinel, a);
  static_assert(std::is_same_v<decltype(counted), zarn::list<std::string>>);
  EXPECT_EQ(list_test::to_vector(counted), (std::vector<std::string>{"a", "b"}));

  // The forms whose element type shows in an argument deduce as std::list's.
  zarn::list copies(3, 2.5, zarn::allocator<double>());
  std::list std_copies(3, 2.5, zarn::allocator<double>());
  static_assert(std::is_same_v<decltype(copies)::value_type, decltype(std_copies)::value_type>);
  zarn::list braced({1, 2}, zarn::allocator<int>());
  std::list std_braced({1, 2}, zarn::allocator<int>());
  static_assert(std::is_same_v<decltype(braced)::value_type, decltype(std_braced)::value_type>);
  zarn::list copy(braced, zarn::allocator<int>());
  zarn::list moved(std::move(braced), zarn::allocator<int>());
  static_assert(std::is_same_v<decltype(copy), zarn::list<int>> && std::is_same_v<decltype(moved), zarn::list<int>>);
  EXPECT_EQ(list_test::to_vector(copies), (std::vector<double>{2.5, 2.5, 2.5}));
  EXPECT_EQ(list_test::to_vector(copy), (std::vector<int>{1, 2}));
  EXPECT_EQ(list_test::to_vector(moved), (std::vector<int>{1, 2}));
}

// std::allocator<U> is stateless and always equal, as zarn::allocator is:
// every form that takes an allocator takes it too, deduction included.
static_assert(form_of<zarn::list<int>, const std::allocator<int>&>::exists &&
              form_of<zarn::list<int>, std::size_t, std::allocator<int>>::exists &&
              form_of<zarn::list<int>, std::size_t, const int&, std::allocator<long>>::exists &&
              form_of<zarn::list<int>, int_iterator, int_iterator, std::allocator<int>>::exists &&
              form_of<zarn::list<int>, const zarn::list<int>&, std::allocator<int>>::exists &&
              form_of<zarn::list<int>, zarn::list<int>&&, std::allocator<int>>::nothrow &&
              form_of<zarn::list<int>, std::initializer_list<int>, std::allocator<int>>::exists);

TEST(ListAllocator, StdAllocatorIsTakenByEveryFormThatTakesOne) {
  // The two forms of libstdc++'s cons/deduction.cc.
  const unsigned a[] = {5, 7};
  zarn::list<unsigned> l(a, a + 2, std::allocator<unsigned>());
  EXPECT_EQ(list_test::to_vector(l), (std::vector<unsigned>{5, 7}));
  zarn::list d(1U, 2L, std::allocator<long>());
  static_assert(std::is_same_v<decltype(d), zarn::list<long>>);
  EXPECT_EQ(list_test::to_vector(d), (std::vector<long>{2}));

  zarn::list deduced(a, a + 2, std::allocator<unsigned>());
  static_assert(std::is_same_v<decltype(deduced), zarn::list<unsigned>>);
  const std::allocator<int> s;
  const zarn::list<int> empty(s);
  const zarn::list<int> zeros(3, s);
  zarn::list<int> braced({1, 2}, s);
  const zarn::list<int> copy(braced, s);
  const zarn::list<int> moved(std::move(braced), s);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(list_test::to_vector(zeros), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(list_test::to_vector(copy), (std::vector<int>{1, 2}));
  EXPECT_EQ(list_test::to_vector(moved), (std::vector<int>{1, 2}));
  EXPECT_TRUE(braced.empty());
}

// What generic code written for std::list does with a container's allocator:
// a vector of the same value type on a copy of it, and a node type of its own
// through the allocator rebound, constructed and destroyed through the
// traits. The values it reads back, the bytes it asked for, and the bytes
// its memory took from the calling thread's manager while it held it.
struct allocator_use {
  std::vector<int> buffered;
  int node_value = 0;
  std::uint64_t asked_bytes = 0;
  std::uint64_t held_bytes = 0;
  bool operator==(const allocator_use&) const = default;
};

template <class C>
allocator_use use_allocator_of(const C& c) {
  using A = typename C::allocator_type;
  using value_type = typename C::value_type;
  struct node {
    node* next;
    value_type value;
  };
  using node_allocator = typename std::allocator_traits<A>::template rebind_alloc<node>;
  using node_traits = std::allocator_traits<node_allocator>;
  const auto before = bytes_in_use();
  allocator_use use;
  {
    const std::vector<value_type, A> buffer(c.begin(), c.end(), c.get_allocator());
    node_allocator nodes(c.get_allocator());
    node* p = node_traits::allocate(nodes, 1);
    node_traits::construct(nodes, p, node{nullptr, buffer.back()});
    // Each request counted as the size class that serves it.
    use.asked_bytes = zarn::detail::allocator_class(buffer.size() * sizeof(value_type)) +
                      zarn::detail::allocator_class(sizeof(node));
    use.held_bytes = bytes_in_use() - before;
    use.buffered.assign(buffer.begin(), buffer.end());
    use.node_value = p->value;
    node_traits::destroy(nodes, p);
    node_traits::deallocate(nodes, p, 1);
  }
  EXPECT_EQ(bytes_in_use(), before);
  return use;
}

TEST(ListAllocator, GetAllocatorServesGenericCodeAsStdListsDoes) {
  const zarn::list<int> z{5, 6, 7};
  const std::list<int, zarn::allocator<int>> s{5, 6, 7};
  // Every allocator_type compares equal: of other lists, rebound, std::list's.
  EXPECT_TRUE(z.get_allocator() == zarn::list<int>().get_allocator());
  EXPECT_TRUE(z.get_allocator() == s.get_allocator());
  EXPECT_TRUE(z.get_allocator() == zarn::list<std::string>().get_allocator());
  EXPECT_FALSE(z.get_allocator() != zarn::allocator<char>());
  EXPECT_TRUE(std::allocator_traits<zarn::list<int>::allocator_type>::select_on_container_copy_construction(
                  z.get_allocator()) == z.get_allocator());

  const allocator_use from_zarn = use_allocator_of(z);
  EXPECT_EQ(from_zarn.buffered, (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(from_zarn.node_value, 7);
  // The buffer and the node: from the manager, as std::list's allocator's.
  EXPECT_EQ(from_zarn.held_bytes, counted_bytes(from_zarn.asked_bytes));
  EXPECT_TRUE(from_zarn == use_allocator_of(s));
}

// A vector of lists on a std::scoped_allocator_adaptor constructs each list
// with the allocator as last argument (uses-allocator construction), which
// reaches every form, the copy and the move included; std::list's elements
// for the same calls are the same.
template <class V>
std::vector<std::vector<int>> emplace_each_form(V& lists) {
  using L = typename V::value_type;
  lists.reserve(8);
  const std::vector<int> v{4, 5};
  lists.emplace_back();
  lists.emplace_back(std::size_t{3});
  lists.emplace_back(std::size_t{2}, 7);
  lists.emplace_back(v.begin(), v.end());
  lists.emplace_back(std::initializer_list<int>{8, 9});
  L source{1, 2, 3};
  lists.push_back(source);
  lists.push_back(std::move(source));
  std::vector<std::vector<int>> out;
  out.reserve(lists.size());
  for (const L& l : lists) out.emplace_back(l.begin(), l.end());
  return out;
}

TEST(ListAllocator, ScopedAllocatorAdaptorConstructsListsWithTheirAllocator) {
  using Z = zarn::list<int>;
  using S = std::list<int, zarn::allocator<int>>;
  using z_outer = std::scoped_allocator_adaptor<zarn::allocator<Z>>;
  using s_outer = std::scoped_allocator_adaptor<zarn::allocator<S>>;
  static_assert(std::uses_allocator<Z, z_outer>::value && std::uses_allocator<S, s_outer>::value);
  const auto before = bytes_in_use();
  {
    std::vector<Z, z_outer> z_lists;
    std::vector<S, s_outer> s_lists;
    const auto z_out = emplace_each_form(z_lists);
    EXPECT_EQ(z_out, emplace_each_form(s_lists));
    EXPECT_EQ(z_out, (std::vector<std::vector<int>>{{}, {0, 0, 0}, {7, 7}, {4, 5}, {8, 9}, {1, 2, 3}, {1, 2, 3}}));
    for (const Z& l : z_lists) EXPECT_TRUE(links_consistent(l));
  }
  EXPECT_EQ(bytes_in_use(), before);
}

}  // namespace
