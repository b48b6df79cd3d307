// SPDX-License-Identifier: MIT
// Starting programs from argument vectors: the PATH search, fork and exec,
// and waiting. Shared by the runtime (demangle_name) and the system units
// (the process functions of <zarn/system.h>), so it sits with the runtime and
// needs nothing above it. Not part of the public interface.
//
// No shell is involved anywhere: argv[0] is looked up on PATH and executed
// directly with the arguments as they are. The program inherits the
// environment and standard input, output and error, and no other descriptor;
// its signal mask is empty and every signal has its default action.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zarn::detail {

// True when path names an executable regular file.
bool is_executable_file(const std::string& path);
// text cut at every separator; n separators give n + 1 parts, empty ones kept.
std::vector<std::string> split_at(const std::string& text, char separator);

// The executable file that name stands for: name itself when it holds "/",
// else the first PATH entry (an empty entry is ".") holding an executable
// regular file of that name; "" when there is none.
std::string find_program(const std::string& name);

// Starts argv (argv[0] found by find_program); true when the program's
// execution began. detach: the program is reparented to the system, nothing
// needs waiting for, pid is not set. Otherwise pid is the child's, and the
// caller waits for it (wait_for_exit). output >= 0: the program's standard
// output goes to that descriptor instead (the caller's copy stays open).
bool spawn(const std::vector<std::string>& argv, bool detach, pid_t& pid, int output = -1);

// Waits until the child pid ends and collects it; its wait status, or -1
// when it can't be waited for.
int wait_for_exit(pid_t pid);

}  // namespace zarn::detail
