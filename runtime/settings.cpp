// SPDX-License-Identifier: MIT
// The process-wide library settings.
#include <zarn/memory.h>  // the unit start-up counter of every library unit
#include <zarn/settings.h>

#include <cstdlib>
#include <cstring>

namespace zarn {

constinit library_settings settings;

bool init_setting_is(const char* value) { return settings.init != nullptr && std::strcmp(settings.init, value) == 0; }

void read_memory_settings() {
  if (std::getenv("ZARN_BOUNDED_MEMORY") != nullptr) settings.bounded_memory = true;
  if (std::getenv("ZARN_NO_HUGE_PAGES") != nullptr) settings.huge_pages = false;
  if (std::getenv("ZARN_EAGER_HUGE_PAGES") != nullptr) settings.eager_huge_pages = true;
  if (std::getenv("ZARN_KEEP_FREE_PAGES") != nullptr) settings.page_out_free_blocks = false;
}

}  // namespace zarn
