// SPDX-License-Identifier: MIT
// The console dialogue: prompts, numbers, characters and lines from std::cin.
#include <zarn/console.h>

#include <cstdlib>
#include <iostream>
#include <limits>

namespace zarn {

namespace {

constexpr std::streamsize line_rest_limit = 256;  // characters skip_line drops at most

// The input has ended (or failed for good) where an answer is required: one
// line on standard error and a normal exit with status 1, never a loop.
[[noreturn]] void end_of_input(const char* function) {
  std::cout.flush();
  std::cerr << function << ": end of input" << std::endl;
  std::exit(1);
}

}  // namespace

void skip_line(std::istream& in) { in.ignore(line_rest_limit, '\n'); }
void skip_line() { skip_line(std::cin); }

int read_int(string prompt) {
  std::cout << prompt;
  int value = 0;
  std::cin >> value;
  while (std::cin.fail()) {
    std::cin.clear();
    char c = '\0';
    if (!std::cin.get(c)) end_of_input("read_int");
    std::cout << string("read_int: illegal input \"%c\"\n", c);
    if (c != '\n') skip_line(std::cin);
    std::cout << prompt;
    std::cin >> value;
  }
  skip_line(std::cin);
  return value;
}

int read_int() { return read_int(string()); }

double read_double(string prompt) {
  std::cout << prompt;
  double value = 0.0;
  std::cin >> value;
  if (std::cin.fail()) return std::numeric_limits<double>::quiet_NaN();
  skip_line(std::cin);
  return value;
}

double read_double() { return read_double(string()); }

string read_line(std::istream& in) {
  string line;
  line.read_until(in, '\n');
  return line;
}

string read_line(string prompt) {
  std::cout << prompt;
  std::cout.flush();
  return read_line(std::cin);
}

string read_line() { return read_line(string()); }

char read_character(string prompt) {
  std::cout << prompt;
  char c = '\0';
  if (!std::cin.get(c)) return '\0';
  if (c != '\n') skip_line(std::cin);
  return c;
}

char read_character() { return read_character(string()); }

bool ask_yes_no(string prompt) {
  const char c = read_character(prompt);
  return c == 'y' || c == 'Y';
}

bool ask_yes_no() { return ask_yes_no(string()); }

}  // namespace zarn
