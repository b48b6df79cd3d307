// SPDX-License-Identifier: MIT
// GoogleTest's main for a cross build whose tests run through an emulator.
// A death test in the "threadsafe" style re-executes the test program from
// the command line that GoogleTest kept at its start, and the host cannot run
// the target's program itself: that command line starts with the emulator, so
// the child runs through it too. The flags still come after the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/emulation.h"

int main(int argc, char** argv) {
  std::vector<std::string> words = zarn_test::build_program_command({argv[0]});
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  testing::InitGoogleTest(&count, args.data());
  return RUN_ALL_TESTS();
}
