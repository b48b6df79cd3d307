// Test helper: library errors throw zarn_exception while an object lives.
#pragma once

#include <zarn/runtime.h>

#include <string>

namespace zarn_test {

class throwing_errors {
 public:
  throwing_errors() { zarn::set_error_handler(zarn::exception_error_handler); }
  ~throwing_errors() { zarn::set_error_handler(zarn::default_error_handler); }
  throwing_errors(const throwing_errors&) = delete;
  throwing_errors& operator=(const throwing_errors&) = delete;
};

// The message without its location suffix " (<unit>:<line>)", or "" when the
// message does not end in a suffix naming unit.
inline std::string text_before_suffix(const char* message, const std::string& unit) {
  std::string m(message);
  const std::string::size_type open = m.rfind(" (" + unit + ":");
  if (open == std::string::npos || m.back() != ')') return "";
  const std::string line = m.substr(open + unit.size() + 3, m.size() - 1 - (open + unit.size() + 3));
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) return "";
  return m.substr(0, open);
}

}  // namespace zarn_test
