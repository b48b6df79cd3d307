// SPDX-License-Identifier: MIT
// Const member functions of one list called from several threads at once, as
// the standard containers allow: size() on an unrecorded count stores the
// count it walked, and copying from a const list reads (and may store) the
// source's count. Run under ThreadSanitizer, a plain write there is a race.
#include <gtest/gtest.h>
#include <zarn/list.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ListThreads, ConstMembersFromSeveralThreads) {
  zarn::list<std::string> l;
  for (int i = 0; i < 2000; ++i) l.push_back(std::to_string(i));
  for (int round = 0; round < 20; ++round) {
    l.count = -1;  // as after a splice: size() has to walk and store
    const zarn::list<std::string>& shared = l;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::vector<std::size_t> sizes(4), copied(4);
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        if (t % 2 == 0) {
          sizes[t] = shared.size();
        } else {
          const zarn::list<std::string> copy(shared);  // items from this thread's manager
          copied[t] = copy.size();
          sizes[t] = static_cast<std::size_t>(std::distance(shared.begin(), shared.end()));
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (std::size_t t = 0; t < 4; ++t) {
      EXPECT_EQ(sizes[t], 2000u);
      if (t % 2 == 1) {
        EXPECT_EQ(copied[t], 2000u);
      }
    }
    EXPECT_EQ(l.count, 2000);
  }
}

}  // namespace
