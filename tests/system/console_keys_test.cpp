// SPDX-License-Identifier: MIT
// Console input events, on a pseudo-terminal of the test's own: the test
// types into the master side; the console functions read the slave side.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <zarn/console.h>
#include <zarn/detail/system.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using zarn::detail::console_event;

constexpr int wait_ms = 5000;  // only reached when an expected byte never comes

// Each test gets a fresh pseudo-terminal whose slave end serves the console layer as both input
// and output. Bytes the test writes to master_ therefore arrive as typed keys, and bytes the layer
// writes come back out of master_.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Without echo the master side sees only what the layer writes.
    struct termios mode;
    ASSERT_EQ(::tcgetattr(slave_, &mode), 0);
    mode.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &mode), 0);
    zarn::detail::use_console_descriptors(slave_, slave_);
  }
  void TearDown() override {
    // The layer is pointed back at standard input and output before the closes, so it doesn't keep
    // using a descriptor number that a later open may hand out again.
    zarn::detail::use_console_descriptors(STDIN_FILENO, STDOUT_FILENO);
    ::close(master_);
    ::close(slave_);
  }

  // Sends the bytes exactly as given, with no line end added. In the usual line mode, the terminal
  // would hold them back from a reader until one came.
  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // What the layer wrote to the terminal, read until expected_length bytes came.
  std::string terminal_output(std::size_t expected_length) {
    std::string out;
    char buffer[256];
    // One read may bring more than is missing, so the result can exceed expected_length; a caller
    // comparing the whole string then notices surplus bytes that came along.
    while (out.size() < expected_length) {
      struct pollfd p = {master_, POLLIN, 0};
      // A timeout or an error ends the loop with what has arrived so far, so a missing byte shows
      // up as a failed comparison and not as a hang.
      if (::poll(&p, 1, wait_ms) <= 0) break;
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  // With -1 as the start value, the closes in TearDown only fail with an error if openpty did not
  // succeed.
  int master_ = -1;
  int slave_ = -1;
};

TEST(ConsoleParse, BytesBecomeEvents) {
  using k = console_event;
  struct parse_case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<k::kind_type, char>> events;
  };
  // A whole escape sequence counts as one event: "\x1b[1;5Cx" gives one key without a character
  // and then 'x'. The legacy mouse form takes exactly three bytes after the M, here a blank and
  // two exclamation marks, so the z is a key again. A report cut off by the end of input stays one
  // mouse event and leaves no stray digits as keys.
  const parse_case cases[] = {
      {"plain keys", "ab\n", {{k::key, 'a'}, {k::key, 'b'}, {k::key, '\n'}}},
      {"arrow", "\x1b[A", {{k::key, 0}}},
      {"modified arrow, then a key", "\x1b[1;5Cx", {{k::key, 0}, {k::key, 'x'}}},
      {"function key", "\x1bOP", {{k::key, 0}}},
      {"lone escape", "\x1b", {{k::key, '\x1b'}}},
      {"alt and a key", "\x1bq", {{k::key, '\x1b'}, {k::key, 'q'}}},
      {"mouse press and release", "\x1b[<0;12;5M\x1b[<0;12;5m", {{k::mouse, 0}, {k::mouse, 0}}},
      {"legacy mouse, then a key", "\x1b[M !!z", {{k::mouse, 0}, {k::key, 'z'}}},
      {"cut-off mouse report", "\x1b[<0;12", {{k::mouse, 0}}},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<console_event> events;
    zarn::detail::parse_console_input(c.bytes.data(), c.bytes.size(), events);
    std::vector<std::pair<k::kind_type, char>> got;
    for (const console_event& e : events) got.emplace_back(e.kind, e.character);
    EXPECT_EQ(got, c.events);
  }
}

