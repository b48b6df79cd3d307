// The memory manager's slow paths: carving, large pieces, the registry, the
// reports and the unit start-up and tear-down.
#include <zarn/memory.h>

#include <algorithm>
#include <cfenv>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <fpu_control.h>
#endif

namespace zarn {

namespace {

constexpr const char* unit_name = "_memory_manager";

constinit manager_registry the_registry;

// Bytes of blocks obtained from the system, over every manager.
constinit std::atomic<std::int64_t> block_bytes_out{0};

// Bounded memory: per class one chain of free chunks that any manager may
// take whole. A chain given back joins it in front, in constant time.
struct shared_chains {
  spin_lock lock;
  void* head[detail::shared_classes] = {};
  void* tail[detail::shared_classes] = {};
};
constinit shared_chains shared;

// The key whose destructor runs when a thread that has a manager ends (after
// the thread's C++ thread_local objects are gone).
pthread_key_t thread_end_key;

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
  // For the registry's slots T is memory_manager*: the pointer's size is meant.
  void* p = std::calloc(n, sizeof(T));  // NOLINT(bugprone-sizeof-expression)
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

manager_registry& registry() { return the_registry; }

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::int64_t system_block_bytes() { return block_bytes_out.load(std::memory_order_relaxed); }

void detail::share_chain(void* first, void* last, std::size_t size) {
  std::lock_guard<spin_lock> hold(shared.lock);
  detail::write_link(last, shared.head[size]);
  if (shared.head[size] == nullptr) shared.tail[size] = last;
  shared.head[size] = first;
}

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
  bytes_held += static_cast<std::int64_t>(block_bytes);
  block_count[size] += 1;
  chunk_count[size] += static_cast<std::int64_t>(chunks);
  auto* block = static_cast<char*>(std::malloc(block_bytes));
  if (block != nullptr) block_bytes_out.fetch_add(block_bytes, std::memory_order_relaxed);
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

void memory_manager::refill(std::size_t size) {
  if (settings.bounded_memory && size < detail::shared_classes) {
    void* first = nullptr;
    void* last = nullptr;
    {
      std::lock_guard<spin_lock> hold(shared.lock);
      first = shared.head[size];
      last = shared.tail[size];
      shared.head[size] = shared.tail[size] = nullptr;
    }
    if (first != nullptr) {
      detail::write_link(last, free_list[size]);
      free_list[size] = first;
      return;
    }
  }
  allocate_block(size);
}

void* memory_manager::allocate_vector(std::size_t size) {
  const std::size_t total = size + large_header_bytes;
  bytes_held += static_cast<std::int64_t>(total);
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
  bytes_held -= static_cast<std::int64_t>(total);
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

// Gives every block of class i back to the system allocator and empties the
// class (its free list included).
void free_blocks(memory_manager& m, std::size_t i) {
  for (void* block = m.block_chain[i]; block != nullptr;) {
    void* next = detail::read_link(block);
    detail::unpoison(block, block_bytes);
    std::free(block);
    block_bytes_out.fetch_sub(block_bytes, std::memory_order_relaxed);
    block = next;
  }
  m.block_chain[i] = nullptr;
  m.block_count[i] = 0;
  m.free_list[i] = nullptr;
  m.chunk_count[i] = 0;
}

// The blocks of one class, of one manager or of several, sorted by address,
// with the number of free chunks found in each. Deciding from these counts
// stays right when chunks were given back by other threads, which the
// counters do not follow.
class block_census {
 public:
  void add(const memory_manager& m, std::size_t i, int owner) {
    for (const void* b = m.block_chain[i]; b != nullptr; b = detail::read_link(b))
      blocks_.push_back({static_cast<const char*>(b), owner, 0});
  }
  void sort() {
    std::sort(blocks_.begin(), blocks_.end(), [](const entry& a, const entry& b) { return a.start < b.start; });
  }
  // Counts the chunk in its block; false when it lies in none of them.
  bool count(const void* chunk) {
    entry* e = find(chunk);
    if (e == nullptr) return false;
    ++e->free;
    return true;
  }
  void count_list(const void* first) {
    for (const void* p = first; p != nullptr; p = detail::read_link(p)) count(p);
  }
  bool contains(const void* chunk) { return find(chunk) != nullptr; }
  // True when every block of owner holds only free chunks.
  bool all_free(int owner, std::int64_t per_block) const {
    for (const entry& e : blocks_)
      if (e.owner == owner && e.free != per_block) return false;
    return true;
  }

 private:
  struct entry {
    const char* start;
    int owner;
    std::int64_t free;
  };
  entry* find(const void* chunk) {
    const auto* c = static_cast<const char*>(chunk);
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), c,
                               [](const char* x, const entry& e) { return x < e.start; });
    if (it == blocks_.begin()) return nullptr;
    --it;
    return c < it->start + block_bytes ? &*it : nullptr;
  }
  std::vector<entry> blocks_;
};

// True when every block of class i holds only chunks free on m's own list.
bool class_idle(const memory_manager& m, std::size_t i) {
  if (m.block_count[i] == 0) return true;
  if (m.free_length(i) < m.chunk_count[i]) return false;  // some chunk of its blocks is not on the list
  block_census census;
  census.add(m, i, 0);
  census.sort();
  census.count_list(m.free_list[i]);
  return census.all_free(0, static_cast<std::int64_t>(chunks_per_block(i)));
}

// Gives back the blocks of class i and keeps on its free list only the chunks
// of other managers' blocks.
void free_blocks_keep_foreign(memory_manager& m, std::size_t i) {
  if (m.block_count[i] == 0) return;
  block_census census;
  census.add(m, i, 0);
  census.sort();
  void* foreign = nullptr;
  for (void* p = m.free_list[i]; p != nullptr;) {
    void* next = detail::read_link(p);
    if (!census.contains(p)) {
      detail::write_link(p, foreign);
      foreign = p;
    }
    p = next;
  }
  free_blocks(m, i);
  m.free_list[i] = foreign;
}

}  // namespace

