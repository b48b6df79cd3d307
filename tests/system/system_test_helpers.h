// SPDX-License-Identifier: MIT
// Shared by the system tests: a private temporary directory per test,
// environment variables set for one test, and small file helpers. Tests touch
// nothing outside their private directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zarn/runtime.h>
#include <zarn/system.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace system_test {

// Each test gets a new directory from mkdtemp, removed with everything in it
// afterwards (symbolic links are removed, never followed).
class private_directory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn_system_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = std::filesystem::canonical(pattern).string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  std::string path(const std::string& name) const { return root + "/" + name; }

  std::string root;
};

// Sets (or, with nullopt, unsets) an environment variable while it lives.
class environment_setting {
 public:
  environment_setting(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~environment_setting() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  environment_setting(const environment_setting&) = delete;
  environment_setting& operator=(const environment_setting&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits up to 10 seconds for path to appear (a program started without
// waiting writes it); true when it did.
inline bool appears(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::vector<std::string> sorted(const zarn::list<zarn::string>& l) {
  std::vector<std::string> names;
  for (const zarn::string& s : l) names.push_back(s.characters());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace system_test
