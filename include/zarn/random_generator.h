// SPDX-License-Identifier: MIT
// zarn random generator: the additive feedback generator, its output modes,
// and the library's shared instance with the lock that guards it.
#pragma once

#include <zarn/spin_lock.h>

#include <atomic>
#include <cstdint>

namespace zarn {

// Pseudo-random numbers from an additive feedback generator: a table of 31
// words, x = state[front] += state[rear] (mod 2^32), both positions advance
// with wrap from 30 to 0, and the raw value is x >> 1 (31 bits). Seeding fills
// the table with the linear congruence s[i] = s[i-1] * 1103515245 + 12345 and
// discards 310 steps, which reproduces the classic BSD random() of type 3
// after srandom(s).
//
// Two output modes: bits mode returns the raw value AND mask (mask = 2^p - 1);
// range mode returns low + r for r = raw AND mask, drawn again while r > width
// (mask = the smallest power of two above width, minus 1), so it is uniform on
// [low, low + width] at fewer than two steps per draw on average.
//
// Ranges of width 2^31 or more (high - low as an unsigned 32-bit number) have
// no 32-bit power of two above them. For them mask is all ones and every
// candidate is a full 32-bit value made of two steps (31 raw bits, then the
// top bit of a second raw value as bit 0), drawn again while it exceeds width:
// still uniform on the whole range, at most four steps per draw on average.
//
// Invariants: 0 <= rear, front <= 30 and front == (rear + 3) % 31;
// bit_buffer >= 1 and bit_buffer == 1 means empty; in range mode width <= 2^31 - 1
// implies mask == 2^ceil(log2(width + 1)) - 1.
//
// A generator is not safe for concurrent use. The shared instance
// (shared_random_generator) is guarded by random_lock for every single call.
class random_generator {
 public:
  // Clock seed; bits mode with all 31 bits.
  random_generator();
  // Clock seed; bits mode with p bits (all 31 unless 1 <= p <= 31).
  explicit random_generator(int p);
  // Clock seed; range mode on [low, high] (width 0, i.e. always low, when high < low).
  random_generator(int low, int high);

  // Restarts the sequence from seed s. Leaves the mode and bit_buffer alone.
  void seed_with(std::uint32_t s);
  // Seeds with (calendar seconds) * (++seed_counter), mod 2^32; returns that seed.
  int reseed_from_clock();

  // Range mode on [low, high]; bits and bit_buffer are left alone.
  void use_range(int low, int high);
  // Bits mode with p bits (all 31 unless 1 <= p <= 31); returns the previous p.
  // low and width are left alone.
  int use_bits(int p);

  // Next value in the current mode.
  int draw() {
    if (bits_mode_) return static_cast<int>(step() & mask_);
    return static_cast<int>(static_cast<std::uint32_t>(low_) + draw_offset());  // low + r <= high: no wrap
  }
  // One value in [low, high] (both included), mode unchanged; 0 without a step
  // when high < low.
  int draw_in(int low, int high);
  // Next raw value, 0 .. 2^31 - 1.
  int draw_raw() { return static_cast<int>(step()); }
  // Next 32-bit value: bits 0..30 from one raw value, bit 31 from a buffer of
  // spare raw bits (refilled by one extra step every 31 draws).
  std::uint32_t draw_u32();
  // The top p bits of the next raw value. p <= 0 gives 0; p > 31 is taken as
  // 31 (the whole raw value). Always one step.
  int draw_top_bits(int p);
  // Next raw value / 2147483647.0, in [0, 1] with both ends reachable.
  double draw_unit_double() { return static_cast<double>(step()) / 2147483647.0; }
  // Next raw value * 2^-31, in [0, 1].
  float draw_unit_float() { return static_cast<float>(step()) * 4.656613e-10f; }
  // Bit 17 of the next updated table word.
  bool draw_bit() { return ((step_word() >> 17) & 1u) != 0; }

  // Extraction: stores draw() (draw_unit_double, draw_unit_float, draw_bit for
  // the last three) into x and returns the generator, so calls chain:
  // g >> a >> b. The char forms keep the low 8 bits.
  random_generator& operator>>(char& x) {
    x = static_cast<char>(draw() & 0xff);
    return *this;
  }
  random_generator& operator>>(unsigned char& x) {
    x = static_cast<unsigned char>(draw() & 0xff);
    return *this;
  }
  random_generator& operator>>(int& x) {
    x = draw();
    return *this;
  }
  random_generator& operator>>(unsigned int& x) {
    x = static_cast<unsigned int>(draw());
    return *this;
  }
  random_generator& operator>>(long& x) {
    x = draw();
    return *this;
  }
  random_generator& operator>>(unsigned long& x) {
    x = static_cast<unsigned long>(draw());
    return *this;
  }
  random_generator& operator>>(double& x) {
    x = draw_unit_double();
    return *this;
  }
  random_generator& operator>>(float& x) {
    x = draw_unit_float();
    return *this;
  }
  random_generator& operator>>(bool& x) {
    x = draw_bit();
    return *this;
  }

  // Read-only view of the state, for checks and tests.
  std::uint32_t mask() const { return mask_; }
  int bits() const { return bits_; }
  int low() const { return low_; }
  std::uint32_t width() const { return width_; }
  bool in_bits_mode() const { return bits_mode_; }
  const std::uint32_t* table() const { return state_; }
  int rear() const { return rear_; }
  int front() const { return front_; }

  static constexpr int table_length = 31;
  static constexpr int separation = 3;

 private:
  // One step: the updated table word.
  std::uint32_t step_word() {
    const std::uint32_t x = state_[front_] += state_[rear_];
    front_ = front_ == table_length - 1 ? 0 : front_ + 1;
    rear_ = rear_ == table_length - 1 ? 0 : rear_ + 1;
    return x;
  }
  // One step: the raw 31-bit value.
  std::uint32_t step() { return step_word() >> 1; }
  // Range mode: an offset in [0, width], uniform.
  std::uint32_t draw_offset() {
    if (width_ > 0x7fffffffu) [[unlikely]]
      return draw_wide_offset();
    std::uint32_t r = step() & mask_;
    while (r > width_) r = step() & mask_;
    return r;
  }
  std::uint32_t draw_wide_offset();
  void set_range(int low, int high);
  void set_bits(int p);

  std::uint32_t state_[table_length];
  int rear_ = 0;
  int front_ = separation;
  std::uint32_t mask_ = 0xffffffffu;
  int bits_ = 31;
  int low_ = 0;
  std::uint32_t width_ = 0;
  bool bits_mode_ = true;
  std::uint32_t bit_buffer_ = 1;
};

// The smallest power of two above width, minus 1 (all ones for widths of 2^31 or more).
constexpr std::uint32_t range_mask(std::uint32_t width) {
  if (width > 0x7fffffffu) return 0xffffffffu;
  std::uint32_t m = 0;
  while (m < width) m = (m << 1) | 1u;
  return m;
}

// Counts clock-based seedings in the process (atomic fetch-and-add), so that
// generators seeded within the same second get different seeds.
extern constinit std::atomic<std::uint32_t> seed_counter;

// Guards the shared generator: hold it for every single call on it.
extern constinit spin_lock random_lock;

// The library's shared generator, default-constructed (clock-seeded) during the
// start-up of its unit, before main. Use it only while holding random_lock:
//   { std::lock_guard<zarn::spin_lock> hold(zarn::random_lock); x = zarn::shared_random_generator().draw_in(1, 6); }
random_generator& shared_random_generator();

}  // namespace zarn
