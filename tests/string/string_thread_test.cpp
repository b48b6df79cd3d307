// SPDX-License-Identifier: MIT
// Copies of one string made, passed and dropped in several threads at once.
#include <zarn/string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using zarn::string;

constexpr int thread_count = 4;

TEST(StringThreads, ConcurrentCopiesKeepTheCount) {
  const string shared("one text, many holders");
  const zarn::string_rep* rep = shared.rep();
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < thread_count) {
      }
      std::vector<string> held;
      for (int round = 0; round < 20000; ++round) {
        string copy(shared);
        string assigned;
        assigned = copy;
        if (round % 7 == 0) held.push_back(assigned);
        if (held.size() > 50) held.clear();
        ASSERT_EQ(assigned.rep(), rep);
        ASSERT_EQ(assigned.characters()[0], 'o');
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared.ref_count(), 1);
  EXPECT_STREQ(shared.characters(), "one text, many holders");
}

// Every thread builds texts, then drops the last references to the texts a
// neighbour built: each arrives intact and is freed exactly once, into the
// dropping thread's manager. All threads live throughout, so every manager
// gives back as many chunks as it carved and ends balanced.
TEST(StringThreads, LastReferenceDroppedInAnotherThread) {
  constexpr int per_thread = 2000;
  std::vector<std::vector<string>> made(thread_count);
  std::barrier all_made(thread_count);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) made[t].push_back(string("%d:%d", t, i));
      all_made.arrive_and_wait();
      const int owner = (t + 1) % thread_count;
      std::vector<string> theirs;
      theirs.swap(made[owner]);
      for (int i = 0; i < per_thread; ++i) {
        const string& s = theirs[static_cast<std::size_t>(i)];
        const std::string expected = std::to_string(owner) + ":" + std::to_string(i);
        if (s.ref_count() != 1 || std::strcmp(s.characters(), expected.c_str()) != 0) wrong.fetch_add(1);
      }
    });  // theirs goes here, in this thread
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(StringThreads, CopyOnWriteInEveryThread) {
  const string shared("abcdef");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < thread_count; ++t)
    threads.emplace_back([&shared, &wrong, t] {
      for (int round = 0; round < 2000; ++round) {
        string mine = shared;
        mine[0] = static_cast<char>('0' + t);
        if (mine.rep() == shared.rep() || mine.characters()[0] != '0' + t || shared.characters()[0] != 'a')
          wrong.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(shared.ref_count(), 1);
  EXPECT_STREQ(shared.characters(), "abcdef");
}

}  // namespace
