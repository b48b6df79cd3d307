// SPDX-License-Identifier: MIT
// Internals of the system utilities and the console: helpers the system units
// share and the seams their tests drive (command-line splitting, the
// power-supply and mount-table readers, the console input parser). The PATH
// search and spawning (<zarn/detail/spawn.h>, included here) sit with the
// runtime, which starts c++filt with them. Not part of the public interface;
// neither <zarn/system.h> nor <zarn/console.h> includes it.
#pragma once

#include <sys/types.h>
#include <zarn/detail/spawn.h>
#include <zarn/string.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zarn {

namespace detail {

// Splits a command line into words by the quoting rules given with the
// process functions of <zarn/system.h>. False (words
// unspecified) for an unterminated quote or a trailing lone backslash.
bool split_command_line(const char* line, std::vector<std::string>& words);

// run_with_timeout, also giving the pid of the program when it was started.
bool run_with_timeout(const string& command, float seconds, pid_t& pid);

// power_status over the power-supply directory root.
bool power_status_from(const char* root, int& ac, int& percent, int& seconds);

// The mount points of mounts_file (the /proc/self/mounts format) whose source
// is a block device and whose mount point is a directory, each once.
std::vector<std::string> block_device_mounts(const char* mounts_file);

// Console input events as this layer parses them from terminal bytes.
struct console_event {
  enum kind_type : char { key, mouse, window } kind;
  char character;  // key: the character, 0 for an escape sequence
};
// Parses bytes into events, appending to events. An escape sequence cut off
// at the end of bytes is parsed as what has arrived.
void parse_console_input(const char* bytes, std::size_t n, std::vector<console_event>& events);
// The descriptors the console functions use (standard input and output by
// default); for tests on a pseudo-terminal. Clears the event queue.
void use_console_descriptors(int in, int out);

}  // namespace detail

}  // namespace zarn
