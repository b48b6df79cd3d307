// SPDX-License-Identifier: MIT
// Resident memory of this process, from /proc/self/statm.
#pragma once

#include <cstdint>
#include <cstdio>

#include <unistd.h>

namespace zarn_test {

inline std::int64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = 0;
  const int read = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  if (read != 2) return -1;
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// Resident figures mean little under a sanitizer's own allocator and shadow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool resident_figures_meaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool resident_figures_meaningful = false;
#else
inline constexpr bool resident_figures_meaningful = true;
#endif
#else
inline constexpr bool resident_figures_meaningful = true;
#endif

}  // namespace zarn_test
