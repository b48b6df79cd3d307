// The replaceable error handler and the library's reporting entry.
#include <zarn/memory.h>
#include <zarn/runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
  std::string text(message);
  char suffix[128];
  std::snprintf(suffix, sizeof suffix, " (%s:%d)", unit, line);
  text += suffix;
  current_error_handler(number, text.c_str());
}

}  // namespace zarn
