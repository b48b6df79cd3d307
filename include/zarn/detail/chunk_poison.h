// SPDX-License-Identifier: MIT
// Poisoning of free chunks under AddressSanitizer, and the links in free
// chunks' first words, read and written past the poison. Without the
// sanitizer every function here is a plain load, store or nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_POISON_CHUNKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_POISON_CHUNKS 1
#endif
#endif

#ifdef ZARN_POISON_CHUNKS
extern "C" void __asan_poison_memory_region(void const volatile* addr, std::size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, std::size_t size);
#define ZARN_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#else
#define ZARN_NO_SANITIZE_ADDRESS
#endif

namespace zarn {

namespace detail {

inline void poison(void* p, std::size_t bytes) {
#ifdef ZARN_POISON_CHUNKS
  __asan_poison_memory_region(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}

inline void unpoison(void* p, std::size_t bytes) {
#ifdef ZARN_POISON_CHUNKS
  __asan_unpoison_memory_region(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}

// The link in a free chunk's first word. Free chunks are poisoned in the
// sanitizer build, so walks over free lists read links through these.
ZARN_NO_SANITIZE_ADDRESS inline void* read_link(const void* chunk) { return *static_cast<void* const*>(chunk); }
ZARN_NO_SANITIZE_ADDRESS inline void write_link(void* chunk, void* next) { *static_cast<void**>(chunk) = next; }

}  // namespace detail

}  // namespace zarn
