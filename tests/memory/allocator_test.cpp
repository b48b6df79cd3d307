// SPDX-License-Identifier: MIT
// zarn::allocator and the manager's memory resource: the allocator
// requirements, the standard containers on the manager with its figures
// coming back, alignment on every route, and the errors.
#include <gtest/gtest.h>
#include <zarn/allocator.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <forward_list>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "failing_mappings.h"
#include "memory_test_helpers.h"

namespace {

// Its alignment of 64 exceeds that of max_align_t, so it exercises the over-aligned route. Size
// equals alignment, so in an array whose start is aligned each element is aligned too.
struct alignas(64) cache_line {
  unsigned char bytes[64];
};

// The allocator requirements, at compile time.
using traits = std::allocator_traits<zarn::allocator<int>>;
static_assert(std::is_same_v<traits::value_type, int>);
static_assert(std::is_same_v<traits::pointer, int*>);
static_assert(std::is_same_v<traits::size_type, std::size_t>);
// Memory taken through one instance may be given back through another, which lets containers
// exchange or take over buffers without comparing allocators.
static_assert(traits::is_always_equal::value);
static_assert(traits::propagate_on_container_move_assignment::value);
static_assert(std::is_same_v<traits::rebind_alloc<double>, zarn::allocator<double>>);
static_assert(std::is_same_v<traits::rebind_alloc<cache_line>, zarn::allocator<cache_line>>);
static_assert(std::is_same_v<std::allocator_traits<zarn::allocator<double>>::rebind_alloc<int>, zarn::allocator<int>>);
static_assert(std::is_trivially_copyable_v<zarn::allocator<int>>);
static_assert(std::is_empty_v<zarn::allocator<int>>);
static_assert(std::is_nothrow_default_constructible_v<zarn::allocator<int>>);
static_assert(std::is_nothrow_copy_constructible_v<zarn::allocator<int>>);
// Node-based containers convert the allocator they are given to one for their node type; this
// conversion must compile and must not throw.
static_assert(std::is_nothrow_constructible_v<zarn::allocator<int>, const zarn::allocator<cache_line>&>);
// The operand of noexcept is not evaluated, so no null pointer is really given back here.
static_assert(noexcept(std::declval<zarn::allocator<int>&>().deallocate(nullptr, 1)));
static_assert(zarn::allocator<int>() == zarn::allocator<cache_line>());
static_assert(!(zarn::allocator<int>() != zarn::allocator<double>()));
// The limit keeps an array's byte size within PTRDIFF_MAX. With 64-bit sizes that is 2^57 - 1
// lines.
static_assert(zarn::allocator<cache_line>::max_size() == static_cast<std::size_t>(PTRDIFF_MAX) / 64);

// The calling thread's manager as the tests compare it: bytes in use, chunks
// in use per class, and the large pieces.
struct figures {
  std::int64_t bytes_in_use = 0;
  // Class i is stored at index i - 1, because class 0 holds the figures of the large pieces and is
  // read separately.
  std::vector<std::int64_t> used;
  std::int64_t large_pieces = 0;
  std::int64_t large_bytes = 0;