// A pipe stands in for redirected input. One byte is ready in it, yet the functions must answer as
// if there were no input, because the descriptor is no terminal.
TEST(ConsoleWithoutTerminal, EveryFunctionIsQuiet) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::write(pipe_ends[1], "k", 1), 1);
  zarn::detail::use_console_descriptors(pipe_ends[0], pipe_ends[1]);
  EXPECT_FALSE(zarn::input_ready(0));
  EXPECT_EQ(zarn::read_key(0), 0);
  EXPECT_FALSE(zarn::key_waiting(0));
  zarn::flush_console_input();
  zarn::toggle_console_input_mode();
  zarn::detail::use_console_descriptors(STDIN_FILENO, STDOUT_FILENO);
  char c = 0;
  // The write end is still open here, so this read would block, not return 0, if one of the calls
  // above had taken the byte.
  EXPECT_EQ(::read(pipe_ends[0], &c, 1), 1);
  EXPECT_EQ(c, 'k') << "the input was left alone";
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST_F(ConsoleTest, KeysAreReadSinglyAndTheTerminalModeIsRestored) {
  // The settings are taken before the first console call and compared at the end, after the calls
  // that wait, read and flush.
  struct termios before;
  ASSERT_EQ(::tcgetattr(slave_, &before), 0);

  EXPECT_FALSE(zarn::input_ready(0));
  EXPECT_EQ(zarn::read_key(20), 0) << "no input within the time";

  type("x");  // no line end: a single key press counts
  EXPECT_TRUE(zarn::input_ready(wait_ms));
  EXPECT_EQ(zarn::read_key(0), 'x') << "input_ready took nothing";

  type("ab");
  EXPECT_TRUE(zarn::key_waiting(wait_ms));
  EXPECT_TRUE(zarn::key_waiting(0)) << "key_waiting took nothing";
  EXPECT_EQ(zarn::read_key(0), 'a');
  // Both bytes were pending when read_key ran: it returned 'a' and discarded 'b', so nothing is
  // left for this call.
  EXPECT_EQ(zarn::read_key(0), 0) << "the other events taken with the key are dropped";

  type("\x1b[B");  // an arrow: a key press without a character
  EXPECT_TRUE(zarn::key_waiting(wait_ms));
  // The 0 looks the same as no input at all. Only the input_ready check that follows shows that
  // the arrow was really consumed.
  EXPECT_EQ(zarn::read_key(0), 0);
  EXPECT_FALSE(zarn::input_ready(0));

  type("q");
  ASSERT_TRUE(zarn::input_ready(wait_ms));
  zarn::flush_console_input();
  EXPECT_FALSE(zarn::input_ready(0));

  struct termios after;
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

TEST_F(ConsoleTest, MouseAndWindowEventsWhileSwitchedOn) {
  // The call is a toggle, so the test depends on the mode being off at this point and has to call
  // it again at the end to leave it off.
  zarn::toggle_console_input_mode();
  const std::string on = "\x1b[?1000h\x1b[?1006h";
  EXPECT_EQ(terminal_output(on.size()), on);

  type("\x1b[<0;3;4M");
  EXPECT_FALSE(zarn::key_waiting(wait_ms)) << "a mouse report is no key press";
  // The report is still pending, so key_waiting looked at it without removing it. The next
  // read_key removes it and returns 0.
  EXPECT_TRUE(zarn::input_ready(0));
  EXPECT_EQ(zarn::read_key(0), 0);
  EXPECT_FALSE(zarn::input_ready(0));

  type("\x1b[<0;3;4M\x1b[<0;3;4mz");
  EXPECT_TRUE(zarn::key_waiting(wait_ms));
  EXPECT_EQ(zarn::read_key(0), 'z') << "the first key press among the events";

  // raise returns only after a handler has run in this thread, so the window event is already
  // there for a wait of 0 ms.
  ASSERT_EQ(::raise(SIGWINCH), 0);
  EXPECT_TRUE(zarn::input_ready(0));
  EXPECT_FALSE(zarn::key_waiting(0));
  EXPECT_EQ(zarn::read_key(0), 0);
  EXPECT_FALSE(zarn::input_ready(0));

  zarn::toggle_console_input_mode();
  // Switching off undoes the two settings in the reverse order of switching on.
  const std::string off = "\x1b[?1006l\x1b[?1000l";
  EXPECT_EQ(terminal_output(off.size()), off);
  // The default action for SIGWINCH is to ignore it, so raising it does no harm even with no
  // handler installed.
  ASSERT_EQ(::raise(SIGWINCH), 0);
  EXPECT_FALSE(zarn::input_ready(0)) << "window events are off again";
}

}  // namespace
