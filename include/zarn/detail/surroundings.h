// SPDX-License-Identifier: MIT
// The few questions about the process's surroundings that the runtime itself
// needs (for the usage log's header record): the account and host names and
// the local date and time as text. They sit in the runtime, the lowest layer,
// so that the runtime asks nothing of the layers above it; the system
// utilities (<zarn/system.h>) give them out as zarn strings. Not part of the
// public interface.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::detail {

// The account name of the effective user (account database, then the login
// name); "unknown" when neither can be had.
std::string account_name();

// The host's name, cut to 127 characters; "unknown" when it can't be had.
std::string computer_name();

// "%4d/%02d/%02d %02d:%02d:%02d" of the local time of t (seconds since
// 1970-01-01 00:00 UTC); "" when t can't be converted.
std::string local_date_time_text(std::int64_t t);

}  // namespace zarn::detail
