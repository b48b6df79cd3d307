// SPDX-License-Identifier: MIT
// zarn start-up routine and usage log: reading the library's environment
// variables into the settings (<zarn/settings.h>), and the usage log's header
// record and lines.
#pragma once

#include <zarn/detail/usage_log.h>  // the log's path, which tests point elsewhere

#include <cstddef>

namespace zarn {

class string;

// Reads the library's environment variables into settings:
//   ZARNROOT                 -> settings.root_directory (the environment's own text)
//   ZARN_INIT                -> settings.init, null when unset; selects the memory
//                               reports at exit ("show_memory_leaks", "show_memory_statistics")
//   ZARN_CATCH_SYSTEM_ERRORS -> catch_system_errors(1) when set to any value
//   ZARN_NODE_DATA / ZARN_EDGE_DATA -> node_data_slots / edge_data_slots, as
//                               strtol-style decimals (0 without a number); when
//                               either is set, writes "\nnode_data_slots = %d\n
//                               edge_data_slots = %d\n\n" to standard error.
// Meant to run once, before other threads start; no program calls it
// implicitly. To have it run before main, define one object of type
// environment_start_up in the program (see below), or call it first in main.
void read_environment_settings();

// Runs read_environment_settings when constructed. A program that wants the
// environment read at start defines one at namespace scope:
//   static zarn::environment_start_up read_zarn_environment;
struct environment_start_up {
  environment_start_up() { read_environment_settings(); }
};

// The system-error hook. Catching system errors has no meaning on this
// platform: the hook accepts the request and does nothing.
void catch_system_errors(int on);

// The usage log ("/ZARN/LOGFILE"). Records are appended only when the file
// already exists as a regular file and ZARN_NO_LOG is not set; the file is
// opened for appending and never created. Missing, unopenable or non-regular
// paths make both routines do nothing, without a report. Each call writes its
// record with one write, so records of concurrent calls do not mix.

// Appends an empty line, the local date and time ("yyyy/mm/dd hh:mm:ss"), and
// "<user>@<host> (<volume serial>)  ZARN <version> <compiler> <Mmm dd> ".
// The volume serial is the file-system id of "/" as a signed decimal, or
// 389664280 when it is 0 or cannot be had.
void write_log_header();

// Appends text and a line end.
void append_log_line(const char* text);
void append_log_line(const string& text);

// Writes the compiler's name and version (e.g. "g++ 12.2.0") into buffer,
// NUL-terminated and cut to fit its size bytes (nothing when size is 0).
void compiler_description(char* buffer, std::size_t size);

// "ZARN <version>": the library's name and version text.
const char* library_name_and_version();

}  // namespace zarn