void memory_manager::release_idle_blocks() {
  bool kept = false;
  for (std::size_t i = 1; i <= max_size; ++i) {
    const std::int64_t blocks = block_count[i];
    if (blocks == 0) continue;
    if (!class_idle(*this, i)) {
      kept = true;
      continue;
    }
    free_blocks_keep_foreign(*this, i);
    bytes_held -= blocks * static_cast<std::int64_t>(block_bytes);
  }
  if (!kept) bytes_held = chunk_count[0];
}

void memory_manager::release_all_blocks() {
  for (std::size_t i = 1; i <= max_size; ++i) free_blocks_keep_foreign(*this, i);
  bytes_held = chunk_count[0];
}

void memory_manager::forget_free_lists() {
  for (std::size_t i = 0; i <= max_size; ++i) free_list[i] = nullptr;
}

std::uint64_t memory_manager::carved_bytes() const {
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i) sum += i * static_cast<std::uint64_t>(chunk_count[i]);
  return sum;
}

std::int64_t memory_manager::bytes_in_use() const {
  std::int64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i)
    if (chunk_count[i] != 0 || free_list[i] != nullptr)
      sum += static_cast<std::int64_t>(i) * (chunk_count[i] - free_length(i));
  return sum;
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
    const std::int64_t in_use = bytes_in_use();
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
  for (std::size_t i = 1; i <= max_size; ++i) idle[i] = class_idle(*this, i);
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

namespace {

// Runs when a thread with a manager ends. With bounded memory the manager
// loses its owner, so that the next thread to start takes it over; the
// thread's link is cleared first, so that a later exit step of the same
// thread that allocates binds afresh instead of sharing the manager.
void thread_ended(void* p) {
  auto* m = static_cast<memory_manager*>(p);
  if (settings.bounded_memory) {
    if (detail::thread_link == m) detail::thread_link = nullptr;
    std::lock_guard<spin_lock> hold(the_registry.registry_lock);
    m->owner_thread = 0;
    m->finished.store(true, std::memory_order_release);
  } else {
    m->finished.store(true, std::memory_order_release);
  }
}

}  // namespace

void manager_registry::set_up() {
  capacity = 256;
  table_length = default_table_length;
  slots = zeroed_table<memory_manager*>(static_cast<std::size_t>(capacity));
  last_used = -1;
  ::pthread_key_create(&thread_end_key, thread_ended);
}

