// SPDX-License-Identifier: MIT
// dlist, the out-of-line parts, and the reports of the unit _dlist:
// - the reports of errors the inline code detects;
// - the untyped element operations' defaults (for a dlist without elements);
// - copying, assignment, clear and destruction;
// - reorganising: get_item, move_to_front / move_to_back, conc, split, the
//   splices and extract_range, reverse and reverse_items, shuffle_items, the
//   relinking from an array, joined_copy;
// - text: print and read;
// - the bucket sort and the key-array sort behind it (with its radix sort).
#include <zarn/list.h>
#include <zarn/memory.h>
#include <zarn/runtime.h>
#include <zarn/string.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <iostream>
#include <new>

namespace zarn {

// The unit's name, in the location suffix of every report it makes.
constexpr const char* unit_name = "_dlist";

namespace detail {
void report_insert_dir() { ZARN_REPORT(error_number::ordinary, unit_name, "dlist::insert: illegal dir argument."); }
void report_pop_empty() { ZARN_REPORT(error_number::ordinary, unit_name, "dlist::pop on empty list."); }
void report_pop_back_empty() { ZARN_REPORT(error_number::ordinary, unit_name, "dlist::pop_back on empty list."); }
void report_nil_item() { ZARN_REPORT(error_number::severe, unit_name, "dlist: delete nil-item"); }
void report_not_copyable() {
  ZARN_REPORT(error_number::ordinary, unit_name, "list::clone_item: the element type cannot be copied");
}
void report_not_swappable() {
  ZARN_REPORT(error_number::ordinary, unit_name, "list::swap_elements: the element type cannot be swapped");
}
}  // namespace detail

// ------------------------------------------------------------ kept orders

detail::kept_order* detail::kept_order::make(std::size_t n) noexcept {
  const std::size_t bytes = slots_offset + n * detail::kept_order::slot_bytes;
  void* block = nullptr;
  try {
    block = acquire_array(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  auto* const b = ::new (block) kept_order{bytes, 0};
  std::fill_n(b->items() - prefetch_pad, prefetch_pad + 1, nullptr);  // the front padding, and an empty order
  return b;
}

void detail::kept_order::release(kept_order* b) noexcept {
  if (b != nullptr) release_array(b, b->bytes);
}

void dlist::shrink_order() noexcept {
  if (kept_ == nullptr || kept_->bytes < arena_bytes) return;
  const std::size_t slots = kept_->length + 1 + detail::kept_order::prefetch_pad;
  if (slots * detail::kept_order::slot_bytes * 4 > kept_->bytes) return;
  detail::kept_order* const small = detail::kept_order::make(slots);
  if (small == nullptr) return;
  std::copy_n(kept_->items(), kept_->length, small->items());
  small->end_at(kept_->length);
  detail::kept_order::release(kept_);
  kept_ = small;
}

// ---------------------------------------------------------- untyped defaults

int dlist::bucket_key(const dlist_item*) const { return 0; }
dlist_item* dlist::clone_item(const dlist_item*) const { return nullptr; }
dlist_item* dlist::read_item(std::istream&) const { return nullptr; }
void dlist::print_item(const dlist_item*, std::ostream&) const {}
void dlist::clear_element(dlist_item*) const {}
void dlist::swap_elements(dlist_item*, dlist_item*) const {}
int dlist::item_size() const { return 0; }
int dlist::element_type_code() const { return other_elements; }
bool dlist::clears_elements() const { return false; }

// ------------------------------------------------------ copying, destruction

dlist::dlist(const dlist& l) { append_clones(l, l); }

dlist& dlist::operator=(const dlist& l) {
  if (this != &l) {
    clear();
    append_clones(l, *this);
  }
  return *this;
}

dlist& dlist::operator=(dlist&& l) noexcept {
  if (this != &l) {
    clear();
    take_chain(l);
  }
  return *this;
}

dlist::~dlist() { clear(); }

void dlist::append_clones(const dlist& l, const dlist& cloner) {
  head = tail = nullptr;
  count = l.size();
  if (count == 0) return;
  try {
    // A null clone: an element type that cannot be copied (reported).
    if (!link_clones(l, [&cloner](const dlist_item* p) { return cloner.clone_item(p); })) count = -1;
  } catch (...) {
    if (head != nullptr) dispose_chain(head, tail, cloner);
    forget_chain();
    throw;
  }
}

void dlist::dispose_chain(dlist_item* first, dlist_item* last, const dlist& ops) {
  if (ops.clears_elements()) {
    for (dlist_item* p = first;; p = p->succ) {
      ops.clear_element(p);
      if (p == last) break;
    }
  }
  if (const int size = ops.item_size(); size > 0) release_chain(first, last, static_cast<std::size_t>(size));
}

void dlist::clear() {
  drop_order();
  if (head == nullptr) return;
  dispose_chain(head, tail, *this);
  forget_chain();
}

// ---------------------------------------------------------- reorganising

namespace {

bool is_dir(int dir) { return dir == dlist::after || dir == dlist::before; }

}  // namespace

dlist_item* dlist::get_item(int i) const {
  if (i < 0 || i >= size()) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "dlist::get_item: index out of range");
    return nullptr;
  }
  dlist_item* p = head;
  for (; i > 0; --i) p = p->succ;
  return p;
}

void dlist::move_to_front(dlist_item* x) {
  if (x == nullptr) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "dlist::move_to_front: nil argument");
    return;
  }
  if (x->pred == nullptr) return;  // x is head
  unlink_between(x->pred, x->succ);
  link_between(x, x, nullptr, head);
}

