// SPDX-License-Identifier: MIT
// zarn lists: the untyped doubly linked list dlist and its typed layer list<T>.
//
// Design.
// - An item is one small-object chunk: the two links followed by the element
//   stored inline, unpadded (2 * sizeof(void*) + sizeof(T) bytes), so every
//   element type has a size class of its own in the memory manager and an
//   element costs exactly one allocation. No per-item header, owner or flag.
// - dlist does the pointer work only, and all of its linking and unlinking
//   goes through two small functions (link a chain between two neighbours,
//   take out what lies between two items). It never looks inside an element:
//   what depends on the element type (the bucket key, copy, read, print,
//   destroy, swap, the item size, the element type code and whether clear
//   must visit every element) is reached through nine virtual operations,
//   which list<T> supplies; the virtual destructor completes the table. A
//   plain dlist answers them with neutral defaults and can link, unlink and
//   reorder items but cannot copy or destroy elements.
// - Items are not allocated by dlist. The typed layer takes each item from the
//   calling thread's memory manager (acquire_chunk) and gives it back
//   (release_chunk); dlist::clear hands a whole chain back with one
//   release_chain, which costs constant time.
// - The count is lazy: an operation that cannot know the new length without a
//   walk stores -1 (unrecorded); size() recounts and stores the true number.
// - list<T>'s hot paths (push, pop, the walks, copying) are inline and typed:
//   they call the element's own constructor and destructor directly instead of
//   the virtual operations, with the same effect.
//
// - list<T> also offers the whole interface of std::list<T>, so that a program
//   can switch by changing the type; see typed_list.h for the few names that
//   keep a meaning of their own (sort(), merge(l), reverse()).
// - Const member functions may run on one list from several threads at once:
//   the only thing they write, the cached count, is reached atomically.
//
// Element types: any T whose alignment does not exceed a pointer's (chunks
// are aligned to the pointer size; an over-aligned T is refused at compile
// time), move-only and incomplete types included. sort and merge need T's
// operator<, unique needs operator==; list<T> compiles without them as long
// as those are not called.
//
// - sort, merge and unique keep the order they leave the items in, which the
//   walks after them read their coming items from while it agrees with the
//   links (detail/kept_order.h).
//
// Headers: detail/dlist_core.h (the untyped core), detail/kept_order.h (the
// kept order and its cursor), detail/list_internals.h (element access,
// concepts, the sort internals), detail/list_merge.h (the merge internals),
// detail/typed_list.h (list<T>, the interface) and detail/list_algorithms.h
// (the definitions of sort, merge and unique). Include this one.
#pragma once

#include <zarn/detail/dlist_core.h>      // dlist_item, dlist: the untyped core
#include <zarn/detail/list_internals.h>  // element access, concepts, sort internals
#include <zarn/detail/typed_list.h>      // list<T>, with detail/list_algorithms.h
