// SPDX-License-Identifier: MIT
// zarn::allocator and manager_resource() between two threads: this one (the
// fuzzer's) and a worker. The input bytes are a sequence of rounds; in each
// round both threads run a short script of their own at the same time, each
// on the raw blocks it holds: take a block (its size, alignment and route
// from the input: a size class, a large piece the manager keeps, or one
// mapped for itself; zarn::allocator<char>, an over-aligned
// zarn::allocator<T> or the resource with any power-of-two alignment), check
// one, give one back, or hand one to the other thread, which holds it from
// the next round on. Between rounds the worker may end and a new one start
// in its place, inheriting its blocks. When the input is done each thread
// gives back what it holds.
//
// Checked: every block is aligned as asked and keeps the bytes it was filled
// with (derived from its id) until it is given back; no block is handed out
// over another live one; and at the input's end the bytes in use summed over
// every manager are what they were at its start.
//
// ZARN_FUZZ_TRACE set in the environment writes each round's scripts to
// standard error.
#include <zarn/allocator.h>
#include <zarn/memory.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "memory/raw_blocks.h"

namespace {

using zarn_fuzz::expect;
using zarn_fuzz::fuzz_input;
using zarn_test::block_route;
using zarn_test::raw_block;

const bool trace = std::getenv("ZARN_FUZZ_TRACE") != nullptr;

constexpr int max_rounds = 64;
constexpr int max_steps = 16;                               // of one thread in one round
constexpr std::size_t input_budget = std::size_t{8} << 20;  // bytes taken by one input, at most

struct step {
  enum kind_t : std::uint8_t { take, check, give_back, hand_over } kind;
  std::size_t bytes = 0;  // take
  std::size_t alignment = 1;
  block_route route = block_route::char_allocator;
  std::uint64_t id = 0;
  std::size_t pick = 0;  // check, give_back, hand_over: index into the blocks held, modulo their number
};

// The bytes of a block: mostly a size class (0 to 255: the classes and the
// first large piece), else a large piece below 16 KiB, one up to 1 MiB, or
// rarely one about arena_bytes, mapped for itself.
std::size_t read_bytes(fuzz_input& in) {
  const std::uint8_t range = in.byte();
  if (range < 160) return in.byte();
  if (range < 224) return 256 + static_cast<std::size_t>(in.below(16384 - 256));
  if (range < 254) return 16384 + (static_cast<std::size_t>(in.word()) % (std::size_t{1} << 20));
  return zarn::arena_bytes - 65536 + static_cast<std::size_t>(in.below(1 << 16)) * 8;
}

std::vector<step> read_script(fuzz_input& in, std::uint64_t& next_id, std::size_t& budget) {
  std::vector<step> script(static_cast<std::size_t>(in.below(max_steps + 1)));
  for (step& s : script) {
    const std::uint8_t choice = in.byte();
    s.kind = static_cast<step::kind_t>(choice % 4);
    if (s.kind == step::take) {
      s.bytes = read_bytes(in);
      if (s.bytes > budget) s.bytes = std::min<std::size_t>(choice, budget);  // the budget spent: small blocks only
      budget -= s.bytes;
      const std::uint8_t how = in.byte();
      s.route = static_cast<block_route>(how % zarn_test::block_routes);
      s.alignment = std::size_t{1} << (how / zarn_test::block_routes % 13);
      s.id = next_id++;
    } else {
      s.pick = in.byte();
    }
  }
  return script;
}

std::string describe(const std::vector<step>& script) {
  static const char* const names[] = {"take", "check", "give_back", "hand_over"};
  std::string s;
  for (const step& t : script) {
    s += " ";
    s += names[t.kind];
    if (t.kind == step::take)
      s += "(" + std::to_string(t.bytes) + ", route " + std::to_string(static_cast<int>(t.route)) + ", align " +
           std::to_string(t.route == block_route::manager_resource ? t.alignment : zarn_test::route_unit(t.route)) +
           ")";
    else
      s += "(" + std::to_string(t.pick) + ")";
  }
  return s;
}

zarn_test::live_blocks& live() {
  static auto* blocks = new zarn_test::live_blocks;  // never destroyed: the worker may outlive exit's destructors
  return *blocks;
}

// What one thread holds, and what it hands over at the round's end.
struct side {
  std::vector<raw_block> held;
  std::vector<raw_block> handed;
  std::vector<step> script;

