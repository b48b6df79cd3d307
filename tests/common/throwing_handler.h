// SPDX-License-Identifier: MIT
// Test helpers: an error handler installed for a scope, and the text of a
// library report. The handler slot is process-wide, so every guard puts back
// the handler it found, and guards nest.
#pragma once

#include <zarn/runtime.h>

#include <string>

namespace zarn_test {

// Installs handler while it lives; the previous handler comes back on
// destruction.
class error_handler_scope {
 public:
  explicit error_handler_scope(zarn::error_handler_function handler) : previous_(zarn::get_error_handler()) {
    zarn::set_error_handler(handler);
  }
  ~error_handler_scope() { zarn::set_error_handler(previous_); }
  error_handler_scope(const error_handler_scope&) = delete;
  error_handler_scope& operator=(const error_handler_scope&) = delete;

 private:
  zarn::error_handler_function previous_;
};

// Library errors throw zarn_exception while it lives (warnings are printed
// and the call goes on).
class throwing_handler : public error_handler_scope {
 public:
  throwing_handler() : error_handler_scope(zarn::exception_error_handler) {}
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
