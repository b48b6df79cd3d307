// SPDX-License-Identifier: MIT
// Internals of the usage log (<zarn/start_up.h>). Not part of the public
// interface.
#pragma once

namespace zarn::detail {

// Where the usage log lives: "/ZARN/LOGFILE". Tests point it elsewhere; change
// it only while no log routine runs.
extern const char* log_file_path;

}  // namespace zarn::detail
