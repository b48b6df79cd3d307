// SPDX-License-Identifier: MIT
// A stress run in which memory is made on one thread and given back on
// another, while threads end and new ones start: producers make parcels
// (containers on zarn::allocator and manager_resource(), raw blocks of any
// size and alignment) and post each to a consumer's mailbox; a consumer
// checks what it receives and either gives it back or grows or shrinks it and
// posts it on to a consumer, at most twice. Every thread handles a few dozen
// parcels and ends (or, with life 0, lives for the whole run), and its slot
// starts a new thread in its place; mailboxes belong to slots, so parcels
// outlive the threads that made them. Producers never give anything back and
// consumers make little: memory stays bounded only if what a consumer gives
// back returns to the producer's manager, and an ended producer's blocks are
// freed once their last chunk is back.
#pragma once

#include <zarn/memory.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "parcels.h"
#include "raw_blocks.h"

namespace zarn_test {

struct going_home_options {
  int producers = 3;
  int consumers = 3;
  std::int64_t parcels = 3000;       // made in all
  std::size_t mailbox_room = 32;     // parcels a producer lets wait in one mailbox
  int life_low = 8, life_high = 64;  // parcels a thread handles before it ends; 0, 0: the whole run
  unsigned seed = 1;
};

struct going_home_result {
  std::int64_t made = 0;             // parcels made
  std::int64_t given_back = 0;       // parcels given back
  std::int64_t damaged = 0;          // receipts of a parcel whose contents had changed
  std::int64_t overlaps = 0;         // raw blocks handed out over a live one
  std::int64_t blocks_left = 0;      // raw blocks never given back
  std::int64_t threads = 0;          // threads started by the slots
  std::int64_t peak_live_bytes = 0;  // of the parcels' chunks at one time (about)
};

inline going_home_result run_going_home(const going_home_options& o) {
  struct mailbox {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<parcel> parcels;
  };
  std::vector<mailbox> boxes(static_cast<std::size_t>(o.consumers));
  // next_id and given_back decide when the run ends (sequentially
  // consistent, the default); the live-data figures are relaxed: nothing is
  // published through them. The parcels pass under the mailboxes' locks.
  std::atomic<std::int64_t> next_id{0}, given_back{0}, damaged{0}, threads{0};
  std::atomic<std::int64_t> live_bytes{0}, peak_live{0};
  live_blocks blocks;

  auto account = [&](std::int64_t delta) {
    const std::int64_t now = live_bytes.fetch_add(delta, std::memory_order_relaxed) + delta;
    std::int64_t peak = peak_live.load(std::memory_order_relaxed);
    while (now > peak && !peak_live.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  };
  auto all_given_back = [&] { return given_back.load() == o.parcels; };
  auto post = [&](std::size_t to, parcel&& p, bool wait_for_room) {
    mailbox& box = boxes[to];
    {
      std::unique_lock<std::mutex> hold(box.lock);
      if (wait_for_room) box.changed.wait(hold, [&] { return box.parcels.size() < o.mailbox_room; });
      box.parcels.push_back(std::move(p));
    }
    box.changed.notify_all();
  };
  auto life_of = [&](std::mt19937& random) {
    return o.life_high == 0
               ? 0
               : o.life_low + static_cast<int>(random() % static_cast<unsigned>(o.life_high - o.life_low + 1));
  };
  auto random_box = [&](std::mt19937& random) { return static_cast<std::size_t>(random() % boxes.size()); };

  auto produce = [&](unsigned slot, unsigned generation) {
    std::mt19937 random(o.seed * 7919u + slot * 104729u + generation);
    const int life = life_of(random);
    for (int i = 0; life == 0 || i < life; ++i) {
      const std::int64_t id = next_id.fetch_add(1);
      if (id >= o.parcels) return;
      parcel p = parcel::make(static_cast<std::uint64_t>(id), random_parcel_kind(random), 1 + random() % 200, random);
      if (p.kind == parcel_kind::block) blocks.add(p.block);
      account(static_cast<std::int64_t>(p.chunk_bytes()));
      post(random_box(random), std::move(p), true);
    }
  };

  auto consume = [&](unsigned slot, unsigned generation) {
    std::mt19937 random(o.seed * 6271u + slot * 15485863u + generation);
    mailbox& box = boxes[slot];
    const int life = life_of(random);
    for (int i = 0; life == 0 || i < life; ++i) {
      std::optional<parcel> p;
      {
        std::unique_lock<std::mutex> hold(box.lock);
        box.changed.wait(hold, [&] { return !box.parcels.empty() || all_given_back(); });
        if (box.parcels.empty()) return;
        p.emplace(std::move(box.parcels.front()));
        box.parcels.pop_front();
      }
      box.changed.notify_all();  // room for a producer
      if (!p->intact()) damaged.fetch_add(1);
      account(-static_cast<std::int64_t>(p->chunk_bytes()));
      if (p->hops < 2 && random() % 3 == 0) {
        if (p->kind != parcel_kind::block) p->resize(random() % 2 == 0 ? p->n + 1 + random() % 100 : p->n / 2);
        account(static_cast<std::int64_t>(p->chunk_bytes()));
        ++p->hops;
        post(random_box(random), std::move(*p), false);
        continue;
      }
      if (p->kind == parcel_kind::block) blocks.remove(p->block);  // before another thread can have its bytes
      p.reset();                                                   // everything goes back on this thread
      if (given_back.fetch_add(1) + 1 == o.parcels)
        for (mailbox& b : boxes) {
          { std::lock_guard<std::mutex> order(b.lock); }  // a consumer waits or sees the count
          b.changed.notify_all();
        }
    }
  };

  // One driver per slot starts its threads one after another; the drivers
  // themselves take nothing from any manager.
  auto drive = [&](bool producer, unsigned slot) {
    for (unsigned generation = 0;; ++generation) {
      if (producer)
        std::thread(produce, slot, generation).join();
      else
        std::thread(consume, slot, generation).join();
      threads.fetch_add(1);
      if (producer ? next_id.load() >= o.parcels : all_given_back()) break;
    }
  };
  std::vector<std::thread> drivers;
  for (int s = 0; s < o.producers; ++s) drivers.emplace_back(drive, true, static_cast<unsigned>(s));
  for (int s = 0; s < o.consumers; ++s) drivers.emplace_back(drive, false, static_cast<unsigned>(s));
  for (std::thread& d : drivers) d.join();
  going_home_result r;
  r.made = std::min(next_id.load(), o.parcels);
  r.given_back = given_back.load();
  r.damaged = damaged.load();
  r.overlaps = blocks.overlaps();
  r.blocks_left = static_cast<std::int64_t>(blocks.live());
  r.threads = threads.load();
  r.peak_live_bytes = peak_live.load();
  return r;
}

}  // namespace zarn_test
