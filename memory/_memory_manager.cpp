// SPDX-License-Identifier: MIT
// The memory manager unit: a manager's tables, carving a block for a class,
// the fast path's refill, the checked give-back and the errors the unit
// reports; and the unit start-up and tear-down that every unit including
// <zarn/memory.h> runs. The other concerns have files of their own under
// memory/ (internal.h lists them).
#include <cfenv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "internal.h"

#if defined(__i386__) || defined(__x86_64__)
#include <fpu_control.h>
#endif

namespace zarn {

using namespace detail;

namespace {

constexpr const char* unit_name = "_memory_manager";

// Reports a message formatted from fmt; the handler does not return for a
// positive number.
[[gnu::format(printf, 3, 4)]] void report_formatted(int number, int line, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  detail::report(number, unit_name, line, text);
}

}  // namespace

void detail::report_out_of_memory(const char* operation) {
  report_formatted(error_number::severe, __LINE__, "%s: out of memory", operation);
}

memory_manager::memory_manager(int table_length, const char* label, std::uint32_t thread_id)
    : max_size(static_cast<std::size_t>(table_length - 1)), name{}, owner_thread(thread_id), bytes_held(0) {
  std::snprintf(name, sizeof name, "%s(0x%lx)", label, static_cast<unsigned long>(thread_id));
  const auto n = static_cast<std::size_t>(table_length);
  tables.chunk_count = zeroed_table<std::int64_t>(n);
  tables.block_count = zeroed_table<std::int64_t>(n);
  tables.block_chain = zeroed_table<void*>(n);
  tables.free_list = zeroed_table<void*>(n);
  tables.marked = zeroed_table<std::int64_t>(n);
  tables.ranges = zeroed_table<chunk_range>(n);
  tables.last_bulk_use = zeroed_table<std::uint64_t>(n);
  tables.full_blocks = zeroed_table<std::int64_t>(n);
  tables.class_in_use = zeroed_table<std::int64_t>(n);
}

void memory_manager::publish_all() {
  post_outbox(*this);
  take_remote(*this);
  publish_figures(*this);
}

void detail::publish_figures(memory_manager& m) {
  for (std::size_t i = 1; i <= m.max_size; ++i)
    if (m.tables.chunk_count[i] != 0 || m.tables.free_list[i] != nullptr || m.tables.marked[i] != 0 ||
        m.tables.class_in_use[i] != 0)
      publish(m, i, m.tables.chunk_count[i] - m.free_length(i));
}

void memory_manager::allocate_block(std::size_t size) {
  if (size == 0 || size >= max_size)
    report_formatted(error_number::ordinary, __LINE__, "allocate_block: illegal size (%zu bytes)", size);
  const std::size_t width = slot_width(size);
  const std::size_t chunks = chunks_per_block(size);
  // The allocator's give-back reads this table once the class has more than
  // ordered_class_blocks blocks; made before anything is counted.
  if (tables.block_count[size] >= ordered_class_blocks && tables.last_given == nullptr) [[unlikely]] {
    tables.last_given = static_cast<std::uintptr_t*>(std::calloc(max_size + 1, sizeof(std::uintptr_t)));
    tables.regather_rest = static_cast<void**>(std::calloc(max_size + 1, sizeof(void*)));
    tables.gather_from = static_cast<char**>(std::calloc(max_size + 1, sizeof(char*)));
    if (tables.last_given == nullptr || tables.regather_rest == nullptr || tables.gather_from == nullptr) {
      std::free(tables.last_given);
      std::free(tables.regather_rest);
      std::free(tables.gather_from);
      tables.last_given = nullptr;
      tables.regather_rest = nullptr;
      tables.gather_from = nullptr;
      report_out_of_memory("memory_manager::allocate_block");
      return;
    }
  }
  char* block = take_block(*this, size);
  if (block == nullptr) {
    // Nothing was counted: the table shows the figures as they stay, and a
    // handler that returns leaves them unchanged.
    std::fputc('\n', stderr);
    std::fflush(stderr);
    report_statistics();
    report_out_of_memory("memory_manager::allocate_block");
    return;
  }
  // The counters rise once the block is there.
  block_bytes_out.fetch_add(block_bytes, std::memory_order_relaxed);
  bytes_held += static_cast<std::int64_t>(block_bytes);
  tables.block_count[size] += 1;
  tables.chunk_count[size] += static_cast<std::int64_t>(chunks);
  detail::write_link(block, tables.block_chain[size]);
  {
    // Paging the block out needs its slot 0 without touching it.
    arena_header* a = arena_of(block);
    a->block_link[slot_of(a, block)] = tables.block_chain[size];
  }
  tables.block_chain[size] = block;
  // Chunks in address order; the last links to what headed the list before.
  char* chunk = block + width;
  for (std::size_t k = 1; k < chunks; ++k, chunk += width) detail::write_link(chunk, chunk + width);
  detail::write_link(chunk, tables.free_list[size]);
  tables.free_list[size] = block + width;
  detail::poison(block + width, chunks * width);
}

void detail::refill(memory_manager& m, std::size_t size) {
  settle_range(m, size);  // the allocator's range, taken as a chain here
  if (m.tables.free_list[size] != nullptr) return;
  take_remote(m);  // what came home is marked, and so gathered below
  publish(m, size, m.tables.chunk_count[size] - m.tables.marked[size]);  // exact: the free list is empty
  if (m.tables.marked[size] != 0) {
    gather_marked(m, size);
    return;
  }
  m.allocate_block(size);
}

void* detail::take_refill(memory_manager& m, std::size_t size) {
  take_remote(m);  // what came home is marked, and so gathered below
  // Exact: the free list and the range are empty.
  publish(m, size, m.tables.chunk_count[size] - m.tables.marked[size]);
  if (m.tables.marked[size] != 0) gather_some(m, size);
  if (void* chunk = take_listed_chunk(m, size); chunk != nullptr) return chunk;
  m.allocate_block(size);
  return take_listed_chunk(m, size);  // null: no block could be had
}

std::int64_t memory_manager::free_length(std::size_t size) const {
  std::int64_t n = 0;
  for (const void* p = tables.free_list[size]; p != nullptr; p = detail::read_link(p)) ++n;
  const chunk_range& range = tables.ranges[size];
  return n + tables.marked[size] + (range.end - range.next) / static_cast<std::ptrdiff_t>(slot_width(size));
}

void memory_manager::release_guarded(void* chunk, std::size_t size) {
  if (size >= max_size) {
    release_vector(chunk);
    return;
  }
  if (tables.block_count[size] == 0) report_formatted(error_number::severe, __LINE__, "no block allocated");
  settle_range(*this, size);
  gather_marked(*this, size);
  for (const void* p = tables.free_list[size]; p != nullptr; p = detail::read_link(p))
    if (p == chunk)
      report_formatted(error_number::severe, __LINE__, "ZARN memory: pointer %" PRIdPTR " deleted twice",
                       reinterpret_cast<std::intptr_t>(chunk));
  release(chunk, size);
}

// ---------------------------------------------------------------- start-up

int detail::manager_init_counter = 0;
constinit spin_lock detail::report_lock;

void detail::set_floating_point_mode() {
  std::fesetround(FE_TONEAREST);
#if defined(__i386__) || defined(__x86_64__)
  // The x87 unit has a precision control: 53-bit significand, round to nearest.
  fpu_control_t cw;
  _FPU_GETCW(cw);
  cw = static_cast<fpu_control_t>((cw & ~(_FPU_EXTENDED | _FPU_SINGLE | _FPU_DOUBLE)) | _FPU_DOUBLE);
  cw = static_cast<fpu_control_t>((cw & ~(_FPU_RC_DOWN | _FPU_RC_UP | _FPU_RC_ZERO)) | _FPU_RC_NEAREST);
  _FPU_SETCW(cw);
#endif
}

detail::unit_start_up::unit_start_up() {
  set_floating_point_mode();
  if (manager_init_counter++ == 0) the_registry.set_up();
}

detail::unit_start_up::~unit_start_up() {
  if (--manager_init_counter != 0) return;
  the_registry.tear_down_all();
}

}  // namespace zarn
