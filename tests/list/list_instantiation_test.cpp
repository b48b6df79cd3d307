// SPDX-License-Identifier: MIT
// Every member of list<T> compiled for the element types of the system and
// for a non-trivial standard type.
#include <zarn/list.h>
#include <zarn/string.h>

#include <string>

#include "my_struct.h"

template class zarn::list<int>;
template class zarn::list<double>;
template class zarn::list<my_struct>;
template class zarn::list<std::string>;
template class zarn::list<zarn::string>;

// A type without ordering or equality: everything but sort, merge and unique,
// whose constraints keep them out of the instantiation. (clang before 16
// instantiates constrained members regardless; implicit use works there too.)
#if !defined(__clang__) || __clang_major__ >= 16
struct opaque {
  int value;
};
template class zarn::list<opaque>;
#endif
