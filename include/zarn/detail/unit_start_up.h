// SPDX-License-Identifier: MIT
// The unit start-up object that every unit including <zarn/memory.h> holds.
#pragma once

#include <zarn/spin_lock.h>

namespace zarn {

// Unit start-up and tear-down. Every unit that includes <zarn/memory.h> holds one
// counter object, built before the unit's other static objects: it fixes the
// floating-point mode (round to nearest, double precision where the unit has a
// precision control) and counts the unit in; the first unit sets the registry
// up. Its destructor counts the unit out; the last unit tears every manager
// down, after the last static object of every unit is gone.
namespace detail {
struct unit_start_up {
  unit_start_up();
  ~unit_start_up();
  unit_start_up(const unit_start_up&) = delete;
  unit_start_up& operator=(const unit_start_up&) = delete;
};
static unit_start_up unit_start_up_object;

extern int manager_init_counter;
extern spin_lock report_lock;
void set_floating_point_mode();
}  // namespace detail

}  // namespace zarn
