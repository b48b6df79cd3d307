// SPDX-License-Identifier: MIT
// zarn library settings: the process-wide values that the library's
// environment variables set (read by read_environment_settings, in
// <zarn/start_up.h>). Until then every setting keeps its default.
#pragma once

namespace zarn {

// Process-wide library settings, valid from program load on. The texts point
// at the environment's own strings once read_environment_settings has run.
// Plain variables without a lock: change them before other threads start.
struct library_settings {
  const char* root_directory = "/ZARN/INSTALL";  // ZARNROOT
  const char* init = nullptr;                    // ZARN_INIT; null when absent
  // node_data_slots and edge_data_slots: read from the environment (and then
  // written to standard error) by read_environment_settings; nothing in the
  // library uses them: they are kept for callers that size the data they keep
  // per node or per edge by them.
  int node_data_slots = 0;                       // ZARN_NODE_DATA
  int edge_data_slots = 0;                       // ZARN_EDGE_DATA
  // Memory managers (see zarn/memory.h); fixed before the first thread
  // starts. bounded_memory: finished threads' managers are reused and the
  // chunks of chains given back on another thread go home.
  bool bounded_memory = false;                   // ZARN_BOUNDED_MEMORY set
  // huge_pages: arenas after a manager's first, and large pieces and working
  // arrays of 2 MiB or more, are advised for transparent huge pages once
  // they have been faulted in on normal pages, so that the kernel collapses
  // them in the background (khugepaged); the first arena is advised when the
  // manager takes its second. Fresh memory is never faulted in huge pages:
  // a program that builds once and exits pays what it pays with this off.
  bool huge_pages = true;                        // off when ZARN_NO_HUGE_PAGES is set
  // eager_huge_pages (with huge_pages): the advice comes before the first
  // touch, so fresh memory is faulted in huge pages, and the first arena is
  // collapsed onto huge pages at once when the second is taken. The steady
  // state of a long-running program gets its huge pages at once; the cost is
  // every first touch of fresh memory at the huge-page price.
  bool eager_huge_pages = false;                 // on when ZARN_EAGER_HUGE_PAGES is set
  // page_out_free_blocks: before a manager maps memory it has not used, the
  // pages of its blocks whose chunks are all free in bulk go back to the system.
  bool page_out_free_blocks = true;              // off when ZARN_KEEP_FREE_PAGES is set
};

extern constinit library_settings settings;

// True when the ZARN_INIT setting is present and equals value exactly.
bool init_setting_is(const char* value);

// Reads the memory managers' settings from the environment (part of
// read_environment_settings, and by the memory manager when it starts):
// ZARN_BOUNDED_MEMORY set to any value turns bounded_memory on,
// ZARN_NO_HUGE_PAGES set to any value turns huge_pages off,
// ZARN_EAGER_HUGE_PAGES set to any value turns eager_huge_pages on,
// ZARN_KEEP_FREE_PAGES set to any value turns page_out_free_blocks off.
// Writes nothing.
void read_memory_settings();

}  // namespace zarn
