// SPDX-License-Identifier: MIT
// The library's version, compiled into the library (<zarn/version.h> as the
// library itself was built with it).
#include <zarn/version.h>

namespace zarn {

const char* version() noexcept { return ZARN_VERSION_STRING; }

}  // namespace zarn
