// SPDX-License-Identifier: MIT
// Resident and mapped memory of this process, from /proc/self/statm.
#pragma once

#include <cstdint>
#include <cstdio>

#include <unistd.h>

namespace zarn_test {

// The first (mapped) or second (resident) figure of /proc/self/statm, in bytes.
inline std::int64_t statm_bytes(int field) {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = 0;
  const int read = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  if (read != 2) return -1;
  return static_cast<std::int64_t>(field == 0 ? size : resident) * sysconf(_SC_PAGESIZE);
}

inline std::int64_t resident_bytes() { return statm_bytes(1); }
inline std::int64_t mapped_bytes() { return statm_bytes(0); }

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
