// SPDX-License-Identifier: MIT
// Console input from bytes. The first byte picks one of two halves:
// - read_until and >> on a stream of the remaining bytes, each call compared
//   with a model of the documented reading (text, what is consumed, eofbit
//   and failbit);
// - the dialogue on std::cin (read_int, read_double, read_character,
//   read_line), fed the bytes with a number after them for every read_int so
//   that the input never runs out before a number (which ends the program by
//   design); checked for crashes and sanitizer reports, for read_int's answer
//   being a number the input spelt out, and for read_line against the model.
#include <zarn/console.h>
#include <zarn/string.h>

#include <cctype>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "fuzz_input.h"

namespace {

using zarn_fuzz::expect;
using zarn_fuzz::fuzz_input;
using zarn_fuzz::quoted;

bool white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The documented reading over bytes, from position pos.
struct model {
  std::string bytes;
  std::size_t pos = 0;
  bool eof = false;
  bool fail = false;

  bool good() const { return !eof && !fail; }

  // read_until(in, delim).
  std::string read_until(char delim) {
    if (!good()) {
      fail = true;
      return "";
    }
    std::string text;
    const std::size_t start = pos;
    bool ended = true;
    while (pos < bytes.size()) {
      const char c = bytes[pos];
      if (delim == '\0' ? white(c) : c == delim) {
        if (c == '\n' && delim == '\n') ++pos;  // a newline delimiter is consumed
        ended = false;
        break;
      }
      ++pos;
      if (c != '\0') text += c;
    }
    if (ended) {
      eof = true;
      if (pos == start) fail = true;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  }

  // in >> s (a stream that is not std::cin).
  std::string word() {
    if (!good()) {
      fail = true;
      return "";
    }
    while (pos < bytes.size() && (white(bytes[pos]) || bytes[pos] == '\0')) ++pos;
    if (pos == bytes.size()) {
      eof = true;
      fail = true;
      return "";
    }
    std::string w = read_until('\0');
    if (w.empty()) fail = true;
    return w;
  }
};

void same(const zarn::string& got, const std::string& want, const char* op, const std::string& input) {
  const std::string g(got.characters(), static_cast<std::size_t>(got.length()));
  expect(g == want, op, "read " + quoted(g) + " instead of " + quoted(want) + " from " + quoted(input));
}

constexpr char delimiters[] = {'\n', '\0', ',', '\r', ' ', '\t'};

void streams(fuzz_input& in) {
  const int calls = in.below(16) + 1;
  std::string plan;
  for (int k = 0; k < calls; ++k) plan += static_cast<char>(in.byte());
  model m;
  m.bytes = in.rest();
  std::istringstream stream(m.bytes);
  for (const char p : plan) {
    const auto choice = static_cast<unsigned char>(p);
    zarn::string s("previous");
    const char* op = "?";
    std::string want;
    if (choice % 4 == 0) {
      op = ">>";
      stream >> s;
      want = m.word();
      // A failed >> leaves the text as it was or empty; only a success is compared.
      if (!m.fail) same(s, want, op, m.bytes);
    } else {
      const char delim = choice % 4 == 1 ? static_cast<char>(choice >> 2) : delimiters[(choice >> 2) % 6];
      op = "read_until";
      s.read_until(stream, delim);
      want = m.read_until(delim);
      same(s, want, op, m.bytes);
    }
    expect(stream.eof() == m.eof && stream.fail() == m.fail, op,
           "stream state (eof " + std::to_string(stream.eof()) + ", fail " + std::to_string(stream.fail()) +
               ") differs from the model's in " + quoted(m.bytes));
    if (stream.eof()) {
      expect(m.pos == m.bytes.size(), op, "end of input before the model's end in " + quoted(m.bytes));
    } else if (!stream.fail()) {
      expect(static_cast<std::size_t>(stream.tellg()) == m.pos, op,
             "consumed " + std::to_string(stream.tellg()) + " bytes, not " + std::to_string(m.pos) + " of " +
                 quoted(m.bytes));
    }
  }
}

void dialogue(fuzz_input& in) {
  const int calls = in.below(8) + 1;
  std::string plan;
  for (int k = 0; k < calls; ++k) plan += static_cast<char>(in.byte());
  std::string input = in.rest();
  const std::string user = input;
  // One number for every call that needs one, each on a line of its own.
  for (int k = 0; k < calls; ++k) input += "\n0\n";
  std::stringbuf source(input);
  std::stringbuf sink;
  std::streambuf* const cin_buffer = std::cin.rdbuf(&source);
  std::streambuf* const cout_buffer = std::cout.rdbuf(&sink);
  std::cin.clear();
  for (const char p : plan) {
    switch (static_cast<unsigned char>(p) % 4) {
      case 0: {
        const int v = zarn::read_int();
        // Every answer is spelt out in the input: the user's bytes or an appended 0.
        expect(v == 0 || user.find(std::to_string(v < 0 ? -static_cast<long>(v) : v)) != std::string::npos, "read_int",
               std::to_string(v) + " from " + quoted(user));
        break;
      }
      case 1:
        (void)zarn::read_double();
        std::cin.clear();
        break;
      case 2:
        (void)zarn::read_character();
        std::cin.clear();
        break;
      default: {
        // read_line from where the dialogue stands, against the model from there.
        model m;
        const std::streamoff at = std::cin.tellg();
        if (at < 0) break;
        m.bytes = input;
        m.pos = static_cast<std::size_t>(at);
        const zarn::string line = zarn::read_line();
        same(line, m.read_until('\n'), "read_line", user);
        std::cin.clear();
        break;
      }
    }
  }
  std::cin.rdbuf(cin_buffer);
  std::cout.rdbuf(cout_buffer);
  std::cin.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  if (in.below(2) == 0)
    streams(in);
  else
    dialogue(in);
  return 0;
}
