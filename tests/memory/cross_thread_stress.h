// SPDX-License-Identifier: MIT
// A stress run that passes chunks between threads: every thread takes chunks
// of mixed sizes (1 to 300 bytes, large pieces included), stamps each with a
// cookie, and hands it to a randomly chosen thread, which checks the cookie
// and gives it back, one by one or as a chain of one size. Used with bounded
// memory on and off, and by the exit test.
#pragma once

#include <zarn/memory.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zarn_test {

struct stress_result {
  std::int64_t chunks = 0;        // chunks taken in all
  std::int64_t handed_twice = 0;  // taken while still live
  std::int64_t bad_cookies = 0;   // contents changed between stamp and give-back
  std::int64_t lost = 0;          // taken and never given back
};

// The cookie byte k of the chunk with serial id.
inline unsigned char cookie_byte(std::uint64_t id, std::size_t k) {
  return static_cast<unsigned char>((id * 0x9e3779b97f4a7c15ull >> 56) + k * 131);
}

inline stress_result run_cross_thread_stress(int threads, int rounds, int per_round, unsigned seed) {
  struct live_chunk {
    std::uint64_t id;
    std::size_t size;
  };
  struct inbox {
    std::mutex lock;
    std::vector<void*> chunks;
  };
  std::mutex live_lock;
  std::unordered_map<void*, live_chunk> live;
  std::vector<inbox> inboxes(static_cast<std::size_t>(threads));
  std::barrier sync(threads);
  std::mutex result_lock;
  stress_result result;

  auto worker = [&](int self) {
    std::mt19937 random(seed + static_cast<unsigned>(self));
    std::uniform_int_distribution<int> size_of(1, 300);
    std::uniform_int_distribution<int> thread_of(0, threads - 1);
    stress_result mine;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < per_round; ++k) {
        const auto size = static_cast<std::size_t>(size_of(random));
        void* p = zarn::acquire_chunk(size);
        const std::uint64_t id = (std::uint64_t{static_cast<unsigned>(self)} << 40) | static_cast<std::uint64_t>(mine.chunks);
        for (std::size_t b = 0; b < size; ++b) static_cast<unsigned char*>(p)[b] = cookie_byte(id, b);
        ++mine.chunks;
        {
          std::lock_guard<std::mutex> hold(live_lock);
          if (!live.emplace(p, live_chunk{id, size}).second) ++mine.handed_twice;
        }
        inbox& to = inboxes[static_cast<std::size_t>(thread_of(random))];
        std::lock_guard<std::mutex> hold(to.lock);
        to.chunks.push_back(p);
      }
      sync.arrive_and_wait();  // every chunk of the round is in some inbox

      std::vector<void*> received;
      {
        inbox& in = inboxes[static_cast<std::size_t>(self)];
        std::lock_guard<std::mutex> hold(in.lock);
        received.swap(in.chunks);
      }
      std::map<std::size_t, std::vector<void*>> by_size;
      for (void* p : received) {
        live_chunk c;
        {
          std::lock_guard<std::mutex> hold(live_lock);
          auto it = live.find(p);
          c = it->second;
          live.erase(it);
        }
        for (std::size_t b = 0; b < c.size; ++b)
          if (static_cast<const unsigned char*>(p)[b] != cookie_byte(c.id, b)) {
            ++mine.bad_cookies;
            break;
          }
        by_size[c.size].push_back(p);
      }
      // Odd rounds give back chains of one size where the size allows; the
      // rest goes back one chunk at a time.
      for (auto& [size, chunks] : by_size) {
        if (r % 2 == 1 && size < 255) {
          for (std::size_t k = 0; k + 1 < chunks.size(); ++k) *static_cast<void**>(chunks[k]) = chunks[k + 1];
          *static_cast<void**>(chunks.back()) = nullptr;
          zarn::release_chain(chunks.front(), chunks.back(), size);
        } else {
          for (void* p : chunks) zarn::release_chunk(p, size);
        }
      }
      sync.arrive_and_wait();  // every inbox is empty before the next round
    }
    std::lock_guard<std::mutex> hold(result_lock);
    result.chunks += mine.chunks;
    result.handed_twice += mine.handed_twice;
    result.bad_cookies += mine.bad_cookies;
  };

  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
  for (std::thread& t : pool) t.join();
  result.lost = static_cast<std::int64_t>(live.size());
  return result;
}

}  // namespace zarn_test