  // The figures belong to the calling thread's manager, so two snapshots can be compared only if
  // the same thread took both.
  static figures now() {
    const zarn::memory_manager& m = zarn::thread_manager();
    figures f;
    f.bytes_in_use = m.bytes_in_use();
    for (std::size_t i = 1; i <= m.max_size; ++i) f.used.push_back(m.class_counts(static_cast<long>(i)).used);
    f.large_pieces = m.class_counts(0).blocks;
    f.large_bytes = m.class_counts(0).bytes;
    return f;
  }
  bool operator==(const figures&) const = default;
};

// Compares member by member, unlike operator==, so that a failure tells which figure did not come
// back. The checks are non-fatal, and one run can report several differences.
void expect_same(const figures& after, const figures& before) {
  EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
  EXPECT_EQ(after.large_pieces, before.large_pieces);
  EXPECT_EQ(after.large_bytes, before.large_bytes);
  EXPECT_TRUE(after.used == before.used) << "chunks in use per class differ";
}

template <class T>
using zalloc = zarn::allocator<T>;

// One container case: builds a container, works on it, checks its contents
// and returns the figures while it lives.
struct container_case {
  const char* name;
  // The returned snapshot is built before the function's locals are destroyed, so it still
  // includes the container's memory.
  figures (*run)();
};

// The cases rely on 3000 having no factor in common with 7, so that i * 7 % n meets each key once,
// and on its being divisible by 2, 3 and 4, so that the expected sizes are exact.
constexpr int n = 3000;

const container_case container_cases[] = {
    {"map",
     [] {
       std::map<int, std::string, std::less<>, zalloc<std::pair<const int, std::string>>> m;
       for (int i = 0; i < n; ++i) m.emplace(i * 7 % n, std::to_string(i));
       for (int i = 0; i < n; i += 2) m.erase(i);
       EXPECT_EQ(m.size(), static_cast<std::size_t>(n / 2));
       EXPECT_EQ(m.at(1), std::to_string(2143));  // 7 * 2143 = 5 * 3000 + 1
       return figures::now();
     }},
    {"unordered_map",
     [] {
       std::unordered_map<int, int, std::hash<int>, std::equal_to<>, zalloc<std::pair<const int, int>>> m;
       for (int i = 0; i < n; ++i) m[i] = -i;
       // Removes the 1000 multiples of 3 and leaves 2000 entries. Each pair adds k + (-k) = 0, so
       // a sum other than 0 means a key has lost its value.
       for (int i = 0; i < n; i += 3) m.erase(i);
       long sum = 0;
       for (const auto& [k, v] : m) sum += k + v;
       EXPECT_EQ(sum, 0);
       EXPECT_EQ(m.size(), static_cast<std::size_t>(n - n / 3));
       return figures::now();
     }},
    {"list",
     [] {
       std::list<int, zalloc<int>> l;
       // Even numbers go to the front and odd ones to the back, giving 2998 ... 2 0 1 3 ... 2999,
       // so the sort has real work to do before the values count up from 0.
       for (int i = 0; i < n; ++i) (i % 2 ? l.push_back(i) : l.push_front(i));
       l.sort();
       int expected = 0;
       for (int v : l) EXPECT_EQ(v, expected++);
       return figures::now();
     }},
    {"forward_list",
     [] {
       std::forward_list<long, zalloc<long>> l;
       for (int i = 0; i < n; ++i) l.push_front(i);
       l.remove_if([](long v) { return v % 2 == 0; });
       long sum = 0;
       for (long v : l) sum += v;
       // The odd numbers 1 to 2999 remain, and the sum of the first 1500 odd numbers is 1500 *
       // 1500 = 2250000.
       EXPECT_EQ(sum, static_cast<long>(n / 2) * (n / 2));
       return figures::now();
     }},
    {"set",
     [] {
       std::set<std::string, std::less<>, zalloc<std::string>> s;
       // Each string is offered three times and kept once. The order is lexicographic, which still
       // puts "0" first and "999" last. Only the set's nodes use zalloc; the strings keep their
       // own default allocator.
       for (int i = 0; i < n; ++i) s.insert(std::to_string(i % 1000));
       EXPECT_EQ(s.size(), 1000u);
       EXPECT_EQ(*s.begin(), "0");
       EXPECT_EQ(*s.rbegin(), "999");
       return figures::now();
     }},
    {"vector",
     [] {
       std::vector<int, zalloc<int>> v;
       for (int i = 0; i < n; ++i) v.push_back(i);  // grows through chunks into large pieces
       std::vector<int, zalloc<int>> copy(v);
       copy.shrink_to_fit();
       EXPECT_EQ(copy, v);
       EXPECT_EQ(v[n - 1], n - 1);
       return figures::now();
     }},
    {"deque",
     [] {
       std::deque<int, zalloc<int>> d;
       for (int i = 0; i < n; ++i) (i % 2 ? d.push_back(i) : d.push_front(i));
       // The front half holds the even numbers downwards from 2998, so 750 pops remove 2998 to
       // 1500 and leave the back at 2999.
       for (int i = 0; i < n / 4; ++i) d.pop_front();
       EXPECT_EQ(d.size(), static_cast<std::size_t>(n - n / 4));
       EXPECT_EQ(d.back(), n - 1);
       return figures::now();
     }},
    {"list of over-aligned items",
     [] {
       // A list node contains the cache_line beside its links, so the node type inherits the
       // alignment of 64 and the rebound allocator has to honour it for single nodes.
       std::list<cache_line, zalloc<cache_line>> l(200);
       for (const cache_line& c : l) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&c) % 64, 0u);
       return figures::now();
     }},
    {"map of max_align_t",
     [] {
       std::map<int, std::max_align_t, std::less<>, zalloc<std::pair<const int, std::max_align_t>>> m;
       for (int i = 0; i < 500; ++i) m[i];
       for (const auto& [k, v] : m)
         EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&v) % alignof(std::max_align_t), 0u) << k;
       return figures::now();
     }},
};

