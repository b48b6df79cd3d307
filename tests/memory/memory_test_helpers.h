// Shared by the memory tests: the throwing error handler, the build with the
// system allocator, and a prefix test for report texts.
#pragma once

#include <cstring>

#include "common/system_allocator.h"
#include "common/throwing_handler.h"

namespace zarn_test {

inline bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace zarn_test
