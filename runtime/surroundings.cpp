// SPDX-License-Identifier: MIT
// The account and host names and the local date-time text, for the usage log
// and for the system utilities that give them out.
#include <pwd.h>
#include <time.h>
#include <unistd.h>
#include <zarn/detail/surroundings.h>

#include <cstdio>
#include <vector>

namespace zarn {

static_assert(sizeof(time_t) == 8, "time values are 64-bit seconds");

std::string detail::account_name() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0')
    return found->pw_name;
  char login[128] = "unknown";
  if (getlogin_r(login, sizeof login) == 0 && login[0] != '\0') return login;
  return "unknown";
}

std::string detail::computer_name() {
  char name[128] = "unknown";
  if (gethostname(name, sizeof name) != 0) return "unknown";
  name[sizeof name - 1] = '\0';  // not terminated when cut
  return name;
}

std::string detail::local_date_time_text(std::int64_t t) {
  const time_t value = static_cast<time_t>(t);
  tm local{};
  tzset();  // localtime_r need not look at TZ again; std::localtime would
  if (localtime_r(&value, &local) == nullptr) return std::string();
  // A year of up to 11 characters: the longest text is 26 characters.
  char text[48];
  std::snprintf(text, sizeof text, "%4lld/%02d/%02d %02d:%02d:%02d", static_cast<long long>(local.tm_year) + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace zarn