TEST(Allocator, StandardContainersWorkAndGiveEverythingBack) {
  zarn_test::throwing_handler handler;
  for (const container_case& c : container_cases) {
    SCOPED_TRACE(c.name);
    const figures before = figures::now();
    const figures during = c.run();
    // Guards against a vacuous pass: if a container never reached the manager, the figures would
    // trivially match afterwards. With the system allocator this difference is not demanded.
    if (!zarn_test::system_allocator) {
      EXPECT_FALSE(during == before) << "nothing was taken from the manager";
    }
    expect_same(figures::now(), before);
  }
}

// A container that gives its nodes back in an order unlike their addresses
// (here a list relinked by a sort on scrambled keys, as a hash table's or a
// tree's are) leaves their class, once it is larger than the cache, handing
// them out in address order again, so the next container of the class is
// laid out as a fresh one.
TEST(Allocator, NodesGivenBackInAnyOrderAreHandedOutInAddressOrder) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  struct payload {
    unsigned key;
    char bytes[180];
  };
  using node_list = std::list<payload, zalloc<payload>>;  // nodes of two links and 184 bytes
  const long node_class = static_cast<long>(2 * sizeof(void*) + sizeof(payload));
  const std::int64_t free_before = zarn::thread_manager().class_counts(node_class).free;
  // More blocks than a class that fits the cache holds (which is not ordered).
  const auto count =
      static_cast<unsigned>((zarn::detail::ordered_class_blocks + 16) * zarn::chunks_per_block(node_class));
  const auto descents = [](const node_list& l) {
    std::int64_t n = 0;
    const payload* previous = nullptr;
    for (const payload& p : l) {
      n += previous != nullptr && &p < previous ? 1 : 0;
      previous = &p;
    }
    return n;
  };
  {
    node_list scrambled;
    for (unsigned i = 0; i < count; ++i) scrambled.push_back({i * 7919 % count, {}});
    scrambled.sort([](const payload& a, const payload& b) { return a.key < b.key; });
    EXPECT_GT(descents(scrambled), count / 4);
  }
  node_list next(count);
  // Chunks that were free before may come first, then the gathered ones in
  // address order: one descent each at most, and one where the two meet.
  EXPECT_LE(descents(next), free_before + 1);
}

// Nodes given back near the one given back before them (a queue's, in the
// order they were taken) go on the free list, last in, first out, as
// release_chunk puts them, also in a class too large for the cache: the next
// nodes taken are the last ones given back. (The first of the run, far from
// whatever was given back before, may be marked.)
TEST(Allocator, NodesGivenBackInOrderAreReusedLastInFirstOut) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  zalloc<std::array<char, 40>> a;
  {
    // The class grown past the blocks of one that fits the cache.
    std::vector<std::array<char, 40>*> many;
    while (zarn::thread_manager().class_counts(40).blocks <= zarn::detail::ordered_class_blocks)
      many.push_back(a.allocate(1));
    for (std::array<char, 40>* p : many) a.deallocate(p, 1);
  }
  std::vector<std::array<char, 40>*> nodes;
  for (int k = 0; k < 8; ++k) nodes.push_back(a.allocate(1));
  for (std::array<char, 40>* p : nodes) a.deallocate(p, 1);
  std::vector<std::array<char, 40>*> again;
  for (int k = 1; k < 8; ++k) again.push_back(a.allocate(1));
  using node_pointers = std::vector<std::array<char, 40>*>;
  EXPECT_EQ(again, node_pointers(nodes.rbegin(), nodes.rend() - 1));
  for (std::array<char, 40>* p : again) a.deallocate(p, 1);
}

