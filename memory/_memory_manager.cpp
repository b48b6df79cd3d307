// The memory manager's slow paths: carving, large pieces, the registry, the
// reports and the unit start-up and tear-down.
#include <zarn/memory.h>

#include <cfenv>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <fpu_control.h>
#endif

namespace zarn {

namespace {

constexpr const char* unit_name = "_memory_manager";

constinit manager_registry the_registry;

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

template <class T>
T* zeroed_table(std::size_t n) {
  void* p = std::calloc(n, sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

manager_registry& registry() { return the_registry; }

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// ---------------------------------------------------------------- manager

memory_manager::memory_manager(int table_length, const char* label, std::uint32_t thread_id)
    : max_size(static_cast<std::size_t>(table_length - 1)), name{}, owner_thread(thread_id), bytes_held(0) {
  std::snprintf(name, sizeof name, "%s(0x%lx)", label, static_cast<unsigned long>(thread_id));
  const auto n = static_cast<std::size_t>(table_length);
  chunk_count = zeroed_table<std::int64_t>(n);
  block_count = zeroed_table<std::int64_t>(n);
  block_chain = zeroed_table<void*>(n);
  free_list = zeroed_table<void*>(n);
}

void memory_manager::allocate_block(std::size_t size) {
  if (size == 0 || size > max_size)
    report_formatted(1, __LINE__, "allocate_block: illegal size (%zu bytes)", size);
  const std::size_t width = slot_width(size);
  const std::size_t chunks = chunks_per_block(size);
  // The counters rise before the request, as the reports expect.
  bytes_held += block_bytes;
  block_count[size] += 1;
  chunk_count[size] += static_cast<std::int64_t>(chunks);
  auto* block = static_cast<char*>(std::malloc(block_bytes));
  if (block == nullptr) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
    report_statistics();
    report_formatted(999, __LINE__, "memory_manager::allocate_block: out of memory");
  }
  detail::write_link(block, block_chain[size]);
  block_chain[size] = block;
  // Chunks in address order; the last links to what headed the list before.
  char* chunk = block + width;
  for (std::size_t k = 1; k < chunks; ++k, chunk += width) detail::write_link(chunk, chunk + width);
  detail::write_link(chunk, free_list[size]);
  free_list[size] = block + width;
  detail::poison(block + width, chunks * width);
}

void* memory_manager::allocate_vector(std::size_t size) {
  const std::size_t total = size + large_header_bytes;
  bytes_held += total;
  chunk_count[0] += static_cast<std::int64_t>(total);
  block_count[0] += 1;
  void* piece = total < size ? nullptr : std::malloc(total);
  if (piece == nullptr) report_formatted(999, __LINE__, "memory_manager::allocate_vector: out of memory");
  *static_cast<std::size_t*>(piece) = total;
  return static_cast<char*>(piece) + large_header_bytes;
}

void memory_manager::release_vector(void* piece) {
  if (piece == nullptr) return;
  char* start = static_cast<char*>(piece) - large_header_bytes;
  const std::size_t total = *reinterpret_cast<std::size_t*>(start);
  bytes_held -= total;
  chunk_count[0] -= static_cast<std::int64_t>(total);
  block_count[0] -= 1;
  std::free(start);
}

std::int64_t memory_manager::free_length(std::size_t size) const {
  std::int64_t n = 0;
  for (const void* p = free_list[size]; p != nullptr; p = detail::read_link(p)) ++n;
  return n;
}

void memory_manager::release_guarded(void* chunk, std::size_t size) {
  if (size >= max_size) {
    release_vector(chunk);
    return;
  }
  if (block_count[size] == 0) report_formatted(999, __LINE__, "no block allocated");
  for (const void* p = free_list[size]; p != nullptr; p = detail::read_link(p))
    if (p == chunk)
      report_formatted(999, __LINE__, "ZARN memory: pointer %" PRIdPTR " deleted twice",
                       reinterpret_cast<std::intptr_t>(chunk));
  release(chunk, size);
}

namespace {

// Gives every block of class i back to the system allocator.
std::int64_t free_blocks(memory_manager& m, std::size_t i) {
  std::int64_t n = 0;
  for (void* block = m.block_chain[i]; block != nullptr; ++n) {
    void* next = detail::read_link(block);
    detail::unpoison(block, block_bytes);
    std::free(block);
    block = next;
  }
  m.block_chain[i] = nullptr;
  m.block_count[i] = 0;
  m.free_list[i] = nullptr;
  m.chunk_count[i] = 0;
  return n;
}

bool class_in_use(const memory_manager& m, std::size_t i) { return m.chunk_count[i] - m.free_length(i) > 0; }

}  // namespace

void memory_manager::release_idle_blocks() {
  bool kept = false;
  for (std::size_t i = 1; i <= max_size; ++i) {
    if (class_in_use(*this, i)) {
      kept = true;
      continue;
    }
    const std::int64_t blocks = block_count[i];
    if (blocks == 0) continue;
    free_blocks(*this, i);
    bytes_held -= static_cast<std::uint64_t>(blocks) * block_bytes;
  }
  if (!kept) bytes_held = static_cast<std::uint64_t>(chunk_count[0]);
}

void memory_manager::release_all_blocks() {
  for (std::size_t i = 1; i <= max_size; ++i) free_blocks(*this, i);
  bytes_held = static_cast<std::uint64_t>(chunk_count[0]);
}

void memory_manager::forget_free_lists() {
  for (std::size_t i = 0; i <= max_size; ++i) free_list[i] = nullptr;
}

std::uint64_t memory_manager::carved_bytes() const {
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i) sum += i * static_cast<std::uint64_t>(chunk_count[i]);
  return sum;
}

std::uint64_t memory_manager::bytes_in_use() const {
  std::int64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i)
    if (chunk_count[i] != 0 || free_list[i] != nullptr)
      sum += static_cast<std::int64_t>(i) * (chunk_count[i] - free_length(i));
  return static_cast<std::uint64_t>(sum);
}

class_figures memory_manager::class_counts(long i) const {
  if (i == 0) return {-1, -1, block_count[0], chunk_count[0]};
  if (i < 0 || static_cast<std::size_t>(i) > max_size) return {0, 0, -1, 0};
  const auto k = static_cast<std::size_t>(i);
  const std::int64_t free = free_length(k);
  return {chunk_count[k] - free, free, block_count[k], i * chunk_count[k]};
}

namespace {

constexpr const char* separator = "\t+------------------------------------------------------------+\n";
constexpr const char* heading = "\t|   size       used       free       blocks         bytes    |\n";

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
  std::fputs("\n", stderr);
  std::fprintf(stderr, "\t %s   [%" PRIuPTR "]\n", name, reinterpret_cast<std::uintptr_t>(this));
  std::fputs(separator, stderr);
  std::fputs(heading, stderr);
  std::fputs(separator, stderr);
  for (std::size_t i = 1; i <= max_size; ++i) {
    if (block_count[i] == 0) continue;
    std::fprintf(stderr, "\t|   %3d    ", static_cast<int>(i));
    std::fflush(stderr);
    const std::int64_t free = free_length(i);
    std::fprintf(stderr, "%8ld   %8ld    %8ld   %12ld    |\n", static_cast<long>(chunk_count[i] - free),
                 static_cast<long>(free), static_cast<long>(block_count[i]),
                 static_cast<long>(static_cast<std::int64_t>(i) * chunk_count[i]));
  }
  if (block_count[0] != 0)
    std::fprintf(stderr, "\t| > %3d           -          -    %8ld   %12ld    |\n", static_cast<int>(max_size),
                 static_cast<long>(block_count[0]), static_cast<long>(chunk_count[0]));
  print_footer(static_cast<float>(bytes_held));
}

void memory_manager::report_leaks() const {
  std::int64_t total = 0;
  int rows = 0;
  for (std::size_t i = 1; i <= max_size; ++i) {
    if (chunk_count[i] <= 0 && free_list[i] == nullptr) continue;
    total += static_cast<std::int64_t>(i) * chunk_count[i];
    const std::int64_t free = free_length(i);
    const std::int64_t used = chunk_count[i] - free;
    if (used == 0) continue;
    if (rows == 0) {
      std::fputs("\n", stderr);
      std::fprintf(stderr, "\t %s (memory still in use)\n", name);
      std::fputs(separator, stderr);
      std::fputs(heading, stderr);
      std::fputs(separator, stderr);
    }
    std::fprintf(stderr, "\t|   %3d    %8ld   %8ld    %8ld   %12ld    |\n", static_cast<int>(i),
                 static_cast<long>(used), static_cast<long>(free), static_cast<long>(block_count[i]),
                 static_cast<long>(static_cast<std::int64_t>(i) * chunk_count[i]));
    ++rows;
  }
  if (rows != 0) print_footer(static_cast<float>(total));
}

void memory_manager::report_at_exit() const {
  const bool leaks = init_setting_is("show_memory_leaks");
  const bool statistics = init_setting_is("show_memory_statistics");
  if (!leaks && !statistics) return;
  detail::report_lock.lock();
  if (leaks) {
    const std::uint64_t in_use = bytes_in_use();
    if (in_use != 0) {
      std::fputs("\n", stderr);
      std::fprintf(stderr, "%s  memory in use: %10ld bytes.\n", name, static_cast<long>(in_use));
      std::fflush(stderr);
    }
  }
  if (statistics) report_statistics();
  detail::report_lock.unlock();
}

std::vector<bool> memory_manager::idle_classes() const {
  std::vector<bool> idle(max_size + 1, false);
  for (std::size_t i = 1; i <= max_size; ++i) idle[i] = !class_in_use(*this, i);
  return idle;
}

void memory_manager::release_at_exit(const std::vector<bool>& idle) {
  for (std::size_t i = 1; i <= max_size; ++i)
    if (idle[i]) free_blocks(*this, i);
  std::free(chunk_count);
  std::free(block_count);
  std::free(block_chain);
  std::free(free_list);
  chunk_count = block_count = nullptr;
  block_chain = nullptr;
  free_list = nullptr;
  bytes_held = 0;
}

void memory_manager::tear_down() {
  if (free_list == nullptr) return;
  report_at_exit();
  release_at_exit(idle_classes());
}

// ---------------------------------------------------------------- registry

void manager_registry::set_up() {
  capacity = 256;
  table_length = default_table_length;
  slots = zeroed_table<memory_manager*>(static_cast<std::size_t>(capacity));
  last_used = -1;
}

memory_manager* manager_registry::find_or_create(std::uint32_t thread_id) {
  registry_lock.lock();
  memory_manager* m = nullptr;
  for (int k = 0; k <= last_used; ++k) {
    if (slots[k]->owner_thread == 0) {
      m = slots[k];
      m->owner_thread = thread_id;
      break;
    }
  }
  if (m == nullptr) {
    if (last_used == capacity - 1) {
      auto** grown = zeroed_table<memory_manager*>(2 * static_cast<std::size_t>(capacity));
      std::memcpy(grown, slots, static_cast<std::size_t>(capacity) * sizeof *slots);
      std::free(slots);
      slots = grown;
      capacity *= 2;
    }
    m = new memory_manager(table_length, "MT_MEMORY_MGR", thread_id);
    slots[++last_used] = m;
  }
  registry_lock.unlock();
  return m;
}

void manager_registry::report_all() const {
  float sum = 0;
  for (int k = 0; k < capacity; ++k) {
    if (slots[k] == nullptr) continue;
    slots[k]->report_statistics();
    sum += static_cast<float>(slots[k]->bytes_in_use());
  }
  std::fprintf(stderr, "memory still in use: %.2f MB\n\n", static_cast<double>(sum / (1024.0f * 1024.0f)));
}

memory_manager& detail::bind_thread() {
  memory_manager* m = the_registry.find_or_create(current_thread_id());
  thread_link = m;
  return *m;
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
  // Every manager is torn down. Chunks released by another thread than the one
  // that took them sit on a foreign free list, so every report and every
  // in-use decision is made before any manager gives a block back: a later
  // walk would otherwise pass through freed blocks.
  manager_registry& r = the_registry;
  std::vector<std::vector<bool>> idle(static_cast<std::size_t>(r.capacity));
  for (int k = 0; k < r.capacity; ++k) {
    memory_manager* m = r.slots[k];
    if (m == nullptr || m->free_list == nullptr) continue;
    m->report_at_exit();
    idle[static_cast<std::size_t>(k)] = m->idle_classes();
  }
  for (int k = 0; k < r.capacity; ++k) {
    memory_manager* m = r.slots[k];
    if (m == nullptr || m->free_list == nullptr) continue;
    m->release_at_exit(idle[static_cast<std::size_t>(k)]);
  }
}

}  // namespace zarn
