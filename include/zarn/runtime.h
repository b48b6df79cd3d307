// SPDX-License-Identifier: MIT
// zarn runtime services, all in one include: error reporting
// (<zarn/error_handler.h>), the spin lock (<zarn/spin_lock.h>), the library
// settings (<zarn/settings.h>), timers (<zarn/timers.h>), the random generator
// (<zarn/random_generator.h>) and the start-up routine with the usage log
// (<zarn/start_up.h>). Each of those compiles on its own; include the one you
// need to keep a unit's compile light.
//
// Layering: these headers need nothing from the rest of the library (the
// zarn string of demangle_name and append_log_line is only declared ahead;
// it is in <zarn/string.h>). The runtime's units use the memory manager and
// zarn strings, never the lists or the system utilities.
#pragma once

#include <zarn/error_handler.h>
#include <zarn/random_generator.h>
#include <zarn/settings.h>
#include <zarn/spin_lock.h>
#include <zarn/start_up.h>
#include <zarn/timers.h>