// A node taken and given back at once (a hash table's emplace of a key that
// is there already makes its node before it looks), from a class whose free
// list a refill left in address order with gaps (every second chunk in use),
// goes back on top of the list: the list keeps its order and nothing is
// marked, so the class is not gathered again for it.
TEST(Allocator, ANodeTakenAndGivenBackAtOnceKeepsTheListInOrder) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  using node = std::array<char, 40>;
  zalloc<node> a;
  zarn::memory_manager& m = zarn::thread_manager();
  std::vector<node*> all;
  while (m.class_counts(40).blocks <= zarn::detail::ordered_class_blocks + 1) all.push_back(a.allocate(1));
  std::sort(all.begin(), all.end());
  std::vector<node*> kept;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k % 2 == 0)
      kept.push_back(all[k]);
    else
      zarn::release_chain(all[k], all[k], 40);  // marked: the next refill gathers them in order
  }
  while (m.tables.free_list[40] != nullptr) kept.push_back(a.allocate(1));  // the list runs empty
  node* taken = a.allocate(1);                                              // a refill: every second chunk
  const std::int64_t marked = m.tables.marked[40];
  for (int k = 0; k < 100; ++k) {
    a.deallocate(taken, 1);
    EXPECT_EQ(m.tables.free_list[40], static_cast<void*>(taken));
    EXPECT_EQ(m.tables.marked[40], marked);
    node* again = a.allocate(1);
    EXPECT_EQ(again, taken);
    taken = a.allocate(1);  // the next in address order
    EXPECT_GT(taken, again);
    kept.push_back(again);
  }
  a.deallocate(taken, 1);
  for (node* p : kept) a.deallocate(p, 1);
}

// A queue handed a free list whose chunks lie in short runs scattered over
// their class (here pushed last in, first out by release, as release_chunk
// gives back a list's items, in runs of a few neighbours) takes its nodes in
// that order and gives them back in it, so it would keep the scatter for
// good: a cache miss at every jump of every pass. Within a few passes its
// class is gathered back into address order, and a walk of the queue leaves
// each block about once.
TEST(Allocator, AQueueOnAScatteredClassComesBackIntoAddressOrder) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  struct payload {
    char bytes[104];
  };
  using queue = std::list<payload, zalloc<payload>>;
  using node_bytes = std::array<char, 2 * sizeof(void*) + sizeof(payload)>;  // a node: two links and 104 bytes
  const std::size_t per_block = zarn::chunks_per_block(sizeof(node_bytes));
  const std::size_t count = (zarn::detail::ordered_class_blocks + 16) * per_block;
  const std::size_t blocks = count / per_block;
  // Steps of a walk of q to a node more than a block slot away: cache misses
  // that no prefetch foresees.
  const auto far_steps = [](const queue& q) {
    std::size_t steps = 0;
    const payload* previous = nullptr;
    for (const payload& p : q) {
      if (previous != nullptr) {
        const auto a = reinterpret_cast<std::uintptr_t>(previous);
        const auto b = reinterpret_cast<std::uintptr_t>(&p);
        steps += (a > b ? a - b : b - a) > zarn::block_slot_bytes ? 1 : 0;
      }
      previous = &p;
    }
    return steps;
  };
  {
    zalloc<node_bytes> a;
    std::vector<node_bytes*> chunks(count);
    for (node_bytes*& c : chunks) c = a.allocate(1);
    std::sort(chunks.begin(), chunks.end(), std::less<node_bytes*>());
    const std::size_t runs = count / 8;
    const std::size_t stride = 7919;
    ASSERT_EQ(std::gcd(stride, runs), 1u);
    for (std::size_t r = 0; r < runs; ++r)
      for (std::size_t j = 0; j < 8; ++j)
        zarn::thread_manager().release(chunks[r * stride % runs * 8 + j], sizeof(node_bytes));
    for (std::size_t k = runs * 8; k < count; ++k) a.deallocate(chunks[k], 1);
  }
  queue q(count);
  EXPECT_GT(far_steps(q), count / 16) << "the fixture scatters the class";
  // Passes over the queue, a quarter of it at a time: the oldest nodes given
  // back, as many taken.
  for (int pass = 0; pass < 6; ++pass) {
    for (int round = 0; round < 4; ++round) {
      for (std::size_t k = 0; k < count / 4; ++k) q.pop_front();
      q.resize(count);
    }
  }
  EXPECT_LE(far_steps(q), blocks);
}

