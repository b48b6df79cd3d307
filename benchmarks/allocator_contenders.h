// SPDX-License-Identifier: MIT
// The allocators that the allocator races put behind standard containers, and
// the library whose malloc the process calls. A contender C makes the
// allocator of type A (an instance of C::allocator<T>) by C::make<A>().
//
//   std         std::allocator: operator new, so the C library's malloc, or
//               the malloc the process was linked with or preloaded
//   zarn        zarn::allocator, the calling thread's memory manager
//   pmr_unsync  std::pmr::polymorphic_allocator on one process-wide
//               std::pmr::unsynchronized_pool_resource (default options;
//               upstream new/delete, which serves what is beyond its pools)
//   pmr_sync    the same on one std::pmr::synchronized_pool_resource
#pragma once

#include <dlfcn.h>
#include <zarn/allocator.h>

#include <memory>
#include <memory_resource>
#include <string>

namespace zarn_bench {

// A contender whose allocator is stateless: every instance is made alike.
template <template <class> class Allocator>
struct stateless_contender {
  template <class T>
  using allocator = Allocator<T>;
  template <class A>
  static A make() {
    return A();
  }
};

struct std_contender : stateless_contender<std::allocator> {
  static constexpr const char* name = "std";
};

struct zarn_contender : stateless_contender<zarn::allocator> {
  static constexpr const char* name = "zarn";
};

inline std::pmr::memory_resource& unsynchronized_pool() {
  static std::pmr::unsynchronized_pool_resource resource;
  return resource;
}

inline std::pmr::memory_resource& synchronized_pool() {
  static std::pmr::synchronized_pool_resource resource;
  return resource;
}

template <std::pmr::memory_resource& (*resource)()>
struct pmr_contender {
  static constexpr const char* name = resource == &unsynchronized_pool ? "pmr_unsync" : "pmr_sync";
  template <class T>
  using allocator = std::pmr::polymorphic_allocator<T>;
  template <class A>
  static A make() {
    return A(&resource());
  }
};

using pmr_unsync_contender = pmr_contender<unsynchronized_pool>;
using pmr_sync_contender = pmr_contender<synchronized_pool>;

// The file of the library whose malloc the process calls: the C library's,
// or one linked in before it or preloaded.
inline std::string malloc_library() {
  void* f = dlsym(RTLD_DEFAULT, "malloc");
  Dl_info info;
  if (f != nullptr && dladdr(f, &info) != 0 && info.dli_fname != nullptr) return info.dli_fname;
  return "unknown";
}

}  // namespace zarn_bench
