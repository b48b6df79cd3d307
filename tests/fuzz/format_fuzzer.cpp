// SPDX-License-Identifier: MIT
// The printf-style string constructor beside snprintf. Two halves, chosen by
// the first byte:
// - a format from the input bytes through runtime_format, with arguments of
//   one of several fixed type lists (values from the input): a format that
//   the check accepts must give exactly snprintf's text (up to a NUL that %c
//   may put in), one that it refuses must be reported once and give "";
// - literal formats, checked at compile time, with argument values from the
//   input (numbers of every kind, texts long enough to pass the stack buffer).
// A crash, a sanitizer report or a wrong text fails; a refused format is not
// a failure. Formats with a width or precision of more than four digits, or
// a * one fed from an unbounded int, are left out: they only make long runs
// of blanks.
#include <zarn/runtime.h>
#include <zarn/string.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

using zarn_fuzz::expect;
using zarn_fuzz::fuzz_input;
using zarn_fuzz::quoted;

int reports = 0;
void counting_handler(int number, const char*) {
  if (number > 0) ++reports;
}

// What snprintf gives for format and args, up to its first NUL; empty when it
// fails (an encoding error).
template <class... Args>
std::string reference(const char* format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);  // NOLINT: the format is checked first
  if (n < 0) return "";
  std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
  std::snprintf(buffer.data(), buffer.size(), format, args...);  // NOLINT
  return std::string(buffer.data());
}

void same(const zarn::string& z, const std::string& want, const char* what) {
  const std::string got(z.characters(), static_cast<std::size_t>(z.length()));
  expect(got == want && std::strlen(z.characters()) == want.size(), what,
         "zarn " + quoted(got) + "\nsnprintf " + quoted(want));
}

// A run-time format with the arguments args.
template <class... Args>
void run_time_format(const std::string& format, Args... args) {
  reports = 0;
  const zarn::string z(zarn::runtime_format(format.c_str()), args...);
  constexpr std::array<zarn::detail::printf_type, sizeof...(Args)> types{zarn::detail::printf_type_of<Args>()...};
  const zarn::detail::printf_check check =
      zarn::detail::check_printf_format(format.c_str(), types.data(), static_cast<int>(sizeof...(Args)));
  if (check.problem != zarn::detail::printf_problem::none) {
    expect(reports == 1 && z.length() == 0, "refused format", quoted(format));
    return;
  }
  expect(reports == 0, "accepted format reported", quoted(format));
  same(z, reference(format.c_str(), args...), ("format " + quoted(format)).c_str());
}

// True when a run of digits in format is longer than four.
bool has_long_number(const std::string& format) {
  int run = 0;
  for (const char c : format) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

double any_double(fuzz_input& in) {
  switch (in.below(6)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return -std::numeric_limits<double>::infinity();
    case 2:
      return static_cast<double>(static_cast<std::int32_t>(in.word())) / 7.0;
    default: {
      std::uint64_t bits = static_cast<std::uint64_t>(in.word()) << 32 | in.word();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  zarn::set_error_handler(counting_handler);
  const int half = in.below(2);
  const int list = in.below(12);
  const int i1 = static_cast<int>(in.word());
  const int i2 = in.below(2001) - 1000;  // also a width or precision
  const long l1 = static_cast<long>(static_cast<std::uint64_t>(in.word()) << 32 | in.word());
  const double d1 = any_double(in);
  const std::string t1 = [&] {
    std::string t = in.text(255);
    if (in.flag()) t += std::string(static_cast<std::size_t>(in.below(700)), 'x');  // beyond the stack buffer
    return t.substr(0, t.find('\0'));
  }();
  const char* text = t1.c_str();

  if (half == 0) {
    const std::string format = in.rest();
    if (format.find('\0') != std::string::npos || has_long_number(format)) return 0;
    // A * width or precision only where every int argument is a small one.
    if (format.find('*') != std::string::npos && list != 8) return 0;
    const wchar_t wide[] = L"wide \u00e9";
    switch (list) {
      case 0:
        run_time_format(format, i1);
        break;
      case 1:
        run_time_format(format, i1, i2);
        break;
      case 2:
        run_time_format(format, l1);
        break;
      case 3:
        run_time_format(format, d1);
        break;
      case 4:
        run_time_format(format, text);
        break;
      case 5:
        run_time_format(format, static_cast<unsigned>(i1), d1, text);
        break;
      case 6:
        run_time_format(format, static_cast<std::size_t>(l1), static_cast<long long>(i1));
        break;
      case 7:
        run_time_format(format, static_cast<const void*>(text), nullptr);
        break;
      case 8:
        run_time_format(format, i2, i2, d1);
        break;
      case 9:
        run_time_format(format, static_cast<char>(i1), static_cast<short>(i1), static_cast<unsigned char>(i2));
        break;
      case 10:
        run_time_format(format, wide, static_cast<std::wint_t>(i1 & 0x7f));
        break;
      default:
        run_time_format(format, static_cast<long double>(d1), text, i2);
        break;
    }
  } else {
    // Literal formats: checked when compiled, compared when run.
    const char* what = "literal format";
    switch (list) {
      case 0:
        same(zarn::string("%d|%i|%u|%x|%X|%o", i1, i1, i1, i1, i1, i1),
             reference("%d|%i|%u|%x|%X|%o", i1, i1, i1, i1, i1, i1), what);
        break;
      case 1:
        same(zarn::string("%*d|%-*d|%.*d", i2, i1, i2, i1, i2, i1), reference("%*d|%-*d|%.*d", i2, i1, i2, i1, i2, i1),
             what);
        break;
      case 2:
        same(zarn::string("%ld %lx %lu", l1, l1, l1), reference("%ld %lx %lu", l1, l1, l1), what);
        break;
      case 3:
        same(zarn::string("%f %e %g %a %.3f %10.2E", d1, d1, d1, d1, d1, d1),
             reference("%f %e %g %a %.3f %10.2E", d1, d1, d1, d1, d1, d1), what);
        break;
      case 4:
        same(zarn::string("[%s]", text), reference("[%s]", text), what);
        break;
      case 5:
        same(zarn::string("%s%s%s", text, text, text), reference("%s%s%s", text, text, text), what);
        break;
      case 6:
        same(zarn::string("%.*s|%-20s|%5.2s", i2, text, text, text),
             reference("%.*s|%-20s|%5.2s", i2, text, text, text), what);
        break;
      case 7:
        same(zarn::string("%c%c%c", i1, i1 >> 8, i1 >> 16), reference("%c%c%c", i1, i1 >> 8, i1 >> 16), what);
        break;
      case 8:
        same(zarn::string("%zu %lld %hhd %hd", static_cast<std::size_t>(l1), static_cast<long long>(l1), i1, i1),
             reference("%zu %lld %hhd %hd", static_cast<std::size_t>(l1), static_cast<long long>(l1), i1, i1), what);
        break;
      case 9:
        same(zarn::string("%p %p", static_cast<const void*>(text), nullptr),
             reference("%p %p", static_cast<const void*>(text), nullptr), what);
        break;
      case 10:
        same(zarn::string("%%%d%%%s%%", i2, text), reference("%%%d%%%s%%", i2, text), what);
        break;
      default:
        same(zarn::string("%*.*f", i2, i2 / 10, d1), reference("%*.*f", i2, i2 / 10, d1), what);
        break;
    }
  }
  zarn::set_error_handler(zarn::default_error_handler);
  return 0;
}
