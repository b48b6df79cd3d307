// SPDX-License-Identifier: MIT
// Large pieces: requests of max_size bytes or more, each behind a header of
// large_header_bytes whose first word holds the piece's total bytes (request
// plus header) and whose second word says where it came from. allocate_vector
// takes a piece below arena_bytes from malloc and gives it back to free; from
// arena_bytes on a piece is mapped for itself like an arena and, given back,
// becomes the thread's kept mapping (working_arrays.cpp).
//
// Kept pieces. allocate_piece, the route of zarn::allocator and of the
// manager's memory resource, serves a piece below arena_bytes from the pieces
// its manager keeps: the total is rounded up to one of four capacities per
// power of two, and a piece given back joins its manager's list of that
// capacity, last in, first out, while the manager keeps at most
// piece_keep_bytes so (the rest goes back to free). A container that grows a
// bucket array or a buffer by doubling thus takes the arrays that the
// containers before it gave back, still in the cache, without a call into
// malloc, whose larger pieces are mapped and unmapped each time. Costs: up to
// a quarter of a piece in rounding, and up to piece_keep_bytes per manager of
// pieces given back and kept, which no figure counts; they go back in
// release_idle_blocks, when the thread ends and at exit. A piece given back
// through release_vector on another thread joins that thread's lists, as a
// chunk given back with release_chunk does; one given back through
// zarn::allocator goes home (give_back_piece), as the allocator's chunks do.
#include <bit>

#include "internal.h"

