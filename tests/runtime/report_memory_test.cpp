// SPDX-License-Identifier: MIT
// A report takes no memory from the memory manager: the report of a manager
// that ran out goes through it.
#include <zarn/error_handler.h>
#include <zarn/memory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/throwing_handler.h"

namespace {

// The whole message of the last report; the handler then throws it.
std::string last_report;
void capturing_handler(int, const char* message) {
  last_report = message;
  throw zarn::zarn_exception(message, 1);
}

// Reports (number 1, through the capturing handler) in a thread of its own and
// returns the bytes that thread's manager then holds, and the message.
std::int64_t bytes_held_by_a_report(const std::string& message, std::string& reported) {
  std::int64_t held = -1;
  std::thread([&] {
    zarn::memory_manager& m = zarn::thread_manager();  // a manager with nothing carved yet
    try {
      zarn::detail::report(1, "_memory_manager", 123, message.c_str());
    } catch (const zarn::zarn_exception&) {
      reported = last_report;
    }
    held = m.bytes_held;
  }).join();
  return held;
}

TEST(ReportMemory, AReportTakesNothingFromTheMemoryManager) {
  zarn_test::error_handler_scope handler(capturing_handler);
  std::string reported;
  EXPECT_EQ(bytes_held_by_a_report("memory_manager::allocate_block: out of memory", reported), 0);
  EXPECT_EQ(reported, "memory_manager::allocate_block: out of memory (_memory_manager:123)");
  // Longer than the stack buffer: composed whole all the same.
  const std::string long_message(3000, 'x');
  EXPECT_EQ(bytes_held_by_a_report(long_message, reported), 0);
  EXPECT_EQ(reported, long_message + " (_memory_manager:123)");
}

}  // namespace
