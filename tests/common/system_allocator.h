// SPDX-License-Identifier: MIT
// Test helper: whether the library was built with ZARN_SYSTEM_ALLOCATOR. Then
// every chunk comes from malloc, and the memory manager's blocks, free lists
// and counters have nothing to show (leaks are the sanitizer's or valgrind's
// to find).
#pragma once

#include <gtest/gtest.h>

namespace zarn_test {

#ifdef ZARN_SYSTEM_ALLOCATOR
inline constexpr bool system_allocator = true;
#else
inline constexpr bool system_allocator = false;
#endif

}  // namespace zarn_test

// Skips the rest of a test that looks at the manager's own chunks.
#define ZARN_SKIP_WITH_SYSTEM_ALLOCATOR()                                      \
  do {                                                                         \
    if (zarn_test::system_allocator) GTEST_SKIP() << "chunks come from malloc"; \
  } while (false)