namespace zarn {

using namespace detail;

namespace {

// The header: its first word holds the piece's total bytes and, in its top
// two bits, where the piece came from; its second the manager that made the
// piece (whose counts hold it). A kept piece's capacity follows from its
// total.
constexpr std::uintptr_t malloc_piece = 0;
constexpr std::uintptr_t mapped_piece = 1;
constexpr std::uintptr_t kept_piece = 2;
constexpr unsigned kind_shift = 62;

struct piece_header {
  std::uintptr_t total_and_kind;
  memory_manager* maker;
};
static_assert(sizeof(piece_header) == large_header_bytes);

// The capacities: for a total t in (2^e, 2^(e + 1)], the next multiple of
// 2^(e - 2), with e from smallest_exponent up to the one below arena_bytes.
constexpr unsigned smallest_exponent = 8;

std::size_t bin_of(std::size_t total) {
  const std::size_t t = std::max<std::size_t>(total, (std::size_t{1} << smallest_exponent) + 1);
  const auto e = static_cast<unsigned>(std::bit_width(t - 1) - 1);
  const std::size_t step = std::size_t{1} << (e - 2);
  return std::size_t{e - smallest_exponent} * 4 + (t + step - 1) / step - 5;
}

std::size_t bin_capacity(std::size_t bin) {
  const auto e = static_cast<unsigned>(bin / 4 + smallest_exponent);
  return (5 + bin % 4) << (e - 2);
}

static_assert(piece_bin_count == (std::bit_width(arena_bytes - 1) - 1 - smallest_exponent + 1) * 4);

// Counts a piece of total bytes that starts at piece and returns its address
// behind the header.
void* count_piece(memory_manager& m, void* piece, std::size_t total, std::uintptr_t kind) {
  m.bytes_held += static_cast<std::int64_t>(total);
  m.tables.chunk_count[0] += static_cast<std::int64_t>(total);
  m.tables.block_count[0] += 1;
  *static_cast<piece_header*>(piece) = {total | kind << kind_shift, &m};
  return static_cast<char*>(piece) + large_header_bytes;
}

piece_header& header_of(void* piece) {
  return *reinterpret_cast<piece_header*>(static_cast<char*>(piece) - large_header_bytes);
}

// Keeps a piece given back (start: its header) on its capacity's list, or
// gives it back to free when the manager keeps piece_keep_bytes already.
void keep_piece(memory_manager& m, char* start, std::size_t bin) {
  const std::size_t capacity = bin_capacity(bin);
  if (m.tables.piece_bins == nullptr)
    m.tables.piece_bins = static_cast<void**>(std::calloc(piece_bin_count, sizeof(void*)));
  if (m.tables.piece_bins == nullptr || m.tables.kept_piece_bytes + capacity > piece_keep_bytes) {
    std::free(start);
    return;
  }
  detail::write_link(start, m.tables.piece_bins[bin]);
  m.tables.piece_bins[bin] = start;
  m.tables.kept_piece_bytes += capacity;
  // The link stays readable, so that the leak checker, which skips poisoned
  // memory, finds every kept piece from its list.
  detail::poison(start + sizeof(void*), capacity - sizeof(void*));
}

}  // namespace

void* memory_manager::allocate_vector(std::size_t size) {
  const std::size_t total = size + large_header_bytes;
  void* piece = nullptr;
  std::uintptr_t kind = malloc_piece;
  if (total < size || total > ~std::size_t{0} - arena_bytes) {
    piece = nullptr;
  } else if (total >= arena_bytes) {
    piece = take_mapping(this, whole_arenas(total));
    kind = mapped_piece;
  } else {
    piece = std::malloc(total);
  }
  if (piece == nullptr) {
    report_out_of_memory("memory_manager::allocate_vector");
    return nullptr;  // a handler that returns: nothing was counted
  }
  // The counters rise once the piece is there.
  return count_piece(*this, piece, total, kind);
}

void* memory_manager::allocate_piece(std::size_t size) {
#ifdef ZARN_SYSTEM_ALLOCATOR
  return allocate_vector(size);
#else
  const std::size_t total = size + large_header_bytes;
  if (total < size || total >= arena_bytes) return allocate_vector(size);
  const std::size_t bin = bin_of(total);
  const std::size_t capacity = bin_capacity(bin);
  void* piece = tables.piece_bins != nullptr ? tables.piece_bins[bin] : nullptr;
  if (piece != nullptr) {
    detail::unpoison(piece, capacity);
    tables.piece_bins[bin] = detail::read_link(piece);
    tables.kept_piece_bytes -= capacity;
  } else if ((piece = std::malloc(capacity)) == nullptr) {
    report_out_of_memory("memory_manager::allocate_piece");
    return nullptr;  // a handler that returns: nothing was counted
  }
  return count_piece(*this, piece, total, kept_piece);
#endif
}

void memory_manager::release_vector(void* piece) {
  if (piece == nullptr) return;
  release_piece(*this, piece, false);
}

void detail::release_piece(memory_manager& m, void* piece, bool for_good) noexcept {
  char* start = static_cast<char*>(piece) - large_header_bytes;
  const std::uintptr_t total = header_of(piece).total_and_kind & ((std::uintptr_t{1} << kind_shift) - 1);
  const std::uintptr_t kind = header_of(piece).total_and_kind >> kind_shift;
  m.bytes_held -= static_cast<std::int64_t>(total);
  m.tables.chunk_count[0] -= static_cast<std::int64_t>(total);
  m.tables.block_count[0] -= 1;
  if (kind == mapped_piece && for_good)
    unmap_aligned(start, whole_arenas(total));
  else if (kind == mapped_piece)
    keep_mapping(start, whole_arenas(total));
  else if (kind == kept_piece && !for_good)
    keep_piece(m, start, bin_of(total));
  else
    std::free(start);
}

void detail::give_back_piece(memory_manager& m, void* piece) noexcept {
#ifndef ZARN_SYSTEM_ALLOCATOR
  memory_manager* home = header_of(piece).maker;
  if (home != &m) return add_to_outbox(m, home, static_cast<char*>(piece) + piece_tag, 0);
#endif
  m.release_vector(piece);
}

void detail::drop_kept_pieces(memory_manager& m) {
  if (m.tables.kept_piece_bytes == 0) return;
  for (std::size_t bin = 0; bin < piece_bin_count; ++bin) {
    for (void* p = m.tables.piece_bins[bin]; p != nullptr;) {
      void* next = detail::read_link(p);
      detail::unpoison(p, bin_capacity(bin));
      std::free(p);
      p = next;
    }
    m.tables.piece_bins[bin] = nullptr;
  }
  m.tables.kept_piece_bytes = 0;
}

std::size_t memory_manager::kept_piece_bytes() const { return tables.kept_piece_bytes; }

}  // namespace zarn
