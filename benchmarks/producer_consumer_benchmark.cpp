// One thread fills lists of N ints, another takes each over and clears it,
// round after round: zarn::list with bounded memory on (the chains the
// consumer gives back go to the producer's next fill) against std::list on the
// system allocator. Bounded memory is switched on in main, before the first
// thread starts; without it the producer would carve new blocks every round.
// Names are producer_consumer/<list>/<N>, for N = 10^3 .. 10^5.
#include <zarn/list.h>
#include <zarn/memory.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr int rounds = 20;  // lists per benchmark iteration

// Hands filled lists from the producer to the consumer; at most two wait.
template <class List>
class handover {
 public:
  void put(List&& l) {
    std::unique_lock<std::mutex> hold(lock_);
    room_.wait(hold, [&] { return waiting_.size() < 2; });
    waiting_.push_back(std::move(l));
    filled_.notify_one();
  }
  List take() {
    std::unique_lock<std::mutex> hold(lock_);
    filled_.wait(hold, [&] { return !waiting_.empty(); });
    List l = std::move(waiting_.front());
    waiting_.pop_front();
    room_.notify_one();
    return l;
  }

 private:
  std::mutex lock_;
  std::condition_variable filled_, room_;
  std::deque<List> waiting_;
};

template <class List>
void producer_consumer(benchmark::State& state) {
  const auto items = state.range(0);
  for (auto _ : state) {
    handover<List> h;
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
