// zarn runtime services: error reporting, spin locks, library settings, timers,
// the random generator and the library start-up routine with its usage log.
//
// Error reporting: every library operation that detects an error calls
// error_handler(number, message). Numbers: 0 warning, 1 ordinary error,
// 4 bucket key out of range, 999 memory-manager failure or removal of a nil
// item. The default handler prints the report on standard error and aborts for
// a positive number; exception_error_handler throws zarn_exception instead.
// Library operations rely on the handler not returning for a positive number.
#pragma once

#include <atomic>
#include <cstdint>

namespace zarn {

class string;

// ---------------------------------------------------------------- errors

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
// tool is missing or fails, the name comes back unchanged.
string demangle_name(const string& name);

namespace detail {
// Appends the location suffix " (<unit>:<line>)" to message and reports it.
[[gnu::cold]] void report(int number, const char* unit, int line, const char* message);
}  // namespace detail

// Reports message with the calling line in the location suffix.
#define ZARN_REPORT(number, unit, message) ::zarn::detail::report((number), (unit), __LINE__, (message))

// ---------------------------------------------------------------- spin lock

// One word, taken by exchanging 1 into it until the exchange returns 0 (busy
// waiting, no back-off), released by storing 0. Constant-initialised, so it is
// usable before any start-up code runs.
class spin_lock {
 public:
  constexpr spin_lock() = default;
  spin_lock(const spin_lock&) = delete;
  spin_lock& operator=(const spin_lock&) = delete;

  void lock() noexcept {
    while (word_.exchange(1, std::memory_order_acquire) != 0) {
    }
  }
  void unlock() noexcept { word_.store(0, std::memory_order_release); }
  bool is_locked() const noexcept { return word_.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<int> word_{0};
};

// ---------------------------------------------------------------- settings

// Process-wide library settings, valid from program load on. The texts point
// at the environment's own strings once read_environment_settings has run.
struct library_settings {
  const char* root_directory = "/ZARN/INSTALL";  // ZARNROOT
  const char* init = nullptr;                    // ZARN_INIT; null when absent
  int node_data_slots = 0;                       // ZARN_NODE_DATA
  int edge_data_slots = 0;                       // ZARN_EDGE_DATA
};

extern constinit library_settings settings;

// True when the ZARN_INIT setting is present and equals value exactly.
bool init_setting_is(const char* value);

// ---------------------------------------------------------------- timers

// Seconds since the run-clock start, the first reading of the run clock in the
// process (set exactly once, also under concurrent first calls). The run clock
// is the system wall clock in 100-nanosecond ticks.
double run_seconds();
float run_seconds_f();

// d = now - mark; mark += d; returns d. Consecutive laps add up to the total.
float lap_seconds(float& mark);
double lap_seconds(double& mark);

// The standard clock() in seconds, whatever its ticks per second.
float clock_seconds();
float clock_lap_seconds(float& mark);

// Kernel plus user time of the process, in seconds.
double process_cpu_seconds();

// System time as milliseconds since 1601-01-01 UTC.
std::int64_t epoch_milliseconds();

}  // namespace zarn
