// SPDX-License-Identifier: MIT
// Threads started and ended by the tens of thousands, and processes forked
// while other threads allocate, with bounded memory off
// (zarn_memory_thread_tests) and on (zarn_memory_bounded_thread_tests).
#pragma once

#include <zarn/list.h>
#include <zarn/memory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "common/emulation.h"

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

// Fewer under the sanitizers and an emulator, where a thread costs far more
// (and under AddressSanitizer a manager's first arena is zeroed heap memory;
// an emulator keeps some 0.3 MB of its own per thread that ran): a manager
// that keeps its arena shows in the arena count after any number of threads.
#if ZARN_TEST_EMULATED
inline constexpr int churn_threads = 2'000;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int churn_threads = 2'000;
#elif defined(__SANITIZE_THREAD__)
inline constexpr int churn_threads = 5'000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int churn_threads = 2'000;
#elif __has_feature(thread_sanitizer)
inline constexpr int churn_threads = 5'000;
#else
inline constexpr int churn_threads = 100'000;
#endif
#else
inline constexpr int churn_threads = 100'000;
#endif

// The mappings a process may gain beside its arenas while threads come and
// go: the C library's, and under AddressSanitizer its allocator's own regions,
// which it maps as its quarantine of freed memory fills (some twenty over two
// thousand threads, with or without the library). A mapping lost per thread
// would show as thousands.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int mapping_slack = 64;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int mapping_slack = 64;
#else
inline constexpr int mapping_slack = 16;
#endif
#else
inline constexpr int mapping_slack = 16;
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
    ASSERT_LE(mapping_count(), mappings + mapping_slack) << "after " << r * churn_threads / rounds << " threads";
    ASSERT_EQ(zarn::system_arena_bytes(), arenas) << "after " << r * churn_threads / rounds << " threads";
  }
}

// Forks children one after another while two threads push an item and clear
// the list over and over (bounded memory: the shared chains' lock at each
// clear and at each refill that takes the chain back) and
// starts and ends threads of its own (the registry's lock). Each child
// clears a list it inherited, builds one, runs the exit's tear-down (the
// registry's lock) and ends; a child still running after a few seconds (the
// build's time scale stretches them for an emulator) is ended by its own
// alarm. Answers the number of children that did not end normally.
inline int children_that_hang_after_fork(int children) {
  zarn::list<int> inherited;
  for (int k = 0; k < 1000; ++k) inherited.push_back(k);
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  auto work = [&] {
    while (!stop.load()) {
      zarn::list<int> l;
      for (int n = 0; n < 1000; ++n) {  // bounded memory: two takings of the lock each
        l.push_back(n);
        l.clear();
      }
      std::thread([] {
        zarn::list<int> t;
        t.push_back(1);
      }).join();
      rounds.fetch_add(1);
    }
  };
  std::thread busy[2] = {std::thread(work), std::thread(work)};
  while (rounds.load() < 2) std::this_thread::yield();
  std::fflush(nullptr);  // no buffered output for the children to write again
  int failed = 0;
  for (int c = 0; c < children; ++c) {
    const ::pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(5 * time_scale);
      inherited.clear();
      zarn::list<int> fresh;
      for (int k = 0; k < 100; ++k) fresh.push_back(k);
      fresh.clear();
      zarn::registry().tear_down_all();  // the last unit's exit action
      ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop.store(true);
  for (std::thread& t : busy) t.join();
  return failed;
}

}  // namespace zarn_test