void dlist::move_to_back(dlist_item* x) {
  if (x == nullptr) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "dlist::move_to_back: nil argument");
    return;
  }
  if (x->succ == nullptr) return;  // x is tail
  unlink_between(x->pred, x->succ);
  link_between(x, x, tail, nullptr);
}

void dlist::conc(dlist& l, int dir) {
  if (&l == this) return;  // would link the chain to itself and lose it
  if (head == nullptr) {
    head = l.head;
    tail = l.tail;
    count = l.count;
  } else {
    if (!is_dir(dir)) [[unlikely]] {
      ZARN_REPORT(error_number::ordinary, unit_name, "dlist::conc: illegal dir argument.");
      return;
    }
    if (l.head != nullptr) {
      if (dir == after)
        link_between(l.head, l.tail, tail, nullptr);
      else
        link_between(l.head, l.tail, nullptr, head);
    }
    count = (count < 0 || l.count < 0) ? -1 : count + l.count;
  }
  l.forget_chain();
}

void dlist::split(dlist_item* x, dlist& l1, dlist& l2, int dir) {
  if (head == nullptr) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "dlist::split: list is empty.");
    return;
  }
  if (&l1 == &l2) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "dlist::split: identical arguments.");
    return;
  }
  if (!is_dir(dir)) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "dlist::split: illegal dir argument.");
    return;
  }
  if (&l1 != this) l1.clear();
  if (&l2 != this) l2.clear();
  // The stretches first_head .. first_tail and second_head .. second_tail;
  // an empty stretch has both ends null.
  dlist_item* first_head = nullptr;
  dlist_item* first_tail = nullptr;
  dlist_item* second_head = head;
  dlist_item* second_tail = tail;
  if (x != nullptr) {
    first_tail = dir == after ? x : x->pred;
    second_head = first_tail != nullptr ? first_tail->succ : head;
    if (first_tail != nullptr) {
      first_head = head;
      first_tail->succ = nullptr;
    }
    if (second_head != nullptr)
      second_head->pred = nullptr;
    else
      second_tail = nullptr;
  }
  head = tail = nullptr;
  count = 0;
  l1.head = first_head;
  l1.tail = first_tail;
  l1.count = -1;
  l2.head = second_head;
  l2.tail = second_tail;
  l2.count = -1;
}

