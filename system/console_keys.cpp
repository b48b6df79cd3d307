// SPDX-License-Identifier: MIT
// Console input events on a terminal: a small layer over termios and poll.
//
// The terminal delivers bytes; this layer turns them into events (key
// presses, mouse reports, window-size changes) and keeps the events it has
// taken from the terminal in a queue of its own. Window-size changes arrive as
// SIGWINCH; while window events are on, the handler writes one byte into a
// wake pipe, which the waiting functions poll beside the terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <zarn/detail/system.h>
#include <zarn/memory.h>
#include <zarn/console.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace zarn {

using detail::console_event;

void detail::parse_console_input(const char* bytes, std::size_t n, std::vector<console_event>& events) {
  constexpr char escape = 0x1b;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < n ? bytes[k] : '\0'; };
  while (i < n) {
    const char c = bytes[i];
    if (c != escape || i + 1 >= n) {
      events.push_back({console_event::key, c});
      ++i;
      continue;
    }
    const char introducer = bytes[i + 1];
    if (introducer == '[' && at(i + 2) == '<') {
      // SGR mouse report: ESC [ < b ; x ; y (M press | m release).
      std::size_t k = i + 3;
      while (k < n && bytes[k] != 'M' && bytes[k] != 'm') ++k;
      events.push_back({console_event::mouse, 0});
      i = k + 1;
    } else if (introducer == '[' && at(i + 2) == 'M') {
      // Legacy mouse report: ESC [ M and three bytes.
      events.push_back({console_event::mouse, 0});
      i = std::min(i + 6, n);
    } else if (introducer == '[') {
      // CSI key sequence: parameter and intermediate bytes, then a final byte.
      std::size_t k = i + 2;
      while (k < n && static_cast<unsigned char>(bytes[k]) >= 0x20 && static_cast<unsigned char>(bytes[k]) <= 0x3f) ++k;
      events.push_back({console_event::key, 0});
      i = k + 1;
    } else if (introducer == 'O') {
      // SS3 key sequence (F1 to F4, keypad): one more byte.
      events.push_back({console_event::key, 0});
      i = std::min(i + 3, n);
    } else {
      // A lone escape key (Alt with a key sends escape, then the key).
      events.push_back({console_event::key, escape});
      ++i;
    }
  }
}

