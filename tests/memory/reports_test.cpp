// SPDX-License-Identifier: MIT
// The statistics and leak tables byte for byte, and the exit reports that the
// ZARN_INIT setting selects.
#include <gtest/gtest.h>
#include <zarn/allocator.h>
#include <zarn/list.h>
#include <zarn/memory.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "memory_test_helpers.h"

namespace {

const std::string separator = "\t+------------------------------------------------------------+\n";
const std::string heading = "\t|   size       used       free       blocks         bytes    |\n";

// n right-aligned in width columns.
std::string pad(std::int64_t n, int width) {
  std::string s = std::to_string(n);
  return std::string(width > static_cast<int>(s.size()) ? width - s.size() : 0, ' ') + s;
}

// The cpu figure is the run clock: the only field that cannot be known ahead.
std::string mask_cpu(const std::string& text) {
  return std::regex_replace(text, std::regex("cpu: +[0-9]+\\.[0-9]{2} sec"), "cpu: #### sec");
}

std::string footer(const std::string& megabytes) {
  return separator + "\t|   cpu: #### sec                      space: " + megabytes + " MB |\n" + separator + "\n";
}

struct ReportTest : ::testing::Test {
  ~ReportTest() override {
    m.release_all_blocks();
    m.tear_down();
  }
  zarn::memory_manager m{zarn::default_table_length, "TEST", 0x2a};
};

TEST_F(ReportTest, StatisticsTable) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  for (int k = 0; k < 5; ++k) m.acquire(12);
  void* piece = m.acquire(300);
  const auto per_block = static_cast<std::int64_t>(zarn::chunks_per_block(12));
  const auto piece_bytes = static_cast<std::int64_t>(300 + zarn::large_header_bytes);

  testing::internal::CaptureStderr();
  m.report_statistics();
  const std::string out = mask_cpu(testing::internal::GetCapturedStderr());

  // Held: one block and the piece; 8188 + 316 bytes is 0.01 MB.
  const std::string expected = "\n\t TEST(0x2a)   [" + std::to_string(reinterpret_cast<std::uintptr_t>(&m)) + "]\n" +
                               separator + heading + separator + "\t|    12    " + pad(5, 8) + "   " +
                               pad(per_block - 5, 8) + "    " + pad(1, 8) + "   " + pad(12 * per_block, 12) +
                               "    |\n" + "\t| > 255           -          -    " + pad(1, 8) + "   " +
                               pad(piece_bytes, 12) + "    |\n" + footer("    0.01");
  EXPECT_EQ(out, expected);
  m.release(piece, 300);
}

TEST_F(ReportTest, StatisticsOfAnEmptyManagerHasNoRows) {
  testing::internal::CaptureStderr();
  m.report_statistics();
  const std::string out = mask_cpu(testing::internal::GetCapturedStderr());
  EXPECT_EQ(out, "\n\t TEST(0x2a)   [" + std::to_string(reinterpret_cast<std::uintptr_t>(&m)) + "]\n" + separator +
                     heading + separator + footer("    0.00"));
}

TEST_F(ReportTest, LeakTableListsOnlyClassesInUse) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  void* idle = m.acquire(16);
  m.release(idle, 16);
  m.acquire(40);
  m.acquire(40);
  const auto per16 = static_cast<std::int64_t>(zarn::chunks_per_block(16));
  const auto per40 = static_cast<std::int64_t>(zarn::chunks_per_block(40));

  testing::internal::CaptureStderr();
  m.report_leaks();
  const std::string out = mask_cpu(testing::internal::GetCapturedStderr());

  // The space figure covers every class visited, the idle one too.
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%8.2f",
                static_cast<double>(static_cast<float>(16 * per16 + 40 * per40) * (1.0f / 1024) * (1.0f / 1024)));
  const std::string expected = "\n\t TEST(0x2a) (memory still in use)\n" + separator + heading + separator +
                               "\t|    40    " + pad(2, 8) + "   " + pad(per40 - 2, 8) + "    " + pad(1, 8) + "   " +
                               pad(40 * per40, 12) + "    |\n" + footer(megabytes);
  EXPECT_EQ(out, expected);
}

