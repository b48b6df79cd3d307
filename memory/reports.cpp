// SPDX-License-Identifier: MIT
// Figures and reports: what a manager holds and has in use, read from its
// counters, free lists and marks; the statistics table and the table of memory
// still in use, on standard error. Each table is flushed as it ends, and a row
// names its class before the free list is walked, so a report cut short by a
// broken list says where.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "internal.h"

namespace zarn {

using namespace detail;

// Sums size times chunk_count over the classes. The count covers free chunks as well as used ones,
// so 100 chunks of size 24 add 2400 whether or not 60 of them are free. Large pieces are not
// included.
std::uint64_t memory_manager::carved_bytes() const {
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i) sum += i * static_cast<std::uint64_t>(tables.chunk_count[i]);
  return sum;
}

// The result is signed: a class can have free chunks here while chunk_count is 0, as when chunks
// carved by another manager were freed into this one. Five free chunks of size 16 then add -80,
// which cancels out when the managers' figures are summed.
std::int64_t memory_manager::bytes_in_use() const {
  std::int64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i)
    if (tables.chunk_count[i] != 0 || tables.free_list[i] != nullptr || tables.marked[i] != 0)
      sum += static_cast<std::int64_t>(i) * (tables.chunk_count[i] - free_length(i));
  return sum;
}

// Used, free, blocks and bytes of one size. Size 0 asks for the large pieces, where -1 marks the
// two figures that do not apply; a size out of range gets -1 as its block count. Bytes are the
// carved ones: 100 chunks of size 24 with 60 free give 40, 60, the block count and 2400.
class_figures memory_manager::class_counts(long i) const {
  if (i == 0) return {-1, -1, large_piece_count(), large_piece_bytes()};
  if (i < 0 || static_cast<std::size_t>(i) > max_size) return {0, 0, -1, 0};
  const auto k = static_cast<std::size_t>(i);
  const std::int64_t free = free_length(k);
  return {tables.chunk_count[k] - free, free, tables.block_count[k], i * tables.chunk_count[k]};
}

