// dlist: the out-of-line parts (copying, assignment, clear, destruction, the
// untyped element operations) and the reports of the unit _dlist.
#include <zarn/list.h>
#include <zarn/memory.h>
#include <zarn/runtime.h>

namespace zarn {

namespace detail {
void report_insert_dir() { ZARN_REPORT(1, "_dlist", "dlist::insert: illegal dir argument."); }
void report_pop_empty() { ZARN_REPORT(1, "_dlist", "dlist::pop on empty list."); }
void report_pop_back_empty() { ZARN_REPORT(1, "_dlist", "dlist::pop_back on empty list."); }
void report_nil_item() { ZARN_REPORT(999, "_dlist", "dlist: delete nil-item"); }
}  // namespace detail

// ---------------------------------------------------------- untyped defaults

int dlist::bucket_key(const dlist_item*) const { return 0; }
dlist_item* dlist::clone_item(const dlist_item*) const { return nullptr; }
dlist_item* dlist::read_item(std::istream&) const { return nullptr; }
void dlist::print_item(const dlist_item*, std::ostream&) const {}
void dlist::clear_element(dlist_item*) const {}
void dlist::swap_elements(dlist_item*, dlist_item*) const {}
int dlist::item_size() const { return 0; }
int dlist::element_type_code() const { return 0; }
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
    head = l.head;
    tail = l.tail;
    count = l.count;
    l.head = l.tail = nullptr;
    l.count = 0;
  }
  return *this;
}

dlist::~dlist() { clear(); }

void dlist::append_clones(const dlist& l, const dlist& cloner) {
  head = tail = nullptr;
  count = l.size();
  if (count == 0) return;
  dlist_item* last = nullptr;
  try {
    // A clone carries the links of its original: the first clone's pred and
    // the last clone's succ are null already, the others are overwritten.
    for (const dlist_item* p = l.head; p != nullptr; p = p->succ) {
      dlist_item* x = cloner.clone_item(p);
      if (last != nullptr) {
        last->succ = x;
        x->pred = last;
      } else {
        head = x;
      }
      last = x;
    }
  } catch (...) {
    if (last != nullptr) {
      last->succ = nullptr;
      if (cloner.clears_elements())
        for (dlist_item* p = head; p != nullptr; p = p->succ) cloner.clear_element(p);
      if (const int size = cloner.item_size(); size > 0) release_chain(head, last, static_cast<std::size_t>(size));
    }
    head = tail = nullptr;
    count = 0;
    throw;
  }
  tail = last;
}

void dlist::clear() {
  if (head == nullptr) return;
  if (clears_elements())
    for (dlist_item* p = head; p != nullptr; p = p->succ) clear_element(p);
  if (const int size = item_size(); size > 0) release_chain(head, tail, static_cast<std::size_t>(size));
  head = tail = nullptr;
  count = 0;
}

}  // namespace zarn
