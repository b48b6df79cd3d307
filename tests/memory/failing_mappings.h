// SPDX-License-Identifier: MIT
// Test helper: every new mapping of the memory manager fails while a
// failing_mappings lives, as when no address space is left (the spare arenas
// that finished threads left are unmapped first, so none stands in).
#pragma once

#include <zarn/detail/memory_manager.h>

#include <cstddef>

struct failing_mappings {
  failing_mappings() : previous(zarn::detail::map_aligned) {
    zarn::detail::drop_spare_arenas();
    zarn::detail::map_aligned = [](std::size_t) -> void* { return nullptr; };
  }
  ~failing_mappings() { zarn::detail::map_aligned = previous; }
  failing_mappings(const failing_mappings&) = delete;
  failing_mappings& operator=(const failing_mappings&) = delete;
  void* (*previous)(std::size_t);
};
