// SPDX-License-Identifier: MIT
// zarn error reporting: the replaceable error handler, its two stock handlers,
// the exception of the throwing one and the reporting macro of library units.
//
// Every library operation that detects an error calls error_handler(number,
// message). Numbers: 0 warning, 1 ordinary error, 4 bucket key out of range,
// 999 memory-manager failure or removal of a nil item. The default handler
// prints the report on standard error and aborts for a positive number;
// exception_error_handler throws zarn_exception instead. Library operations
// rely on the handler not returning for a positive number.
//
// The handler slot needs no start-up: it holds default_error_handler from
// program load on. It is a plain process-wide variable: install a handler
// before other threads start.
#pragma once

namespace zarn {

class string;

// The numbers the library reports errors with (see the list above).
namespace error_number {
inline constexpr int warning = 0;     // the handler returns
inline constexpr int ordinary = 1;    // an ordinary error
inline constexpr int bucket_key = 4;  // a bucket key out of range
inline constexpr int severe = 999;    // a memory-manager failure, or removal of a nil item
}  // namespace error_number

using error_handler_function = void (*)(int number, const char* message);

// The reporting entry: forwards to the handler that is current at the time of
// the call and returns what it returns (nothing, or never).
void error_handler(int number, const char* message);

// Installs handler and returns the entry error_handler (not the previous
// handler). Installing error_handler itself is refused: the current handler
// stays, since the entry would otherwise call itself without end.
error_handler_function set_error_handler(error_handler_function handler);
error_handler_function get_error_handler();

// Writes "\nZARN ERROR HANDLER\n\t<message>\n\n" (title "ZARN WARNING" for 0)
// to standard error; for a positive number one more line end, then abort().
void default_error_handler(int number, const char* message);

// Number <= 0: prints "ZARN WARNING:<message>\n" and returns. Otherwise throws
// zarn_exception{message cut to 255 characters, number}.
void exception_error_handler(int number, const char* message);

// Reports (number, message) through the current handler when condition is
// false; returns condition.
bool check_condition(bool condition, const char* message, int number);

// Thrown by exception_error_handler. A plain, bitwise-copyable record.
struct zarn_exception {
  char message[256];  // NUL-terminated; at most 255 characters
  int number;

  zarn_exception(const char* text, int error_number);
};

// The readable form of a compiler-encoded symbol name, from the external tool
// c++filt (started from an argument vector, never through a shell). When the
// tool is missing or fails, the name comes back unchanged. The string type is
// in <zarn/string.h>.
string demangle_name(const string& name);

namespace detail {
// Appends the location suffix " (<unit>:<line>)" to message and reports it.
[[gnu::cold]] void report(int number, const char* unit, int line, const char* message);
}  // namespace detail

// Reports message with the calling line in the location suffix.
#define ZARN_REPORT(number, unit, message) ::zarn::detail::report((number), (unit), __LINE__, (message))

}  // namespace zarn