TEST_F(ReportTest, LeakTableOfAManagerWithNothingInUseIsEmpty) {
  void* p = m.acquire(16);
  m.release(p, 16);
  testing::internal::CaptureStderr();
  m.report_leaks();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RegistryReport, ReportsEveryManagerAndTheTotal) {
  void* p = zarn::acquire_chunk(64);
  testing::internal::CaptureStderr();
  zarn::registry().report_all();
  const std::string out = testing::internal::GetCapturedStderr();
  zarn::release_chunk(p, 64);
  EXPECT_NE(out.find(std::string("\t ") + zarn::thread_manager().name + "   ["), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("memory still in use: [0-9]+\\.[0-9]{2} MB\n\n$"))) << out;
}

// A child process with chunks still in use at exit: the ZARN_INIT setting
// selects the report that the last unit's exit action prints.
void exit_with_three_chunks_in_use(const char* setting) {
  zarn::settings.init = setting;
  for (int k = 0; k < 3; ++k) zarn::acquire_chunk(12);
  std::exit(0);
}

class ExitReport : public ::testing::Test {
 protected:
  // A fresh process: the thread's manager holds only what the test takes.
  // The chunks left in use are a leak on purpose: keep the leak checker of the
  // sanitizer build out of the child's exit status.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  }
};

// Each setting of ZARN_INIT against what the exit prints. The reports need
// chunks from blocks; the settings that print nothing hold with any allocator.
TEST_F(ExitReport, TheInitSettingSelectsTheReport) {
  struct Case {
    const char* name;
    const char* setting;
    bool needs_blocks;
    const char* output;  // a regular expression over the child's standard error
  };
  const Case cases[] = {
      {"show_memory_leaks prints the in-use line", "show_memory_leaks", true,
       "^\nMT_MEMORY_MGR\\(0x[0-9a-f]+\\)  memory in use:         36 bytes\\.\n$"},
      {"show_memory_statistics prints the table", "show_memory_statistics", true,
       "MT_MEMORY_MGR\\(0x[0-9a-f]+\\)   \\[[0-9]+\\]\n(.|\n)*\t\\|    12           3 "},
      {"no setting prints nothing", nullptr, false, "^$"},
      {"an empty setting prints nothing", "", false, "^$"},
      {"the setting in capitals is another word: nothing", "SHOW_MEMORY_LEAKS", false, "^$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_blocks && zarn_test::system_allocator) continue;
    EXPECT_EXIT(exit_with_three_chunks_in_use(c.setting), ::testing::ExitedWithCode(0), c.output);
  }
}

// A child process whose chunks were taken on one thread and given back on
// another: at exit, each manager's figure counts the chunks that lie in its
// blocks, whichever thread gave them back, so nothing is reported when nothing
// is in use, and a real leak is reported once, under the manager that carved
// it.
void exit_after_handing_chunks_over(int leaked_on_worker) {
  zarn::settings.init = "show_memory_leaks";
  {
    std::map<int, int, std::less<>, zarn::allocator<std::pair<const int, int>>> map;
    zarn::list<int> list;
    std::thread([&] {
      for (int k = 0; k < 1000; ++k) map.emplace(k, k);
      for (int k = 0; k < 1000; ++k) list.push_back(k);
      for (int k = 0; k < leaked_on_worker; ++k) zarn::acquire_chunk(12);
    }).join();
    list.clear();  // the chunks join this thread's free list
  }                // the map's nodes go home
  std::exit(0);
}

TEST_F(ExitReport, ChunksGivenBackOnAnotherThreadAreNoLeak) {
  if (zarn_test::system_allocator) GTEST_SKIP() << "the report needs chunks from blocks";
  EXPECT_EXIT(exit_after_handing_chunks_over(0), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(exit_after_handing_chunks_over(3), ::testing::ExitedWithCode(0),
              "^\nMT_MEMORY_MGR\\(0x[0-9a-f]+\\)  memory in use:         36 bytes\\.\n$");
}

}  // namespace
