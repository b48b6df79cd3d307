// The memory manager's slow paths: carving, arenas, large pieces, the order of
// chunks given back in bulk, the registry, the reports and the unit start-up
// and tear-down.
//
// Why chunks given back in bulk are put in address order. A long-running
// program reuses its size classes. A sorted list gives its chain back in key
// order, and unique gives items back one by one in key order, so a plain LIFO
// free list hands chunks out in an order that is random in memory: every later
// list of the class is built from scattered chunks and every walk over it pays
// a cache and TLB miss per item. Measured with the list benchmark's eleven-row
// sequence on list<int>, repeated five times in one process with the same
// values (repeated_sequence_benchmark, Release, one run each on the shared,
// loaded 2-core machine; zarn's total per repetition, and its ratio to the
// first repetition):
//
//   design                                     N = 10^5            N = 10^6
//   LIFO free list (before)                    0.146 -> 0.330 s    2.28 -> 6.21 s
//                                              (up to 2.26x)       (up to 2.73x)
//   chains and scattered single give-backs     0.129 -> 0.200 s    2.19 -> 3.15 s
//   set aside, sorted (std::sort, two walks)   (up to 1.61x)       (up to 1.44x)
//     at the next refill
//   the same, one walk, radix sort             0.126 -> 0.173 s    1.74 -> 2.21 s
//                                              (up to 1.37x,       (up to 1.27x)
//                                               else 1.00-1.05x)
//   the same, blocks from 2 MiB arenas         0.129 -> 0.151 s    1.69 -> 2.25 s
//                                              (up to 1.17x)       (up to 1.33x)
//
// In the later repetitions every row but "build list" runs as fast as in the
// first; "build list" pays for the refill that puts some 3 million returned
// chunks in order (one walk over them in their scattered order, then the
// sort): 0.04 s in the first repetition, 0.65 s in the later ones at 10^6.
// Per-block free lists (blocks found by address alignment, handed out lowest
// block first) would avoid the sort but not that walk, and were not built.
//
// How. release_chain sets the chain aside (constant time) together with the
// top of the free list down to where it starts to ascend (single give-backs
// out of address order; an ascending run of 32 links is taken for the sorted
// rest of an earlier refill), so each chunk is walked once per bulk give-back
// that finds it out of place. When the free list runs empty, the set-aside
// chunks are sorted by address (radix sort in mapped working memory that is
// unmapped afterwards) and become the free list. Single chunks stay last in,
// first out.
#include <zarn/memory.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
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
  void* p = std::calloc(n, sizeof(T));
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

// ---------------------------------------------------------------- arenas

namespace {

constinit std::atomic<std::int64_t> arena_bytes_out{0};

constexpr std::size_t slots_per_arena = arena_bytes / block_slot_bytes;  // slot 0: the header

// The bookkeeping in an arena's first slot.
struct arena_header {
  arena_header* next;          // the manager's next older arena
  std::uint32_t carved;        // slots handed out so far, the header's included
  std::uint32_t live;          // blocks in use
  std::uint32_t free_top;      // entries on free_slots
  std::uint16_t free_slots[slots_per_arena];  // slots given back, the last one on top
};
static_assert(sizeof(arena_header) <= block_slot_bytes);

int madvise_huge(void* region, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  return ::madvise(region, bytes, MADV_HUGEPAGE);
#else
  (void)region, (void)bytes;
  return -1;
#endif
}

// A 2 MiB-aligned region of bytes (a multiple of 2 MiB); null on failure.
// Under AddressSanitizer it comes from the heap, so that the leak checker
// looks into blocks for pointers to heap objects.
void* map_aligned(std::size_t bytes) {
#ifdef ZARN_POISON_CHUNKS
  return std::aligned_alloc(arena_bytes, bytes);
#else
  const std::size_t span = bytes + arena_bytes;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + arena_bytes - 1) & ~(std::uintptr_t{arena_bytes} - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  return reinterpret_cast<void*>(aligned);
#endif
}

void unmap_aligned(void* region, std::size_t bytes) {
#ifdef ZARN_POISON_CHUNKS
  (void)bytes;
  std::free(region);
#else
  ::munmap(region, bytes);
#endif
}

void advise(void* region, std::size_t bytes) {
  if (settings.huge_pages) (void)detail::advise_huge_pages(region, bytes);  // failure: normal pages
}

arena_header* arena_of(const void* block) {
  return reinterpret_cast<arena_header*>(reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{arena_bytes} - 1));
}

