// SPDX-License-Identifier: MIT
#include <zarn/memory.h>
#include <zarn/runtime.h>
#include <zarn/string.h>
#include <zarn/system.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/run_program.h"

namespace {

// The death-test children unset all of these before setting their own, so values inherited from
// the shell that starts the tests cannot change an outcome.
const char* const library_variables[] = {"ZARNROOT",       "ZARN_INIT",      "ZARN_CATCH_SYSTEM_ERRORS",
                                         "ZARN_NODE_DATA", "ZARN_EDGE_DATA", "ZARN_NO_LOG"};

// One row of the table below: the variables to set in a cleared environment and the settings and
// output that must follow.
struct environment_case {
  const char* name;
  std::vector<std::pair<const char*, const char*>> set;
  // Compared with the whole of standard error, so a stray or missing newline fails the case.
  const char* expected_err;
  int node, edge;
  const char* init;  // null: absent
  const char* root;
};

// Each case runs in a child process: the settings and the environment are
// process-wide. The child exits 0 when the settings came out as expected; the
// parent compares everything it wrote to standard error.
TEST(StartUpDeathTest, ReadEnvironmentSettings) {
  // The rows show that giving either slot variable reports both counts, while the text variables
  // report neither. Numbers are read leniently: "  -12abc" gives -12 because leading blanks and
  // the tail are skipped, and "x7" has no leading digits and gives 0.
  const environment_case cases[] = {
      {"nothing set", {}, "", 0, 0, nullptr, "/ZARN/INSTALL"},
      {"node only",
       {{"ZARN_NODE_DATA", "5"}},
       "\nnode_data_slots = 5\nedge_data_slots = 0\n\n",
       5,
       0,
       nullptr,
       "/ZARN/INSTALL"},
      {"edge only",
       {{"ZARN_EDGE_DATA", "3"}},
       "\nnode_data_slots = 0\nedge_data_slots = 3\n\n",
       0,
       3,
       nullptr,
       "/ZARN/INSTALL"},
      {"numbers with tails and junk",
       {{"ZARN_NODE_DATA", "  -12abc"}, {"ZARN_EDGE_DATA", "x7"}},
       "\nnode_data_slots = -12\nedge_data_slots = 0\n\n",
       -12,
       0,
       nullptr,
       "/ZARN/INSTALL"},
      {"numbers beyond int are clamped",
       {{"ZARN_NODE_DATA", "99999999999"}, {"ZARN_EDGE_DATA", "-99999999999"}},
       "\nnode_data_slots = 2147483647\nedge_data_slots = -2147483648\n\n",
       INT_MAX,
       INT_MIN,
       nullptr,
       "/ZARN/INSTALL"},
      {"texts and the system-error hook",
       {{"ZARNROOT", "/opt/zarn"}, {"ZARN_INIT", "show_memory_leaks"}, {"ZARN_CATCH_SYSTEM_ERRORS", ""}},
       "",
       0,
       0,
       "show_memory_leaks",
       "/opt/zarn"},
  };
  for (const environment_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child compares init with getenv's result by pointer as well as by text, so the setting
    // has to be the environment's own string and not a copy. It leaves through _Exit, which runs
    // no destructors or exit handlers, so nothing they print can join the compared output.
    // testing::Eq asks for equality; a bare string would be taken as a regular expression to be
    // found somewhere in the output.
    EXPECT_EXIT(
        {
          for (const char* v : library_variables) unsetenv(v);
          for (const auto& [name, value] : c.set) setenv(name, value, 1);
          zarn::read_environment_settings();
          const bool init_ok = c.init == nullptr
                                   ? zarn::settings.init == nullptr
                                   : zarn::settings.init != nullptr && std::strcmp(zarn::settings.init, c.init) == 0 &&
                                         zarn::settings.init == std::getenv("ZARN_INIT");
          const bool ok = zarn::settings.node_data_slots == c.node && zarn::settings.edge_data_slots == c.edge &&
                          std::strcmp(zarn::settings.root_directory, c.root) == 0 && init_ok;
          std::fflush(stderr);
          std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), testing::Eq(std::string(c.expected_err)));
  }
}

TEST(StartUpDeathTest, ZarnInitSelectsTheStatisticsAtExit) {
  // Leaving through std::exit matters here: the report comes from tear-down work that _Exit would
  // skip. The last argument is a regular expression searched for in the output, so the rest of the
  // report is free to change.
  EXPECT_EXIT(
      {
        for (const char* v : library_variables) unsetenv(v);
        setenv("ZARN_INIT", "show_memory_statistics", 1);
        zarn::read_environment_settings();
        zarn::release_chunk(zarn::acquire_chunk(20), 20);  // this thread gets a manager
        std::exit(0);                                      // the memory managers' tear-down runs and reports
      },
      testing::ExitedWithCode(0), "cpu: .* sec");
}

TEST(StartUpDeathTest, EnvironmentStartUpObjectReadsTheSettings) {
  // The child never calls read_environment_settings itself, so constructing the object must do the
  // reading. The pattern matches one line of the report, whose other line gives the node count.
  EXPECT_EXIT(
      {
        for (const char* v : library_variables) unsetenv(v);
        setenv("ZARN_EDGE_DATA", "8", 1);
        zarn::environment_start_up reader;
        std::_Exit(zarn::settings.edge_data_slots == 8 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "edge_data_slots = 8");
}

// A private directory holding the log; the log path points into it while a
// test runs.
class UsageLog : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarn_log_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why pattern is a writable
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/LOGFILE";
    saved_path_ = zarn::detail::log_file_path;
    // The library is handed a bare pointer into path_, so path_ must not be changed or destroyed
    // until TearDown has put the old pointer back.
    zarn::detail::log_file_path = path_.c_str();
    unsetenv("ZARN_NO_LOG");
  }
  void TearDown() override {
    zarn::detail::log_file_path = saved_path_;
    unsetenv("ZARN_NO_LOG");
    // Tests leave a file, a FIFO, a directory or nothing at the path. unlink removes the first two
    // and rmdir an empty directory; the call that does not fit merely fails. The enclosing
    // directory goes last because rmdir needs it empty.
    unlink(path_.c_str());
    rmdir(path_.c_str());
    rmdir(dir_.c_str());
  }
  bool log_exists() const {
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link at the path would count as
    // something created.
    return lstat(path_.c_str(), &st) == 0;
  }
  void create_log() const { std::ofstream(path_).flush(); }
  // A missing log also reads as empty text, so a test that expects "" has to create the log first.
  std::string log_text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_, path_;
  const char* saved_path_ = nullptr;
};

TEST_F(UsageLog, NothingIsCreatedWhenTheLogIsMissing) {
  zarn::write_log_header();
  zarn::append_log_line("line");
  EXPECT_FALSE(log_exists());
}

TEST_F(UsageLog, ADirectoryOrAFifoAtThePathIsLeftAlone) {
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  zarn::write_log_header();
  zarn::append_log_line("line");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Frees the name for the FIFO; mkfifo fails when the path exists.
  ASSERT_EQ(rmdir(path_.c_str()), 0);

  // A FIFO: without a reader an ordinary open for writing would block (the
  // calls must return); with a reader it receives nothing.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  zarn::write_log_header();
  zarn::append_log_line("line");
  // O_NONBLOCK lets the reading end open at once although no writer is there.
  const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  zarn::write_log_header();
  zarn::append_log_line("line");
  char c;
  // read gives 0 when no writer has the FIFO open and -1 when one has but sent nothing; a single
  // logged byte would give 1.
  EXPECT_LE(read(reader, &c, 1), 0);
  close(reader);
}

TEST_F(UsageLog, ZarnNoLogSwitchesLoggingOff) {
  create_log();
  setenv("ZARN_NO_LOG", "", 1);
  zarn::write_log_header();
  zarn::append_log_line("line");
  EXPECT_EQ(log_text(), "");
}

TEST_F(UsageLog, RecordsAreAppendedToAnExistingLog) {
  create_log();
  std::ofstream(path_, std::ios::app) << "kept\n";
  zarn::write_log_header();
  zarn::append_log_line("first line");
  zarn::write_log_header();
  zarn::append_log_line(zarn::string("second %d", 2));

  const std::vector<std::string> lines = zarn_test::split_lines(log_text());
  // One kept line plus two records of four lines each: blank, date, header, text. That makes 9,
  // with the records starting at 1 and 5.
  ASSERT_EQ(lines.size(), 9u) << log_text();
  const std::regex date(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");
  char compiler[128];
  zarn::compiler_description(compiler, sizeof compiler);
  // The header is expected to carry at most the first 63 characters of the host name.
  const std::string host = zarn::host_name().substring(0, 63).characters();
  // Searched for as plain text, since the plus signs in a name such as g++ would act as operators
  // in a regular expression.
  const std::string middle = std::string(")  ") + zarn::library_name_and_version() + " " + compiler + " ";
  // user@host (serial)  ZARN <version> <compiler> Mmm dd
  const std::regex header(R"([^@]+@[^ ]+ \((-?\d+)\)  (.*)[A-Z][a-z]{2} [ \d]\d )");
  EXPECT_EQ(lines[0], "kept");
  for (std::size_t r : {1u, 5u}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(lines[r], "");
    EXPECT_TRUE(std::regex_match(lines[r + 1], date)) << lines[r + 1];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[r + 2], m, header)) << lines[r + 2];
    EXPECT_EQ(lines[r + 2].find(std::string(zarn::user_name().characters()) + "@" + host + " ("), 0u);
    EXPECT_NE(m[1], "0");
    EXPECT_NE(lines[r + 2].find(middle), std::string::npos) << lines[r + 2];
  }
  EXPECT_EQ(lines[4], "first line");
  EXPECT_EQ(lines[8], "second 2");
}