  void run() {
    for (const step& s : script) {
      if (s.kind == step::take) {
        raw_block b(s.id, s.bytes, s.alignment, s.route);
        if (!b.aligned()) zarn_fuzz::mismatch("block aligned", describe({s}));
        live().add(b);
        held.push_back(std::move(b));
        continue;
      }
      if (held.empty()) continue;
      const std::size_t i = s.pick % held.size();
      if (!held[i].intact()) zarn_fuzz::mismatch("block contents kept", describe({s}));
      if (s.kind == step::check) continue;
      raw_block b = std::move(held[i]);
      held[i] = std::move(held.back());
      held.pop_back();
      if (s.kind == step::hand_over) {
        handed.push_back(std::move(b));
      } else {
        live().remove(b);  // before another thread can be given its bytes
        b.give_back();
      }
    }
    script.clear();
  }

  void give_back_all() {
    for (raw_block& b : held) {
      expect(b.intact(), "block contents kept", "at the input's end");
      live().remove(b);
      b.give_back();
    }
    held.clear();
  }
};

// The worker thread: runs its side's script when told, and says when done.
class worker {
 public:
  explicit worker(side& s) : side_(s), thread_([this] { serve(); }) {}
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;
  ~worker() {
    stop_ = true;
    go_.release();
    thread_.join();
  }
  // Starts a round on the worker; finish waits for its end.
  void start(bool give_back_all) {
    give_back_all_ = give_back_all;
    go_.release();
  }
  void finish() { done_.acquire(); }

 private:
  void serve() {
    for (;;) {
      go_.acquire();
      if (stop_) return;
      side_.run();
      if (give_back_all_) {
        side_.give_back_all();
        zarn::thread_manager().publish_all();  // the exact figure, for bytes_in_use_all on the other thread
      }
      done_.release();
    }
  }

  side& side_;
  // Written before go_ is released and read after it is acquired: ordered by
  // the semaphore.
  bool stop_ = false;
  bool give_back_all_ = false;
  std::binary_semaphore go_{0};
  std::binary_semaphore done_{0};
  std::thread thread_;
};

// Both sides and the worker live until the process ends (never destroyed: a
// thread still running at exit is not joined by a static destructor).
side& here() {
  static auto* s = new side;
  return *s;
}
side& there() {
  static auto* s = new side;
  return *s;
}
worker*& the_worker() {
  static worker* w = nullptr;
  return w;
}

void hand(side& from, side& to) {
  for (raw_block& b : from.handed) to.held.push_back(std::move(b));
  from.handed.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  const std::int64_t in_use = zarn::registry().bytes_in_use_all();
  worker*& w = the_worker();
  if (w == nullptr) w = new worker(there());
  std::uint64_t next_id = 0;
  std::size_t budget = input_budget;
  for (int round = 0; round < max_rounds && !in.empty(); ++round) {
    const std::uint8_t between = in.byte();
    if (between % 16 == 15) {  // the worker ends; a new one takes over its blocks
      delete w;
      w = new worker(there());
    }
    here().script = read_script(in, next_id, budget);
    there().script = read_script(in, next_id, budget);
    if (trace)
      std::fprintf(stderr, "round %d%s\n  here:%s\n  there:%s\n", round, between % 16 == 15 ? " (new worker)" : "",
                   describe(here().script).c_str(), describe(there().script).c_str());
    w->start(false);
    here().run();
    w->finish();
    hand(here(), there());
    hand(there(), here());
  }
  w->start(true);
  here().give_back_all();
  w->finish();
  expect(live().overlaps() == 0, "no block handed out over another");
  expect(live().live() == 0, "every block given back");
  expect(zarn::registry().bytes_in_use_all() == in_use, "bytes in use balanced",
         std::to_string(zarn::registry().bytes_in_use_all() - in_use) + " bytes more in use after the input");
  return 0;
}