memory_manager* manager_registry::find_or_create(std::uint32_t thread_id) {
  std::lock_guard<spin_lock> hold(registry_lock);
  for (int k = 0; k <= last_used; ++k) {
    memory_manager* m = slots[k];
    if (m->owner_thread == 0 && m->free_list != nullptr) {
      m->owner_thread = thread_id;
      m->finished.store(false, std::memory_order_relaxed);
      std::snprintf(m->name, sizeof m->name, "%s(0x%lx)", "MT_MEMORY_MGR", static_cast<unsigned long>(thread_id));
      return m;
    }
  }
  if (last_used == capacity - 1) {
    auto** grown = zeroed_table<memory_manager*>(2 * static_cast<std::size_t>(capacity));
    // A slot is a pointer: sizeof *slots is meant.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    std::memcpy(grown, slots, static_cast<std::size_t>(capacity) * sizeof *slots);
    std::free(slots);
    slots = grown;
    capacity *= 2;
  }
  auto* m = new memory_manager(table_length, "MT_MEMORY_MGR", thread_id);
  slots[++last_used] = m;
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

namespace {

std::int64_t chain_length(const void* first) {
  std::int64_t n = 0;
  for (const void* p = first; p != nullptr; p = detail::read_link(p)) ++n;
  return n;
}

}  // namespace

std::int64_t manager_registry::bytes_in_use_all() const {
  std::int64_t sum = 0;
  for (int k = 0; k <= last_used; ++k)
    if (slots[k]->free_list != nullptr) sum += slots[k]->bytes_in_use();
  std::lock_guard<spin_lock> hold(shared.lock);
  for (std::size_t i = 1; i < detail::shared_classes; ++i)
    sum -= static_cast<std::int64_t>(i) * chain_length(shared.head[i]);
  return sum;
}

void manager_registry::tear_down_all() {
  std::lock_guard<spin_lock> hold(registry_lock);
  const memory_manager* self = detail::thread_link;
  std::vector<memory_manager*> managers;
  bool others_running = false;
  for (int k = 0; k <= last_used; ++k) {
    memory_manager* m = slots[k];
    if (m->free_list == nullptr) continue;
    if (m != self && !m->finished.load(std::memory_order_acquire))
      others_running = true;
    else
      managers.push_back(m);
  }
  // Every report first, while every list is whole.
  for (const memory_manager* m : managers) m->report_at_exit();
  // A running thread may hold chunks of any block, and the free lists it
  // works on cannot be read: everything stays.
  if (others_running) return;

  std::size_t classes = 0;
  for (const memory_manager* m : managers) classes = std::max(classes, m->max_size + 1);
  std::vector<std::vector<bool>> idle(managers.size(), std::vector<bool>(classes, false));
  std::lock_guard<spin_lock> hold_shared(shared.lock);
  for (std::size_t i = 1; i < classes; ++i) {
    std::int64_t carved = 0, free = 0;
    bool any_blocks = false;
    for (const memory_manager* m : managers) {
      if (i > m->max_size) continue;
      carved += m->chunk_count[i];
      free += m->free_length(i);
      any_blocks = any_blocks || m->block_count[i] != 0;
    }
    if (!any_blocks) continue;
    if (i < detail::shared_classes) free += chain_length(shared.head[i]);
    if (carved == free) {  // nothing of the class is in use anywhere
      for (std::size_t k = 0; k < managers.size(); ++k) idle[k][i] = i <= managers[k]->max_size;
      continue;
    }
    block_census census;
    for (std::size_t k = 0; k < managers.size(); ++k)
      if (i <= managers[k]->max_size) census.add(*managers[k], i, static_cast<int>(k));
    census.sort();
    for (const memory_manager* m : managers)
      if (i <= m->max_size) census.count_list(m->free_list[i]);
    if (i < detail::shared_classes) census.count_list(shared.head[i]);
    const auto per_block = static_cast<std::int64_t>(chunks_per_block(i));
    for (std::size_t k = 0; k < managers.size(); ++k)
      idle[k][i] = i <= managers[k]->max_size && census.all_free(static_cast<int>(k), per_block);
  }
  for (std::size_t k = 0; k < managers.size(); ++k) managers[k]->release_at_exit(idle[k]);
  for (std::size_t i = 0; i < detail::shared_classes; ++i) shared.head[i] = shared.tail[i] = nullptr;
}

memory_manager& detail::bind_thread() {
  memory_manager* m = the_registry.find_or_create(current_thread_id());
  thread_link = m;
  ::pthread_setspecific(thread_end_key, m);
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
  the_registry.tear_down_all();
}

}  // namespace zarn
