// The memory manager's fast path against glibc malloc/free and the standard
// unsynchronised pool resource, on 24-byte chunks:
//   Single  an acquisition released at once
//   Burst   1,000,000 acquisitions, then all released one by one
//   Chain   the same burst, given back in one call (release_chain for zarn,
//           release() for the pool; malloc has no such call)
#include <zarn/memory.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory_resource>
#include <vector>

namespace {

constexpr std::size_t chunk = 24;
constexpr int burst = 1'000'000;

void Single_Zarn(benchmark::State& state) {
  zarn::memory_manager& m = zarn::thread_manager();
  for (auto _ : state) {
    void* p = m.acquire(chunk);
    benchmark::DoNotOptimize(p);
    m.release(p, chunk);
  }
}

void Single_ZarnFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = zarn::acquire_chunk(chunk);
    benchmark::DoNotOptimize(p);
    zarn::release_chunk(p, chunk);
  }
}

void Single_Malloc(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(chunk);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void Single_Pool(benchmark::State& state) {
  std::pmr::unsynchronized_pool_resource pool;
  for (auto _ : state) {
    void* p = pool.allocate(chunk, alignof(void*));
    benchmark::DoNotOptimize(p);
    pool.deallocate(p, chunk, alignof(void*));
  }
}

void Burst_Zarn(benchmark::State& state) {
  std::vector<void*> chunks(burst);
  for (auto _ : state) {
    for (void*& p : chunks) p = zarn::acquire_chunk(chunk);
    benchmark::ClobberMemory();
    for (void* p : chunks) zarn::release_chunk(p, chunk);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

void Burst_Malloc(benchmark::State& state) {
  std::vector<void*> chunks(burst);
  for (auto _ : state) {
    for (void*& p : chunks) p = std::malloc(chunk);
    benchmark::ClobberMemory();
    for (void* p : chunks) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

void Burst_Pool(benchmark::State& state) {
  std::pmr::unsynchronized_pool_resource pool;
  std::vector<void*> chunks(burst);
  for (auto _ : state) {
    for (void*& p : chunks) p = pool.allocate(chunk, alignof(void*));
    benchmark::ClobberMemory();
    for (void* p : chunks) pool.deallocate(p, chunk, alignof(void*));
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

// Chunks linked through their first words as they are taken, like list items.
void Chain_Zarn(benchmark::State& state) {
  for (auto _ : state) {
    void* first = zarn::acquire_chunk(chunk);
    void* last = first;
    for (int k = 1; k < burst; ++k) {
      void* p = zarn::acquire_chunk(chunk);
      *static_cast<void**>(last) = p;
      last = p;
    }
    *static_cast<void**>(last) = nullptr;
    benchmark::ClobberMemory();
    zarn::release_chain(first, last, chunk);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

void Chain_Pool(benchmark::State& state) {
  for (auto _ : state) {
    std::pmr::unsynchronized_pool_resource pool;
    void* first = pool.allocate(chunk, alignof(void*));
    void* last = first;
    for (int k = 1; k < burst; ++k) {
      void* p = pool.allocate(chunk, alignof(void*));
      *static_cast<void**>(last) = p;
      last = p;
    }
    *static_cast<void**>(last) = nullptr;
    benchmark::ClobberMemory();
    pool.release();
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

}  // namespace

BENCHMARK(Single_Zarn);
BENCHMARK(Single_ZarnFree);
BENCHMARK(Single_Malloc);
BENCHMARK(Single_Pool);
BENCHMARK(Burst_Zarn)->Unit(benchmark::kMillisecond);
BENCHMARK(Burst_Malloc)->Unit(benchmark::kMillisecond);
BENCHMARK(Burst_Pool)->Unit(benchmark::kMillisecond);
BENCHMARK(Chain_Zarn)->Unit(benchmark::kMillisecond);
BENCHMARK(Chain_Pool)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
