// SPDX-License-Identifier: MIT
// The replaceable error handler and the library's reporting entry.
#include <zarn/error_handler.h>
#include <zarn/memory.h>  // the unit start-up counter of every library unit
#include <zarn/string.h>
#include <zarn/detail/spawn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarn {

namespace {
// Holds the default handler from load time on (constant-initialised).
constinit error_handler_function current_error_handler = default_error_handler;
}  // namespace

void error_handler(int number, const char* message) { current_error_handler(number, message); }

error_handler_function set_error_handler(error_handler_function handler) {
  if (handler != error_handler && handler != nullptr) current_error_handler = handler;
  return error_handler;
}

error_handler_function get_error_handler() { return current_error_handler; }

void default_error_handler(int number, const char* message) {
  auto line_end = [] {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  };
  line_end();
  std::fputs(number != 0 ? "ZARN ERROR HANDLER" : "ZARN WARNING", stderr);
  line_end();
  std::fputc('\t', stderr);
  std::fputs(message, stderr);
  line_end();
  line_end();
  if (number > 0) {
    line_end();
    std::fflush(stderr);
    std::abort();
  }
}

void exception_error_handler(int number, const char* message) {
  if (number <= 0) {
    std::fprintf(stderr, "ZARN WARNING:%s\n", message);
    return;
  }
  throw zarn_exception(message, number);
}

zarn_exception::zarn_exception(const char* text, int error_number) : message{}, number(error_number) {
  std::strncpy(message, text, sizeof message - 1);
  message[sizeof message - 1] = '\0';
}

bool check_condition(bool condition, const char* message, int number) {
  if (!condition) current_error_handler(number, message);
  return condition;
}

// Composed on the stack, never with zarn::string: the report of a memory
// manager that ran out must not ask that manager for memory. A message too
// long for the stack buffer is composed in the general heap.
void detail::report(int number, const char* unit, int line, const char* message) {
  char suffix[128];
  const int suffix_length = std::snprintf(suffix, sizeof suffix, " (%s:%d)", unit, line);
  const std::size_t tail = suffix_length < 0 ? 0 : std::min(static_cast<std::size_t>(suffix_length), sizeof suffix - 1);
  const std::size_t head = std::strlen(message);
  char local[1024];
  std::unique_ptr<char[]> heap;
  char* text = local;
  if (head + tail >= sizeof local) {
    heap.reset(new char[head + tail + 1]);
    text = heap.get();
  }
  std::memcpy(text, message, head);
  std::memcpy(text + head, suffix, tail);
  text[head + tail] = '\0';
  current_error_handler(number, text);
}

string demangle_name(const string& name) {
  // The tool writes into a pipe whose ends both close on exec: in the tool
  // only its standard output (a copy of the write end) stays open.
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return name;
  pid_t pid = 0;
  // "--" ends the tool's options, so a name that starts with '-' stays a name.
  const bool started = detail::spawn({"c++filt", "--", name.characters()}, false, pid, pipe_ends[1]);
  ::close(pipe_ends[1]);
  // Everything is read, so the tool never blocks on a full pipe; the first
  // 4095 bytes are kept.
  char buffer[4096];
  std::size_t kept = 0;
  while (started) {
    char rest[512];
    const bool room = kept < sizeof buffer - 1;
    const ssize_t n = room ? ::read(pipe_ends[0], buffer + kept, sizeof buffer - 1 - kept)
                           : ::read(pipe_ends[0], rest, sizeof rest);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (room) kept += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[0]);
  if (!started) return name;
  const int status = detail::wait_for_exit(pid);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || kept == 0) return name;
  buffer[kept] = '\0';
  buffer[std::strcspn(buffer, "\n")] = '\0';
  return string(buffer);
}

}  // namespace zarn
