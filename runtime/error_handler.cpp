// The replaceable error handler and the library's reporting entry.
#include <zarn/memory.h>
#include <zarn/runtime.h>
#include <zarn/string.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

void detail::report(int number, const char* unit, int line, const char* message) {
  const string text(message);
  const string suffix(" (%s:%d)", unit, line);
  const string report = text + suffix;
  current_error_handler(number, report.characters());
}

namespace {

// Runs argv (argv[0] looked up on PATH) with its standard output sent to fd;
// true when it ran and exited with status 0.
bool run_into(const char* const argv[], int fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  pid_t pid = 0;
  const int started =
      posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

string demangle_name(const string& name) {
  const char* dir = std::getenv("TMPDIR");
  const string pattern("%s/zarn_demangle_XXXXXX", dir != nullptr && *dir != '\0' ? dir : "/tmp");
  char* path = string::str_dup(pattern.characters());
  const int fd = mkstemp(path);  // created exclusively, owner-only
  string result = name;
  if (fd >= 0) {
    // "--" ends the tool's options, so a name that starts with '-' stays a name.
    const char* const argv[] = {"c++filt", "--", name.characters(), nullptr};
    if (run_into(argv, fd) && lseek(fd, 0, SEEK_SET) == 0) {
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer - 1);
      if (n > 0) {
        buffer[n] = '\0';
        buffer[std::strcspn(buffer, "\n")] = '\0';
        result = string(buffer);
      }
    }
    close(fd);
    unlink(path);
  }
  delete[] path;
  return result;
}

}  // namespace zarn
