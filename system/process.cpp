// Starting programs: command-line words, the PATH search, spawning and waiting.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zarn/detail/system.h>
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

bool detail::is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

namespace {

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

}  // namespace

std::vector<std::string> detail::split_at(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

namespace {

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

}  // namespace zarn
