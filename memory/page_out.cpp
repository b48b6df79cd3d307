// SPDX-License-Identifier: MIT
// Paging out (settings.page_out_free_blocks). Blocks stay with their class, so
// a program whose lists of one element type shrink while another grows would
// hold both. Before a manager maps memory it has not used, the pages of its
// blocks whose chunks are all marked free go back to the system; the blocks,
// their marks and every figure stay, and the pages come back, zeroed, when the
// class gathers its marked chunks again.
//
// A class that gave back or took chunks in bulk within the last
// page_out_after_bytes of new mappings keeps its pages: giving back every
// wholly free block at each mapping would take the pages of a list cleared
// just before a sort's array was mapped, and the next copy would fault them
// in again. The ranges go back in batches (one system call for many ranges,
// followed by one TLB flush), never one call per run of blocks, and as whole
// pages of the system's size (4, 16 or 64 KiB): a page that holds several
// blocks goes only when none of them is in use.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "internal.h"

namespace zarn {

using namespace detail;

namespace {

// Ranges of pages given back to the system (MADV_DONTNEED), batched: one call
// of process_madvise on the process itself for up to capacity ranges, which
// the kernel follows with a single TLB flush, where one madvise per short range
// flushes its pages one by one. Where the kernel refuses the batch (an older
// kernel, a sandbox), each range gets its madvise.
class page_out_batch {
 public:
  page_out_batch() = default;
  page_out_batch(const page_out_batch&) = delete;
  page_out_batch& operator=(const page_out_batch&) = delete;
  ~page_out_batch() { flush(); }
  void add(void* start, std::size_t bytes) {
    if (n_ == capacity) flush();
    ranges_[n_++] = {start, bytes};
  }
  void flush() {
    if (n_ == 0) return;
    // Failure leaves the pages resident, which is harmless.
    if (detail::page_out_batched(ranges_, n_) < 0)
      for (std::size_t k = 0; k < n_; ++k) (void)::madvise(ranges_[k].iov_base, ranges_[k].iov_len, MADV_DONTNEED);
    n_ = 0;
  }

 private:
  static constexpr std::size_t capacity = 256;
  ::iovec ranges_[capacity];
  std::size_t n_ = 0;
};

long process_page_out(::iovec* ranges, std::size_t n) {
#if defined(SYS_pidfd_open) && defined(SYS_process_madvise)
  // Opened for each batch, not kept: a pidfd kept across fork would name the parent.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (pidfd < 0) return -1;
  const long done = ::syscall(SYS_process_madvise, pidfd, ranges, n, MADV_DONTNEED, 0);
  ::close(pidfd);
  return done;
#else
  (void)ranges, (void)n;
  return -1;
#endif
}

}  // namespace

long (*detail::page_out_batched)(::iovec* ranges, std::size_t n) = process_page_out;

// Gives the system back the pages of every block whose chunks are all marked
// free, of the classes that may lose them (below). Called before m maps bytes
// of memory it has not used: a process whose lists of one class shrink while
// another class grows keeps its resident size instead of holding both, and a
// program in a steady state maps nothing and pays nothing. A class that gave
// back or took chunks in bulk within the last page_out_after_bytes mapped keeps
// its pages: its marked chunks are likely taken again soon (a list cleared,
// then a sort's array mapped, then a copy), and pages given back would be
// faulted in again on normal pages.
//
// The blocks stay with their class and every figure stays as it was: the
// marked chunks' contents are not used, and slot 0 has a copy in the arena's
// bookkeeping, so neither the scan nor a walk of the block chain reads a
// block. Gathering the marks touches the pages again and writes slot 0 back.
// Deciding whether a class's blocks are free (release_idle_blocks, the exit)
// counts the marks and does not touch the pages.
void detail::page_out_full_blocks(memory_manager& m, std::size_t bytes) {
  const std::uint64_t fresh = m.tables.fresh_bytes;
  m.tables.fresh_bytes += bytes;
  if (!settings.page_out_free_blocks) return;
  auto idle = [&m, fresh](std::size_t i) { return fresh - m.tables.last_bulk_use[i] >= page_out_after_bytes; };
  // The blocks that may go: without any, the arenas are not walked. All of
  // them go at once, as a class's blocks become free to go together and a walk
  // over the arenas costs a cache and a TLB miss per arena.
  std::int64_t left = 0;
  for (std::size_t i = 1; i <= m.max_size; ++i)
    if (m.tables.full_blocks[i] != 0 && idle(i)) left += m.tables.full_blocks[i];
  // A range goes back only as whole pages of the system's size: with pages
  // larger than a block slot (16 or 64 KiB) a page holds several blocks, and
  // it goes only when each of them may (below). A block that goes while a
  // neighbour in its page is in use keeps its pages for now; it counts as
  // gone all the same (its contents are not used, its link is in the
  // bookkeeping), and the page goes once the neighbour's block does.
  const std::size_t page = detail::system_pages().page_bytes;
  page_out_batch batch;
  for (auto* a = static_cast<arena_header*>(m.tables.arenas); a != nullptr && left != 0; a = a->next) {
    if (a->full_blocks == 0) continue;
    char* const base = reinterpret_cast<char*>(a);
    std::uint32_t run_start = 0;
    std::uint32_t run = 0;    // slots whose pages may go: gone before, or going now
    std::uint32_t going = 0;  // of them, going now
    for (std::uint32_t slot = header_slots; slot <= a->carved; ++slot) {
      const std::size_t i = slot < a->carved ? a->slot_class[slot] : 0;
      const bool gone = slot < a->carved && i != 0 && a->paged_out[slot] != 0;
      const bool goes = !gone && i != 0 && a->mark_count[slot] == a->slot_chunks[slot] && idle(i);
      if (goes) {
        a->paged_out[slot] = 1;
        --a->full_blocks;
        --m.tables.full_blocks[i];
        --left;
        ++going;
      }
      if (gone || goes) {
        if (run++ == 0) run_start = slot;
        continue;
      }
      if (run == 0) continue;
      if (going != 0) {
        // The run's whole pages; at the end of the carved slots the page may
        // run on over slots never handed out.
        const std::size_t from = run_start * block_slot_bytes;
        const std::size_t to = slot == a->carved
                                   ? std::min<std::size_t>(slot * block_slot_bytes + page - 1, arena_bytes)
                                   : slot * block_slot_bytes;
        const std::size_t start = (from + page - 1) / page * page;
        const std::size_t end = to / page * page;
        if (start < end) batch.add(base + start, end - start);
      }
      run = 0;
      going = 0;
      if (a->full_blocks == 0 || left == 0) break;
    }
  }
}

}  // namespace zarn
