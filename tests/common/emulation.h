// SPDX-License-Identifier: MIT
// Test helper: what the build says about where its tests run. A cross build's
// programs run through an emulator (the build's ZARN_TEST_EMULATOR: the
// emulator's absolute path and its arguments, as string literals), which
// runs the code several times slower (ZARN_TEST_TIME_SCALE, the factor on
// every time limit). ZARN_TEST_EMULATED is 1 in such a build.
#pragma once

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef ZARN_TEST_EMULATOR
#define ZARN_TEST_EMULATOR
#endif
#ifndef ZARN_TEST_EMULATED
#define ZARN_TEST_EMULATED 0
#endif
#ifndef ZARN_TEST_TIME_SCALE
#define ZARN_TEST_TIME_SCALE 1
#endif

namespace zarn_test {

// The emulator's command line before the program's, empty for a native build.
inline const std::vector<std::string> emulator_words = {ZARN_TEST_EMULATOR};
inline constexpr bool emulated = ZARN_TEST_EMULATED != 0;
inline constexpr unsigned time_scale = ZARN_TEST_TIME_SCALE;

// What the emulator may write to standard error after the program's own
// output when abort() ends the program (qemu-user's report of the signal, once
// it has tried to write a core file), as a regular expression; empty natively.
inline std::string abort_note_pattern() {
  return emulated ? "(qemu: uncaught target signal 6 \\(Aborted\\) - core dumped\n)?" : "";
}

// The command that runs args[0], a program of this build, with the arguments
// after it: args itself natively; through the emulator otherwise, the program
// named by its real path (an emulator resolves /proc/self/exe to itself) and
// given args[0] as its argv[0] (qemu-user's -0).
inline std::vector<std::string> build_program_command(const std::vector<std::string>& args) {
  if (emulator_words.empty() || args.empty()) return args;
  std::vector<std::string> command = emulator_words;
  char real[PATH_MAX];
  const bool resolved = ::realpath(args[0].c_str(), real) != nullptr;
  command.insert(command.end(), {"-0", args[0], resolved ? std::string(real) : args[0]});
  command.insert(command.end(), args.begin() + 1, args.end());
  return command;
}

}  // namespace zarn_test