// The regather marks the chunks on a class's free list in one walk, up to
// where the last regather stopped. Chunks of another thread's blocks on the
// list (release_chunk puts them there) cannot be marked and stay on it; the
// walk must neither lose a chunk nor hand one out twice. Here the list holds
// the other thread's chunks and some of this thread's, scrambled, when
// scattered give-backs pass the class's share of marks.
TEST(Allocator, ARegatherKeepsAnotherThreadsChunksAndLosesNone) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  using chunk = std::array<char, 200>;
  constexpr std::size_t bytes = sizeof(chunk);
  const std::size_t count = (zarn::detail::ordered_class_blocks + 8) * zarn::chunks_per_block(bytes);
  constexpr std::size_t foreign_count = 300;
  std::vector<void*> foreign(foreign_count);
  std::thread([&] {
    for (void*& p : foreign) p = zarn::acquire_chunk(bytes);
  }).join();
  zarn::memory_manager& m = zarn::thread_manager();
  zalloc<chunk> a;
  // The class's free chunks that earlier tests in this process left, taken
  // out, so that what comes back below is this test's chunks alone.
  std::vector<chunk*> earlier;
  while (m.free_length(bytes) != 0) earlier.push_back(a.allocate(1));
  std::vector<chunk*> own(count);
  for (chunk*& c : own) c = a.allocate(1);
  std::sort(own.begin(), own.end(), std::less<chunk*>());
  // The list: the other thread's chunks and every eighth of this thread's,
  // scrambled, so that it does not start in address order.
  std::vector<void*> listed(foreign);
  for (std::size_t k = 0; k < count; k += 8) listed.push_back(own[k]);
  for (std::size_t k = 0; k < listed.size(); ++k) std::swap(listed[k], listed[k * 7919 % listed.size()]);
  for (void* p : listed) m.release(p, bytes);
  // The rest given back far apart (a stride through the sorted chunks): marked,
  // and past the share the list is marked too.
  std::vector<chunk*> rest;
  for (std::size_t k = 0; k < count; ++k)
    if (k % 8 != 0) rest.push_back(own[k]);
  const std::size_t stride = 7919;
  ASSERT_EQ(std::gcd(stride, rest.size()), 1u);
  for (std::size_t k = 0; k < rest.size(); ++k) a.deallocate(rest[k * stride % rest.size()], 1);
  EXPECT_NE(m.tables.regather_rest[bytes], nullptr) << "a regather ran";
  // Every chunk comes back exactly once: this thread's marked or listed, the
  // other thread's listed.
  std::vector<void*> all(foreign);
  all.insert(all.end(), own.begin(), own.end());
  std::sort(all.begin(), all.end());
  std::vector<void*> again(all.size());
  for (void*& p : again) p = a.allocate(1);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, all);
  // Through the allocator, the other thread's chunks go home.
  for (void* p : again) a.deallocate(static_cast<chunk*>(p), 1);
  for (chunk* p : earlier) a.deallocate(p, 1);
}

// Gives back a class of more than ordered_class_blocks blocks of Chunk far
// apart, so that its chunks lie marked free in their blocks, and takes again
// the few that were pushed instead (at the ends of blocks): returned, in use.
template <class Chunk>
std::vector<Chunk*> mark_a_large_class(zalloc<Chunk>& a) {
  const std::size_t per_block = zarn::chunks_per_block(sizeof(Chunk));
  std::vector<Chunk*> all((zarn::detail::ordered_class_blocks + 4) * per_block);
  for (Chunk*& c : all) c = a.allocate(1);
  std::sort(all.begin(), all.end(), std::less<Chunk*>());
  const std::size_t stride = 7919;
  EXPECT_EQ(std::gcd(stride, all.size()), 1u);
  for (std::size_t k = 0; k < all.size(); ++k) a.deallocate(all[k * stride % all.size()], 1);
  std::vector<Chunk*> pushed;
  while (zarn::thread_manager().tables.free_list[sizeof(Chunk)] != nullptr) pushed.push_back(a.allocate(1));
  return pushed;
}

