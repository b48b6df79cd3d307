// SPDX-License-Identifier: MIT
// Internals of the printf-style string constructor: the check that a printf
// format matches the types of its arguments. The same constexpr check runs at
// compile time for a literal format (zarn::printf_format) and at run time for
// a format given through zarn::runtime_format. Not part of the public
// interface; <zarn/string.h> includes it.
//
// "Matches" means that printf reads every argument as what it is: each
// conversion takes one argument (two or three with * width and precision)
// whose kind, after the default argument promotions, is the one the
// conversion and its length modifier name, and whose size is the size that
// modifier names. Signedness is free (%u of an int and %d of an unsigned
// are read correctly), as are the flags, the width and the precision digits.
// Refused whatever the arguments: %n (it writes through its argument),
// positional arguments (%1$d), unknown conversions and a format that ends
// inside a conversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <type_traits>

namespace zarn::detail {

// What printf can make of one argument after the default promotions.
enum class printf_kind : unsigned char {
  integer,        // bool, characters, integers and enums (size after promotion)
  floating,       // float (promoted) and double
  long_floating,  // long double
  char_text,      // pointer to char, signed char or unsigned char
  wide_text,      // pointer to wchar_t
  pointer,        // any other pointer
  null_pointer,   // nullptr
};

struct printf_type {
  printf_kind kind;
  unsigned char size;  // bytes, for integer
};

// The value passed through "..." for an argument x: an enum as its
// underlying type, which the call then promotes as it promotes any integer
// (a scoped enum itself is passed unpromoted, so a narrow one would be read
// from bytes it never set); anything else as it is.
template <class T>
constexpr auto printf_value(T x) noexcept {
  if constexpr (std::is_enum_v<T>)
    return static_cast<std::underlying_type_t<T>>(x);
  else
    return x;
}

template <class T>
consteval printf_type printf_type_of() {
  if constexpr (std::is_enum_v<T>) {
    return printf_type_of<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    return {printf_kind::integer, sizeof(decltype(+T()))};  // unary + promotes
  } else if constexpr (std::is_same_v<T, long double>) {
    return {printf_kind::long_floating, 0};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {printf_kind::floating, 0};
  } else if constexpr (std::is_null_pointer_v<T>) {
    return {printf_kind::null_pointer, 0};
  } else {
    static_assert(std::is_pointer_v<T>, "a printf argument is a number, a pointer or an enum");
    using pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (std::is_same_v<pointee, char> || std::is_same_v<pointee, signed char> ||
                  std::is_same_v<pointee, unsigned char>)
      return {printf_kind::char_text, 0};
    else if constexpr (std::is_same_v<pointee, wchar_t>)
      return {printf_kind::wide_text, 0};
    else
      return {printf_kind::pointer, 0};
  }
}

enum class printf_problem : unsigned char {
  none,
  null_format,
  too_few_arguments,     // a conversion has no argument left
  too_many_arguments,    // arguments remain after the last conversion
  argument_mismatch,     // an argument is not what its conversion reads
  refused_conversion,    // %n, %1$d, an unknown or an unfinished conversion
};

struct printf_check {
  printf_problem problem = printf_problem::none;
  int argument = 0;  // the argument (from 1) or conversion (from 1) at fault
};

// Checks format against the argument types types[0 .. n - 1].
constexpr printf_check check_printf_format(const char* format, const printf_type* types, int n) noexcept {
  if (format == nullptr) return {printf_problem::null_format, 0};
  enum class length { none, hh, h, l, ll, j, z, t, big_l };
  int used = 0;        // arguments taken so far
  int conversion = 0;  // conversions seen so far
  printf_check fault;
  // Takes the next argument for a conversion that reads kind (of size bytes,
  // for an integer); false with fault set when there is none or it differs.
  auto take = [&](printf_kind kind, int size) {
    if (used == n) {
      fault = {printf_problem::too_few_arguments, conversion};
      return false;
    }
    const printf_type t = types[used];
    const bool fits = kind == printf_kind::pointer
                          ? t.kind == printf_kind::pointer || t.kind == printf_kind::char_text ||
                                t.kind == printf_kind::wide_text || t.kind == printf_kind::null_pointer
                          : t.kind == kind && (kind != printf_kind::integer || t.size == size);
    if (!fits) {
      fault = {printf_problem::argument_mismatch, used + 1};
      return false;
    }
    ++used;
    return true;
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') continue;
    ++f;
    if (*f == '%') continue;
    ++conversion;
    const printf_check refused{printf_problem::refused_conversion, conversion};
    while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0' || *f == '\'') ++f;
    if (*f == '*') {
      if (!take(printf_kind::integer, sizeof(int))) return fault;
      ++f;
    } else {
      while (is_digit(*f)) ++f;
      if (*f == '$') return refused;  // positional arguments
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        if (!take(printf_kind::integer, sizeof(int))) return fault;
        ++f;
      } else {
        while (is_digit(*f)) ++f;
      }
    }
    length m = length::none;
    switch (*f) {
      case 'h':
        m = f[1] == 'h' ? length::hh : length::h;
        break;
      case 'l':
        m = f[1] == 'l' ? length::ll : length::l;
        break;
      case 'j':
        m = length::j;
        break;
      case 'z':
        m = length::z;
        break;
      case 't':
        m = length::t;
        break;
      case 'L':
        m = length::big_l;
        break;
      default:
        break;
    }
    f += m == length::none ? 0 : (m == length::hh || m == length::ll ? 2 : 1);
    switch (*f) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        // hh and h read an int too: char and short arrive promoted.
        int size = sizeof(int);
        if (m == length::l) size = sizeof(long);
        if (m == length::ll) size = sizeof(long long);
        if (m == length::j) size = sizeof(std::intmax_t);
        if (m == length::z) size = sizeof(std::size_t);
        if (m == length::t) size = sizeof(std::ptrdiff_t);
        if (m == length::big_l) return refused;
        if (!take(printf_kind::integer, size)) return fault;
        break;
      }
      case 'c':
        if (m != length::none && m != length::l) return refused;
        if (!take(printf_kind::integer, m == length::l ? sizeof(std::wint_t) : sizeof(int))) return fault;
        break;
      case 's':
        if (m != length::none && m != length::l) return refused;
        if (!take(m == length::l ? printf_kind::wide_text : printf_kind::char_text, 0)) return fault;
        break;
      case 'p':
        if (m != length::none) return refused;
        if (!take(printf_kind::pointer, 0)) return fault;
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (m != length::none && m != length::l && m != length::big_l) return refused;  // l has no effect
        if (!take(m == length::big_l ? printf_kind::long_floating : printf_kind::floating, 0)) return fault;
        break;
      default:  // %n, unknown conversions, and the end of the format
        return refused;
    }
  }
  if (used != n) return {printf_problem::too_many_arguments, used + 1};
  return {};
}