// One block slot of m's arenas; null when no memory can be mapped.
char* take_block(memory_manager& m) {
  auto* first = static_cast<arena_header*>(m.arenas);
  for (arena_header* a = first; a != nullptr; a = a->next) {
    std::uint32_t slot = 0;
    if (a->free_top != 0)
      slot = a->free_slots[--a->free_top];
    else if (a->carved < slots_per_arena)
      slot = a->carved++;
    else
      continue;
    ++a->live;
    return reinterpret_cast<char*>(a) + slot * block_slot_bytes;
  }
  auto* a = static_cast<arena_header*>(map_aligned(arena_bytes));
  if (a == nullptr) return nullptr;
  arena_bytes_out.fetch_add(static_cast<std::int64_t>(arena_bytes), std::memory_order_relaxed);
  // The first arena stays on normal pages; from the second on, all of them
  // (the first included) are advised for huge pages.
  if (first != nullptr) {
    advise(a, arena_bytes);
    if (first->next == nullptr) advise(first, arena_bytes);
  }
  a->next = first;
  a->carved = 2;
  a->live = 1;
  a->free_top = 0;
  m.arenas = a;
  return reinterpret_cast<char*>(a) + block_slot_bytes;
}

// Gives a block slot back to its arena; unmaps the arena when it holds no
// block any more.
void give_block(memory_manager& m, void* block) {
  arena_header* a = arena_of(block);
  const auto slot = static_cast<std::uint16_t>((static_cast<char*>(block) - reinterpret_cast<char*>(a)) / block_slot_bytes);
  a->free_slots[a->free_top++] = slot;
  if (--a->live != 0) return;
  for (void** link = &m.arenas; *link != nullptr; link = reinterpret_cast<void**>(&static_cast<arena_header*>(*link)->next)) {
    if (*link == a) {
      *link = a->next;
      break;
    }
  }
  unmap_aligned(a, arena_bytes);
  arena_bytes_out.fetch_sub(static_cast<std::int64_t>(arena_bytes), std::memory_order_relaxed);
}

}  // namespace

int (*detail::advise_huge_pages)(void* region, std::size_t bytes) = madvise_huge;

std::int64_t system_arena_bytes() { return arena_bytes_out.load(std::memory_order_relaxed); }

