// SPDX-License-Identifier: MIT
// Compiled (never run) by the printf_format_compile tests, once per case: the
// case matching_forms must compile without a warning, every other case must
// fail to compile with the diagnostic its test names.
#include <zarn/string.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Exactly one branch is compiled, chosen by the CASE_ macro on the command line. Nothing calls
// this function, and without maybe_unused the warning about that would spoil the case that must
// compile cleanly.
[[maybe_unused]] zarn::string format_case(const std::string& run_time_format) {
  (void)run_time_format;
#if defined(CASE_matching_forms)
  int i = 0;
  const zarn::string parts[] = {
      zarn::string("%d %u %x %c %hd %hhu", 1, 2u, 3, 'c', short{4}, static_cast<unsigned char>(5)),
      zarn::string("%ld %lld %zu %td %jd", 1L, 2LL, sizeof i, std::ptrdiff_t{3}, std::intmax_t{4}),
      zarn::string("%5.3f %e %g %Lf %f", 1.5, 2.0, 3.0f, 4.0L, 5.0),
      zarn::string("%s %-8s %p %p %ls", "t", run_time_format.c_str(), &i, nullptr, L"w"),
      zarn::string("%*.*f %%", 8, 2, 1.25),
      zarn::string(" (%s:%d)", "_string", __LINE__),
      zarn::string(zarn::runtime_format(run_time_format.c_str()), 1),
  };
  // Returning an element keeps the array in use, so it draws no warning either.
  return parts[0];
#elif defined(CASE_text_for_int)
  return zarn::string("%s items", 42);
#elif defined(CASE_double_for_int)
  return zarn::string("%d", 1.5);
#elif defined(CASE_int_for_double)
  // Variadic arguments are not converted to fit the format, so the int 1 does not become 1.0.
  return zarn::string("%5.3f sec", 1);
#elif defined(CASE_int_for_long)
  return zarn::string("%ld", 1);
#elif defined(CASE_size_t_for_unsigned)
  return zarn::string("%u", sizeof(int));
#elif defined(CASE_missing_argument)
  return zarn::string("%d of %d", 1);
#elif defined(CASE_extra_argument)
  return zarn::string("%d", 1, 2);
#elif defined(CASE_percent_n)
  int written = 0;
  // The argument has the right type, int*, which shows that the conversion itself is refused.
  return zarn::string("%d%n", 1, &written);
#elif defined(CASE_positional)
  return zarn::string("%1$d", 1);
#elif defined(CASE_run_time_format_not_wrapped)
  // The same text is accepted in matching_forms, where runtime_format wraps it.
  return zarn::string(run_time_format.c_str(), 1);
#else
#error "no case chosen"
#endif
}

}  // namespace
