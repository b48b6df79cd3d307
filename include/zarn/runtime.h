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
  // Memory managers (see zarn/memory.h); fixed before the first thread
  // starts. bounded_memory: finished threads' managers are reused and chains
  // given back are shared between threads.
  bool bounded_memory = false;                   // ZARN_BOUNDED_MEMORY set
  // huge_pages: arenas after a manager's first, and large pieces of 2 MiB or
  // more, are advised for transparent huge pages.
  bool huge_pages = true;                        // off when ZARN_NO_HUGE_PAGES is set
};

extern constinit library_settings settings;

// True when the ZARN_INIT setting is present and equals value exactly.
bool init_setting_is(const char* value);

// Reads the memory managers' settings from the environment (part of
// read_environment_settings): ZARN_BOUNDED_MEMORY set to any value turns
// bounded_memory on, ZARN_NO_HUGE_PAGES set to any value turns huge_pages
// off. Writes nothing.
void read_memory_settings();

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

// ---------------------------------------------------------------- random generator

#include <cstddef>

namespace zarn {

// Pseudo-random numbers from an additive feedback generator: a table of 31
// words, x = state[front] += state[rear] (mod 2^32), both positions advance
// with wrap from 30 to 0, and the raw value is x >> 1 (31 bits). Seeding fills
// the table with the linear congruence s[i] = s[i-1] * 1103515245 + 12345 and
// discards 310 steps, which reproduces the classic BSD random() of type 3
// after srandom(s).
//
// Two output modes: bits mode returns the raw value AND mask (mask = 2^p - 1);
// range mode returns low + r for r = raw AND mask, drawn again while r > width
// (mask = the smallest power of two above width, minus 1), so it is uniform on
// [low, low + width] at fewer than two steps per draw on average.
//
// Ranges of width 2^31 or more (high - low as an unsigned 32-bit number) have
// no 32-bit power of two above them. For them mask is all ones and every
// candidate is a full 32-bit value made of two steps (31 raw bits, then the
// top bit of a second raw value as bit 0), drawn again while it exceeds width:
// still uniform on the whole range, at most four steps per draw on average.
//
// Invariants: 0 <= rear, front <= 30 and front == (rear + 3) % 31;
// bit_buffer >= 1 and bit_buffer == 1 means empty; in range mode width <= 2^31 - 1
// implies mask == 2^ceil(log2(width + 1)) - 1.
//
// A generator is not safe for concurrent use. The shared instance
// (shared_random_generator) is guarded by random_lock for every single call.
class random_generator {
 public:
  // Clock seed; bits mode with all 31 bits.
  random_generator();
  // Clock seed; bits mode with p bits (all 31 unless 1 <= p <= 31).
  explicit random_generator(int p);
  // Clock seed; range mode on [low, high] (width 0, i.e. always low, when high < low).
  random_generator(int low, int high);

  // Restarts the sequence from seed s. Leaves the mode and bit_buffer alone.
  void seed_with(std::uint32_t s);
  // Seeds with (calendar seconds) * (++seed_counter), mod 2^32; returns that seed.
  int reseed_from_clock();

  // Range mode on [low, high]; bits and bit_buffer are left alone.
  void use_range(int low, int high);
  // Bits mode with p bits (all 31 unless 1 <= p <= 31); returns the previous p.
  // low and width are left alone.
  int use_bits(int p);

  // Next value in the current mode.
  int draw() {
    if (bits_mode_) return static_cast<int>(step() & mask_);
    return static_cast<int>(static_cast<std::uint32_t>(low_) + draw_offset());  // low + r <= high: no wrap
  }
  // One value in [low, high] (both included), mode unchanged; 0 without a step
  // when high < low.
  int draw_in(int low, int high);
  // Next raw value, 0 .. 2^31 - 1.
  int draw_raw() { return static_cast<int>(step()); }
  // Next 32-bit value: bits 0..30 from one raw value, bit 31 from a buffer of
  // spare raw bits (refilled by one extra step every 31 draws).
  std::uint32_t draw_u32();
  // The top p bits of the next raw value. p <= 0 gives 0; p > 31 is taken as
  // 31 (the whole raw value). Always one step.
  int draw_top_bits(int p);
  // Next raw value / 2147483647.0, in [0, 1] with both ends reachable.
  double draw_unit_double() { return static_cast<double>(step()) / 2147483647.0; }
  // Next raw value * 2^-31, in [0, 1].
  float draw_unit_float() { return static_cast<float>(step()) * 4.656613e-10f; }
  // Bit 17 of the next updated table word.
  bool draw_bit() { return ((step_word() >> 17) & 1u) != 0; }

  // Extraction: stores draw() (draw_unit_double, draw_unit_float, draw_bit for
  // the last three) into x and returns the generator, so calls chain:
  // g >> a >> b. The char forms keep the low 8 bits.
  random_generator& operator>>(char& x) {
    x = static_cast<char>(draw() & 0xff);
    return *this;
  }
  random_generator& operator>>(unsigned char& x) {
    x = static_cast<unsigned char>(draw() & 0xff);
    return *this;
  }
  random_generator& operator>>(int& x) {
    x = draw();
    return *this;
  }
  random_generator& operator>>(unsigned int& x) {
    x = static_cast<unsigned int>(draw());
    return *this;
  }
  random_generator& operator>>(long& x) {
    x = draw();
    return *this;
  }
  random_generator& operator>>(unsigned long& x) {
    x = static_cast<unsigned long>(draw());
    return *this;
  }
  random_generator& operator>>(double& x) {
    x = draw_unit_double();
    return *this;
  }
  random_generator& operator>>(float& x) {
    x = draw_unit_float();
    return *this;
  }
  random_generator& operator>>(bool& x) {
    x = draw_bit();
    return *this;
  }