void dlist::extract_range(dlist_item* a, dlist_item* b, dlist& l, bool inclusive) {
  const int dir = inclusive ? before : after;
  if (head == nullptr || &l == this) [[unlikely]] {
    split(a, *this, l, dir);  // reports
    return;
  }
  // Nothing lies strictly between a and itself, nor between a and its
  // successor: cut behind a in both cases.
  if (!inclusive && a != nullptr && b == a) b = a->succ;
  split(a, *this, l, dir);  // this: the items in front of the stretch; l: the rest
  if (b == nullptr || l.head == nullptr) return;
  dlist behind;
  l.split(b, l, behind, inclusive ? after : before);
  conc(behind, after);
}

void dlist::splice(dlist_item* pos, dlist& l) {
  if (&l == this) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "list::splice: cannot splice list into itself");
    return;
  }
  if (l.head == nullptr) return;
  if (pos == nullptr) {
    conc(l, after);
    return;
  }
  dlist rest;
  split(pos, *this, rest, before);
  conc(l, after);
  conc(rest, after);
}

void dlist::splice(dlist_item* pos, dlist& l, dlist_item* a, dlist_item* b) {
  if (l.head == nullptr) return;
  dlist stretch;
  l.split(a != nullptr ? a : l.head, l, stretch, before);
  if (b != nullptr) {
    dlist rest;
    stretch.split(b, stretch, rest, before);
    l.conc(rest, after);
  }
  splice(pos, stretch);
}

void dlist::splice(dlist_item* pos, dlist& l, dlist_item* x) {
  if (x == nullptr || pos == x) return;
  // pos == x->succ means "already there" only inside one list: for another
  // list, a null pos with x at l's tail still moves x.
  if (pos == x->succ && (pos != nullptr || &l == this)) return;
  l.unlink_item(x);
  link_before(x, pos);
}

void dlist::reverse() {
  if (head != nullptr) reverse(head, tail);
}

void dlist::reverse(dlist_item* a, dlist_item* b) {
  if (b == nullptr) b = tail;
  dlist_item* p = a;
  dlist_item* q = b;
  for (;;) {
    if (p == nullptr || q == nullptr) [[unlikely]] {
      ZARN_REPORT(error_number::ordinary, unit_name, "list::reverse(it1,it2): illegal arguments.");
      return;
    }
    if (p == q || q->succ == p) return;
    swap_elements(p, q);
    p = p->succ;
    q = q->pred;
  }
}

void dlist::reverse_items(dlist_item* a, dlist_item* b) {
  if (head == nullptr) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "dlist::reverse_items:  empty list.");
    return;
  }
  if (b == nullptr) b = tail;
  if (a == nullptr) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "dlist::reverse_items: illegal arguments.");
    return;
  }
  if (a == b) return;
  const dlist_item* p = a->succ;
  while (p != nullptr && p != b) p = p->succ;
  if (p == nullptr) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "dlist::reverse_items(it1,it2): it1 not before it2");
    return;
  }
  size();  // leaves count exact
  dlist_item* const outer_pred = a->pred;
  dlist_item* const outer_succ = b->succ;
  for (dlist_item* x = a; x != outer_succ;) {
    dlist_item* next = x->succ;
    x->succ = x->pred;
    x->pred = next;
    x = next;
  }
  // The reversed stretch b .. a goes back between the old neighbours.
  link_between(b, a, outer_pred, outer_succ);
}

void dlist::shuffle_items() {
  const int n = size();
  if (n < 2) return;
  // An array of item pointers: sizeof(dlist_item*) is meant.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  auto** v = static_cast<dlist_item**>(allocate_vector(static_cast<std::size_t>(n) * sizeof(dlist_item*)));
  int j = 0;
  for (dlist_item* p = head; p != nullptr; p = p->succ) v[j++] = p;
  // Position j (1-based) takes the item at a random position of j .. n.
  random_generator random;
  for (j = 1; j < n; ++j) std::swap(v[j - 1], v[random.draw_in(j, n) - 1]);
  relink_from_array(v);
  release_vector(v);
}

