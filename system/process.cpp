// Starting programs, opening documents, processor count and power status.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zarn/memory.h>
#include <zarn/system.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace zarn {

// ---------------------------------------------------------------- command lines

bool detail::split_command_line(const char* line, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool in_word = false;  // a word has begun (also an empty quoted one)
  for (const char* p = line; *p != '\0'; ++p) {
    const char c = *p;
    if (c == '\'') {
      in_word = true;
      for (++p; *p != '\'' && *p != '\0'; ++p) word += *p;
      if (*p == '\0') return false;
    } else if (c == '"') {
      in_word = true;
      for (++p; *p != '"' && *p != '\0'; ++p) {
        if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) ++p;
        word += *p;
      }
      if (*p == '\0') return false;
    } else if (c == '\\') {
      if (p[1] == '\0') return false;
      in_word = true;
      word += *++p;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return true;
}

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The search list: PATH, or the system's default when PATH is not set.
std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/usr/bin:/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  path.resize(n - 1);
  return path;
}

std::vector<std::string> split_at(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// ---------------------------------------------------------------- the child side
// Between fork and exec only async-signal-safe calls: the parent may have
// other threads, whose locks the child inherits held.

// Marks every descriptor from 3 up close-on-exec (the error pipe too, so it
// closes exactly when the program starts).
void close_on_exec_from_3() {
#ifdef SYS_close_range
  constexpr unsigned close_range_cloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3u, ~0u, close_range_cloexec) == 0) return;
#endif
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

[[noreturn]] void report_and_exit(int error_fd, int error) {
  ssize_t ignored = ::write(error_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void exec_in_child(const char* path, char* const* argv, char* const* envp, int error_fd) {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &default_action, nullptr);  // fails harmlessly for some
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  close_on_exec_from_3();
  ::execve(path, argv, envp);
  report_and_exit(error_fd, errno);
}

void wait_for_exit(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits at most ms milliseconds for the child pid to end and collects it;
// true when it ended in time.
bool wait_with_timeout(pid_t pid, long ms) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms);
  auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
  };
  int status;
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    // The descriptor turns readable when the process ends.
    struct pollfd p = {pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, remaining_ms());
    } while (r < 0 && errno == EINTR);
    ::close(pidfd);
    if (r <= 0) return false;
    wait_for_exit(pid);
    return true;
  }
#endif
  // Without pidfd: poll the child's state, sleeping 1 ms at first, then up to 20 ms.
  for (long step = 1;; step = std::min(step * 2, 20L)) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    const int left = remaining_ms();
    if (left == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(step, left)));
  }
}

// A child that outlived its time is collected by a thread of its own once it
// ends, so that it leaves no zombie behind.
void collect_later(pid_t pid) {
  try {
    std::thread([pid] { wait_for_exit(pid); }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie once it ends.
  }
}

bool start_command(const string& command, bool detach, pid_t& pid) {
  std::vector<std::string> words;
  if (!detail::split_command_line(command.characters(), words) || words.empty()) return false;
  return detail::spawn(words, detach, pid);
}

}  // namespace

std::string detail::find_program(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : "";
  for (const std::string& directory : split_at(search_path(), ':')) {
    std::string candidate(directory.empty() ? std::string_view(".") : std::string_view(directory));
    candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
  }
  return "";
}

bool detail::spawn(const std::vector<std::string>& argv, bool detach, pid_t& pid) {
  if (argv.empty()) return false;
  const std::string path = find_program(argv[0]);
  if (path.empty()) return false;
  // Everything the child needs is prepared before fork: it may not allocate.
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& a : argv) arguments.push_back(const_cast<char*>(a.c_str()));
  arguments.push_back(nullptr);
  char* const* envp = environ;

  // The child writes its errno here when exec fails; the pipe closes on a
  // successful exec, so an empty read means the program runs.
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    return false;
  }
  if (child == 0) {
    ::close(error_pipe[0]);
    if (detach) {
      // The intermediate child ends at once; the program is reparented and
      // collected by the system.
      const pid_t grandchild = ::fork();
      if (grandchild < 0) report_and_exit(error_pipe[1], errno);
      if (grandchild > 0) ::_exit(0);
    }
    exec_in_child(path.c_str(), arguments.data(), envp, error_pipe[1]);
  }
  ::close(error_pipe[1]);
  if (detach) wait_for_exit(child);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(error_pipe[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (got > 0) {
    if (!detach) wait_for_exit(child);
    errno = error;
    return false;
  }
  if (!detach) pid = child;
  return true;
}

bool start_program(string command, bool show) {
  (void)show;
  pid_t pid = 0;
  return start_command(command, true, pid);
}

bool run_and_wait(string command, bool show) {
  (void)show;
  pid_t pid = 0;
  if (!start_command(command, false, pid)) return false;
  wait_for_exit(pid);
  return true;
}

bool detail::run_with_timeout(const string& command, float seconds, pid_t& pid) {
  const double ms = static_cast<double>(seconds) * 1000.0;
  // Truncated; negative (or NaN) waits not at all.
  const long limit = ms > 0 ? (ms < static_cast<double>(INT_MAX) ? static_cast<long>(ms) : INT_MAX) : 0;
  if (!start_command(command, false, pid)) return false;
  if (wait_with_timeout(pid, limit)) return true;
  collect_later(pid);
  return false;
}

bool run_with_timeout(string command, float seconds) {
  pid_t pid = 0;
  return detail::run_with_timeout(command, seconds, pid);
}

// ---------------------------------------------------------------- documents

namespace {

// Browsers of the Chromium family, in the order they are looked for on PATH.
constexpr const char* chromium_browsers[] = {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser",
                                             "chrome"};

bool is_chromium_program(const std::string& program) {
  const std::size_t slash = program.rfind('/');
  const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
  for (const char* name : chromium_browsers)
    if (base == name) return true;
  return false;
}

std::string environment_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

std::string home() { return home_directory().characters(); }

std::string lower_case(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The MIME type for the extension (without its dot) from the mime.types
// files; "" when none names it.
std::string mime_type_for(const std::string& extension) {
  const std::string wanted = lower_case(extension);
  for (const std::string& file : {home() + "/.mime.types", std::string("/etc/mime.types")}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, word;
      fields >> type;
      while (fields >> word)
        if (lower_case(word) == wanted) return type;
    }
  }
  return "";
}

// Directories of the XDG base-directory scheme.
std::vector<std::string> config_directories() {
  std::vector<std::string> dirs{environment_or("XDG_CONFIG_HOME", home() + "/.config")};
  for (const std::string& d : split_at(environment_or("XDG_CONFIG_DIRS", "/etc/xdg"), ':'))
    if (!d.empty()) dirs.push_back(d);
  return dirs;
}

std::vector<std::string> data_directories() {
  std::vector<std::string> dirs{environment_or("XDG_DATA_HOME", home() + "/.local/share")};
  for (const std::string& d : split_at(environment_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':'))
    if (!d.empty()) dirs.push_back(d);
  return dirs;
}

// The value of key in [group] of an INI-style file (desktop entries,
// mimeapps.list); false when the file or the key is missing.
bool ini_value(const std::string& file, const std::string& group, const std::string& key, std::string& value) {
  std::ifstream in(file);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_group = line == "[" + group + "]";
      continue;
    }
    if (!in_group || line.compare(0, key.size(), key) != 0) continue;
    std::size_t i = key.size();
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    value = line.substr(i);
    return true;
  }
  return false;
}