// Non-constexpr on purpose: reaching one of them in the compile-time check
// makes the format's initialisation fail, and its name is the diagnostic.
void printf_format_has_a_conversion_without_argument();
void printf_format_has_arguments_without_conversion();
void printf_format_argument_does_not_match_its_conversion();
void printf_format_uses_a_refused_or_unfinished_conversion();
void printf_format_is_null();

// A format given through runtime_format: checked when the string is made.
struct runtime_format_text {
  const char* text;
};

template <class... Args>
class basic_printf_format {
 public:
  // A format known at compile time, checked at compile time: a mismatch
  // does not compile. The format must be a constant expression (a literal);
  // any other goes through runtime_format.
  template <class S>
    requires std::is_convertible_v<const S&, const char*>
  consteval basic_printf_format(const S& format)  // NOLINT: implicit by design
      : text_(format), check_(check_printf_format(text_, types_.data(), sizeof...(Args))) {
    switch (check_.problem) {
      case printf_problem::none:
        break;
      case printf_problem::null_format:
        printf_format_is_null();
        break;
      case printf_problem::too_few_arguments:
        printf_format_has_a_conversion_without_argument();
        break;
      case printf_problem::too_many_arguments:
        printf_format_has_arguments_without_conversion();
        break;
      case printf_problem::argument_mismatch:
        printf_format_argument_does_not_match_its_conversion();
        break;
      case printf_problem::refused_conversion:
        printf_format_uses_a_refused_or_unfinished_conversion();
        break;
    }
  }
  // A format known only at run time: checked here, the outcome reported
  // when the string is made.
  basic_printf_format(runtime_format_text format) noexcept  // NOLINT: implicit by design
      : text_(format.text), check_(check_printf_format(text_, types_.data(), sizeof...(Args))) {}

  const char* text() const noexcept { return text_; }
  printf_check check() const noexcept { return check_; }

 private:
  static constexpr std::array<printf_type, sizeof...(Args)> types_{printf_type_of<Args>()...};
  const char* text_;
  printf_check check_;
};

}  // namespace zarn::detail