// A class of many blocks whose chunks were all given back far apart lies
// marked free in its blocks. The allocator takes such a wholly marked block
// whole, as its range, and hands its chunks out in address order without
// linking them. While part of the block is taken, the figures count the rest
// as free, the list's route (acquire_chunk) takes the rest on in order, and
// the blocks go back once everything is given back: on request, or when the
// thread ends.
TEST(Allocator, AWhollyFreeBlockIsTakenWholeCountedAndGivenBack) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  using chunk = std::array<char, 136>;
  constexpr std::size_t bytes = sizeof(chunk);
  static_assert(bytes % sizeof(void*) == 0, "the class is its slot width");
  const std::size_t per_block = zarn::chunks_per_block(bytes);
  enum class then { count_and_acquire, release_idle_blocks, end_the_thread };
  for (const then how : {then::count_and_acquire, then::release_idle_blocks, then::end_the_thread}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::int64_t system_blocks_before = zarn::system_block_bytes();
    std::thread([&] {
      zarn::memory_manager& m = zarn::thread_manager();
      zalloc<chunk> a;
      const std::int64_t used_before = m.class_counts(bytes).used;
      std::vector<chunk*> taken = mark_a_large_class(a);
      chunk* const first = a.allocate(1);
      taken.push_back(first);
      for (std::size_t k = 1; k < per_block / 2; ++k) {
        taken.push_back(a.allocate(1));
        EXPECT_EQ(taken.back(), first + k);
      }
      for (chunk* p : taken) std::memset(p, 0x5a, bytes);
      if (how == then::count_and_acquire) {
        EXPECT_EQ(m.class_counts(bytes).used - used_before, static_cast<std::int64_t>(taken.size()));
        EXPECT_EQ(m.free_length(bytes) + static_cast<std::int64_t>(taken.size()),
                  m.tables.chunk_count[bytes] - used_before);
        void* next = zarn::acquire_chunk(bytes);
        EXPECT_EQ(next, static_cast<void*>(first + per_block / 2));
        zarn::release_chunk(next, bytes);
      }
      for (chunk* p : taken) a.deallocate(p, 1);
      if (how == then::release_idle_blocks && used_before == 0) {
        m.release_idle_blocks();
        EXPECT_EQ(m.class_counts(bytes).blocks, 0);
        // The next gather does not start in an arena that went back.
        const char* const from = m.tables.gather_from[bytes];
        EXPECT_TRUE(from == nullptr || zarn::detail::in_arenas(m, from - 1)) << static_cast<const void*>(from);
        std::vector<chunk*> again(2 * per_block);
        for (chunk*& c : again) c = a.allocate(1);
        for (chunk* c : again) a.deallocate(c, 1);
      }
    }).join();
    // The thread's manager keeps no block once its chunks are free.
    if (how == then::end_the_thread) {
      EXPECT_EQ(zarn::system_block_bytes(), system_blocks_before);
    }
  }
}

// A block taken whole as the range keeps the bits its chunks were marked
// with; once some of them are given back and marked again, the gather hands
// out exactly those, never one still in use. The smallest class, whose bits
// fill every word of a block's marks.
TEST(Allocator, ABlockTakenWholeAndMarkedAgainGathersOnlyItsFreeChunks) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  using chunk = std::uint64_t;
  constexpr std::size_t bytes = sizeof(chunk);
  const std::size_t per_block = zarn::chunks_per_block(bytes);
  std::thread([&] {
    zarn::memory_manager& m = zarn::thread_manager();
    zalloc<chunk> a;
    std::vector<chunk*> others = mark_a_large_class(a);
    // The next block wholly marked, taken whole: every chunk in use, each
    // holding its index.
    std::vector<chunk*> block(per_block);
    for (std::size_t k = 0; k < per_block; ++k) {
      block[k] = a.allocate(1);
      ASSERT_EQ(block[k], block[0] + k);
      *block[k] = k;
    }
    // Every second chunk given back, far from the one before it: marked.
    const std::size_t half = per_block / 2;
    std::set<chunk*> given;
    for (std::size_t k = 0; k < half; ++k) {
      chunk* c = block[2 * (k * 97 % half)];
      given.insert(c);
      a.deallocate(c, 1);
    }
    ASSERT_EQ(given.size(), half);
    // Take every free chunk of the class: the given-back ones come back once
    // each, and no chunk of the block still in use.
    const std::int64_t free_now = m.free_length(bytes);
    std::set<chunk*> from_block;
    for (std::int64_t k = 0; k < free_now; ++k) {
      chunk* c = a.allocate(1);
      others.push_back(c);
      if (c >= block.front() && c <= block.back()) {
        EXPECT_TRUE(from_block.insert(c).second) << c - block[0];
      }
    }
    EXPECT_EQ(from_block, given);
    for (std::size_t k = 1; k < per_block; k += 2) EXPECT_EQ(*block[k], k);
    for (chunk* c : others) a.deallocate(c, 1);
    for (std::size_t k = 1; k < per_block; k += 2) a.deallocate(block[k], 1);
  }).join();
}

TEST(Allocator, MapKeepsWhatWasInserted) {
  std::map<int, int, std::less<>, zalloc<std::pair<const int, int>>> m;
  for (int i = 0; i < n; ++i) m.emplace(i * 7 % n, i);
  ASSERT_EQ(m.size(), static_cast<std::size_t>(n));
  // Inverts the key formula: i = 2143 was stored under 15001 % 3000 = 1, and 2143 * 7 % 3000 gives
  // 1 again.
  for (const auto& [k, v] : m) EXPECT_EQ(v * 7 % n, k);
}