// The Exec line of the desktop entry id from the applications directories;
// "" when there is none.
std::string desktop_exec(const std::string& id) {
  for (const std::string& dir : data_directories()) {
    std::string exec;
    if (ini_value(dir + "/applications/" + id, "Desktop Entry", "Exec", exec)) return exec;
  }
  return "";
}

// The command of the default application for a MIME type, from the first
// mimeapps.list (or legacy defaults.list) that names one with an entry.
std::string default_application_command(const std::string& type) {
  std::vector<std::string> lists;
  for (const std::string& dir : config_directories()) lists.push_back(dir + "/mimeapps.list");
  for (const std::string& dir : data_directories()) {
    lists.push_back(dir + "/applications/mimeapps.list");
    lists.push_back(dir + "/applications/defaults.list");
  }
  for (const std::string& file : lists) {
    std::string ids;
    if (!ini_value(file, "Default Applications", type, ids)) continue;
    for (const std::string& id : split_at(ids, ';')) {
      if (id.empty()) continue;
      std::string exec = desktop_exec(id);
      if (!exec.empty()) return exec;
    }
  }
  return "";
}

// The command's argument vector: the command itself when it names an
// executable file (a path may hold blanks), else its words without the
// field codes of a desktop entry (%f, %U, ...), "%%" giving "%".
std::vector<std::string> command_words(const std::string& command) {
  if (is_executable_file(command)) return {command};
  std::vector<std::string> words;
  if (!detail::split_command_line(command.c_str(), words)) return {};
  std::vector<std::string> kept;
  for (std::string& w : words) {
    if (w.size() == 2 && w[0] == '%' && w[1] != '%') continue;
    for (std::size_t at = w.find("%%"); at != std::string::npos; at = w.find("%%", at + 1)) w.erase(at, 1);
    kept.push_back(w);
  }
  return kept;
}

}  // namespace

bool open_with_default_application(string path) {
  std::string argument = path.characters();
  if (!argument.empty() && argument[0] == '-') argument = "./" + argument;
  pid_t pid = 0;
  return detail::spawn({"xdg-open", argument}, true, pid);
}

string open_command_for_extension(string ext) {
  const std::string extension = ext.characters();
  if (extension == ".html" || extension == ".htm") {
    for (const char* browser : chromium_browsers) {
      const std::string found = detail::find_program(browser);
      if (!found.empty()) return string(found.c_str());
    }
  }
  if (extension.size() < 2 || extension[0] != '.') return string();
  const std::string type = mime_type_for(extension.substr(1));
  if (type.empty()) return string();
  return string(default_application_command(type).c_str());
}

bool open_html_document(string path) {
  string command = open_command_for_extension(".html");
  if (command.length() == 0) command = open_command_for_extension(".htm");
  if (command.length() == 0) return false;
  std::vector<std::string> words = command_words(command.characters());
  if (!words.empty() && is_chromium_program(words[0])) {
    words.push_back(std::string("--app=") + path.characters());
    pid_t pid = 0;
    return detail::spawn(words, true, pid);
  }
  return open_with_default_application(path);
}

// ---------------------------------------------------------------- machine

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
  if (!any_line && batteries == 0) return false;

  ac = any_line ? (line_online ? 1 : 0) : (discharging ? 0 : (charging ? 1 : 255));
  percent = batteries > 0 ? static_cast<int>((capacity_sum + batteries / 2) / batteries) : 255;
  seconds = -1;
  if (batteries > 0 && discharging && ac != 1) {
    // Energy in uWh over power in uW, or charge in uAh over current in uA,
    // gives hours.
    long long s = -1;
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