TEST_F(UsageLog, ConcurrentLinesStayWhole) {
  create_log();
  // Every thread writes lines of 60 copies of its own letter, so 800 lines must result.
  // Interleaved writes would show up as a wrong length or as two letters in one line.
  constexpr int threads = 4, per_thread = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) zarn::append_log_line(std::string(60, static_cast<char>('a' + t)).c_str());
    });
  }
  for (std::thread& th : pool) th.join();
  const std::vector<std::string> lines = zarn_test::split_lines(log_text());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 60u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << line;
  }
}

TEST(StartUp, CompilerDescriptionFitsItsBuffer) {
  char full[128];
  zarn::compiler_description(full, sizeof full);
  EXPECT_TRUE(std::regex_match(full, std::regex(R"((g\+\+|clang\+\+) \d+\.\d+\.\d+)"))) << full;

  // One byte longer than the size passed on, as a guard. With size 4 three characters and the
  // terminator fit, and small[4] must keep its x.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  zarn::compiler_description(small, 4);
  EXPECT_EQ(std::string(small), std::string(full, 3));
  EXPECT_EQ(small[4], 'x');

  // With size 0 not even a terminator may be written.
  char untouched = 'u';
  zarn::compiler_description(&untouched, 0);
  EXPECT_EQ(untouched, 'u');

  // rfind limited to position 0 can match only at the front, so this is a prefix test.
  EXPECT_EQ(std::string(zarn::library_name_and_version()).rfind("ZARN ", 0), 0u);
}

}  // namespace