// A table of alignments: every element of several arrays of each length on
// the type's alignment, the whole array writable, the figures back after.
template <class T>
void check_alignment() {
  const figures before = figures::now();
  zarn::allocator<T> a;
  // A count of 0 must also yield a non-null pointer, different from those of the other live
  // arrays. At the other end, 70000 cache lines make 4480000 bytes per array.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{31}, std::size_t{100}, std::size_t{1000}, std::size_t{70000}}) {
    SCOPED_TRACE(count);
    std::vector<T*> arrays;
    // Five arrays live at once, so a block that happens to be aligned cannot hide neighbours that
    // are not, and handing out a live block twice is noticed.
    for (int k = 0; k < 5; ++k) {
      T* p = a.allocate(count);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(T), 0u);
      for (T* q : arrays) EXPECT_NE(q, p);
      std::memset(static_cast<void*>(p), 0x5a, count * sizeof(T));
      arrays.push_back(p);
    }
    // deallocate must be given the same count as the allocate that produced the pointer.
    for (T* p : arrays) a.deallocate(p, count);
  }
  expect_same(figures::now(), before);
}

TEST(Allocator, HonoursEveryAlignment) {
  struct alignment_case {
    const char* name;
    std::size_t alignment;
    void (*check)();
  };
  const alignment_case cases[] = {
      {"char", 1, check_alignment<char>},
      {"int16", 2, check_alignment<std::int16_t>},
      {"int32", 4, check_alignment<std::int32_t>},
      {"int64", 8, check_alignment<std::int64_t>},
      {"max_align_t", alignof(std::max_align_t), check_alignment<std::max_align_t>},
      {"alignas(64)", 64, check_alignment<cache_line>},
  };
  for (const alignment_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
  EXPECT_EQ(alignof(std::max_align_t), 16u);
}

TEST(Allocator, CountsBeyondMaxSizeThrowBadArrayNewLength) {
  const figures before = figures::now();
  zarn::allocator<int> ints;
  EXPECT_THROW((void)ints.allocate(ints.max_size() + 1), std::bad_array_new_length);
  EXPECT_THROW((void)ints.allocate(SIZE_MAX / 2), std::bad_array_new_length);  // the byte count wraps
  zarn::allocator<cache_line> lines;
  // With 64-bit sizes this is 2^58 lines, whose byte count 2^64 wraps to 0. The count must be
  // checked before multiplying, or the request would look like an empty one and succeed.
  EXPECT_THROW((void)lines.allocate(SIZE_MAX / 64 + 1), std::bad_array_new_length);
  EXPECT_THROW((void)lines.allocate(SIZE_MAX), std::bad_array_new_length);
  expect_same(figures::now(), before);
}

int returned_reports = 0;
// Returns instead of throwing, so the allocator itself has to turn the failure into an exception.
// The counter is a global because a plain function pointer carries no state.
void returning_handler(int number, const char* /*message*/) {
  if (number > 0) ++returned_reports;
}

// Larger than any mapping the thread keeps from the tests before.
constexpr std::size_t refused_bytes = std::size_t{1} << 30;

// Whichever way the handler behaves, allocate must not return null: a throwing handler's
// zarn_exception passes through to the caller, and after a handler that returns, allocate throws
// std::bad_alloc.
TEST(Allocator, OutOfMemoryGoesThroughTheErrorHandler) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();  // large pieces come from malloc there
  const figures before = figures::now();
  const failing_mappings refused;
  {
    zarn_test::throwing_handler handler;
    EXPECT_THROW((void)zarn::allocator<char>().allocate(refused_bytes), zarn::zarn_exception);
    EXPECT_THROW((void)zarn::allocator<cache_line>().allocate(refused_bytes / 64), zarn::zarn_exception);
  }
  {
    zarn_test::error_handler_scope handler(returning_handler);
    returned_reports = 0;
    EXPECT_THROW((void)zarn::allocator<char>().allocate(refused_bytes), std::bad_alloc);
    EXPECT_THROW((void)zarn::allocator<std::max_align_t>().allocate(refused_bytes / sizeof(std::max_align_t)),
                 std::bad_alloc);
    EXPECT_THROW((void)zarn::allocator<cache_line>().allocate(refused_bytes / 64), std::bad_alloc);
    // One report for each of the three refused requests, the over-aligned one included: none is
    // silent and none is reported twice.
    EXPECT_EQ(returned_reports, 3);
  }
  expect_same(figures::now(), before);
}

#if defined(__cpp_lib_memory_resource)
constexpr bool has_memory_resource = true;
#else
constexpr bool has_memory_resource = false;
#endif

