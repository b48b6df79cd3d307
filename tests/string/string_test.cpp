// SPDX-License-Identifier: MIT
// The reference-counted string: construction, sharing, append, output, errors.
#include <zarn/string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <sstream>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/system_allocator.h"
#include "common/throwing_handler.h"

namespace {

using zarn::string;
using zarn_test::text_before_suffix;
using zarn_test::throwing_handler;

// Bytes the thread manager has handed out and not yet got back. Only differences count: a test
// takes the value before and after a step, on the same thread.
std::uint64_t in_use() { return zarn::thread_manager().bytes_in_use(); }

// Checks the representation invariants of s.
void expect_sound(const string& s, const std::string& text) {
  // ASSERT_NE leaves only this helper, not the calling test, so a null representation is reported
  // once and the accessors below are not reached. ASSERT macros need a function returning void.
  ASSERT_NE(s.rep(), nullptr);
  EXPECT_EQ(s.length(), static_cast<int>(text.size()));
  // Ties the stored length to the terminator: length() must equal the distance to the first NUL.
  // The expected text must therefore hold no NUL itself.
  EXPECT_EQ(std::strlen(s.characters()), text.size());
  EXPECT_EQ(std::string(s.characters()), text);
  // Only a lower bound, because the caller may hold copies. Tests that know the exact count check
  // it themselves.
  EXPECT_GE(s.ref_count(), 1);
}

// The overloads a user reaches with each spelling.
static_assert(std::is_convertible_v<const char*, string>);
static_assert(!std::is_convertible_v<char, string>, "string(char) is explicit");
static_assert(std::is_constructible_v<string, int, char**>);
// Extra arguments after the text select the printf form; with the text alone, the string is taken
// literally.
static_assert(std::is_constructible_v<string, const char*, double>);
static_assert(std::is_constructible_v<string, const char*, const char*, int>);
static_assert(!std::is_constructible_v<string, const char*, string>, "a zarn string is no printf argument");
static_assert(!std::is_constructible_v<string, const char*, std::string>);

TEST(StringConstruction, PlainForms) {
  char a[] = "a";
  char bc[] = "bc";
  char* words[] = {a, bc};
  struct Case {
    const char* name;
    string s;
    std::string text;
  };
  // Each string() is a prvalue that initializes its member in place, without a copy. That is why
  // the loop may demand a count of exactly 1. In the word form every word is followed by a blank,
  // the last one too: {a, bc} gives "a bc ".
  const Case cases[] = {
      {"default", string(), ""},
      {"empty text", string(""), ""},
      {"text", string("hello"), "hello"},
      {"char", string('x'), "x"},
      {"NUL char", string('\0'), ""},
      {"high char", string('\xE4'), "\xE4"},
      {"no words", string(0, words), ""},
      {"two words", string(2, words), "a bc "},
      {"percent text is not formatted", string("100%% %d"), "100%% %d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_sound(c.s, c.text);
    EXPECT_EQ(c.s.ref_count(), 1);
  }
  // The empty text is never shared.
  string e1;
  string e2("");
  // Both strings are alive here, so different addresses mean two representations and not one chunk
  // used twice.
  EXPECT_NE(e1.rep(), e2.rep());
}

TEST(StringConstruction, PrintfForms) {
  const std::string long_word(2000, 'w');
  struct Case {
    const char* name;
    string s;
    std::string text;
  };
  // The widths 511 and 512 probe both sides of a length limit: "%511d" of 1 is 510 blanks and the
  // digit, "%512d" one blank more, and neither may be cut. A NUL produced by %c ends the text, so
  // "ab%cd" with 0 has length 2, not 4.
  const Case cases[] = {
      {"star width from x", string("%*d", 5, 42), "   42"},
      {"doubled percent after a conversion", string("%d%%", 7), "7%"},
      {"percent as a character", string("%c", '%'), "%"},
      {"time cell", string("    %5.3f sec", 1.5), "    1.500 sec"},
      {"float promoted", string("%.2f", 0.25f), "0.25"},
      {"location suffix", string(" (%s:%d)", "_string", 12), " (_string:12)"},
      {"text and numbers", string("%s@%s (%d)  ", "me", "host", -3), "me@host (-3)  "},
      {"unsigned and hex", string("%u %x", 4000000000u, 255u), "4000000000 ff"},
      {"511 characters", string("%511d", 1), std::string(510, ' ') + "1"},
      {"512 characters", string("%512d", 1), std::string(511, ' ') + "1"},
      {"long argument built whole", string("<%s>", long_word.c_str()), "<" + long_word + ">"},
      {"NUL character ends the text", string("ab%cd", 0), "ab"},
      {"read_int message", string("read_int: illegal input \"%c\"\n", 'x'), "read_int: illegal input \"x\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_sound(c.s, c.text);
  }
}

TEST(StringConstruction, NullTextIsReportedAndLeaksNothing) {
  throwing_handler errors;
  // Taken after the handler is in place and compared after the catch. The constructor throws, so
  // no destructor of s runs, and whatever it had allocated must already have been given back.
  const std::uint64_t before = in_use();
  // A typed null pointer selects the const char* constructor.
  const char* nothing = nullptr;
  try {
    string s(nothing);
    FAIL() << "no report";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(e.number, 1);
    EXPECT_EQ(text_before_suffix(e.message, "_string"), "string::str_dup: nil argument");
  }
  EXPECT_EQ(in_use(), before);
}

TEST(StringConstruction, NullTextWithReturningHandlerGivesEmpty) {
  // Static because a lambda without captures, which can be passed as a plain function pointer, can
  // still reach it. The reset below matters when the test is repeated in one process.
  static int reports = 0;
  reports = 0;
  zarn_test::error_handler_scope counting([](int number, const char*) { reports += number; });
  const char* nothing = nullptr;
  string s(nothing);
  char* copy = string::str_dup(nothing);
  // The handler adds the error number, which is 1 for this error, so 1 + 1 = 2 means one report
  // from the constructor and one from str_dup.
  EXPECT_EQ(reports, 2);
  expect_sound(s, "");
  EXPECT_STREQ(copy, "");
  // Even the empty result is a fresh array that the caller owns.
  delete[] copy;
}

TEST(StringClassLevel, DupAndCat) {
  // str_dup and str_cat return arrays made with new[], and the caller must free them with
  // delete[]; unique_ptr<char[]> does so.
  std::unique_ptr<char[]> dup(string::str_dup("abc"));
  EXPECT_STREQ(dup.get(), "abc");
  std::unique_ptr<char[]> cat(string::str_cat("ab", "cde"));
  EXPECT_STREQ(cat.get(), "abcde");
  const char* words[] = {"a", "bc", ""};
  std::unique_ptr<char[]> none(string::str_cat(0, words));
  EXPECT_STREQ(none.get(), "");
  std::unique_ptr<char[]> three(string::str_cat(3, words));
  // Each word brings a blank after it, also the empty one: "a " + "bc " + " " ends in two blanks.
  EXPECT_STREQ(three.get(), "a bc  ");

  // Installed only here, so the calls above ran under the handler that was set before.
  throwing_handler errors;
  try {
    delete[] string::str_dup(nullptr);
    FAIL() << "no report";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(text_before_suffix(e.message, "_string"), "string::str_dup: nil argument");
  }
}

TEST(StringSharing, CopyAndAssignmentShareWithoutAllocating) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  string s("shared text");
  const std::uint64_t before = in_use();
  {
    string t(s);
    EXPECT_EQ(t.rep(), s.rep());
    EXPECT_EQ(s.ref_count(), 2);
    string u("other");
    // Taken while u still has its own representation. The assignment must free exactly that one
    // and allocate nothing, which brings the total back to the value of before.
    const std::uint64_t with_u = in_use();
    u = s;  // u's old representation goes
    EXPECT_EQ(u.rep(), s.rep());
    EXPECT_EQ(s.ref_count(), 3);
    EXPECT_EQ(in_use(), with_u - sizeof(zarn::string_rep));
    EXPECT_EQ(in_use(), before);
  }
  EXPECT_EQ(s.ref_count(), 1);
  EXPECT_EQ(in_use(), before);
  expect_sound(s, "shared text");
}

TEST(StringSharing, SelfAssignmentAndSelfAppend) {
  string s("ab");
  const zarn::string_rep* rep = s.rep();
  string& alias = s;
  s = alias;
  EXPECT_EQ(s.rep(), rep);
  EXPECT_EQ(s.ref_count(), 1);
  expect_sound(s, "ab");
  // The appended text is the very text being replaced, so it must be read before the old
  // representation is let go: "ab" becomes "abab", then "abababab".
  s += alias;
  expect_sound(s, "abab");
  s += s;
  expect_sound(s, "abababab");
  EXPECT_EQ(s.ref_count(), 1);
}

TEST(StringSharing, AppendGivesTheAppenderANewRepresentation) {
  string s("text");
  string t;
  t = s;
  const zarn::string_rep* old = s.rep();
  EXPECT_EQ(s.ref_count(), 2);
  s += string("x");
  // t still holds the old representation, so its address cannot have been used again for the new
  // one.
  EXPECT_NE(s.rep(), old);
  EXPECT_EQ(s.ref_count(), 1);
  EXPECT_EQ(t.rep(), old);
  EXPECT_EQ(t.ref_count(), 1);
  expect_sound(s, "textx");
  expect_sound(t, "text");

  // Even a sole holder gets a new representation.
  const zarn::string_rep* sole = s.rep();
  s += "";
  // Nobody else holds the old representation here. The addresses differ only if the new one is
  // made before the old one is released; otherwise the same chunk could come back and the check
  // would fail.
  EXPECT_NE(s.rep(), sole);
  expect_sound(s, "textx");
}

TEST(StringSharing, IndexWriteCopiesOnWrite) {
  string s("abc");
  string t = s;
  const zarn::string_rep* shared = s.rep();
  // The const reference selects the reading operator[]. Indexing s itself selects the writable
  // one, which gives up sharing.
  const string& cs = s;
  EXPECT_EQ(cs[1], 'b');
  EXPECT_EQ(s.rep(), shared) << "read access through const keeps sharing";
  // s moves to a private copy before the write lands, so t keeps the old representation as its
  // sole holder and still reads "abc".
  s[1] = 'X';
  EXPECT_NE(s.rep(), shared);
  EXPECT_EQ(t.rep(), shared);
  EXPECT_EQ(t.ref_count(), 1);
  expect_sound(s, "aXc");
  expect_sound(t, "abc");
  // A private representation is written in place.
  const zarn::string_rep* own = s.rep();
  s[0] = 'Y';
  EXPECT_EQ(s.rep(), own);
  expect_sound(s, "YXc");
}

TEST(StringSharing, MoveAssignmentExchanges) {
  string s("left");
  string t("right");
  const zarn::string_rep* right = t.rep();
  const std::uint64_t before = in_use();
  // The two representations change places: nothing is freed or allocated, and t ends up with
  // "left" instead of an empty text.
  s = std::move(t);
  EXPECT_EQ(s.rep(), right);
  EXPECT_EQ(in_use(), before);
  expect_sound(s, "right");
  expect_sound(t, "left");  // NOLINT: a moved-from string stays a valid text
}

TEST(StringAppend, Forms) {
  string a("ab");
  const string b("cd");
  struct Case {
    const char* name;
    string s;
    std::string text;
  };
  // The three copies start out sharing a's representation, so each append must leave a alone; the
  // checks after the loop confirm it.
  string with_char = a;
  with_char += 'z';
  string with_nul = a;
  // Appending a NUL adds no length: the text stays "ab" with length 2.
  with_nul += '\0';
  string with_text = a;
  with_text += "!?";
  const Case cases[] = {
      {"string + string", a + b, "abcd"},
      {"string + text", a + "xy", "abxy"},
      {"text + string", "xy" + a, "xyab"},
      {"empty + empty", string() + string(), ""},
      {"+= char", with_char, "abz"},
      {"+= NUL", with_nul, "ab"},
      {"+= text", with_text, "ab!?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_sound(c.s, c.text);
  }
  expect_sound(a, "ab");
  expect_sound(b, "cd");
}

TEST(StringOutput, WritesExactlyTheCharacters) {
  std::ostringstream out;
  // The bar shows that nothing follows the last text, and the empty string in the middle must
  // write nothing at all.
  out << string("ab") << string() << string("c d") << '|';
  EXPECT_EQ(out.str(), "abc d|");
}

TEST(StringStorage, RepresentationComesFromTheThreadManager) {
  ZARN_SKIP_WITH_SYSTEM_ALLOCATOR();
  const std::uint64_t before = in_use();
  {
    string s("x");
    // One string costs exactly one string_rep in the manager's count, for plain and formatted text
    // alike.
    EXPECT_EQ(in_use(), before + sizeof(zarn::string_rep));
    string t("%d", 5);
    EXPECT_EQ(in_use(), before + 2 * sizeof(zarn::string_rep));
  }
  EXPECT_EQ(in_use(), before);
}

// ---------------------------------------------------------------- standard bridges

static_assert(std::ranges::contiguous_range<const string>);
static_assert(std::ranges::sized_range<string>);
static_assert(std::is_same_v<std::ranges::range_value_t<string>, char>);
static_assert(std::is_same_v<std::ranges::iterator_t<string>, const char*>, "no write access through iterators");
// With the explicit constructors below, the conversions are one-sided: a string becomes a view
// implicitly, while a view or std::string must be turned into a string by name.
static_assert(std::is_nothrow_convertible_v<const string&, std::string_view>);
static_assert(std::is_constructible_v<string, std::string_view>);
static_assert(std::is_constructible_v<string, const std::string&>);
static_assert(!std::is_convertible_v<std::string_view, string>, "explicit, as std::string's");
static_assert(std::is_constructible_v<std::string, const string&>);

TEST(StringBridges, StandardAccessAgreesWithTheText) {
  const std::string long_text(300, 'q');
  for (const std::string& text : {std::string(""), std::string("a"), std::string("hello world"),
                                 std::string("\xE4\xFF high"), long_text}) {
    SCOPED_TRACE(text);
    string s(text.c_str());
    const string& c = s;
    EXPECT_EQ(s.size(), text.size());
    EXPECT_EQ(s.empty(), text.empty());
    // EXPECT_EQ on char pointers compares addresses, not texts, so c_str() and data() must return
    // the same storage as characters().
    EXPECT_EQ(s.c_str(), s.characters());
    EXPECT_EQ(s.data(), s.characters());
    EXPECT_EQ(s.c_str()[s.size()], '\0');
    EXPECT_EQ(c.end() - c.begin(), static_cast<std::ptrdiff_t>(text.size()));
    EXPECT_EQ(std::string(s.begin(), s.end()), text);
    std::string walked;
    for (char ch : c) walked += ch;
    EXPECT_EQ(walked, text);
#if defined(__cpp_lib_ranges)
    // Only the 300-character text contains a 'q', so the count is 300 there and 0 for the others.
    EXPECT_EQ(std::ranges::count(s, 'q'), std::ranges::count(text, 'q'));
#else  // a standard library without the range algorithms (libc++ 14)
    EXPECT_EQ(std::count(s.begin(), s.end(), 'q'), std::count(text.begin(), text.end(), 'q'));
#endif
    const std::string_view view = s;
    EXPECT_EQ(view, text);
    EXPECT_EQ(view.data(), s.characters()) << "a view, not a copy";
    EXPECT_EQ(std::string(s), text);
    EXPECT_EQ(s.ref_count(), 1) << "reading shares nothing and copies nothing";
  }
}

TEST(StringBridges, ConstructionFromAView) {
  const char buffer[] = "abcdef";
  const std::string owner("xyz");
  struct Case {
    const char* name;
    std::string_view from;
    std::string text;
  };
  // Views need not end in a NUL: buffer + 1 with length 3 is followed by 'e', so the constructor
  // must stop by length and give "bcd". The literals with a NUL inside pass their length, since
  // the one-argument constructor would stop at the first NUL.
  const Case cases[] = {
      {"empty", std::string_view(), ""},
      {"whole", std::string_view("abc"), "abc"},
      {"a view inside a longer text", std::string_view(buffer + 1, 3), "bcd"},
      {"a NUL ends the text", std::string_view("ab\0cd", 5), "ab"},
      {"only a NUL", std::string_view("\0", 1), ""},
      {"std::string", owner, "xyz"},
  };
  // The cases hold only views, so no zarn string exists yet. All those made below are gone again
  // before the final check.
  const std::uint64_t before = in_use();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const string s(c.from);
    expect_sound(s, c.text);
    EXPECT_EQ(s.ref_count(), 1);
  }
  EXPECT_EQ(string(owner), "xyz");
  EXPECT_EQ(in_use(), before);
}

// Every comparison with a string_view gives what std::string_view gives, in
// either order; a view holding a NUL is compared whole.
TEST(StringBridges, ComparisonWithAViewIsThatOfStringView) {
  // The bytes above 127 check the sign of char: '\xE4' is 228 as unsigned char and sorts after 'a'
  // (97), but would be -28 as signed char and sort before it.
  std::vector<std::string> texts{"", "a", "b", "ab", "ba", "aa", "abc", "\xE4", "a\xE4", "A"};
  std::vector<std::string> views = texts;
  // These go only into views, because s is built through c_str() and cannot hold a NUL. Against
  // "ab\0" the string "ab" is a shorter prefix, so it is less and not equal; a strcmp would call
  // them equal.
  views.push_back(std::string("ab\0", 3));
  views.push_back(std::string("\0", 1));
  for (const std::string& x : texts)
    for (const std::string& y : views) {
      SCOPED_TRACE(testing::PrintToString(x) + " vs " + testing::PrintToString(y));
      const string s(x.c_str());
      const std::string_view a = x;
      const std::string_view b = y;
      EXPECT_EQ(s == b, a == b);
      EXPECT_EQ(b == s, b == a);
      EXPECT_EQ(s != b, a != b);
      // string_view's <=> is compare() <=> 0 (written out: libc++ 14 has no <=> for views).
      EXPECT_EQ(s <=> b, a.compare(b) <=> 0);
      EXPECT_EQ(b <=> s, b.compare(a) <=> 0);
      EXPECT_EQ(s < b, a < b);
      EXPECT_EQ(b < s, b < a);
      // string_view::compare promises only a sign, so it is reduced to -1, 0 or 1, the exact
      // values demanded of zarn::compare.
      EXPECT_EQ(zarn::compare(s, b), a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0));
      EXPECT_EQ(s == y, a == b) << "a std::string compares through its view";
    }
}

}  // namespace
