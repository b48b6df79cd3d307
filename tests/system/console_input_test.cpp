// SPDX-License-Identifier: MIT
// The console dialogue through redirected standard streams.
#include <zarn/console.h>

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using zarn::string;

// Copies by length and not up to a NUL, so a stray character in the result would show up in the
// comparison.
std::string std_of(const string& s) { return std::string(s.characters(), static_cast<std::size_t>(s.length())); }

// std::cin reads input, std::cout writes into a buffer, while the object lives.
class console {
 public:
  // Saves the buffers of both streams before putting its own in. The flags of std::cin are cleared
  // so that an end of input met earlier does not block the next read.
  explicit console(const std::string& input) : in_(input) {
    saved_in_ = std::cin.rdbuf(in_.rdbuf());
    saved_out_ = std::cout.rdbuf(out_.rdbuf());
    std::cin.clear();
  }
  // The old buffers go back before in_ and out_ are destroyed; otherwise the global streams would
  // point at dead buffers.
  ~console() {
    std::cin.rdbuf(saved_in_);
    std::cout.rdbuf(saved_out_);
    std::cin.clear();
  }
  // A copy would restore the streams a second time.
  console(const console&) = delete;
  console& operator=(const console&) = delete;

  std::string output() const { return out_.str(); }
  // The input not read yet.
  std::string rest() {
    // Drops the failure flags and uses up the input, so call it after any check of the stream
    // state.
    std::cin.clear();
    return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  }

 private:
  std::istringstream in_;
  std::ostringstream out_;
  // Borrowed pointers, kept only to be put back.
  std::streambuf* saved_in_;
  std::streambuf* saved_out_;
};

TEST(ReadInt, Dialogue) {
  const std::string p = "N =  ";
  const std::string illegal = "read_int: illegal input \"";
  struct Case {
    const char* name;
    std::string input;
    int value;
    std::string output;
    std::string rest;
  };
  // Every attempt prints the prompt again, and an illegal line is reported by its first offending
  // character and dropped whole. For "x1\n5\n" the output is prompt, message with x, prompt; the 1
  // is never read as a number. Empty lines cost no new prompt.
  const Case cases[] = {
      {"plain number", "42\nnext", 42, p, "next"},
      {"blanks and a tail", "  -7 tail\nnext", -7, p, "next"},
      {"digits then letters", "12abc\nnext", 12, p, "next"},
      {"letter then a number", "x1\n5\nnext", 5, p + illegal + "x\"\n" + p, "next"},
      {"two illegal lines", "abc\n?\n+3\n", 3, p + illegal + "a\"\n" + p + illegal + "?\"\n" + p, ""},
      {"empty lines are skipped quietly", "\n\n 8\n", 8, p, ""},
      {"number at the end of input", "9", 9, p, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console io(c.input);
    EXPECT_EQ(zarn::read_int(string(p.c_str())), c.value);
    EXPECT_EQ(io.output(), c.output);
    EXPECT_EQ(io.rest(), c.rest);
  }
}

TEST(ReadIntDeathTest, EndOfInputEndsTheProgramWithOneLine) {
  for (const char* input : {"", "\n\n", "x", "abc\n"}) {
    SCOPED_TRACE(testing::PrintToString(input));
    // The statement runs in a child process, so neither the exit nor the redirection touches this
    // one. The pattern is matched against standard error alone; messages about illegal input go to
    // the std::cout buffer and do not disturb it.
    EXPECT_EXIT(
        {
          console io(input);
          zarn::read_int(string("N = "));
        },
        testing::ExitedWithCode(1), "^read_int: end of input\n$");
  }
}

TEST(ReadDouble, ReadsOnceAndDropsTheLine) {
  {
    console io("3.25 tail\nnext");
    EXPECT_EQ(zarn::read_double(string("x? ")), 3.25);
    EXPECT_EQ(io.output(), "x? ");
    EXPECT_EQ(io.rest(), "next");
  }
  for (const char* input : {"abc\n", ""}) {
    SCOPED_TRACE(testing::PrintToString(input));
    console io(input);
    // NaN is unequal to itself, so isnan is needed here.
    EXPECT_TRUE(std::isnan(zarn::read_double()));
    EXPECT_TRUE(std::cin.fail()) << "no second attempt: the stream stays failed";
  }
}

TEST(ReadCharacter, AndAskYesNo) {
  struct Case {
    const char* input;
    char c;
    bool yes;
    const char* rest;
  };
  // The first character counts as it is, blanks included, so " y" means no. When it is the newline
  // itself, the line is already over and "next" must survive. An empty input gives NUL.
  const Case cases[] = {
      {"yes\nnext", 'y', true, "next"}, {"Y\nnext", 'Y', true, "next"}, {"no\nnext", 'n', false, "next"},
      {"\nnext", '\n', false, "next"},  {" y\nnext", ' ', false, "next"}, {"", '\0', false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    {
      // The block ends the first redirection, so ask_yes_no gets the same input from its start.
      console io(c.input);
      EXPECT_EQ(zarn::read_character(string("? ")), c.c);
      EXPECT_EQ(io.output(), "? ");
      EXPECT_EQ(io.rest(), c.rest);
    }
    console io(c.input);
    EXPECT_EQ(zarn::ask_yes_no(string("Sure? ")), c.yes);
    EXPECT_EQ(io.output(), "Sure? ");
  }
}

TEST(ReadLine, FromStandardInputAndFromAStream) {
  {
    console io("abc\r\nxyz");
    // Both the carriage return and the newline are removed, and reading stops right before "xyz".
    EXPECT_EQ(std_of(zarn::read_line(string("line: "))), "abc");
    EXPECT_EQ(io.output(), "line: ");
    EXPECT_EQ(io.rest(), "xyz");
  }
  std::istringstream in("first\nsecond");
  EXPECT_EQ(std_of(zarn::read_line(in)), "first");
  // The last line needs no newline to be returned.
  EXPECT_EQ(std_of(zarn::read_line(in)), "second");

  std::istringstream lines("abc\ndef");
  zarn::skip_line(lines);
  EXPECT_EQ(std_of(zarn::read_line(lines)), "def");
}

}  // namespace
