// Test helpers: installs the throwing error handler for a scope.
#pragma once

#include <zarn/runtime.h>

#include <cstring>

namespace zarn_test {

struct throwing_handler {
  throwing_handler() : previous(zarn::get_error_handler()) { zarn::set_error_handler(zarn::exception_error_handler); }
  ~throwing_handler() { zarn::set_error_handler(previous); }
  throwing_handler(const throwing_handler&) = delete;
  throwing_handler& operator=(const throwing_handler&) = delete;
  zarn::error_handler_function previous;
};

inline bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace zarn_test

namespace zarn_test {

// Built with ZARN_SYSTEM_ALLOCATOR, every chunk comes from malloc: the tests
// of blocks, free lists and their figures have nothing to look at.
#ifdef ZARN_SYSTEM_ALLOCATOR
inline constexpr bool system_allocator = true;
#else
inline constexpr bool system_allocator = false;
#endif

}  // namespace zarn_test

#define ZARN_SKIP_WITH_SYSTEM_ALLOCATOR()                                      \
  do {                                                                         \
    if (zarn_test::system_allocator) GTEST_SKIP() << "chunks come from malloc"; \
  } while (false)