void detail::unmap_arenas(memory_manager& m) {
  for (auto* a = static_cast<arena_header*>(m.arenas); a != nullptr;) {
    arena_header* next = a->next;
    unmap_aligned(a, arena_bytes);
    arena_bytes_out.fetch_sub(static_cast<std::int64_t>(arena_bytes), std::memory_order_relaxed);
    a = next;
  }
  m.arenas = nullptr;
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
  returned = zeroed_table<void*>(n);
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
  char* block = take_block(*this);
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

namespace {

// An ascending run this long on top of a free list is taken for the sorted
// remainder of an earlier refill (by chance, 32 random links ascend with odds
// of 2^-32).
constexpr int sorted_run = 32;

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

void memory_manager::set_aside(void* first, void* last, std::size_t size) {
  detail::write_link(last, returned[size]);
  returned[size] = first;
  // Single give-backs sit on top of the free list in the order they came,
  // which after a sort or a unique is scattered over memory. They go with
  // the chain, down to the lower end of the last descending link before an
  // ascending run.
  void* cut = nullptr;
  int run = 0;
  for (void* p = free_list[size]; p != nullptr && run < sorted_run;) {
    void* next = detail::read_link(p);
    if (next != nullptr && address_of(next) < address_of(p)) {
      cut = next;  // the lower end of a descent is out of place as well
      run = 0;
    } else {
      ++run;
    }
    p = next;
  }
  if (cut == nullptr) return;
  void* top = free_list[size];
  free_list[size] = detail::read_link(cut);
  detail::write_link(cut, returned[size]);
  returned[size] = top;
}

namespace {

// Working memory for one refill: a growing array of addresses, mapped and
// unmapped again so that it leaves nothing behind in the process heap.
class address_array {
 public:
  address_array() = default;
  ~address_array() {
    if (data_ != nullptr) ::munmap(data_, capacity_ * sizeof(void*));
  }
  address_array(const address_array&) = delete;
  address_array& operator=(const address_array&) = delete;

  // False when no memory could be had.
  bool reserve(std::size_t n) {
    if (n <= capacity_) return true;
    void* p = data_ == nullptr ? ::mmap(nullptr, n * sizeof(void*), PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_ * sizeof(void*), n * sizeof(void*), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<std::uintptr_t*>(p);
    capacity_ = n;
    return true;
  }
  std::uintptr_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::uintptr_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Sorts v[0 .. n) in place, using tmp[0 .. n): least significant digit first,
// 11 bits at a time, over the bits in which the addresses differ (chunks are
// at least 8-byte aligned, so the low 3 bits are left out).
void sort_addresses(std::uintptr_t* v, std::uintptr_t* tmp, std::size_t n) {
  if (n < 64) {
    std::sort(v, v + n);
    return;
  }
  std::uintptr_t low = v[0], high = v[0];
  for (std::size_t k = 1; k < n; ++k) {
    low = std::min(low, v[k]);
    high = std::max(high, v[k]);
  }
  constexpr int digit_bits = 11;
  constexpr std::size_t digits = std::size_t{1} << digit_bits;
  const int key_bits = std::bit_width((high - low) >> 3);
  std::uintptr_t* from = v;
  std::uintptr_t* to = tmp;
  for (int shift = 3; shift < key_bits + 3; shift += digit_bits) {
    std::size_t count[digits] = {};
    for (std::size_t k = 0; k < n; ++k) ++count[((from[k] - low) >> shift) & (digits - 1)];
    std::size_t sum = 0;
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t k = 0; k < n; ++k) to[count[((from[k] - low) >> shift) & (digits - 1)]++] = from[k];
    std::swap(from, to);
  }
  if (from != v) std::memcpy(v, from, n * sizeof *v);
}

// Links the chunks of the chain first (null-terminated) in address order in
// front of rest; returns the new first chunk. Without working memory the
// chain keeps its order.
void* in_address_order(void* first, void* rest) {
  address_array chunks;
  std::size_t n = 0;
  for (void* p = first; p != nullptr; p = detail::read_link(p)) {
    if (n == chunks.capacity() && !chunks.reserve(n < 4096 ? 4096 : 2 * n)) {
      // No working memory: the chain goes on as it is (no link changed yet).
      void* last = p;
      while (detail::read_link(last) != nullptr) last = detail::read_link(last);
      detail::write_link(last, rest);
      return first;
    }
    chunks.data()[n++] = address_of(p);
  }
  address_array spare;
  if (spare.reserve(n)) {
    sort_addresses(chunks.data(), spare.data(), n);
  } else {
    std::sort(chunks.data(), chunks.data() + n);
  }
  for (std::size_t k = n; k-- > 0;) {
    auto* chunk = reinterpret_cast<void*>(chunks.data()[k]);
    detail::write_link(chunk, rest);
    rest = chunk;
  }
  return rest;
}

}  // namespace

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
      detail::write_link(last, returned[size]);
      returned[size] = first;
    }
  }
  if (returned[size] != nullptr) {
    free_list[size] = in_address_order(returned[size], free_list[size]);
    returned[size] = nullptr;
    return;
  }
  allocate_block(size);
}

