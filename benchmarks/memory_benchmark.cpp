// SPDX-License-Identifier: MIT
// The memory manager's fast path against glibc malloc/free and the standard
// unsynchronised pool resource, on 24-byte chunks. Names are
// <operation>/<allocator>[/<chunks>]:
//
//   single/*     one acquisition released at once
//   burst/*/N    N acquisitions, then all released one by one
//   chain/*/N    the same burst, given back in one call (release_chain for
//                zarn, release() for the pool; malloc has no such call)
//
// Allocators: zarn (acquire_chunk / release_chunk, which find the thread's
// manager themselves), zarn_manager (the manager's own acquire / release, the
// manager looked up once), malloc, pool.
#include <zarn/memory.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t chunk = 24;

struct zarn_chunks {
  void* get() { return zarn::acquire_chunk(chunk); }
  void put(void* p) { zarn::release_chunk(p, chunk); }
};

struct zarn_manager_chunks {
  zarn::memory_manager& m = zarn::thread_manager();
  void* get() { return m.acquire(chunk); }
  void put(void* p) { m.release(p, chunk); }
};

struct malloc_chunks {
  void* get() { return std::malloc(chunk); }
  void put(void* p) { std::free(p); }
};

struct pool_chunks {
  std::pmr::unsynchronized_pool_resource pool;
  void* get() { return pool.allocate(chunk, alignof(void*)); }
  void put(void* p) { pool.deallocate(p, chunk, alignof(void*)); }
};

template <class Allocator>
void single(benchmark::State& state) {
  Allocator a;
  for (auto _ : state) {
    void* p = a.get();
    benchmark::DoNotOptimize(p);
    a.put(p);
  }
}

template <class Allocator>
void burst(benchmark::State& state) {
  Allocator a;
  std::vector<void*> chunks(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (void*& p : chunks) p = a.get();
    benchmark::ClobberMemory();
    for (void* p : chunks) a.put(p);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Takes n chunks from get, linked through their first words as they are taken
// (like list items); answers the first and the last.
template <class Get>
std::pair<void*, void*> take_chain(std::int64_t n, Get get) {
  void* first = get();
  void* last = first;
  for (std::int64_t k = 1; k < n; ++k) {
    void* p = get();
    *static_cast<void**>(last) = p;
    last = p;
  }
  *static_cast<void**>(last) = nullptr;
  return {first, last};
}

void chain_zarn(benchmark::State& state) {
  for (auto _ : state) {
    const auto [first, last] = take_chain(state.range(0), [] { return zarn::acquire_chunk(chunk); });
    benchmark::ClobberMemory();
    zarn::release_chain(first, last, chunk);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void chain_pool(benchmark::State& state) {
  for (auto _ : state) {
    std::pmr::unsynchronized_pool_resource pool;
    take_chain(state.range(0), [&pool] { return pool.allocate(chunk, alignof(void*)); });
    benchmark::ClobberMemory();
    pool.release();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Bursts of 10^3 .. 10^6 chunks.
void burst_sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(10)->Range(1'000, 1'000'000)->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK_TEMPLATE(single, zarn_chunks)->Name("single/zarn");
BENCHMARK_TEMPLATE(single, zarn_manager_chunks)->Name("single/zarn_manager");
BENCHMARK_TEMPLATE(single, malloc_chunks)->Name("single/malloc");
BENCHMARK_TEMPLATE(single, pool_chunks)->Name("single/pool");
BENCHMARK_TEMPLATE(burst, zarn_chunks)->Name("burst/zarn")->Apply(burst_sizes);
BENCHMARK_TEMPLATE(burst, malloc_chunks)->Name("burst/malloc")->Apply(burst_sizes);
BENCHMARK_TEMPLATE(burst, pool_chunks)->Name("burst/pool")->Apply(burst_sizes);
BENCHMARK(chain_zarn)->Name("chain/zarn")->Apply(burst_sizes);
BENCHMARK(chain_pool)->Name("chain/pool")->Apply(burst_sizes);

BENCHMARK_MAIN();