namespace {

constexpr const char* separator = "\t+------------------------------------------------------------+\n";
// The widths in the row formats below add up to the same 60 characters between the bars, so a
// changed column needs changing in each of them.
constexpr const char* heading = "\t|   size       used       free       blocks         bytes    |\n";

// A table's title line (already formatted) and its heading.
void print_heading(const char* title) {
  std::fputs("\n", stderr);
  std::fputs(title, stderr);
  std::fputs(separator, stderr);
  std::fputs(heading, stderr);
  std::fputs(separator, stderr);
}

// One class's row in two parts: the size goes out before the free list is
// walked, so that a report cut short by a broken list names the class.
void print_row_size(std::size_t i) {
  std::fprintf(stderr, "\t|   %3d    ", static_cast<int>(i));
  std::fflush(stderr);
}
// The caller passes free in, so the list is walked once for both the used and the free column.
void print_row_figures(const memory_manager& m, std::size_t i, std::int64_t free) {
  std::fprintf(stderr, "%8ld   %8ld    %8ld   %12ld    |\n", static_cast<long>(m.tables.chunk_count[i] - free),
               static_cast<long>(free), static_cast<long>(m.tables.block_count[i]),
               static_cast<long>(static_cast<std::int64_t>(i) * m.tables.chunk_count[i]));
}

void print_footer(float bytes) {
  std::fputs(separator, stderr);
  std::fprintf(stderr, "\t|   cpu: %7.2f sec                      space: %8.2f MB |\n",
               static_cast<double>(run_seconds_f()), static_cast<double>(bytes * (1.0f / 1024) * (1.0f / 1024)));
  std::fputs(separator, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

}  // namespace

void memory_manager::report_statistics() const {
  char title[160];
  std::snprintf(title, sizeof title, "\t %s   [%" PRIuPTR "]\n", name, reinterpret_cast<std::uintptr_t>(this));
  print_heading(title);
  for (std::size_t i = 1; i <= max_size; ++i) {
    if (tables.block_count[i] == 0) continue;
    print_row_size(i);
    print_row_figures(*this, i, free_length(i));
  }
  // Large pieces have no free list: dashes fill the used and free columns, and their number stands
  // under blocks.
  if (large_piece_count() != 0)
    std::fprintf(stderr, "\t| > %3d           -          -    %8ld   %12ld    |\n", static_cast<int>(max_size),
                 static_cast<long>(large_piece_count()), static_cast<long>(large_piece_bytes()));
  print_footer(static_cast<float>(bytes_held));
}

void memory_manager::report_leaks() const {
  std::int64_t total = 0;
  int rows = 0;
  for (std::size_t i = 1; i <= max_size; ++i) {
    if (tables.chunk_count[i] <= 0 && tables.free_list[i] == nullptr && tables.marked[i] == 0) continue;
    // Added before the check for used chunks, so the footer's total also covers classes that get
    // no row.
    total += static_cast<std::int64_t>(i) * tables.chunk_count[i];
    const std::int64_t free = free_length(i);
    const std::int64_t used = tables.chunk_count[i] - free;
    if (used == 0) continue;
    // The heading waits for the first row, so a manager with nothing in use prints nothing at all.
    if (rows == 0) {
      char title[160];
      std::snprintf(title, sizeof title, "\t %s (memory still in use)\n", name);
      print_heading(title);
    }
    print_row_size(i);
    print_row_figures(*this, i, free);
    ++rows;
  }
  if (rows != 0) print_footer(static_cast<float>(total));
}

// Credits each free chunk to the manager whose block holds it, not the one whose list it is on. If
// A carved 10 chunks of size 32 and 4 of them lie on B's list, A gets 192 and B 0, where
// bytes_in_use would give 320 and -128. The lists of all the managers must stand still meanwhile.
std::vector<std::int64_t> detail::in_use_by_block(const std::vector<memory_manager*>& managers) {
  std::vector<std::int64_t> in_use(managers.size(), 0);
  std::size_t classes = 0;
  // Managers may differ in max_size, so the loop runs to the largest and each access checks its
  // own manager's limit.
  for (const memory_manager* m : managers) classes = std::max(classes, m->max_size + 1);
  for (std::size_t i = 1; i < classes; ++i) {
    const bool any_blocks = std::any_of(managers.begin(), managers.end(), [i](const memory_manager* m) {
      return i <= m->max_size && m->tables.block_count[i] != 0;
    });
    if (!any_blocks) continue;
    const block_census census = block_census::of_class(managers, i);
    for (std::size_t k = 0; k < managers.size(); ++k)
      if (i <= managers[k]->max_size)
        in_use[k] += static_cast<std::int64_t>(i) *
                     (managers[k]->tables.chunk_count[i] - census.free_of(static_cast<int>(k)));
  }
  return in_use;
}

void detail::report_at_exit(const memory_manager& m) { report_at_exit(m, m.bytes_in_use()); }

void detail::report_at_exit(const memory_manager& m, std::int64_t in_use) {
  const bool leaks = init_setting_is("show_memory_leaks");
  const bool statistics = init_setting_is("show_memory_statistics");
  if (!leaks && !statistics) return;
  // Held over both parts, so that reports from different threads do not mix. tear_down_all already
  // holds registry_lock here, the same order as before a fork.
  detail::report_lock.lock();
  if (leaks) {
    if (in_use != 0) {
      std::fputs("\n", stderr);
      std::fprintf(stderr, "%s  memory in use: %10ld bytes.\n", m.name, static_cast<long>(in_use));
      std::fflush(stderr);
    }
  }
  if (statistics) m.report_statistics();
  detail::report_lock.unlock();
}

void manager_registry::report_all() const {
  float sum = 0;
  // Slots past last_used are null, as the table is zeroed when made or grown.
  for (int k = 0; k < capacity; ++k) {
    if (slots[k] == nullptr || slots[k]->torn_down()) continue;
    slots[k]->report_statistics();
    sum += static_cast<float>(slots[k]->bytes_in_use());
  }
  std::fprintf(stderr, "memory still in use: %.2f MB\n\n", static_cast<double>(sum / (1024.0f * 1024.0f)));
}

}  // namespace zarn
