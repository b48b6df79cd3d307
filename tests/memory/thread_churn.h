// Threads started and ended by the tens of thousands, with bounded memory off
// (zarn_memory_thread_tests) and on (zarn_memory_bounded_thread_tests).
#pragma once

#include <zarn/list.h>
#include <zarn/memory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <thread>

namespace zarn_test {

// The mappings the process holds: the lines of /proc/self/maps.
inline int mapping_count() {
  std::FILE* f = std::fopen("/proc/self/maps", "r");
  if (f == nullptr) return -1;
  int lines = 0;
  for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) lines += c == '\n' ? 1 : 0;
  std::fclose(f);
  return lines;
}

// Threads one after another, each pushing one item onto a list of its own.
inline void run_short_threads(int n) {
  for (int k = 0; k < n; ++k)
    std::thread([k] {
      zarn::list<int> l;
      l.push_back(k);
    }).join();
}

#if defined(__SANITIZE_THREAD__)
inline constexpr int churn_threads = 10'000;  // a thread costs much more here
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int churn_threads = 10'000;
#else
inline constexpr int churn_threads = 100'000;
#endif
#else
inline constexpr int churn_threads = 100'000;
#endif

// churn_threads short threads: the mappings and the arenas the process holds
// stay where they were after the first hundred, however many threads ran. The
// threads run in ten rounds, each checked, so that a process whose mappings
// grow with every thread fails before it reaches the kernel's limit.
inline void expect_mappings_bounded_under_thread_churn() {
  run_short_threads(100);
  const int mappings = mapping_count();
  const std::int64_t arenas = zarn::system_arena_bytes();
  ASSERT_GT(mappings, 0);
  constexpr int rounds = 10;
  for (int r = 1; r <= rounds; ++r) {
    run_short_threads(churn_threads / rounds);
    ASSERT_LE(mapping_count(), mappings + 16) << "after " << r * churn_threads / rounds << " threads";
    ASSERT_EQ(zarn::system_arena_bytes(), arenas) << "after " << r * churn_threads / rounds << " threads";
  }
}

}  // namespace zarn_test
