// SPDX-License-Identifier: MIT
// String operations: comparison, substrings, search, edits, mapping, fields,
// conversions, formatting and reading from streams.
#include <zarn/string.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/throwing_handler.h"
#include "common/time_limit.h"

namespace {

using zarn::string;
using zarn::white_space_separator;
using zarn_test::text_before_suffix;
using zarn_test::throwing_handler;

// Copies by length and not up to the first NUL, so a stray NUL inside a result makes the
// comparison fail instead of cutting the text short.
std::string std_of(const string& s) { return std::string(s.characters(), static_cast<std::size_t>(s.length())); }

// Every text over the alphabet {a, b} of length 0 .. max_length.
std::vector<std::string> all_texts(int max_length) {
  // The list is its own work queue: each text shorter than the limit appends its two extensions. A
  // limit of 3 gives 1 + 2 + 4 + 8 = 15 texts, a limit of 6 gives 127.
  std::vector<std::string> texts{""};
  // Goes by index and reads size() anew each time, because push_back grows the vector during the
  // loop and may move its elements.
  for (std::size_t k = 0; k < texts.size(); ++k)
    if (static_cast<int>(texts[k].size()) < max_length) {
      texts.push_back(texts[k] + "a");
      texts.push_back(texts[k] + "b");
    }
  return texts;
}

TEST(StringCompare, OrderIsThatOfUnsignedBytes) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // "\xE4" must sort after "z": as unsigned bytes they are 228 and 122, but where char is signed a
  // plain comparison would see -28 and turn the order round.
  const Case cases[] = {
      {"", "", 0},       {"", "a", -1},      {"abc", "abc", 0},   {"ab", "abc", -1},
      {"abd", "abc", 1}, {"\xE4", "z", 1},   {"Z", "a", -1},      {"a\x80", "a\x7F", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const string a(c.a);
    const string b(c.b);
    // Exact values are expected, not just signs: compare gives -1, 0 or 1, and swapping the
    // operands negates the result.
    EXPECT_EQ(zarn::compare(a, b), c.expected);
    EXPECT_EQ(zarn::compare(b, a), -c.expected);
    EXPECT_EQ(zarn::compare(a, c.b), c.expected);
    EXPECT_EQ(a == b, c.expected == 0);
    EXPECT_EQ(a != b, c.expected != 0);
    EXPECT_EQ(a < b, c.expected < 0);
    EXPECT_EQ(a <= b, c.expected <= 0);
    EXPECT_EQ(a > b, c.expected > 0);
    EXPECT_EQ(a >= b, c.expected >= 0);
    EXPECT_EQ(a == c.b, c.expected == 0);
    EXPECT_EQ(a != c.b, c.expected != 0);
    EXPECT_EQ(a < c.b, c.expected < 0);
    // With the plain text on the left the roles change, so c.b < a has to hold exactly when
    // compare(a, b) is positive.
    EXPECT_EQ(c.b == a, c.expected == 0);
    EXPECT_EQ(c.b < a, c.expected > 0);
  }
  // A typed variable selects the const char* form. A null pointer compares like the empty text:
  // equal to an empty string and less than "a".
  const char* nothing = nullptr;
  EXPECT_EQ(zarn::compare(string(), nothing), 0);
  EXPECT_EQ(zarn::compare(string("a"), nothing), 1);
}

TEST(StringSubstrings, Table) {
  const string hello("hello");
  struct Case {
    const char* name;
    string result;
    const char* text;
  };
  // substring(i, j) takes the characters from i up to but not including j, after moving both into
  // the text, so (-4, 2) gives "he" and (3, 2) nothing. suffix(n) takes the last n characters,
  // while a negative n drops that many from the front: suffix(-2) gives "llo". INT_MIN has its own
  // rows because it has no positive counterpart in int.
  const Case cases[] = {
      {"substring(1, 3)", hello.substring(1, 3), "el"},
      {"substring(3, 2)", hello.substring(3, 2), ""},
      {"substring(5, 9)", hello.substring(5, 9), ""},
      {"substring(-4, 2)", hello.substring(-4, 2), "he"},
      {"substring(0, 5)", hello.substring(0, 5), "hello"},
      {"substring(INT_MIN, INT_MAX)", hello.substring(INT_MIN, INT_MAX), "hello"},
      {"suffix(2)", hello.suffix(2), "lo"},
      {"suffix(-2)", hello.suffix(-2), "llo"},
      {"suffix(9)", hello.suffix(9), "hello"},
      {"suffix(0)", hello.suffix(0), ""},
      {"suffix(-9)", hello.suffix(-9), ""},
      {"suffix(INT_MIN)", hello.suffix(INT_MIN), ""},
      {"empty substring", string().substring(0, 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std_of(c.result), c.text);
  }
}

TEST(StringSubstrings, AgreeWithStdSubstr) {
  const std::string text = "abcdef";
  const string s(text.c_str());
  const int n = static_cast<int>(text.size());
  // Both bounds run from -2 to 8 for a text of length 6, which covers 121 pairs, among them
  // reversed and wholly outside ones.
  for (int i = -2; i <= n + 2; ++i)
    for (int j = -2; j <= n + 2; ++j) {
      const int from = std::max(i, 0);
      const int to = std::min(j, n);
      // The test from < to also keeps substr in range: from is then below 6, whereas a start
      // beyond the end would make substr throw.
      const std::string expected = from < to ? text.substr(from, to - from) : "";
      EXPECT_EQ(std_of(s.substring(i, j)), expected) << i << ", " << j;
    }
}

TEST(StringSearch, Table) {
  const string hello("hello");
  struct Case {
    const char* name;
    int found;
    int expected;
  };
  // The two forms of find_last read the start differently. With a string it is the last place a
  // match may begin, so "l" from 4 gives 3. With a character it is the first place that counts, so
  // 'l' from 0 gives 3 and from 4 gives -1. A start outside 0 .. length - 1 finds nothing.
  // Searching for NUL finds the terminator, at index 5 for "hello", but not in an empty string,
  // where even start 0 is out of range.
  const Case cases[] = {
      {"find lo", hello.find(string("lo"), 0), 3},
      {"find l from 3", hello.find('l', 3), 3},
      {"find l from 4", hello.find('l', 4), -1},
      {"find_last l from 4", hello.find_last(string("l"), 4), 3},
      {"find_last char l from 0", hello.find_last('l', 0), 3},
      {"find_last char l from 4", hello.find_last('l', 4), -1},
      {"find empty", hello.find(string(""), 0), -1},
      {"find_last empty", hello.find_last(string(""), 4), -1},
      {"find from 5", hello.find(string("o"), 5), -1},
      {"find from -1", hello.find(string("h"), -1), -1},
      {"find char from 5", hello.find('o', 5), -1},
      {"find_last from 5", hello.find_last(string("o"), 5), -1},
      {"find_last char from -1", hello.find_last('h', -1), -1},
      {"find NUL", hello.find('\0', 2), 5},
      {"find_last NUL", hello.find_last('\0', 2), 5},
      {"find NUL in empty", string().find('\0', 0), -1},
      {"find_last whole text", hello.find_last(string("hello"), 4), 0},
      {"find_last longer than text", hello.find_last(string("hello!"), 4), -1},
      {"find_last all", hello.find_last(string("l")), 3},
      {"find_last char all", hello.find_last('h'), 0},
      {"find default start", hello.find('e'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.found, c.expected);
  }
}

// Every text and pattern over {a, b} up to lengths 6 and 3, every start.
TEST(StringSearch, AgreesWithStdString) {
  const std::vector<std::string> texts = all_texts(6);
  const std::vector<std::string> patterns = all_texts(3);
  for (const std::string& text : texts) {
    const string s(text.c_str());
    const int n = static_cast<int>(text.size());
    for (int i = -1; i <= n + 1; ++i) {
      // False for every start when the text is empty, so all expected results are then -1.
      const bool in_range = i >= 0 && i < n;
      for (const std::string& pattern : patterns) {
        const string t(pattern.c_str());
        int first = -1;
        int last = -1;
        // std::string finds an empty pattern at any valid start, while this library answers -1, so
        // empty patterns keep the preset -1.
        if (in_range && !pattern.empty()) {
          std::size_t k = text.find(pattern, static_cast<std::size_t>(i));
          first = k == std::string::npos ? -1 : static_cast<int>(k);
          // rfind with a position accepts matches that begin at or before i, which is the rule of
          // the string form of find_last.
          k = text.rfind(pattern, static_cast<std::size_t>(i));
          last = k == std::string::npos ? -1 : static_cast<int>(k);
        }
        // ASSERT stops at the first disagreement; with thousands of combinations, one fault would
        // otherwise flood the output.
        ASSERT_EQ(s.find(t, i), first) << text << " / " << pattern << " / " << i;
        ASSERT_EQ(s.find_last(t, i), last) << text << " / " << pattern << " / " << i;
      }
      for (char c : {'a', 'b'}) {
        int first = -1;
        int last = -1;
        if (in_range) {
          std::size_t k = text.find(c, static_cast<std::size_t>(i));
          first = k == std::string::npos ? -1 : static_cast<int>(k);
          // The character form is modelled in two steps: take the last occurrence in the whole
          // text, then reject it if it lies before i. For "aab" and 'a' that is 1 from start 1,
          // but -1 from start 2.
          k = text.rfind(c);
          last = k == std::string::npos || static_cast<int>(k) < i ? -1 : static_cast<int>(k);
        }
        ASSERT_EQ(s.find(c, i), first) << text << " / " << c << " / " << i;
        ASSERT_EQ(s.find_last(c, i), last) << text << " / " << c << " / " << i;
      }
    }
  }
}

TEST(StringEdits, Table) {
  const string aaa("aaa");
  const string hello("hello");
  struct Case {
    const char* name;
    string result;
    const char* text;
  };
  // In replace and erase by text, the number picks the occurrence: 0 means all, 2 only the second,
  // and a negative or too large one changes nothing. Ranges i, j include both ends, unlike those
  // of substring: replace(1, 3, "EL") drops "ell". The result joins the text before i, the new
  // text and the text after j, so with j before i characters are repeated: (3, 1) gives "hel" +
  // "|" + "llo". INT_MAX is tested because j + 1 would overflow.
  const Case cases[] = {
      {"replace all", aaa.replace(string("a"), string("b"), 0), "bbb"},
      {"replace second", aaa.replace(string("a"), string("b"), 2), "aba"},
      {"replace beyond count", aaa.replace(string("a"), string("b"), 4), "aaa"},
      {"replace negative k", aaa.replace(string("a"), string("b"), -1), "aaa"},
      {"replace never overlaps", aaa.replace(string("aa"), string("X")), "Xa"},
      {"replace by longer", hello.replace(string("l"), string("LL")), "heLLLLo"},
      {"replace empty search", hello.replace(string(""), string("x")), "hello"},
      {"replace absent", hello.replace(string("z"), string("x")), "hello"},
      {"erase first", aaa.erase(string("a"), 1), "aa"},
      {"erase all", hello.erase(string("l")), "heo"},
      {"insert in front", hello.insert_at(string("<"), -3), "<hello"},
      {"insert at end", hello.insert_at(string(">"), 99), "hello>"},
      {"insert inside", hello.insert_at(2, string("--")), "he--llo"},
      {"replace range", hello.replace(1, 3, string("EL")), "hELo"},
      {"replace range at end", hello.replace(3, 99, string("p!")), "help!"},
      {"replace range, j before i", hello.replace(3, 1, string("|")), "hel|llo"},
      {"replace range INT_MAX", hello.replace(0, INT_MAX, string("x")), "x"},
      {"erase range", hello.erase(1, 2), "hlo"},
      {"erase range out of text", hello.erase(-5, -1), "hello"},
      {"erase everything", hello.erase(0, 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std_of(c.result), c.text);
  }
  // The operations return new strings, so the source used in all the rows must still hold its
  // first text.
  EXPECT_EQ(std_of(hello), "hello");
}

TEST(StringMapping, Table) {
  struct Case {
    const char* name;
    string result;
    const char* text;
  };
  // Case mapping touches ASCII letters only. Decoding replaces C3 and the byte after it by that
  // byte plus 0x40, modulo 256: C3 A4 gives E4, and C3 C1 gives 0x101, stored as 01. C3 C0 would
  // come to 0x100, a NUL inside the text, so the pair is kept. Encoding handles just DF, E4, F6
  // and FC; other bytes above 7F stay as they are.
  const Case cases[] = {
      {"lower", string("AbC-1\xC4").to_lower_case(), "abc-1\xC4"},
      {"upper", string("aBc-1\xE4").to_upper_case(), "ABC-1\xE4"},
      {"strip white", string(" \t a b \r\n").strip_white(), "a b"},
      {"strip white only", string("   ").strip_white(), ""},
      {"strip white empty", string().strip_white(), ""},
      {"strip char", string("xxaxx").strip_char('x'), "a"},
      {"strip char all", string("xxx").strip_char('x'), ""},
      {"strip char none", string("axa").strip_char('x'), "axa"},
      {"decode", string("a\xC3\xA4\xC3\xB6\xC3\x9F").decode_utf8_latin1(), "a\xE4\xF6\xDF"},
      {"decode lone C3 at end is kept", string("ab\xC3").decode_utf8_latin1(), "ab\xC3"},
      {"decode C3 C0 would give NUL: kept", string("a\xC3\xC0z").decode_utf8_latin1(), "a\xC3\xC0z"},
      {"decode wraps modulo 256", string("\xC3\xC1").decode_utf8_latin1(), "\x01"},
      {"encode", string("a\xDF\xE4\xF6\xFC").encode_latin1_utf8(), "a\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC"},
      {"encode leaves other capitals", string("\xC4\xD6\xDC").encode_latin1_utf8(), "\xC4\xD6\xDC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std_of(c.result), c.text);
  }
  // The round trip restores the text because it holds only the four bytes that encoding handles
  // and no C3 pair of its own.
  const string latin("x\xDF-\xE4-\xF6-\xFCy");
  EXPECT_EQ(latin.encode_latin1_utf8().decode_utf8_latin1(), latin);
}

TEST(StringFields, SplitIntoAndCountFields) {
  const char ws = white_space_separator;
  struct Case {
    const char* text;
    char sep;
    int m;
    std::vector<std::string> fields;  // what split_into stores
    int count;                        // what count_fields gives
  };
  // A separator ends a field, so "a,b," has two fields and not three, while "," has one empty
  // field. White space works by runs: blanks at either end or side by side make no empty fields.
  // The limit m cuts down what is stored but not what is counted. "a\xFF" and "b" are separate
  // literals because b is a hexadecimal digit and would be read as part of the escape.
  const Case cases[] = {
      {"a,,b", ',', 8, {"a", "", "b"}, 3},
      {"a,b,", ',', 8, {"a", "b"}, 2},
      {",a", ',', 8, {"", "a"}, 2},
      {",", ',', 8, {""}, 1},
      {"", ',', 8, {}, 0},
      {"a,b", ',', 1, {"a"}, 2},
      {"a,b", ',', 0, {}, 2},
      {"  x   y ", ws, 8, {"x", "y"}, 2},
      {" \t\r\n ", ws, 8, {}, 0},
      {"one\ttwo\nthree", ws, 8, {"one", "two", "three"}, 3},
      {"a b c d", ws, 2, {"a", "b"}, 4},
      {"a\xFF" "b", ws, 8, {"a\xFF" "b"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" sep " + std::to_string(static_cast<int>(c.sep)) + " m " +
                 std::to_string(c.m));
    const string s(c.text);
    // Fresh for each case, so slots past the returned count must still be empty. It has 8
    // elements, and no row may ask for a larger m.
    string stored[8];
    const int n = s.split_into(stored, c.m, c.sep);
    ASSERT_EQ(n, static_cast<int>(c.fields.size()));
    for (int k = 0; k < n; ++k) EXPECT_EQ(std_of(stored[k]), c.fields[k]) << k;
    for (int k = n; k < 8; ++k) EXPECT_EQ(stored[k].length(), 0) << "nothing stored beyond the count";
    EXPECT_EQ(s.count_fields(c.sep), c.count);
  }
}

TEST(StringFields, NextFieldWalk) {
  struct Case {
    const char* text;
    char sep;
    // The position is part of the result, because an empty field and the end of the text both
    // return "": only -1 marks the end.
    std::vector<std::pair<std::string, int>> steps;  // (field, pos after it)
  };
  // For "a,,b" the position goes 0, 2, 3, 5, -1. After each field it lies one past the separator,
  // and after a last field without one it is length + 1, here 5. A separator at the very end
  // leaves it at the length, and the next call reports the end.
  const Case cases[] = {
      {"a,,b", ',', {{"a", 2}, {"", 3}, {"b", 5}, {"", -1}}},
      {"a,b,", ',', {{"a", 2}, {"b", 4}, {"", -1}}},
      {"", ',', {{"", -1}}},
      {"  x  yz ", white_space_separator, {{"x", 4}, {"yz", 8}, {"", -1}}},
      {"   ", white_space_separator, {{"", -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const string s(c.text);
    int pos = 0;
    for (const auto& [field, after] : c.steps) {
      EXPECT_EQ(std_of(s.next_field(pos, c.sep)), field);
      EXPECT_EQ(pos, after);
    }
  }
  // A start far beyond the text ends the walk at once instead of reading outside it.
  int pos = 99;
  EXPECT_EQ(std_of(string("abc").next_field(pos, ',')), "");
  EXPECT_EQ(pos, -1);
}

TEST(StringFields, TabsToColumns) {
  struct Case {
    const char* text;
    int w;
    const char* expected;
  };
  // Each field is padded with at least one blank up to the next multiple of w, the last field
  // included, so "abcd" with w 4 grows to 8 characters. An empty field fills a whole column, as in
  // "\tx", but a tab at the end opens no further field. Widths below 1 act like 1.
  const Case cases[] = {
      {"ab\tc", 4, "ab  c   "},
      {"abc", 4, "abc "},
      {"abcd", 4, "abcd    "},
      {"\tx", 3, "   x  "},
      {"a\t\tb", 2, "a   b "},
      {"a\t", 4, "a   "},
      {"ab\tc", 1, "ab c "},
      {"ab\tc", 0, "ab c "},
      {"ab\tc", -3, "ab c "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " w " + std::to_string(c.w));
    EXPECT_EQ(std_of(string(c.text).tabs_to_columns(c.w)), c.expected);
  }
}

TEST(StringResults, UnchangedResultsShareOthersOwnTheirRepresentation) {
  const string s("text");
  // Nothing is replaced, so the result must share the representation of s. The temporary dies with
  // this statement and gives its reference back, which the count of 1 at the end of the test
  // relies on.
  EXPECT_EQ(s.replace(string(""), string("x")).rep(), s.rep());
  const string empty;
  EXPECT_EQ(empty.tabs_to_columns(4).rep(), empty.rep());
  const string part = s.substring(1, 3);
  EXPECT_NE(part.rep(), s.rep());
  // A count of 1 shows that the new text belongs to part alone.
  EXPECT_EQ(part.ref_count(), 1);
  const string lower = s.to_lower_case();
  EXPECT_NE(lower.rep(), s.rep());
  EXPECT_EQ(s.ref_count(), 1) << "operations leave no reference behind";
}

TEST(StringConversions, AsIntAndAsDouble) {
  struct Case {
    const char* text;
    int as_int;
    double as_double;
  };
  // Both conversions skip leading white space, accept a sign and stop at the first character that
  // does not fit; text without a number gives 0. They stop at different places: "1.5e3" is 1 as an
  // int and 1500 as a double. Values beyond int are clamped to its limits.
  const Case cases[] = {
      {"42", 42, 42.0},         {"  -7 tail", -7, -7.0},      {"+3x", 3, 3.0},
      {"", 0, 0.0},             {"abc", 0, 0.0},              {"1.5e3", 1, 1500.0},
      {"99999999999", INT_MAX, 99999999999.0},                {"-99999999999", INT_MIN, -99999999999.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string(c.text).as_int(), c.as_int);
    EXPECT_DOUBLE_EQ(string(c.text).as_double(), c.as_double);
  }
}

TEST(StringConversions, ApplyFormat) {
  struct Case {
    const char* format;
    const char* text;
    std::string expected;
  };
  // One %s with optional flags, width and precision is accepted, and %% may stand around it. The
  // last row needs 597 blanks before the three letters, a result far longer than its format or its
  // argument.
  const Case cases[] = {
      {"[%s]", "ab", "[ab]"},
      {"%-5s|", "ab", "ab   |"},
      {"%5s|", "ab", "   ab|"},
      {"%.1s", "ab", "a"},
      {"100%% %s %%", "x", "100% x %"},
      {"%600s", "end", std::string(597, ' ') + "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(std_of(string(c.text).apply_format(c.format)), c.expected);
  }
}

TEST(StringConversions, ApplyFormatRefusesOtherFormats) {
  throwing_handler errors;
  // These have no %s conversion, more than one conversion, or one that needs something other than
  // a single plain text; "%*s" would also read an int for its width. "%%s" is an escaped percent
  // sign followed by the letter s, so it converts nothing.
  for (const char* format : {"%d", "%s %s", "none", "%", "%*s", "%ls", "%s%n", "%%s"}) {
    SCOPED_TRACE(format);
    try {
      (void)string("x").apply_format(format);
      ADD_FAILURE() << "no report";
    } catch (const zarn::zarn_exception& e) {
      EXPECT_EQ(e.number, 1);
      EXPECT_EQ(text_before_suffix(e.message, "_string"), "string::apply_format: illegal format");
    }
  }
}

TEST(StringReading, ReadUntil) {
  const std::string long_line(3000, 'x');
  // 1022 letters and the carriage return fill exactly 1023 characters, and z follows. A reader
  // that works in pieces of that size sees the return as the last character of a piece and must
  // not take it for the end of the line.
  std::string cr_at_chunk_end(1022, 'y');
  cr_at_chunk_end += "\rz";
  struct Case {
    const char* name;
    std::string input;
    char delim;
    std::string text;
    std::string rest;  // what stays in the stream
    // Set only when there was nothing at all to read. A last line without a newline succeeds, and
    // so does one made of NUL bytes, although its text is empty.
    bool failed;
  };
  // The delimiter decides what stays behind: a newline is consumed, other characters stay in the
  // stream, and '\0' means a word that ends at white space, which stays too. One carriage return
  // directly before the end is dropped, so "ab\r\r\n" keeps the first. Inputs with NUL bytes pass
  // their length explicitly, since the std::string constructor would otherwise stop at the first
  // NUL.
  const Case cases[] = {
      {"CR LF line", "abc\r\nxyz", '\n', "abc", "xyz", false},
      {"LF line", "abc\nxyz", '\n', "abc", "xyz", false},
      {"empty line", "\nxyz", '\n', "", "xyz", false},
      {"only the last CR goes", "ab\r\r\n", '\n', "ab\r", "", false},
      {"inner CR stays", "a\rb\n", '\n', "a\rb", "", false},
      {"last line without newline", "abc", '\n', "abc", "", false},
      {"CR at the end of input", "abc\r", '\n', "abc", "", false},
      {"nothing left", "", '\n', "", "", true},
      {"word", "word1 word2", '\0', "word1", " word2", false},
      {"word up to a tab", "w\tx", '\0', "w", "\tx", false},
      {"other delimiter stays", "a,b", ',', "a", ",b", false},
      {"CR before another delimiter", "a\r,b", ',', "a", ",b", false},
      {"long line arrives whole", long_line + "\nnext", '\n', long_line, "next", false},
      {"CR at a 1023 boundary is kept", cr_at_chunk_end + "\n", '\n', cr_at_chunk_end, "", false},
      {"NUL bytes are left out", std::string("a\0b\n", 4), '\n', "ab", "", false},
      {"NUL bytes inside a word", std::string("ab\0cd ef", 8), '\0', "abcd", " ef", false},
      {"a word of NUL bytes only", std::string("\0\0 x", 4), '\0', "", " x", false},
      {"a last line of NUL bytes was read", std::string("\0\0", 2), '\n', "", "", false},
  };
  const zarn_test::time_limit limit(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    // Starts with other text, so a read that gives nothing must also clear what was there.
    string s("old text");
    s.read_until(in, c.delim);
    EXPECT_EQ(std_of(s), c.text);
    EXPECT_EQ(static_cast<bool>(in.fail()), c.failed);
    in.clear();
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration. Stream buffer iterators skip no white space, so a leading blank in the
    // rest is compared too.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, c.rest);
  }
  // A stream that is not good gives "" and stays failed.
  std::istringstream failed("abc");
  // Marks the stream as failed while its text is still unread, so the empty result comes from the
  // state and not from a lack of input.
  failed.setstate(std::ios_base::failbit);
  string s("old");
  s.read_until(failed, '\n');
  EXPECT_EQ(std_of(s), "");
  EXPECT_TRUE(failed.fail());
}

TEST(StringReading, ExtractionReadsWordsAndSkipsNulBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> words;
  };
  // NUL bytes neither end a word nor form one: "ab\0cd" reads as "abcd", and those standing among
  // white space are passed over. Input with nothing else must end in failure, not in an empty
  // word.
  const Case cases[] = {
      {"white space", "  one two\t\nthree", {"one", "two", "three"}},
      {"NUL inside a word", std::string("ab\0cd ef", 8), {"abcd", "ef"}},
      {"NUL after white space", std::string("a \0b", 4), {"a", "b"}},
      {"NUL between words", std::string("a \0 \0\0 b\0", 9), {"a", "b"}},
      {"NUL bytes only", std::string("\0\0", 2), {}},
  };
  const zarn_test::time_limit limit(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    std::vector<std::string> words;
    string w;
    // At most one more attempt than words expected: a stream that never
    // fails shows up as an extra word, not as a loop.
    while (words.size() <= c.words.size() && in >> w) words.push_back(std_of(w));
    // Comparing whole vectors also catches the one surplus word the loop lets through.
    EXPECT_EQ(words, c.words);
    EXPECT_TRUE(in.fail());
    in.clear();
    // Even after the failed last attempt the buffer must be used up, so no NUL bytes may be left
    // at the end.
    EXPECT_EQ(in.rdbuf()->in_avail(), 0) << "input left unread";
  }
}

TEST(StringReading, ExtractionOnStandardInputStopsAtANewline) {
  std::istringstream in("\n\nabc def\n");
  // std::cin itself is needed, since the words are read differently there from the string streams
  // above. It borrows the buffer of in, which must outlive the exchange, and the old buffer is
  // kept for restoring.
  std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
  string first("x");
  string second("x");
  string third("x");
  std::cin >> first >> second >> third;
  // Saved before the buffer is put back, because rdbuf with an argument resets the stream state.
  // The restoring also comes before the checks, so later tests find std::cin as it was.
  const bool good = std::cin.good();
  std::cin.rdbuf(saved);
  std::cin.clear();
  EXPECT_TRUE(good);
  // The initial "x" shows that the empty word was really stored. Two newlines lead the input, yet
  // only one empty word comes out: the next extraction already gives "abc".
  EXPECT_EQ(std_of(first), "") << "an empty line gives an empty word";
  EXPECT_EQ(std_of(second), "abc");
  EXPECT_EQ(std_of(third), "def");
}

TEST(StringMapKey, IsRefused) {
  throwing_handler errors;
  try {
    (void)zarn::map_key_number(string("k"));
    FAIL() << "no report";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(e.number, 1);
    // A string as a map key compiles but is refused at run time with this report, here turned into
    // an exception by the throwing handler.
    EXPECT_EQ(text_before_suffix(e.message, "_string"), "map<I,E>: Index type I=string not allowed.");
  }
}

TEST(StringCharacters, IsWhiteIsStandardWhiteSpace) {
  for (char c : {' ', '\t', '\n', '\r', '\v', '\f'}) EXPECT_TRUE(zarn::is_white(c)) << static_cast<int>(c);
  // The last two bytes are negative where char is signed, so they check that is_white copes with
  // such values; A0, the no-break space of Latin-1, does not count as white either.
  for (char c : {'a', '0', '\0', '\xA0', '\xFF'}) EXPECT_FALSE(zarn::is_white(c)) << static_cast<int>(c);
}

}  // namespace
