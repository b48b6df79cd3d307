// SPDX-License-Identifier: MIT
// Shared by the memory tests: the throwing error handler, the build with the
// system allocator, and a prefix test for report texts.
#pragma once

#include <zarn/memory.h>

#include <cstdint>
#include <cstring>

#include "common/system_allocator.h"
#include "common/throwing_handler.h"

namespace zarn_test {

// Chunks carved for class size, in use and free (walks the free list: the
// manager's own thread, or one that has ended).
inline std::int64_t carved_chunks(const zarn::memory_manager& m, std::size_t size) {
  const zarn::class_figures c = m.class_counts(static_cast<long>(size));
  return c.used + c.free;
}

inline bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace zarn_test
