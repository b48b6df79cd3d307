// SPDX-License-Identifier: MIT
// One thread fills lists of N ints, another takes each over and clears it,
// round after round: zarn::list with bounded memory on (the chains the
// consumer gives back go to the producer's next fill) against std::list on the
// system allocator. Bounded memory is switched on in main, before the first
// thread starts; without it the producer would carve new blocks every round.
// Names are producer_consumer/<list>/<N>, for N = 10^3 .. 10^5. The handoffs
// of std::list on each allocator and each malloc, with resident memory, are
// allocator_server_benchmark's producer_consumer.
#include <benchmark/benchmark.h>
#include <zarn/list.h>
#include <zarn/memory.h>

#include <list>
#include <thread>
#include <utility>

#include "handover.h"

namespace {

constexpr int rounds = 20;  // lists per benchmark iteration

template <class List>
void producer_consumer(benchmark::State& state) {
  const auto items = state.range(0);
  for (auto _ : state) {
    zarn_bench::handover<List> h;
    std::thread producer([&] {
      for (int r = 0; r < rounds; ++r) {
        List l;
        for (int k = 0; k < items; ++k) l.push_back(k);
        h.put(std::move(l));
      }
    });
    for (int r = 0; r < rounds; ++r) {
      List l = h.take();
      benchmark::DoNotOptimize(l.empty());
      l.clear();
    }
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * rounds * items);
}

void list_sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(10)->Range(1'000, 100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK_TEMPLATE(producer_consumer, zarn::list<int>)->Name("producer_consumer/zarn_bounded")->Apply(list_sizes);
BENCHMARK_TEMPLATE(producer_consumer, std::list<int>)->Name("producer_consumer/std")->Apply(list_sizes);

int main(int argc, char** argv) {
  zarn::settings.bounded_memory = true;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