void dlist::relink_from_array(dlist_item* const* v) {
  const int n = size();
  if (n == 0) return;
  relink_in_order(static_cast<std::size_t>(n), [v](std::size_t i) { return v[i]; });
}

dlist dlist::joined_copy(const dlist& l) const {
  dlist r;
  r.append_clones(l, l);  // disposes of its own clones if one fails
  try {
    for (const dlist_item* p = tail; p != nullptr; p = p->pred) {
      dlist_item* x = l.clone_item(p);
      if (x == nullptr) break;  // an untyped l copies nothing
      r.push(x);
    }
  } catch (...) {
    if (r.head != nullptr) dispose_chain(r.head, r.tail, l);
    r.forget_chain();
    throw;
  }
  return r;
}

// --------------------------------------------------------------- text

namespace detail {

void write_console(const char* s) {
  if (s != nullptr) std::cout << s;
}

bool skip_to_element(std::istream& in, int d) {
  for (;;) {
    const int c = in.get();
    if (!in) return false;
    if (d != -1 && static_cast<char>(c) == static_cast<char>(d)) return false;
    if (std::isspace(c) == 0) {
      in.unget();
      return true;
    }
  }
}

}  // namespace detail

void dlist::print(std::ostream& out, char sep) const {
  print_each(out, sep, false, [this, &out](const dlist_item* p) { print_item(p, out); });
}

void dlist::print(const char* s, std::ostream& out, char sep) const {
  detail::write_console(s);
  print_each(out, sep, true, [this, &out](const dlist_item* p) { print_item(p, out); });
}

void dlist::read(std::istream& in, const char* s, int d) {
  detail::write_console(s);
  clear();
  append_read(in, d, [this](std::istream& i) { return read_item(i); });
}

// ------------------------------------------------------------ bucket sort

namespace {

// One entry of the key-array sort: the key's offset from the low end of the
// range, and the item.
struct keyed_item {
  std::uint32_t key;
  dlist_item* item;
};

// Sorts v[0 .. n) stably by key: least significant digit radix sort, four
// passes of 8 bits through the buffer tmp (n entries), skipping a pass whose
// digit is the same in every entry. Returns where the result ended up (v or
// tmp). O(n) time, no allocation.
keyed_item* radix_sort(keyed_item* v, keyed_item* tmp, std::size_t n) {
  for (int shift = 0; shift < 32; shift += 8) {
    std::size_t start[257] = {};
    for (std::size_t e = 0; e < n; ++e) ++start[((v[e].key >> shift) & 0xff) + 1];
    if (start[((v[0].key >> shift) & 0xff) + 1] == n) continue;  // one digit only
    for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
    for (std::size_t e = 0; e < n; ++e) tmp[start[(v[e].key >> shift) & 0xff]++] = v[e];
    std::swap(v, tmp);
  }
  return v;
}

}  // namespace

bool dlist::bucket_range_too_wide(std::uint64_t width) const noexcept {
  if (width <= wide_key_range_slack) return false;
  std::uint64_t n = 0;
  if (count >= 0) {
    n = static_cast<std::uint64_t>(count);
  } else {
    for (const dlist_item* p = head; p != nullptr; p = p->succ) ++n;
  }
  return width > 4 * n + wide_key_range_slack;
}

