// SPDX-License-Identifier: MIT
// The process's surroundings: local date and time, user and host names,
// environment variables, sleeping and the command line.
#include <time.h>
#include <unistd.h>
#include <zarn/detail/surroundings.h>
#include <zarn/system.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <thread>
#include <vector>

namespace zarn {

namespace {

constexpr int max_command_line_words = 32;

}  // namespace

// ---------------------------------------------------------------- date and time

static_assert(sizeof(time_t) == 8, "time values are 64-bit seconds");

void current_date_time(int& year, int& month, int& day, int& hour, int& minute, int& second) {
  const time_t now = time(nullptr);
  tm local{};
  tzset();
  localtime_r(&now, &local);
  year = local.tm_year + 1900;
  month = local.tm_mon + 1;
  day = local.tm_mday;
  hour = local.tm_hour;
  minute = local.tm_min;
  second = local.tm_sec;
}

string date_time_text(std::int64_t t) { return string(detail::local_date_time_text(t).c_str()); }

string date_time_text() { return date_time_text(static_cast<std::int64_t>(time(nullptr))); }

// ---------------------------------------------------------------- names and environment

// The operating-system queries live in the runtime, whose usage log needs them too.
string user_name() { return string(detail::account_name().c_str()); }

string host_name() { return string(detail::computer_name().c_str()); }

bool environment_is_set(const char* name) { return name != nullptr && std::getenv(name) != nullptr; }
bool environment_is_set(const string& name) { return environment_is_set(name.characters()); }

bool environment_value(const char* name, string& value) {
  const char* text = name != nullptr ? std::getenv(name) : nullptr;
  if (text == nullptr) return false;
  value = string(text);
  return true;
}

bool environment_value(const string& name, string& value) { return environment_value(name.characters(), value); }

void sleep_seconds(double s) {
  const double milliseconds = std::trunc(s * 1000.0);
  if (!(milliseconds >= 1.0)) return;  // also NaN
  constexpr double longest = 1.0e15;   // about 31 700 years: no overflow below
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(std::fmin(milliseconds, longest))));
}

void command_line_words(int& argc, char**& argv) {
  // The kernel keeps the arguments NUL-terminated one after the other.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<char> text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  text.push_back('\0');
  const string line(text.data());
  string words[max_command_line_words];
  argc = line.split_into(words, max_command_line_words, white_space_separator);
  argv = new char*[static_cast<std::size_t>(argc)];
  for (int i = 0; i < argc; ++i) {
    argv[i] = ::strdup(words[i].characters());
    if (argv[i] == nullptr) [[unlikely]] {
      // Reported as str_dup's failure: the word is a copy of a text.
      ZARN_REPORT(error_number::ordinary, "_string", "string::str_dup: out of memory");
      throw std::bad_alloc();
    }
  }
}

}  // namespace zarn
