// SPDX-License-Identifier: MIT
// The cross-thread stress run, in both thread programs: with bounded memory
// off (zarn_memory_thread_tests) and on (zarn_memory_bounded_thread_tests).
#include <zarn/memory.h>

#include <gtest/gtest.h>

#include "cross_thread_stress.h"

namespace {

TEST(CrossThreadStress, NoChunkHandedOutTwiceNoneLostAndTheFiguresComeBack) {
  const std::int64_t in_use_before = zarn::registry().bytes_in_use_all();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const zarn_test::stress_result r = zarn_test::run_cross_thread_stress(8, 6, 2000, 17u + static_cast<unsigned>(run));
    EXPECT_EQ(r.chunks, 8 * 6 * 2000);
    EXPECT_EQ(r.handed_twice, 0);
    EXPECT_EQ(r.bad_cookies, 0);
    EXPECT_EQ(r.lost, 0);
    // Summed over every manager (and the shared chains), what the threads
    // took and gave back cancels out, whichever manager each chunk joined.
    EXPECT_EQ(zarn::registry().bytes_in_use_all(), in_use_before);
  }
}

}  // namespace
