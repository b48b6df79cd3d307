// SPDX-License-Identifier: MIT
// The format check of the printf-style string constructor: what it accepts
// and refuses, the run-time form and its report. That a mismatched literal
// does not compile is checked by the printf_format_compile tests (CMake).
#include <zarn/string.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/throwing_handler.h"

namespace {

using zarn::string;
using zarn::detail::printf_check;
using zarn::detail::printf_problem;
using zarn_test::text_before_suffix;
using zarn_test::throwing_handler;

// Runs the checker on argument types alone: the caller lists them explicitly and no values are
// needed. Being constexpr, it serves both the static_asserts, where a wrong verdict stops the
// build, and the tables below, which report it by case name.
template <class... Args>
constexpr printf_check check(const char* format) {
  // One entry per argument in call order; an empty list gives an array of size 0, and the checker
  // gets the count separately.
  constexpr std::array<zarn::detail::printf_type, sizeof...(Args)> types{zarn::detail::printf_type_of<Args>()...};
  return zarn::detail::check_printf_format(format, types.data(), sizeof...(Args));
}

// The check runs at compile time.
static_assert(check<int>("%d").problem == printf_problem::none);
static_assert(check<int>("%s").problem == printf_problem::argument_mismatch);

enum plain_enum { plain_value = 3 };
// The underlying type decides the conversion: this enum needs %ld, where plain_enum is accepted by
// %d.
enum class long_enum : long { value = 4 };

TEST(PrintfFormat, CheckAcceptsWhatPrintfReadsCorrectly) {
  // The rows follow the default argument promotions: bool, char and short arrive as int and float
  // as double, so %d takes a bool and %.3e a float. Signed and unsigned types of one size are
  // interchangeable. Each star takes an int of its own before the value, so "%*.*f" needs three
  // arguments. The std::int64_t under %ld relies on that type being long, as on 64-bit Linux.
  const struct {
    const char* name;
    printf_check got;
  } cases[] = {
      {"no conversion", check<>("plain 100%% text")},
      {"int family", check<int, unsigned, int, unsigned, int, int>("%d %u %x %X %o %i")},
      {"promoted small integers", check<bool, char, short, unsigned char>("%d %c %hd %hhu")},
      {"signedness is free", check<unsigned, int>("%d %u")},
      {"long and long long", check<long, unsigned long, long long, std::int64_t>("%ld %lu %lld %ld")},
      {"size_t, ptrdiff_t, intmax_t", check<std::size_t, std::ptrdiff_t, std::intmax_t>("%zu %td %jd")},
      {"floating", check<double, float, double, long double>("%f %.3e %lg %Lf")},
      {"every floating conversion", check<double, double, double, double, double, double, double, double>(
                                        "%f %F %e %E %g %G %a %A")},
      {"texts", check<const char*, char*, const unsigned char*, const wchar_t*>("%s %s %s %ls")},
      {"pointers", check<int*, const char*, std::nullptr_t, void (*)()>("%p %p %p %p")},
      {"star width and precision", check<int, int, double>("%*.*f")},
      {"flags and digits", check<int, const char*>("%-+ #0'12d %-20.4s")},
      {"enums", check<plain_enum, long_enum>("%d %ld")},
      {"wide character", check<wchar_t>("%lc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.problem, printf_problem::none);
  }
}

TEST(PrintfFormat, CheckRefusesAndNamesTheFault) {
  // The number in each row depends on the fault. A mismatch names the argument: in "%d %ld" with
  // two ints it is 2. A star counts as taking an argument, so a double for the width in "%*d" is
  // fault 1. With too few arguments it is the first conversion left without one, with too many the
  // first argument left over, which is 1 for "%%" because that consumes nothing. A refused
  // conversion gives its own position, and a null format gives 0.
  const struct {
    const char* name;
    printf_check got;
    printf_problem problem;
    int argument;  // the argument or conversion at fault, from 1
  } cases[] = {
      {"text for an int", check<int>("%s items"), printf_problem::argument_mismatch, 1},
      {"int for a double", check<int>("%f"), printf_problem::argument_mismatch, 1},
      {"double for an int", check<double>("%d"), printf_problem::argument_mismatch, 1},
      {"int for a long", check<int, int>("%d %ld"), printf_problem::argument_mismatch, 2},
      {"size_t for an int", check<std::size_t>("%u"), printf_problem::argument_mismatch, 1},
      {"double for long double", check<double>("%Lf"), printf_problem::argument_mismatch, 1},
      {"int for a pointer", check<int>("%p"), printf_problem::argument_mismatch, 1},
      {"nullptr for a text", check<std::nullptr_t>("%s"), printf_problem::argument_mismatch, 1},
      {"wide text for a text", check<const wchar_t*>("%s"), printf_problem::argument_mismatch, 1},
      {"double for a star width", check<double, int>("%*d"), printf_problem::argument_mismatch, 1},
      {"conversion without argument", check<int>("%d and %d"), printf_problem::too_few_arguments, 2},
      {"star without argument", check<>("%*d"), printf_problem::too_few_arguments, 1},
      {"argument without conversion", check<int, int>("%d"), printf_problem::too_many_arguments, 2},
      {"percent percent takes nothing", check<int>("%%"), printf_problem::too_many_arguments, 1},
      {"%n writes through its argument", check<int*>("%n"), printf_problem::refused_conversion, 1},
      {"positional argument", check<int>("%1$d"), printf_problem::refused_conversion, 1},
      {"unknown conversion", check<int>("%d %y"), printf_problem::refused_conversion, 2},
      {"format ends in a conversion", check<int>("%d %"), printf_problem::refused_conversion, 2},
      {"format ends after a modifier", check<long>("%l"), printf_problem::refused_conversion, 1},
      {"L on an integer", check<long>("%Ld"), printf_problem::refused_conversion, 1},
      {"h on a text", check<const char*>("%hs"), printf_problem::refused_conversion, 1},
      {"null format", check<int>(nullptr), printf_problem::null_format, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.problem, c.problem);
    // The position is checked along with the kind, because the run-time report prints it in its
    // message.
    EXPECT_EQ(c.got.argument, c.argument);
  }
}

// An enum argument prints its value, scoped or not, whatever its underlying
// type: a narrow scoped enum goes through the variadic call as its
// underlying type, promoted as that type would be.
enum class small_enum : unsigned char { value = 200 };
// 60000 does not fit a signed 16-bit type; read as one it would print -5536, so the test notices a
// wrong promotion.
enum class short_enum : unsigned short { value = 60000 };
// The counterpart of small_enum: -56 and 200 share the same eight bits, so only the signedness of
// the underlying type tells them apart.
enum class signed_enum : signed char { value = -56 };

TEST(PrintfFormat, EnumArgumentsPrintTheirValues) {
  // Each row formats its text while the table is built, so the literal formats here pass the
  // compile-time check as well; the last row takes the run-time path.
  const struct {
    const char* name;
    string got;
    const char* expected;
  } cases[] = {
      {"unsigned char, %d", string("%d", small_enum::value), "200"},
      {"unsigned char, %u", string("%u", small_enum::value), "200"},
      {"unsigned short, %u", string("%u", short_enum::value), "60000"},
      {"signed char, %d", string("%d", signed_enum::value), "-56"},
      {"long", string("%ld", long_enum::value), "4"},
      {"unscoped", string("%d", plain_value), "3"},
      {"among others", string("%s %d %u %c", "x", small_enum::value, short_enum::value, 'y'), "x 200 60000 y"},
      {"run-time format", string(zarn::runtime_format(std::string("<%d>").c_str()), small_enum::value), "<200>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.got.characters(), c.expected);
  }
}

// A run-time format that matches gives what snprintf gives.
TEST(PrintfFormat, RuntimeFormatThatMatchesIsFormatted) {
  // Held in a std::string, so it can reach the constructor only through runtime_format.
  std::string format = "%s=%5.2f (%ld)";  // known only at run time
  const string s(zarn::runtime_format(format.c_str()), "pi", 3.14159, 42L);
  char expected[64];
  // The same format and arguments go to snprintf, which gives "pi= 3.14 (42)": the width of 5 puts
  // a blank before 3.14.
  std::snprintf(expected, sizeof expected, "%s=%5.2f (%ld)", "pi", 3.14159, 42L);
  EXPECT_STREQ(s.characters(), expected);
  // runtime_format takes a zarn string as well as a character pointer.
  const string zarn_format("<%d>");
  EXPECT_STREQ(string(zarn::runtime_format(zarn_format), 7).characters(), "<7>");
}

TEST(PrintfFormat, RuntimeMismatchIsReported) {
  // All three formats are used with the single int 42: the first has the wrong type, the second
  // runs out of arguments at conversion 2, and the third is refused whatever the argument.
  const struct {
    std::string format;
    const char* message;
  } cases[] = {
      {"%s items", "string::string: argument 1 does not match its conversion in the format \"%s items\"."},
      {"%d of %d", "string::string: conversion 2 of the format \"%d of %d\" has no argument."},
      {"%n", "string::string: conversion 1 of the format \"%n\" is refused or unfinished."},
  };
  throwing_handler errors;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // Taken before the constructor runs and compared after the exception has left it, so memory
    // kept by a half-built string would show as a difference.
    const std::uint64_t before = zarn::thread_manager().bytes_in_use();
    try {
      string s(zarn::runtime_format(c.format.c_str()), 42);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the
      // remaining formats run.
      ADD_FAILURE() << "no report; text " << s.characters();
    } catch (const zarn::zarn_exception& e) {
      EXPECT_EQ(e.number, 1);
      EXPECT_EQ(text_before_suffix(e.message, "_string"), c.message);
    }
    EXPECT_EQ(zarn::thread_manager().bytes_in_use(), before);
  }
  try {
    // The cast gives the null the type const char*, as in the calls above. The report is a message
    // of its own, without an argument number.
    string s(zarn::runtime_format(static_cast<const char*>(nullptr)), 1);
    ADD_FAILURE() << "no report";
  } catch (const zarn::zarn_exception& e) {
    EXPECT_EQ(text_before_suffix(e.message, "_string"), "string::string: nil format.");
  }
}

TEST(PrintfFormat, RuntimeMismatchWithReturningHandlerGivesEmpty) {
  // Static because the handler lambda captures nothing and can reach only variables of static
  // storage. The assignment below resets it, since the initializer runs once even when the test is
  // repeated in one process.
  static int reports = 0;
  reports = 0;
  // This handler returns instead of throwing, so the constructor has to carry on and leave a
  // usable, empty string. The handler adds up error numbers; both reports carry number 1, so two
  // of them make 2.
  zarn_test::error_handler_scope counting([](int number, const char*) { reports += number; });
  std::string format = "%s items";
  string s(zarn::runtime_format(format.c_str()), 42);
  // Here "x" fits %s and the 1 is left over, so this is the case of too many arguments.
  string extra(zarn::runtime_format(format.c_str()), "x", 1);
  EXPECT_EQ(reports, 2);
  EXPECT_STREQ(s.characters(), "");
  EXPECT_EQ(s.length(), 0);
  EXPECT_EQ(extra.length(), 0) << "an argument without conversion is refused too";
}

}  // namespace