void dlist::key_array_sort(int i, int j) {
  std::size_t n = 0;
  for (const dlist_item* p = head; p != nullptr; p = p->succ) ++n;
  auto* v = static_cast<keyed_item*>(allocate_vector(2 * n * sizeof(keyed_item)));
  // Keys first, with nothing relinked yet: a key function that throws leaves
  // the list as it was.
  std::size_t filled = 0;
  dlist_item* bad = nullptr;
  int bad_key = 0;
  try {
    for (dlist_item* p = head; p != nullptr; p = p->succ) {
      const int k = bucket_key(p);
      if (k < i || k > j) [[unlikely]] {
        bad = p;
        bad_key = k;
        break;
      }
      v[filled++] = keyed_item{static_cast<std::uint32_t>(k) - static_cast<std::uint32_t>(i), p};
    }
  } catch (...) {
    release_vector(v);
    throw;
  }
  // The items keyed so far in key order, then (after a key out of range) the
  // offending item and the rest as they were, as the table sort leaves them.
  if (filled > 0) {
    const keyed_item* sorted = radix_sort(v, v + n, filled);
    dlist_item* const rest_tail = tail;
    relink_in_order(filled, [sorted](std::size_t e) { return sorted[e].item; });
    if (bad != nullptr) link_between(bad, rest_tail, tail, nullptr);
  }
  release_vector(v);
  if (bad != nullptr) [[unlikely]] {
    const string text("bucket_sort: value %d out of range", bad_key);
    ZARN_REPORT(error_number::bucket_key, unit_name, text.characters());
  }
}

void dlist::bucket_sort(int i, int j) {
  if (head == nullptr) return;
  if (j < i) [[unlikely]] {  // no key can be in range; nothing to allocate
    const string text("bucket_sort: value %d out of range", bucket_key(head));
    ZARN_REPORT(error_number::bucket_key, unit_name, text.characters());
    return;
  }
  // The width j - i + 1 is at most 2^32: computed in 64 bits, as it
  // overflows int for wide ranges.
  const auto width = static_cast<std::uint64_t>(static_cast<std::int64_t>(j) - i + 1);
  if (bucket_range_too_wide(width)) {
    key_array_sort(i, j);
    return;
  }
  const auto n = static_cast<std::size_t>(width);
  // Two arrays of item pointers: sizeof(dlist_item*) is meant.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  auto** last = static_cast<dlist_item**>(allocate_vector(2 * n * sizeof(dlist_item*)));
  dlist_item** first = last + n;
  std::fill_n(last, n, nullptr);

  // Distribute: each bucket is a chain in arrival order (succ and pred set
  // inside the bucket; a bucket's first item has pred null). A key function
  // that throws stops the distribution as a key out of range does.
  dlist_item* x = head;
  int bad_key = 0;
  std::exception_ptr failure;
  for (; x != nullptr;) {
    dlist_item* next = x->succ;
    int k;
    try {
      k = bucket_key(x);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
    if (k < i || k > j) [[unlikely]] {
      bad_key = k;
      break;
    }
    const std::size_t e = static_cast<std::uint32_t>(k) - static_cast<std::uint32_t>(i);
    dlist_item* p = last[e];
    x->pred = p;
    if (p != nullptr)
      p->succ = x;
    else
      first[e] = x;
    last[e] = x;
    x = next;
  }

  // Collect: join the buckets in key order through their first and last items.
  dlist_item* h = nullptr;
  dlist_item* t = nullptr;
  for (std::size_t e = 0; e < n; ++e) {
    dlist_item* f = last[e];
    if (f == nullptr) continue;
    f = first[e];
    if (t != nullptr) {
      t->succ = f;
      f->pred = t;
    } else {
      h = f;
    }
    t = last[e];
  }
  release_vector(last);

  if (x == nullptr) [[likely]] {
    t->succ = nullptr;
    head = h;
    tail = t;
    return;
  }
  // A key out of range: the undistributed rest x .. tail is still linked as
  // it was; put it behind the sorted part so that no item is lost.
  if (t != nullptr) {
    t->succ = x;
    x->pred = t;
  } else {
    h = x;
    x->pred = nullptr;
  }
  head = h;
  if (failure) std::rethrow_exception(failure);
  const string text("bucket_sort: value %d out of range", bad_key);
  ZARN_REPORT(error_number::bucket_key, unit_name, text.characters());
}

void dlist::bucket_sort() {
  if (head == nullptr) return;
  int low = bucket_key(head);
  int high = low;
  for (const dlist_item* p = head->succ; p != nullptr; p = p->succ) {
    const int k = bucket_key(p);
    low = std::min(low, k);
    high = std::max(high, k);
  }
  bucket_sort(low, high);
}

}  // namespace zarn
