// SPDX-License-Identifier: MIT
// The process's surroundings: date text in fixed time zones, user and host
// names, environment variables, sleeping and the command line.
#include <zarn/system.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "common/run_program.h"

namespace {

using zarn::string;

// Copies by length, so a null byte inside the text would not cut the result short.
std::string std_of(const string& s) { return std::string(s.characters(), static_cast<std::size_t>(s.length())); }

// Sets TZ for the test and restores the previous zone afterwards.
class time_zone {
 public:
  explicit time_zone(const char* zone) {
    // The old value is copied because the pointer from getenv may become invalid once setenv
    // changes the variable. had_ keeps an unset TZ apart from an empty one, since the C library
    // treats them differently.
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", zone, 1);
    // Makes the C library take over the new TZ value; the destructor needs the same call after
    // restoring.
    tzset();
  }
  ~time_zone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // A copy would restore the zone a second time, possibly after another object had set its own.
  time_zone(const time_zone&) = delete;
  time_zone& operator=(const time_zone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(DateTimeText, FixedTimesInFixedZones) {
  struct Case {
    const char* zone;
    std::int64_t t;
    const char* text;
  };
  // The sign in a POSIX zone is the reverse of everyday use: UTC-2 lies two hours east, so
  // 07:08:09 becomes 09:08:09, while UTC+8 goes back to 23:08:09 on the day before. The last row
  // is a negative time whose year is padded to four places with a blank, not a zero.
  const Case cases[] = {
      {"UTC", 1709622489, "2024/03/05 07:08:09"},
      {"UTC-2", 1709622489, "2024/03/05 09:08:09"},
      {"UTC+8", 1709622489, "2024/03/04 23:08:09"},
      {"UTC", 0, "1970/01/01 00:00:00"},
      {"UTC-2", 1735689599, "2025/01/01 01:59:59"},
      {"UTC", -30641760000, " 999/01/01 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.t));
    time_zone zone(c.zone);
    EXPECT_EQ(std_of(zarn::date_time_text(c.t)), c.text);
  }
}

TEST(DateTimeText, NowAgreesWithCurrentDateTime) {
  time_zone zone("UTC-2");
  int year, month, day, hour, minute, second;
  zarn::current_date_time(year, month, day, hour, minute, second);
  const std::string now = std_of(zarn::date_time_text());
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"))) << now;
  // The two readings may straddle a minute; the date and hour rarely differ.
  const std::string from_fields = std_of(string("%4d/%02d/%02d %02d", year, month, day, hour));
  const std::string now_again = std_of(zarn::date_time_text());
  // The first 13 characters run from the year through the hour, as in "2024/03/05 09".
  EXPECT_TRUE(now.substr(0, 13) == from_fields || now_again.substr(0, 13) == from_fields) << now << " / " << from_fields;
  EXPECT_GE(year, 2024);
  // A second of 60 is allowed because the C time functions can report a leap second.
  EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && minute >= 0 && minute < 60 && second >= 0 &&
              second <= 60);
}

TEST(SystemQueries, Environment) {
  const char* name = "ZARN_STRING_TEST_VARIABLE";
  unsetenv(name);
  string value("untouched");
  EXPECT_FALSE(zarn::environment_is_set(name));
  EXPECT_FALSE(zarn::environment_value(name, value));
  // A failed lookup must leave the caller's string as it was, so a default put there beforehand
  // survives.
  EXPECT_EQ(std_of(value), "untouched");

  setenv(name, "some value", 1);
  EXPECT_TRUE(zarn::environment_is_set(string(name)));
  EXPECT_TRUE(zarn::environment_value(string(name), value));
  EXPECT_EQ(std_of(value), "some value");

  setenv(name, "", 1);
  EXPECT_TRUE(zarn::environment_is_set(name)) << "an empty variable exists";
  EXPECT_TRUE(zarn::environment_value(name, value));
  EXPECT_EQ(std_of(value), "");
  unsetenv(name);
}

TEST(SystemQueries, Names) {
  const std::string user = std_of(zarn::user_name());
  const std::string host = std_of(zarn::host_name());
  EXPECT_FALSE(user.empty());
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of(" \t\n"), std::string::npos);
}

TEST(SystemQueries, SleepSecondsCountsSeconds) {
  const auto start = std::chrono::steady_clock::now();
  zarn::sleep_seconds(0.05);
  // Only the lower bound is checked, since a busy machine may wake the process late. The steady
  // clock is not moved by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// The child process of CommandLine.WordsAreSplitAndCapped: when started with
// ZARN_COMMAND_LINE_CHILD set, the program writes argc and the words, one a
// line, to its standard output and ends before any test runs.
const bool command_line_child = [] {
  // This initializer runs before main, so in the child std::exit ends the process before the test
  // runner starts. In a normal run the variable is unset and the constant becomes false.
  if (std::getenv("ZARN_COMMAND_LINE_CHILD") == nullptr) return false;
  int argc = -1;
  char** argv = nullptr;
  zarn::command_line_words(argc, argv);
  std::printf("%d\n", argc);
  for (int i = 0; i < argc; ++i) {
    std::printf("%s\n", argv[i]);
    // The caller owns the result: each word is released with free, the array itself with delete[].
    std::free(argv[i]);
  }
  delete[] argv;
  std::exit(0);
}();

TEST(CommandLine, WordsAreSplitAndCapped) {
  ASSERT_FALSE(command_line_child);
  // The path /proc/self/exe leads to the running program, so the test starts itself. The blanks
  // and tabs inside the arguments show that splitting works on the text, not on the argument
  // boundaries.
  std::vector<std::string> args = {"/proc/self/exe", "two  words", "\ttabbed\t"};
  for (int i = 0; i < 40; ++i) args.push_back("w" + std::to_string(i));

  std::vector<std::string> env_text = {"ZARN_COMMAND_LINE_CHILD=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> child_env;
  // The pointers lead into the strings of env_text, so they are taken only once that vector is
  // complete; growing it later could move the strings.
  for (std::string& e : env_text) child_env.push_back(e.data());
  child_env.push_back(nullptr);

  const zarn_test::program_result child = zarn_test::run_build_program(args, "", child_env.data());
  ASSERT_TRUE(child.started);
  ASSERT_EQ(child.exit_code, 0) << child.err;
  const std::vector<std::string> lines = zarn_test::split_lines(child.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "32");
  // The three arguments yield four words and w0 to w39 would make 44. The cap of 32 leaves room
  // for w0 to w27.
  std::vector<std::string> expected = {"/proc/self/exe", "two", "words", "tabbed"};
  for (int i = 0; expected.size() < 32; ++i) expected.push_back("w" + std::to_string(i));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
}

}  // namespace