// GTEST_SKIP returns from the enclosing function, so this must be expanded directly in a test
// body. The tests also wrap their bodies in #if, since a skip at run time does not stop the code
// from being compiled.
#define ZARN_SKIP_WITHOUT_MEMORY_RESOURCE()                                                    \
  do {                                                                                         \
    if (!has_memory_resource) GTEST_SKIP() << "the standard library has no <memory_resource>"; \
  } while (false)

TEST(ManagerResource, IsOneObjectEqualOnlyToItself) {
  ZARN_SKIP_WITHOUT_MEMORY_RESOURCE();
#if defined(__cpp_lib_memory_resource)
  std::pmr::memory_resource* r = zarn::manager_resource();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(zarn::manager_resource(), r);
  EXPECT_TRUE(r->is_equal(*r));
  EXPECT_TRUE(*r == *zarn::manager_resource());
  EXPECT_FALSE(r->is_equal(*std::pmr::new_delete_resource()));
  EXPECT_FALSE(std::pmr::new_delete_resource()->is_equal(*r));
  // It draws its memory from r, yet it is a different resource: blocks obtained from one must not
  // be given back to the other, so they compare unequal.
  std::pmr::monotonic_buffer_resource other(r);
  EXPECT_FALSE(r->is_equal(other));
#endif
}

TEST(ManagerResource, HonoursEveryPowerOfTwoAlignment) {
  ZARN_SKIP_WITHOUT_MEMORY_RESOURCE();
#if defined(__cpp_lib_memory_resource)
  std::pmr::memory_resource* r = zarn::manager_resource();
  const figures before = figures::now();
  for (std::size_t alignment = 1; alignment <= 8192; alignment *= 2) {
    for (std::size_t bytes : {0, 1, 8, 24, 100, 200, 254, 255, 300, 5000, 100000}) {
      SCOPED_TRACE(testing::Message() << "alignment " << alignment << ", bytes " << bytes);
      void* first = r->allocate(bytes, alignment);
      // Taken while the first block is still live, so it cannot be the same memory again. This
      // holds for 0 bytes too, where the two pointers must still differ.
      void* second = r->allocate(bytes, alignment);
      EXPECT_NE(first, second);
      for (void* p : {first, second}) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
        std::memset(p, 0xa5, bytes);
      }
      // A memory resource must get back the size and alignment of the request; passing other
      // values would break its contract.
      r->deallocate(first, bytes, alignment);
      r->deallocate(second, bytes, alignment);
    }
  }
  expect_same(figures::now(), before);
#endif
}

TEST(ManagerResource, PmrContainersWorkAndGiveEverythingBack) {
  ZARN_SKIP_WITHOUT_MEMORY_RESOURCE();
#if defined(__cpp_lib_memory_resource)
  zarn_test::throwing_handler handler;
  const figures before = figures::now();
  {
    std::pmr::memory_resource* r = zarn::manager_resource();
    std::pmr::unordered_map<int, std::pmr::string> m(r);
    std::pmr::map<int, int> ordered(r);
    // The outer vector hands its resource on to the lists it creates, as the map does for its
    // strings. The resource() checks below confirm that the inner containers also use r.
    std::pmr::vector<std::pmr::list<int>> lists(r);
    for (int i = 0; i < n; ++i) {
      // The temporary string uses the default resource. Because that differs from r, moving it
      // into the map copies the characters into memory from r when they do not fit inside the
      // string object.
      m.emplace(i, std::pmr::string(static_cast<std::size_t>(i % 40), 'x'));
      // Keys run from 3000 down to 1, so the smallest key, 1, was stored last with the value 2999.
      ordered[n - i] = i;
    }
    lists.resize(10);
    for (int i = 0; i < n; ++i) lists[static_cast<std::size_t>(i % 10)].push_back(i);
    EXPECT_EQ(m.at(39).size(), 39u);
    EXPECT_EQ(m.at(39).get_allocator().resource(), r);
    EXPECT_EQ(lists[3].get_allocator().resource(), r);
    EXPECT_EQ(ordered.begin()->second, n - 1);
    EXPECT_EQ(lists[9].back(), n - 1);
    if (!zarn_test::system_allocator) {
      // Read while the containers are still alive; they are destroyed at the end of this block,
      // before the figures are compared with the earlier ones.
      EXPECT_GT(figures::now().bytes_in_use, before.bytes_in_use);
    }
  }
  expect_same(figures::now(), before);
#endif
}

}  // namespace
