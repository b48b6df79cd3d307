// SPDX-License-Identifier: MIT
// Test helper: an element type that keeps tallies of its instances, so that
// a container's leaks, double destructions and stray copies show up as
// numbers, and that throws from a copy or move on command, so that the
// container's clean-up after a failing element operation can be checked.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace zarn_test {

// What a copy or move throws once instance_tracker::transfers_left reaches 0.
class transfer_failed : public std::runtime_error {
 public:
  transfer_failed() : std::runtime_error("instance_tracker: copy or move failed on command") {}
};

class instance_tracker {
 public:
  // Tallies over all instances; reset() starts a test from zero. Not atomic:
  // for one thread at a time.
  static inline long live = 0;    // constructed and not yet destroyed
  static inline long copies = 0;  // copy constructions and copy assignments
  static inline long moves = 0;   // move constructions and move assignments
  // Second destructions, and copies, moves or assignments from or to an
  // object already destroyed (its guard no longer reads alive).
  static inline long faults = 0;
  // Copies and moves (constructions and assignments alike) that may still
  // succeed; the next one throws transfer_failed and so does every one after
  // it until this is set again. Negative: no limit.
  static inline long transfers_left = -1;

  int value = 0;

  instance_tracker(int v = 0) : value(v) { ++live; }
  instance_tracker(const instance_tracker& t) : value(t.value) {
    transfer_from(t);
    ++copies;
    ++live;
  }
  instance_tracker(instance_tracker&& t) : value(t.value) {
    transfer_from(t);
    ++moves;
    ++live;
  }
  instance_tracker& operator=(const instance_tracker& t) {
    assign_from(t);
    ++copies;
    return *this;
  }
  instance_tracker& operator=(instance_tracker&& t) {
    assign_from(t);
    ++moves;
    return *this;
  }
  ~instance_tracker() {
    if (guard_ != alive) ++faults;
    guard_ = dead;
    --live;
  }

  static void reset() {
    live = copies = moves = faults = 0;
    transfers_left = -1;
  }

  friend bool operator==(const instance_tracker& x, const instance_tracker& y) { return x.value == y.value; }
  friend bool operator<(const instance_tracker& x, const instance_tracker& y) { return x.value < y.value; }

 private:
  static constexpr std::uint32_t alive = 0x600d600d;
  static constexpr std::uint32_t dead = 0xdeaddead;

  // Throws before anything is counted, so a failed construction leaves the
  // tallies as they were.
  static void count_down() {
    if (transfers_left == 0) throw transfer_failed();
    if (transfers_left > 0) --transfers_left;
  }
  void transfer_from(const instance_tracker& t) {
    count_down();
    if (t.guard_ != alive) ++faults;
  }
  void assign_from(const instance_tracker& t) {
    count_down();
    if (t.guard_ != alive || guard_ != alive) ++faults;
    value = t.value;
  }

  std::uint32_t guard_ = alive;
};

}  // namespace zarn_test
