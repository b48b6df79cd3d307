// SPDX-License-Identifier: MIT
// Starting programs from argument vectors: the PATH search, fork and exec,
// and waiting for the child.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zarn/detail/spawn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zarn {

bool detail::is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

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

[[noreturn]] void exec_in_child(const char* path, char* const* argv, char* const* envp, int output, int error_fd) {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &default_action, nullptr);  // fails harmlessly for some
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // dup2 gives the copy no close-on-exec flag, so it survives the exec below.
  if (output >= 0 && output != STDOUT_FILENO && ::dup2(output, STDOUT_FILENO) < 0) report_and_exit(error_fd, errno);
  close_on_exec_from_3();
  ::execve(path, argv, envp);
  report_and_exit(error_fd, errno);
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

int detail::wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

bool detail::spawn(const std::vector<std::string>& argv, bool detach, pid_t& pid, int output) {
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
    exec_in_child(path.c_str(), arguments.data(), envp, output, error_pipe[1]);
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

}  // namespace zarn
