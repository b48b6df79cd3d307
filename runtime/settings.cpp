// The process-wide library settings.
#include <zarn/memory.h>
#include <zarn/runtime.h>

#include <cstring>

namespace zarn {

constinit library_settings settings;

bool init_setting_is(const char* value) { return settings.init != nullptr && std::strcmp(settings.init, value) == 0; }

}  // namespace zarn
