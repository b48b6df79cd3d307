// SPDX-License-Identifier: MIT
// Starting programs from command lines: the words of a line and waiting with
// a time limit. The PATH search and spawning are runtime/spawn.cpp's.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zarn/detail/spawn.h>
#include <zarn/detail/system.h>
#include <zarn/system.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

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
    detail::wait_for_exit(pid);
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
    std::thread([pid] { detail::wait_for_exit(pid); }).detach();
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

bool start_program(string command, bool show) {
  (void)show;
  pid_t pid = 0;
  return start_command(command, true, pid);
}

bool run_and_wait(string command, bool show) {
  (void)show;
  pid_t pid = 0;
  if (!start_command(command, false, pid)) return false;
  detail::wait_for_exit(pid);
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
