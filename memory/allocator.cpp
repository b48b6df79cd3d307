// SPDX-License-Identifier: MIT
// The out-of-line parts of zarn::allocator and the manager's memory resource.
#include <zarn/allocator.h>

#include <cstdint>
#include <new>

namespace zarn {
namespace detail {

void throw_bad_array_new_length() { throw std::bad_array_new_length(); }
void throw_bad_alloc() { throw std::bad_alloc(); }

namespace {

// A large request aligned to large_header_bytes or less is a plain large
// piece; every other stricter request takes alignment bytes more.
bool plain_large_piece(std::size_t bytes, std::size_t alignment) {
  return alignment <= large_header_bytes && bytes >= thread_max_size;
}

}  // namespace

void* allocate_aligned(std::size_t bytes, std::size_t alignment) {
  memory_manager& m = thread_manager();
  if (plain_large_piece(bytes, alignment)) {
    void* piece = m.allocate_piece(bytes);
    if (piece == nullptr) throw_bad_alloc();
    return piece;
  }
  if (bytes > PTRDIFF_MAX - alignment) throw_bad_alloc();
  char* start = static_cast<char*>(take_bytes(m, bytes + alignment));
  if (start == nullptr) throw_bad_alloc();
  // start is aligned to a pointer and alignment is a larger power of two, so
  // the gap is at least a word: it holds start.
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = (address + alignment) & ~(std::uintptr_t{alignment} - 1);
  char* p = start + (aligned - address);
  reinterpret_cast<char**>(p)[-1] = start;
  return p;
}

void deallocate_aligned(void* p, std::size_t bytes, std::size_t alignment) noexcept {
  memory_manager& m = thread_manager();
  if (plain_large_piece(bytes, alignment)) return give_back_piece(m, p);
  give_back(m, static_cast<char**>(p)[-1], bytes + alignment);
}

}  // namespace detail

#if defined(__cpp_lib_memory_resource)
namespace {

class manager_memory_resource final : public std::pmr::memory_resource {
 public:
  constexpr manager_memory_resource() noexcept = default;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return detail::allocate_bytes(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    detail::deallocate_bytes(p, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return &other == this; }
};

// Never destroyed, so that containers in other static objects may use the
// resource until the process ends.
union resource_holder {
  constexpr resource_holder() : resource() {}
  ~resource_holder() {}  // leaves the resource alive on purpose
  manager_memory_resource resource;
};

constinit resource_holder holder;

}  // namespace

std::pmr::memory_resource* manager_resource() noexcept { return &holder.resource; }
#endif

}  // namespace zarn
