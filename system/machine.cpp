// SPDX-License-Identifier: MIT
// Machine queries: the processor count and the power status from the
// kernel's power-supply classes.
#include <dirent.h>
#include <unistd.h>
#include <zarn/detail/system.h>
#include <zarn/system.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <string>
#include <vector>

namespace zarn {

// Counts the online processors, with 1 as the fallback, and works out how the machine is powered.
// For power, one pass lists the entries of a supply directory, a second reads the small files of
// each entry and sums the battery figures, and a last step turns the sums into the three results.
// The directory is a parameter of the function that does the work; power_status passes the
// kernel's own. Nothing is kept between calls.
int processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(std::min<long>(n, INT_MAX)) : 1;
}

namespace {

bool read_word(const std::string& file, std::string& word) {
  std::ifstream in(file);
  return static_cast<bool>(in >> word);
}

bool read_number(const std::string& file, long long& value) {
  std::ifstream in(file);
  return static_cast<bool>(in >> value);
}

}  // namespace

bool detail::power_status_from(const char* root, int& ac, int& percent, int& seconds) {
  DIR* d = ::opendir(root);
  if (d == nullptr) return false;
  std::vector<std::string> supplies;
  while (const struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') supplies.push_back(std::string(root) + "/" + e->d_name);
  ::closedir(d);

  bool any_line = false, line_online = false;
  int batteries = 0;
  long long capacity_sum = 0;
  bool discharging = false, charging = false;
  long long energy = 0, power = 0, charge = 0, current = 0, time_to_empty = 0;
  // Each flag holds until a counted battery lacks a figure. Energy and power share one, as do
  // charge and current, because a quotient needs both sums complete.
  bool have_energy = true, have_charge = true, have_time = true;
  for (const std::string& s : supplies) {
    std::string type, scope;
    if (!read_word(s + "/type", type)) continue;
    // Batteries of devices (a mouse, say) are not the machine's.
    if (read_word(s + "/scope", scope) && scope == "Device") continue;
    if (type == "Mains" || type.compare(0, 3, "USB") == 0) {
      long long online = 0;
      if (!read_number(s + "/online", online)) continue;
      any_line = true;
      line_online = line_online || online != 0;
    } else if (type == "Battery") {
      long long present = 1, capacity = 0;
      // When the file is missing, the preset 1 stays and the battery counts as present.
      read_number(s + "/present", present);
      if (present == 0 || !read_number(s + "/capacity", capacity)) continue;
      ++batteries;
      capacity_sum += std::clamp(capacity, 0LL, 100LL);
      std::string status;
      read_word(s + "/status", status);
      discharging = discharging || status == "Discharging";
      charging = charging || status == "Charging" || status == "Full";
      // Sums over the batteries; a battery without the figure spoils its sum.
      // Rates may be signed (negative while discharging); their size counts.
      auto add = [&s](const char* figure, long long& sum, bool& complete) {
        long long v;
        if (read_number(s + figure, v))
          sum += v < 0 ? -v : v;
        else
          complete = false;
      };
      add("/time_to_empty_now", time_to_empty, have_time);
      add("/energy_now", energy, have_energy);
      add("/power_now", power, have_energy);
      add("/charge_now", charge, have_charge);
      add("/current_now", current, have_charge);
    }
  }
  // The results are still unwritten here, so on false the caller's variables keep their values.
  if (!any_line && batteries == 0) return false;

  // 255 stands for unknown. With no line supply the batteries decide, and one that discharges
  // outweighs one that charges.
  ac = any_line ? (line_online ? 1 : 0) : (discharging ? 0 : (charging ? 1 : 255));
  // Adding half the count rounds to nearest: 80 and 95 give (175 + 1) / 2 = 88.
  percent = batteries > 0 ? static_cast<int>((capacity_sum + batteries / 2) / batteries) : 255;
  seconds = -1;
  if (batteries > 0 && discharging && ac != 1) {
    // Energy in uWh over power in uW, or charge in uAh over current in uA,
    // gives hours.
    long long s = -1;
    // The kernel's own time comes first, then energy, then charge. The tests for a positive
    // divisor prevent division by zero. Multiplying first keeps part hours: 15000000 uWh at
    // 10000000 uW gives 5400 seconds.
    if (have_time && time_to_empty > 0)
      s = time_to_empty;
    else if (have_energy && power > 0)
      s = energy * 3600 / power;
    else if (have_charge && current > 0)
      s = charge * 3600 / current;
    if (s >= 0) seconds = static_cast<int>(std::min<long long>(s, INT_MAX));
  }
  return true;
}

bool power_status(int& ac, int& percent, int& seconds) {
  return detail::power_status_from("/sys/class/power_supply", ac, percent, seconds);
}

}  // namespace zarn