  // Read-only view of the state, for checks and tests.
  std::uint32_t mask() const { return mask_; }
  int bits() const { return bits_; }
  int low() const { return low_; }
  std::uint32_t width() const { return width_; }
  bool in_bits_mode() const { return bits_mode_; }
  const std::uint32_t* table() const { return state_; }
  int rear() const { return rear_; }
  int front() const { return front_; }

  static constexpr int table_length = 31;
  static constexpr int separation = 3;

 private:
  // One step: the updated table word.
  std::uint32_t step_word() {
    const std::uint32_t x = state_[front_] += state_[rear_];
    front_ = front_ == table_length - 1 ? 0 : front_ + 1;
    rear_ = rear_ == table_length - 1 ? 0 : rear_ + 1;
    return x;
  }
  // One step: the raw 31-bit value.
  std::uint32_t step() { return step_word() >> 1; }
  // Range mode: an offset in [0, width], uniform.
  std::uint32_t draw_offset() {
    if (width_ > 0x7fffffffu) [[unlikely]]
      return draw_wide_offset();
    std::uint32_t r = step() & mask_;
    while (r > width_) r = step() & mask_;
    return r;
  }
  std::uint32_t draw_wide_offset();
  void set_range(int low, int high);
  void set_bits(int p);

  std::uint32_t state_[table_length];
  int rear_ = 0;
  int front_ = separation;
  std::uint32_t mask_ = 0xffffffffu;
  int bits_ = 31;
  int low_ = 0;
  std::uint32_t width_ = 0;
  bool bits_mode_ = true;
  std::uint32_t bit_buffer_ = 1;
};

// The smallest power of two above width, minus 1 (all ones for widths of 2^31 or more).
constexpr std::uint32_t range_mask(std::uint32_t width) {
  if (width > 0x7fffffffu) return 0xffffffffu;
  std::uint32_t m = 0;
  while (m < width) m = (m << 1) | 1u;
  return m;
}

// Counts clock-based seedings in the process (atomic fetch-and-add), so that
// generators seeded within the same second get different seeds.
extern constinit std::atomic<std::uint32_t> seed_counter;

// Guards the shared generator: hold it for every single call on it.
extern constinit spin_lock random_lock;

// The library's shared generator, default-constructed (clock-seeded) during the
// start-up of its unit, before main. Use it only while holding random_lock:
//   { std::lock_guard<zarn::spin_lock> hold(zarn::random_lock); x = zarn::shared_random_generator().draw_in(1, 6); }
random_generator& shared_random_generator();

}  // namespace zarn

// ---------------------------------------------------------------- start-up and usage log

namespace zarn {

// Reads the library's environment variables into settings:
//   ZARNROOT                 -> settings.root_directory (the environment's own text)
//   ZARN_INIT                -> settings.init, null when unset; selects the memory
//                               reports at exit ("show_memory_leaks", "show_memory_statistics")
//   ZARN_CATCH_SYSTEM_ERRORS -> catch_system_errors(1) when set to any value
//   ZARN_NODE_DATA / ZARN_EDGE_DATA -> node_data_slots / edge_data_slots, as
//                               strtol-style decimals (0 without a number); when
//                               either is set, writes "\nnode_data_slots = %d\n
//                               edge_data_slots = %d\n\n" to standard error.
// Meant to run once, before other threads start; no program calls it
// implicitly. To have it run before main, define one object of type
// environment_start_up in the program (see below), or call it first in main.
void read_environment_settings();

// Runs read_environment_settings when constructed. A program that wants the
// environment read at start defines one at namespace scope:
//   static zarn::environment_start_up read_zarn_environment;
struct environment_start_up {
  environment_start_up() { read_environment_settings(); }
};

// The system-error hook. Catching system errors has no meaning on this
// platform: the hook accepts the request and does nothing.
void catch_system_errors(int on);

// The usage log ("/ZARN/LOGFILE"). Records are appended only when the file
// already exists as a regular file and ZARN_NO_LOG is not set; the file is
// opened for appending and never created. Missing, unopenable or non-regular
// paths make both routines do nothing, without a report. Each call writes its
// record with one write, so records of concurrent calls do not mix.

// Appends an empty line, the local date and time ("yyyy/mm/dd hh:mm:ss"), and
// "<user>@<host> (<volume serial>)  ZARN <version> <compiler> <Mmm dd> ".
// The volume serial is the file-system id of "/" as a signed decimal, or
// 389664280 when it is 0 or cannot be had.
void write_log_header();

// Appends text and a line end.
void append_log_line(const char* text);
void append_log_line(const string& text);

// Writes the compiler's name and version (e.g. "g++ 12.2.0") into buffer,
// NUL-terminated and cut to fit its size bytes (nothing when size is 0).
void compiler_description(char* buffer, std::size_t size);

// "ZARN <version>": the library's name and version text.
const char* library_name_and_version();

namespace detail {
// Where the usage log lives: "/ZARN/LOGFILE". Tests point it elsewhere.
extern const char* log_file_path;
}  // namespace detail

}  // namespace zarn
