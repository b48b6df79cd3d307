// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: the input bytes read as a stream of small
// choices, and the report of a mismatch. Reading past the end gives zeros, so
// every input, however short, is a complete program of operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zarn_fuzz {

// s as a C string literal: printable ASCII as it is, every other byte as \xNN.
inline std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') {
      q += c;
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", u);
      q += buffer;
    }
  }
  return q + "\"";
}

class fuzz_input {
 public:
  fuzz_input(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  bool empty() const noexcept { return pos_ >= size_; }
  std::size_t remaining() const noexcept { return empty() ? 0 : size_ - pos_; }

  std::uint8_t byte() noexcept { return empty() ? 0 : data_[pos_++]; }
  // A value in 0 .. n - 1 (n >= 1) from one byte, or two when n > 256.
  int below(int n) noexcept {
    const unsigned v = n > 256 ? static_cast<unsigned>(byte()) << 8 | byte() : byte();
    return static_cast<int>(v % static_cast<unsigned>(n));
  }
  bool flag() noexcept { return (byte() & 1) != 0; }
  // Four bytes as they come, little end first.
  std::uint32_t word() noexcept {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  // Up to max_length bytes: a length byte, then that many bytes.
  std::string text(int max_length) {
    const int n = below(max_length + 1);
    std::string s;
    for (int i = 0; i < n && !empty(); ++i) s.push_back(static_cast<char>(byte()));
    return s;
  }
  // The bytes not read yet.
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(data_) + (empty() ? size_ : pos_), remaining());
    pos_ = size_;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A disagreement with the reference: written to standard error, then abort(),
// which libFuzzer reports as a crash and keeps the input for.
[[noreturn]] inline void mismatch(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "\nfuzz mismatch: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void expect(bool condition, const char* what, const std::string& detail = "") {
  if (!condition) mismatch(what, detail);
}

}  // namespace zarn_fuzz
