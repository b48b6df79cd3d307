// SPDX-License-Identifier: MIT
// The random generator: seeding, modes, the draws that are not inline, and the
// shared instance with its lock and seed counter.
#include <zarn/memory.h>  // the unit start-up counter of every library unit
#include <zarn/random_generator.h>

#include <ctime>

namespace zarn {

constinit std::atomic<std::uint32_t> seed_counter{0};
constinit spin_lock random_lock;

namespace {

// Seed of a clock-based seeding: calendar seconds (low 32 bits) times the new
// seed_counter value, mod 2^32.
std::uint32_t clock_seed() {
  const auto t = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::time(nullptr)));
  const std::uint32_t c = seed_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return t * c;
}

}  // namespace

random_generator::random_generator() { seed_with(clock_seed()); }

random_generator::random_generator(int p) {
  set_bits(p);
  seed_with(clock_seed());
}

random_generator::random_generator(int low, int high) {
  set_range(low, high);
  seed_with(clock_seed());
}

void random_generator::seed_with(std::uint32_t s) {
  state_[0] = s;
  for (int i = 1; i < table_length; ++i) state_[i] = state_[i - 1] * 1103515245u + 12345u;
  rear_ = 0;
  front_ = separation;
  for (int i = 0; i < 10 * table_length; ++i) step_word();
}

int random_generator::reseed_from_clock() {
  const std::uint32_t s = clock_seed();
  seed_with(s);
  return static_cast<int>(s);
}

void random_generator::set_range(int low, int high) {
  low_ = low;
  width_ = high >= low ? static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low) : 0;
  mask_ = range_mask(width_);
  bits_mode_ = false;
}

void random_generator::set_bits(int p) {
  mask_ = (p >= 1 && p <= 31) ? (1u << p) - 1 : 0xffffffffu;
  bits_ = p;
  bits_mode_ = true;
}

void random_generator::use_range(int low, int high) { set_range(low, high); }

int random_generator::use_bits(int p) {
  const int previous = bits_;
  set_bits(p);
  return previous;
}

int random_generator::draw_in(int low, int high) {
  if (high < low) return 0;
  const int saved_low = low_;
  const std::uint32_t saved_width = width_;
  const std::uint32_t saved_mask = mask_;
  const bool saved_bits_mode = bits_mode_;
  set_range(low, high);
  const int r = draw();
  low_ = saved_low;
  width_ = saved_width;
  mask_ = saved_mask;
  bits_mode_ = saved_bits_mode;
  return r;
}

std::uint32_t random_generator::draw_u32() {
  if (bit_buffer_ == 1) bit_buffer_ = step() | 0x80000000u;
  const std::uint32_t v = step();
  const std::uint32_t r = ((bit_buffer_ & 1u) << 31) | v;
  bit_buffer_ >>= 1;
  return r;
}

int random_generator::draw_top_bits(int p) {
  const std::uint32_t raw = step();
  if (p <= 0) return 0;
  if (p > 31) p = 31;
  return static_cast<int>(raw >> (31 - p));
}

std::uint32_t random_generator::draw_wide_offset() {
  for (;;) {
    const std::uint32_t high_bits = step() << 1;
    const std::uint32_t r = (high_bits | (step() >> 30)) & mask_;
    if (r <= width_) return r;
  }
}

random_generator& shared_random_generator() {
  static random_generator shared;
  return shared;
}

namespace {

// Constructs the shared generator during this unit's start-up (after the unit
// start-up object of <zarn/memory.h>, which comes first in this unit), so
// that its clock seed is taken before main.
[[maybe_unused]] const bool shared_generator_constructed = (shared_random_generator(), true);

}  // namespace

}  // namespace zarn