namespace {

// A large piece of 2 MiB or more is mapped for itself (2 MiB-aligned, advised
// for huge pages); the header's second word marks it.
constexpr std::size_t mapped_piece = 1;

bool mapped_for_itself(std::size_t total) {
#ifdef ZARN_SYSTEM_ALLOCATOR
  (void)total;
  return false;
#else
  return total >= arena_bytes;
#endif
}

std::size_t whole_arenas(std::size_t bytes) { return (bytes + arena_bytes - 1) / arena_bytes * arena_bytes; }

}  // namespace

void* memory_manager::allocate_vector(std::size_t size) {
  const std::size_t total = size + large_header_bytes;
  bytes_held += static_cast<std::int64_t>(total);
  chunk_count[0] += static_cast<std::int64_t>(total);
  block_count[0] += 1;
  void* piece = nullptr;
  std::size_t kind = 0;
  if (total < size) {
    piece = nullptr;
  } else if (mapped_for_itself(total)) {
    piece = map_aligned(whole_arenas(total));
    if (piece != nullptr) advise(piece, whole_arenas(total));
    kind = mapped_piece;
  } else {
    piece = std::malloc(total);
  }
  if (piece == nullptr) report_formatted(999, __LINE__, "memory_manager::allocate_vector: out of memory");
  static_cast<std::size_t*>(piece)[0] = total;
  static_cast<std::size_t*>(piece)[1] = kind;
  return static_cast<char*>(piece) + large_header_bytes;
}

void memory_manager::release_vector(void* piece) {
  if (piece == nullptr) return;
  char* start = static_cast<char*>(piece) - large_header_bytes;
  const std::size_t total = reinterpret_cast<std::size_t*>(start)[0];
  const std::size_t kind = reinterpret_cast<std::size_t*>(start)[1];
  bytes_held -= static_cast<std::int64_t>(total);
  chunk_count[0] -= static_cast<std::int64_t>(total);
  block_count[0] -= 1;
  if (kind == mapped_piece)
    unmap_aligned(start, whole_arenas(total));
  else
    std::free(start);
}

std::int64_t memory_manager::free_length(std::size_t size) const {
  std::int64_t n = 0;
  for (const void* p = free_list[size]; p != nullptr; p = detail::read_link(p)) ++n;
  for (const void* p = returned[size]; p != nullptr; p = detail::read_link(p)) ++n;
  return n;
}

void memory_manager::release_guarded(void* chunk, std::size_t size) {
  if (size >= max_size) {
    release_vector(chunk);
    return;
  }
  if (block_count[size] == 0) report_formatted(999, __LINE__, "no block allocated");
  for (void** list : {free_list, returned})
    for (const void* p = list[size]; p != nullptr; p = detail::read_link(p))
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
    give_block(m, block);
    block_bytes_out.fetch_sub(block_bytes, std::memory_order_relaxed);
    block = next;
  }
  m.block_chain[i] = nullptr;
  m.block_count[i] = 0;
  m.free_list[i] = nullptr;
  m.returned[i] = nullptr;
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
  census.count_list(m.returned[i]);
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
  for (void* list : {m.free_list[i], m.returned[i]})
    for (void* p = list; p != nullptr;) {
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
  for (std::size_t i = 0; i <= max_size; ++i) free_list[i] = returned[i] = nullptr;
}

std::uint64_t memory_manager::carved_bytes() const {
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i) sum += i * static_cast<std::uint64_t>(chunk_count[i]);
  return sum;
}

std::int64_t memory_manager::bytes_in_use() const {
  std::int64_t sum = 0;
  for (std::size_t i = 1; i <= max_size; ++i)
    if (chunk_count[i] != 0 || free_list[i] != nullptr || returned[i] != nullptr)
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
    if (chunk_count[i] <= 0 && free_list[i] == nullptr && returned[i] == nullptr) continue;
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
  std::free(returned);
  chunk_count = block_count = nullptr;
  block_chain = nullptr;
  free_list = nullptr;
  returned = nullptr;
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
      if (i <= m->max_size) {
        census.count_list(m->free_list[i]);
        census.count_list(m->returned[i]);
      }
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
