// SPDX-License-Identifier: MIT
// zarn console: the dialogue on the standard streams (prompts, numbers,
// lines, yes/no answers read from std::cin) and key-level input on the
// terminal of standard input (key presses, mouse and window-size events).
//
// Both levels read standard input: the dialogue through std::cin and its
// buffer, the key level from the terminal directly, keeping the events it took
// in a queue of its own.
#pragma once

#include <zarn/string.h>

namespace zarn {

// ---------------------------------------------------------------- dialogue
// Prompts are written to std::cout; input comes from std::cin (tied to cout).

// Reads a decimal int. Illegal input writes "read_int: illegal input \"c\"\n"
// (c its first character) to std::cout, drops the rest of that line and asks
// again. The rest of the line after the number (at most 256 characters) is
// dropped. When the input ends (or fails) before a number was read, writes
// "read_int: end of input" to std::cerr and ends the program with
// std::exit(1), after flushing std::cout.
int read_int(string prompt);
int read_int();
// Formatted extraction, then the rest of the line as skip_line. No second
// attempt: on illegal input or at the end of input std::cin stays failed and
// the result is a quiet NaN.
double read_double(string prompt);
double read_double();
// The rest of the current line (read_until(std::cin, '\n')), after the
// prompt and a flush of std::cout.
string read_line(string prompt);
string read_line();
string read_line(std::istream& in);
// One character; unless it is a newline the rest of its line is dropped.
// At the end of input the result is NUL ('\0').
char read_character(string prompt);
char read_character();
// read_character(prompt) is 'y' or 'Y' (false at the end of input).
bool ask_yes_no(string prompt);
bool ask_yes_no();
// Drops characters up to and including the next newline, at most 256.
void skip_line(std::istream& in);
void skip_line();

// ---------------------------------------------------------------- keys
// Input events on the terminal of standard input are key presses (one per
// character; a key sent as an escape sequence, an arrow say, is a key press
// whose character is 0), mouse events and window-size events (the latter two
// only while toggle_console_input_mode has them on). The functions hold the
// terminal in non-canonical mode without echo while they look at it, so
// single key presses count without a line end, and restore its mode before
// they return. Events that read_key or key_waiting took from the terminal
// wait in this layer's queue, not in std::cin. On a standard input that is no
// terminal every function returns false / 0 and does nothing. The queue is
// one per process, shared by all threads.

// True when input events are pending within ms milliseconds. Takes nothing
// from the terminal.
bool input_ready(int ms);
// Waits at most ms milliseconds for input, then takes up to 512 pending
// events and returns the character of the first key press among them; 0 when
// there was none. The other events taken are dropped.
char read_key(int ms);
// Waits at most ms milliseconds for input, then looks at up to 512 pending
// events without removing them; true when one is a key press.
bool key_waiting(int ms);
// Discards every pending input event (this layer's queue and the terminal's
// unread input).
void flush_console_input();
// Flips mouse reporting and window-size reporting. Mouse reporting asks the
// terminal (standard output, when it is one) to send button presses and
// releases as events; window-size reporting turns the SIGWINCH signal into an
// event (a handler is installed while it is on and the previous one restored
// when it goes off). Mouse reporting is switched off again at exit.
void toggle_console_input_mode();

}  // namespace zarn