namespace {

constexpr std::size_t events_per_call = 512;

std::atomic<int> wake_write_end{-1};

extern "C" void window_changed(int) {
  const int saved = errno;
  const int fd = wake_write_end.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

struct console_layer {
  std::mutex lock;
  int in = STDIN_FILENO;
  int out = STDOUT_FILENO;
  bool mouse_events = false;
  bool window_events = false;
  int wake_read_end = -1;
  struct sigaction previous_window_action {};
  std::vector<console_event> queue;  // taken from the terminal, oldest first

  bool is_terminal() const { return ::isatty(in) == 1; }

  void send(const char* sequence) {
    if (::isatty(out) != 1) return;
    ssize_t ignored = ::write(out, sequence, std::strlen(sequence));
    (void)ignored;
  }

  // One queued window event for the bytes in the wake pipe, if any.
  void drain_wake_pipe() {
    if (wake_read_end < 0) return;
    char bytes[64];
    bool any = false;
    while (::read(wake_read_end, bytes, sizeof bytes) > 0) any = true;
    if (any && window_events) queue.push_back({console_event::window, 0});
  }

  // Takes what the terminal has pending into the queue, at most what makes
  // events_per_call events. The terminal is in non-canonical mode meanwhile.
  void take_pending() {
    char bytes[events_per_call];
    while (queue.size() < events_per_call) {
      const ssize_t got = ::read(in, bytes, events_per_call - queue.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      detail::parse_console_input(bytes, static_cast<std::size_t>(got), queue);
    }
  }

  // Waits at most ms milliseconds until the terminal or the wake pipe has
  // something; true when one has.
  bool wait(int ms) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
      struct pollfd p[2] = {{in, POLLIN, 0}, {wake_read_end, POLLIN, 0}};
      const nfds_t count = window_events && wake_read_end >= 0 ? 2 : 1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      const int r = ::poll(p, count, left < 0 ? 0 : static_cast<int>(left));
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }
};

console_layer& layer() {
  static console_layer* const the_layer = new console_layer;  // lives until the process ends
  return *the_layer;
}

// Holds the terminal in non-canonical mode without echo, reads returning at
// once; restores the saved mode on destruction.
class raw_input {
 public:
  explicit raw_input(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~raw_input() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  raw_input(const raw_input&) = delete;
  raw_input& operator=(const raw_input&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

void switch_mouse_off_at_exit() {
  console_layer& l = layer();
  if (l.mouse_events) l.send("\x1b[?1006l\x1b[?1000l");
}

// Waits for input unless events are queued, then fills the queue. Called
// with the lock held, on a terminal.
void fill_queue(console_layer& l, int ms) {
  raw_input raw(l.in);
  l.drain_wake_pipe();
  if (l.queue.empty()) {
    l.wait(ms);
    l.drain_wake_pipe();
  }
  l.take_pending();
}

}  // namespace

void detail::use_console_descriptors(int in, int out) {
  console_layer& l = layer();
  std::lock_guard<std::mutex> guard(l.lock);
  l.in = in;
  l.out = out;
  l.queue.clear();
}

bool input_ready(int ms) {
  console_layer& l = layer();
  std::lock_guard<std::mutex> guard(l.lock);
  if (!l.is_terminal()) return false;
  raw_input raw(l.in);
  l.drain_wake_pipe();
  if (!l.queue.empty()) return true;
  const bool ready = l.wait(ms);
  l.drain_wake_pipe();
  return ready || !l.queue.empty();
}

char read_key(int ms) {
  console_layer& l = layer();
  std::lock_guard<std::mutex> guard(l.lock);
  if (!l.is_terminal()) return 0;
  fill_queue(l, ms);
  const std::size_t taken = std::min(l.queue.size(), events_per_call);
  char key = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    if (l.queue[i].kind == console_event::key) {
      key = l.queue[i].character;
      break;
    }
  }
  l.queue.erase(l.queue.begin(), l.queue.begin() + static_cast<std::ptrdiff_t>(taken));
  return key;
}

bool key_waiting(int ms) {
  console_layer& l = layer();
  std::lock_guard<std::mutex> guard(l.lock);
  if (!l.is_terminal()) return false;
  fill_queue(l, ms);
  const std::size_t looked_at = std::min(l.queue.size(), events_per_call);
  for (std::size_t i = 0; i < looked_at; ++i)
    if (l.queue[i].kind == console_event::key) return true;
  return false;
}

void flush_console_input() {
  console_layer& l = layer();
  std::lock_guard<std::mutex> guard(l.lock);
  if (!l.is_terminal()) return;
  l.queue.clear();
  if (l.wake_read_end >= 0) {
    char bytes[64];
    while (::read(l.wake_read_end, bytes, sizeof bytes) > 0) {
    }
  }
  ::tcflush(l.in, TCIFLUSH);
}

void toggle_console_input_mode() {
  console_layer& l = layer();
  std::lock_guard<std::mutex> guard(l.lock);
  if (!l.is_terminal()) return;

  l.mouse_events = !l.mouse_events;
  // Button presses and releases (1000) in the SGR encoding (1006).
  l.send(l.mouse_events ? "\x1b[?1000h\x1b[?1006h" : "\x1b[?1006l\x1b[?1000l");
  static bool exit_action_registered = false;
  if (l.mouse_events && !exit_action_registered) exit_action_registered = std::atexit(switch_mouse_off_at_exit) == 0;

  l.window_events = !l.window_events;
  if (l.window_events) {
    if (l.wake_read_end < 0) {
      int pipe_ends[2];
      if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        l.wake_read_end = pipe_ends[0];
        wake_write_end.store(pipe_ends[1], std::memory_order_relaxed);
      }
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = window_changed;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &action, &l.previous_window_action);
  } else {
    ::sigaction(SIGWINCH, &l.previous_window_action, nullptr);
    char bytes[64];
    while (l.wake_read_end >= 0 && ::read(l.wake_read_end, bytes, sizeof bytes) > 0) {
    }
  }
}

}  // namespace zarn
