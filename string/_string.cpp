// SPDX-License-Identifier: MIT
// The reference-counted string and its operations.
#include <zarn/string.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>

namespace zarn {

// The unit's name, in the location suffix of every report it makes.
constexpr const char* unit_name = "_string";

namespace {

// text_array refuses n >= max_length, so a text from its default limit has at most INT32_MAX - 1
// characters, and its array with the NUL at most INT32_MAX.
constexpr std::size_t max_length = INT32_MAX;  // string_rep::length is 32-bit

// isspace is defined only for EOF and the values of unsigned char. Without the cast a byte such as
// 0xE4 would arrive as a negative number where char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// memcpy that also takes the null data of an empty string_view.
void copy_bytes(char* to, const char* from, std::size_t n) {
  if (n != 0) std::memcpy(to, from, n);
}

// The reports of a character array that can't be had, named after the
// operation whose failure they report.
constexpr const char* dup_failure = "string::str_dup: out of memory";
constexpr const char* cat_failure = "string::str_cat: out of memory";

// Reports failure (one of the texts above); a handler that returns gets
// bad_alloc.
[[noreturn, gnu::cold, gnu::noinline]] void out_of_memory(const char* failure) {
  ZARN_REPORT(error_number::ordinary, unit_name, failure);
  throw std::bad_alloc();
}

// The limit of arrays that no string_rep takes over (the class-level
// functions' results): none.
constexpr std::size_t any_size = SIZE_MAX;

// A heap array (new[]) of n + 1 characters for a text of n characters. One
// that can't be had, or n >= limit, is reported as out_of_memory(failure).
char* text_array(std::size_t n, const char* failure, std::size_t limit = max_length) {
  // Even with any_size the test n < limit refuses SIZE_MAX, so n + 1 can't wrap to 0. The nothrow
  // form turns a failed allocation into the same null pointer as a refused length, and both end in
  // one report.
  char* p = n < limit ? new (std::nothrow) char[n + 1] : nullptr;
  if (p == nullptr) [[unlikely]]
    out_of_memory(failure);
  return p;
}

// Keeps the default limit, so string_rep can cast a length that got through here to 32 bits
// without loss.
char* dup_array(std::size_t n) { return text_array(n, dup_failure); }
char* cat_array(std::size_t n) { return text_array(n, cat_failure); }

// The view borrows the characters and holds no reference, so it is good only while the
// representation of s lives. Code that replaces the representation has to be done with the view
// first.
std::string_view view(const string& s) { return {s.characters(), static_cast<std::size_t>(s.length())}; }

// The separator test of next_field, split_into and count_fields.
bool is_separator(char c, char sep) { return sep == white_space_separator ? is_space(c) : c == sep; }

// -1, 0 or 1 over unsigned bytes; a proper prefix is the smaller.
int compare_bytes(std::string_view a, std::string_view b) {
  // memcmp compares as unsigned char, so 0xE4 sorts after 'z'. It is skipped for a common length
  // of 0, where a view's data may be null. For "ab" and "abc" the two common bytes are equal, and
  // the sizes 2 < 3 give -1.
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common != 0 ? std::memcmp(a.data(), b.data(), common) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Whether fmt holds exactly one %s conversion (flags, width and precision
// digits allowed) besides any %%: the only shape apply_format can fill safely.
bool holds_one_string_conversion(const char* fmt) {
  int conversions = 0;
  for (const char* f = fmt; *f != '\0'; ++f) {
    if (*f != '%') continue;
    ++f;
    // For %% f now stands on the second percent sign, and the loop's own step moves past it.
    if (*f == '%') continue;
    while (*f != '\0' && std::strchr("-+ #0", *f) != nullptr) ++f;
    while (std::isdigit(static_cast<unsigned char>(*f))) ++f;
    if (*f == '.') {
      ++f;
      while (std::isdigit(static_cast<unsigned char>(*f))) ++f;
    }
    // "%-10.3s" gets here on the 's' after its flag, width and precision. "%*s" stops on '*' and
    // "%ls" on 'l', which would ask for other arguments than the one char pointer supplied. A '%'
    // at the end stops on the NUL and returns here, before the loop's ++f could step beyond the
    // text.
    if (*f != 's') return false;
    ++conversions;
  }
  return conversions == 1;
}

// A new representation holding a followed by b, in an exact-size array.
string_rep* concat_rep(std::string_view a, std::string_view b) {
  // The unique_ptr owns the array until the representation exists. If new string_rep throws, the
  // array is freed; once the constructor has adopted it, release() keeps it from being deleted
  // twice.
  std::unique_ptr<char[]> text(cat_array(a.size() + b.size()));
  copy_bytes(text.get(), a.data(), a.size());
  copy_bytes(text.get() + a.size(), b.data(), b.size());
  text[a.size() + b.size()] = '\0';
  string_rep* r = new string_rep(text.get(), a.size() + b.size(), string_rep::adopt_tag{});
  text.release();
  return r;
}

}  // namespace

// ---------------------------------------------------------------- text_builder

namespace detail {

// Collects the characters of a new text: on the stack up to its inline size,
// then in a heap buffer that doubles. finish() makes an exact-size string.
class text_builder {
 public:
  text_builder() = default;
  // A copied data_ would point into the other builder's inline_ or at its heap array, which both
  // destructors would then delete.
  text_builder(const text_builder&) = delete;
  text_builder& operator=(const text_builder&) = delete;
  ~text_builder() {
    if (data_ != inline_) delete[] data_;
  }

  void append(const char* p, std::size_t n) {
    // Subtracting is free of wrap-around because size_ <= capacity_ holds throughout, while size_
    // + n could overflow for a huge n.
    if (n > capacity_ - size_) grow(n);
    copy_bytes(data_ + size_, p, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(char c) {
    if (size_ == capacity_) [[unlikely]]
      grow(1);
    data_[size_++] = c;
  }
  std::size_t size() const { return size_; }
  bool ends_with(char c) const { return size_ > 0 && data_[size_ - 1] == c; }
  // Needs size_ > 0, which ends_with(c) returning true guarantees; on an empty builder size_ would
  // wrap.
  void drop_last() { --size_; }

  // A new representation of exactly the collected characters.
  string_rep* finish_rep() const { return new string_rep(data_, size_); }
  // Copies the characters into a new array and leaves the builder as it was, so the spare room of
  // a doubled buffer doesn't stay with the string.
  string finish() const { return wrap(finish_rep()); }

  // A handle that takes over r (count 1).
  static string wrap(string_rep* r) { return string(r, string::adopt_tag{}); }
  // A string with its own representation of the n characters at p (no NUL).
  static string copy_of(const char* p, std::size_t n) { return wrap(new string_rep(p, n)); }
  static string copy_of(std::string_view s) { return copy_of(s.data(), s.size()); }

 private:
  // Takes the larger of the needed size and twice the old one. One character more than 256 gives
  // max(257, 512) = 512, while 1000 characters added to an empty builder give 1000 at once.
  // Doubling keeps the total copying proportional to the final length.
  [[gnu::noinline]] void grow(std::size_t extra) {
    std::size_t needed = size_ + extra;
    // At max_length the result would have no room left for its NUL, so growth ends here with a
    // report and not later in finish_rep.
    if (needed >= max_length) out_of_memory(cat_failure);
    std::size_t capacity = std::max(needed, std::min(2 * capacity_, max_length));
    // cat_array adds one for a terminator that the buffer doesn't hold, so capacity - 1 yields
    // exactly capacity characters. It runs before any member changes: if it throws, the builder
    // still owns its old buffer.
    char* data = cat_array(capacity - 1);
    std::memcpy(data, data_, size_);
    if (data_ != inline_) delete[] data_;
    data_ = data;
    capacity_ = capacity;
  }

  // Left uninitialised: only the first size_ characters of data_ count, and they have no
  // terminator, so a reader must go by size_.
  char inline_[256];
  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = sizeof inline_;
};

string_rep* format_rep(const char* format, ...) {
  if (format == nullptr) [[unlikely]]
    return new string_rep(static_cast<const char*>(nullptr));  // reports nil argument
  char buffer[format_limit];
  va_list args;
  va_start(args, format);
  // The result is the length of the whole text without its NUL, even when the buffer cuts it. n ==
  // format_limit therefore doesn't fit and takes the long way, while a negative n means a
  // formatting error and yields an empty text.
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < format_limit) {
    if (n < 0) return new string_rep('\0');
    // A %c of NUL may end the text early: a text holds no NUL.
    return new string_rep(buffer, ::strnlen(buffer, static_cast<std::size_t>(n)));
  }
  // Longer than the stack buffer: format again into a heap array of the size
  // the first pass reported, so the text arrives whole. The array comes
  // first, so no argument list is open should it throw.
  char* text = text_array(static_cast<std::size_t>(n), dup_failure, any_size);
  // Frees the array if the allocation of the representation throws, and also when a NUL shortens
  // the text and a smaller copy is returned in its place.
  std::unique_ptr<char[]> owner(text);
  // The first pass has used up the argument list, so it must be started anew.
  va_start(args, format);
  std::vsnprintf(text, static_cast<std::size_t>(n) + 1, format, args);
  va_end(args);
  std::size_t length = ::strnlen(text, static_cast<std::size_t>(n));
  if (length != static_cast<std::size_t>(n)) return new string_rep(text, length);  // exact size
  // text_array had no max_length limit here, but n is an int, so the length still fits
  // string_rep's 32-bit field.
  string_rep* r = new string_rep(text, length, string_rep::adopt_tag{});
  owner.release();
  return r;
}

string_rep* refused_format_rep(const char* format, printf_check check) {
  std::string message = "string::string: ";
  // Appended piece by piece: g++ 12 misreads "..." + std::string&& under -Wrestrict.
  std::string quoted;
  if (format != nullptr) quoted.append(1, '"').append(format).append(1, '"');
  // One number serves both wordings: the switch calls it a conversion or an argument, depending on
  // the problem.
  const std::string n = std::to_string(check.argument);
  switch (check.problem) {
    case printf_problem::none:
      break;
    case printf_problem::null_format:
      message += "nil format";
      break;
    case printf_problem::too_few_arguments:
      message += "conversion " + n + " of the format " + quoted + " has no argument";
      break;
    case printf_problem::too_many_arguments:
      message += "argument " + n + " has no conversion in the format " + quoted;
      break;
    case printf_problem::argument_mismatch:
      message += "argument " + n + " does not match its conversion in the format " + quoted;
      break;
    case printf_problem::refused_conversion:
      message += "conversion " + n + " of the format " + quoted + " is refused or unfinished";
      break;
  }
  message += '.';
  ZARN_REPORT(error_number::ordinary, unit_name, message.c_str());
  // Reached when the report returns. The caller still gets a valid representation of its own, with
  // an empty text.
  return new string_rep('\0');
}

}  // namespace detail

using detail::text_builder;

// ---------------------------------------------------------------- string_rep

string_rep::string_rep(const char* p) : ref_count(1), chars(nullptr), length(0) {
  // A null p is reported, and if the report returns, the construction goes on with an empty text,
  // so chars is never left null.
  if (p == nullptr) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "string::str_dup: nil argument");
    p = "";
  }
  std::size_t n = std::strlen(p);
  // Refuses n >= max_length before the cast to 32 bits below can cut the value. The copy then
  // takes n + 1 characters to bring the terminator along.
  chars = dup_array(n);
  std::memcpy(chars, p, n + 1);
  length = static_cast<std::int32_t>(n);
}

// Unlike the one-argument form, this one takes null as an empty text and reports nothing.
string_rep::string_rep(const char* a, const char* b) : ref_count(1), chars(nullptr), length(0) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  std::size_t na = std::strlen(a);
  std::size_t nb = std::strlen(b);
  chars = cat_array(na + nb);
  std::memcpy(chars, a, na);
  std::memcpy(chars + na, b, nb + 1);
  length = static_cast<std::int32_t>(na + nb);
}

// A NUL gives the empty text: length is 0, one character is allocated, and both writes go to
// chars[0]. For 'x' length is 1 and the array is 'x', NUL.
string_rep::string_rep(char c) : ref_count(1), chars(nullptr), length(c != '\0' ? 1 : 0) {
  chars = dup_array(static_cast<std::size_t>(length));
  chars[0] = c;
  chars[length] = '\0';
}

// Doesn't look for a NUL among the n characters, so the caller must have cut the text before one.
// p may be null when n is 0.
string_rep::string_rep(const char* p, std::size_t n) : ref_count(1), chars(dup_array(n)), length(0) {
  copy_bytes(chars, p, n);
  chars[n] = '\0';
  length = static_cast<std::int32_t>(n);
}

// Takes over text, which must come from new[], have its NUL at index n, and have an n that fits 32
// bits; none of this is checked. Being noexcept, it leaves only the allocation of the object
// itself to fail, before ownership has passed.
string_rep::string_rep(char* text, std::size_t n, adopt_tag) noexcept
    : ref_count(1), chars(text), length(static_cast<std::int32_t>(n)) {}

string::string(std::string_view text) {
  // Cuts at the first NUL to keep the rule that a text holds none: a view of the five bytes 'a',
  // 'b', NUL, 'c', 'd' becomes "ab" with length 2. memchr must not get the null data of an empty
  // view.
  const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
  const std::size_t n =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()) : text.size();
  rep_ = new string_rep(text.data(), n);
}

// ---------------------------------------------------------------- class-level

char* string::str_dup(const char* p) {
  if (p == nullptr) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "string::str_dup: nil argument");
    p = "";
  }
  std::size_t n = std::strlen(p);
  // The array belongs to the caller, who frees it with delete[]. No string_rep takes it, so the
  // 32-bit limit doesn't apply.
  char* copy = text_array(n, dup_failure, any_size);
  std::memcpy(copy, p, n + 1);
  return copy;
}

char* string::str_cat(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  std::size_t na = std::strlen(a);
  std::size_t nb = std::strlen(b);
  char* text = text_array(na + nb, cat_failure, any_size);
  // The second copy brings the terminator.
  std::memcpy(text, a, na);  // NOLINT(bugprone-not-null-terminated-result)
  std::memcpy(text + na, b, nb + 1);
  return text;
}

char* string::str_cat(int argc, const char* const* argv) {
  if (argv == nullptr) argc = 0;
  std::size_t total = 0;
  // Each word counts one more for the space after it, the last word included, and a null word is
  // only its space. {"ab", null, "c"} gives 3 + 1 + 2 = 6 characters, "ab  c ". The loop below
  // must write just what is counted here.
  for (int i = 0; i < argc; ++i) total += (argv[i] != nullptr ? std::strlen(argv[i]) : 0) + 1;
  char* text = text_array(total, cat_failure, any_size);
  char* end = text;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) {
      std::size_t n = std::strlen(argv[i]);
      std::memcpy(end, argv[i], n);
      end += n;
    }
    *end++ = ' ';
  }
  *end = '\0';
  return text;
}

// ---------------------------------------------------------------- construction

namespace {
// Gives the same layout as str_cat(argc, argv), a space after each word, but through a builder, so
// the length limit of string_rep applies.
string_rep* join_words(int argc, const char* const* argv) {
  if (argv == nullptr) argc = 0;
  text_builder text;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr) text.append(std::string_view(argv[i]));
    text.append(' ');
  }
  return text.finish_rep();
}
}  // namespace

string::string(int argc, const char* const* argv) : rep_(join_words(argc, argv)) {}

// The copy is finished before replace_rep gets it, so the old characters are still there to read,
// and an exception leaves the string unchanged. Afterwards writes to chars can't show in other
// handles of the old text.
void string::make_private() { replace_rep(new string_rep(rep_->chars, static_cast<std::size_t>(rep_->length))); }

// Both texts are read before the old reference is dropped, so s += s works.
string& string::operator+=(const string& t) {
  // Builds a new exact-size array each time, so other handles of the old text don't change, but
  // appending in a loop copies the whole text at every step; a text_builder avoids that.
  replace_rep(concat_rep(view(*this), view(t)));
  return *this;
}

string& string::operator+=(const char* t) {
  // t may point into this string's own characters, since concat_rep has copied them before the old
  // representation is dropped.
  replace_rep(concat_rep(view(*this), t != nullptr ? std::string_view(t) : std::string_view()));
  return *this;
}

string& string::operator+=(char c) {
  replace_rep(concat_rep(view(*this), std::string_view(&c, c != '\0' ? 1 : 0)));
  return *this;
}

string operator+(const string& a, const string& b) {
  string r(a);
  r += b;
  return r;
}

string operator+(const string& a, const char* b) {
  string r(a);
  r += b;
  return r;
}

string operator+(const char* a, const string& b) {
  string r(a);
  r += b;
  return r;
}

// write is unformatted output, so the stream's width and fill have no effect here.
std::ostream& operator<<(std::ostream& out, const string& s) { return out.write(s.characters(), s.length()); }

// ---------------------------------------------------------------- substrings

namespace {

// Characters max(i, 0) .. min(j, n) - 1 of s; shares s when that is all of it.
string slice(const string& s, long long i, long long j) {
  const long long n = s.length();
  // Positions are long long so that callers can pass j + 1 or n - i without int overflow. A start
  // at or past the end falls under i >= j once j is clamped.
  i = std::max(i, 0LL);
  j = std::min(j, n);
  if (i >= j) return string();
  if (i == 0 && j == n) return s;
  return text_builder::copy_of(s.characters() + i, static_cast<std::size_t>(j - i));
}

// s[0, i) + t + s[j, n), positions clamped to 0 .. n.
string splice(const string& s, long long i, long long j, std::string_view t) {
  const std::string_view v = view(s);
  const long long n = s.length();
  const auto left = static_cast<std::size_t>(std::clamp(i, 0LL, n));
  const auto right = static_cast<std::size_t>(std::clamp(j, 0LL, n));
  // The text would come out unchanged, so the representation is shared and nothing is copied.
  if (t.empty() && left == right) return s;
  text_builder out;
  out.append(v.substr(0, left));
  out.append(t);
  out.append(v.substr(right));
  return out.finish();
}

// Occurrences of from (left to right, never overlapping) replaced by to: all
// for k == 0, only the k-th for k > 0. Shares s when nothing is replaced.
string replace_text(const string& s, std::string_view from, std::string_view to, int k) {
  // An empty pattern would match at each position without moving b on, and the loop would not end.
  if (from.empty()) return s;
  const std::string_view v = view(s);
  text_builder out;
  bool changed = false;
  int count = 0;
  std::size_t b = 0;
  for (std::size_t c; (c = v.find(from, b)) != std::string_view::npos; b = c + from.size()) {
    out.append(v.substr(b, c - b));
    // count moves only for k != 0. With k = 2, replacing "X" by "-" in "aXbXc" puts the first X
    // back and changes the second: "aXb-c". Later matches raise count past k and are copied as
    // they are; a negative k matches no count, so s is returned.
    if (k == 0 || ++count == k) {
      out.append(to);
      changed = true;
    } else {
      out.append(from);
    }
  }
  if (!changed) return s;
  // Adds the rest after the last match, which the loop doesn't copy.
  out.append(v.substr(b));
  return out.finish();
}

// Calls field(index, i, j) for every field v[i, j) of the scan that
// split_into and count_fields share; returns the number of fields.
template <class F>
int for_each_field(std::string_view v, char sep, F&& field) {
  const std::size_t n = v.size();
  std::size_t i = 0;
  auto skip_white = [&] {
    if (sep == white_space_separator)
      while (i < n && is_space(v[i])) ++i;
  };
  int count = 0;
  // Skipping here and after each field makes a run of white space act as one separator. Other
  // separators aren't merged.
  skip_white();
  while (i < n) {
    std::size_t j = i;
    while (j < n && !is_separator(v[j], sep)) ++j;
    field(count, i, j);
    ++count;
    // Steps over the separator. "a,,b," with ',' gives "a", "" and "b": after the last comma i
    // equals n, so a separator at the end opens no further empty field.
    i = j + 1;
    skip_white();
  }
  return count;
}

}  // namespace

string string::substring(int i, int j) const { return slice(*this, i, j); }

string string::suffix(int i) const {
  const long long n = length();
  // For "abcde", suffix(2) is the last two characters "de", and suffix(-2) drops the first two and
  // gives "cde". The cast comes before the minus because INT_MIN has no positive counterpart in
  // int.
  return i >= 0 ? slice(*this, n - i, n) : slice(*this, -static_cast<long long>(i), n);
}

// ---------------------------------------------------------------- search

int string::find(const string& t, int i) const {
  // An empty t is reported as not found, and i must be the index of an existing character, so a
  // search in an empty string gives -1 too.
  if (t.length() == 0 || i < 0 || i >= length()) return -1;
  std::size_t k = view(*this).find(view(t), static_cast<std::size_t>(i));
  return k == std::string_view::npos ? -1 : static_cast<int>(k);
}

int string::find(char c, int i) const {
  if (i < 0 || i >= length()) return -1;
  // A NUL is found at the terminator, as strchr does, but only after the test of i, so an empty
  // string still gives -1.
  if (c == '\0') return length();
  std::size_t k = view(*this).find(c, static_cast<std::size_t>(i));
  return k == std::string_view::npos ? -1 : static_cast<int>(k);
}

int string::find_last(const string& t, int i) const {
  if (t.length() == 0 || i < 0 || i >= length()) return -1;
  const int last_start = length() - t.length();
  if (last_start < 0) return -1;
  // i is the highest start that counts: in "abcabc", "bc" from i = 3 is found at 1, not at 4. The
  // test above keeps a negative last_start from turning into a huge position.
  std::size_t k = view(*this).rfind(view(t), static_cast<std::size_t>(std::min(i, last_start)));
  return k == std::string_view::npos ? -1 : static_cast<int>(k);
}

int string::find_last(char c, int i) const {
  if (i < 0 || i >= length()) return -1;
  if (c == '\0') return length();
  std::size_t k = view(*this).rfind(c);
  // Here i is the lowest index that counts, unlike in the form above. In "abcabc" 'b' is found at
  // 4 for i = 2, and for i = 5 the result is -1.
  return k == std::string_view::npos || k < static_cast<std::size_t>(i) ? -1 : static_cast<int>(k);
}

// ---------------------------------------------------------------- edits

string string::insert_at(const string& t, int i) const { return splice(*this, i, i, view(t)); }

string string::replace(const string& t1, const string& t2, int k) const {
  return replace_text(*this, view(t1), view(t2), k);
}

string string::replace(int i, int j, const string& t) const {
  // j is the last character replaced, so the end is j + 1, widened first so that INT_MAX doesn't
  // overflow. Replacing 1 to 2 of "abcd" by "X" gives "aXd", and j = i - 1 removes nothing and
  // only inserts.
  return splice(*this, i, static_cast<long long>(j) + 1, view(t));
}

string string::erase(const string& t, int k) const { return replace_text(*this, view(t), {}, k); }

string string::erase(int i, int j) const { return splice(*this, i, static_cast<long long>(j) + 1, {}); }

// ---------------------------------------------------------------- mapping

string string::to_lower_case() const {
  // copy_of makes a new representation, where a plain copy of the handle could share one. The loop
  // below writes into its characters directly and may stop at the first NUL because a text holds
  // none inside.
  string r = text_builder::copy_of(view(*this));
  for (char* p = r.rep_->chars; *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return r;
}

string string::to_upper_case() const {
  string r = text_builder::copy_of(view(*this));
  for (char* p = r.rep_->chars; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return r;
}

string string::decode_utf8_latin1() const {
  const std::string_view v = view(*this);
  text_builder out;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (static_cast<unsigned char>(v[k]) == 0xC3 && k + 1 < v.size()) {
      // The sum is taken mod 256: after 0xC3, 0xA4 becomes 0xE4. 0xC0 would become 0, which a text
      // can't hold, so then both bytes are copied unchanged.
      const auto decoded = static_cast<unsigned char>(static_cast<unsigned char>(v[k + 1]) + 0x40);
      if (decoded != 0) {
        out.append(static_cast<char>(decoded));
        ++k;
        continue;
      }
    }
    out.append(v[k]);
  }
  return out.finish();
}

string string::encode_latin1_utf8() const {
  text_builder out;
  for (char c : view(*this)) {
    const auto b = static_cast<unsigned char>(c);
    // Only the Latin-1 codes of ß, ä, ö and ü are converted, and other bytes pass as they are.
    // 0xE4 becomes 0xC3 0xA4, which decode_utf8_latin1 turns back.
    if (b == 0xDF || b == 0xE4 || b == 0xF6 || b == 0xFC) {
      out.append(static_cast<char>(0xC3));
      out.append(static_cast<char>(b - 0x40));
    } else {
      out.append(c);
    }
  }
  return out.finish();
}

string string::strip_white() const {
  const std::string_view v = view(*this);
  std::size_t b = 0;
  std::size_t e = v.size();
  while (b < e && is_space(v[b])) ++b;
  while (e > b && is_space(v[e - 1])) --e;
  // Shares the representation when nothing was stripped. For a text of white space only, b has met
  // e and the result is empty.
  return slice(*this, static_cast<long long>(b), static_cast<long long>(e));
}

string string::strip_char(char c) const {
  const std::string_view v = view(*this);
  std::size_t b = 0;
  std::size_t e = v.size();
  while (b < e && v[b] == c) ++b;
  while (e > b && v[e - 1] == c) --e;
  return slice(*this, static_cast<long long>(b), static_cast<long long>(e));
}

// ---------------------------------------------------------------- fields

string string::next_field(int& pos, char sep) const {
  const int n = length();
  const char* p = characters();
  int i = pos;
  // pos carries the scan: start at 0 and pass it back until it is -1. A field that reaches the end
  // leaves n + 1, which is caught here on the next call, and -1 stays -1.
  if (i < 0 || i > n) {
    pos = -1;
    return string();
  }
  // A separator right at the start means an empty field. The caller tells it from the end of the
  // scan by pos, as both return an empty string. "a,,b" gives "a" (pos 2), "" (pos 3), "b" (pos
  // 5), then -1.
  if (sep != white_space_separator && i < n && p[i] == sep) {
    pos = i + 1;
    return string();
  }
  if (sep == white_space_separator)
    while (i < n && is_space(p[i])) ++i;
  if (i >= n) {
    pos = -1;
    return string();
  }
  int j = i + 1;
  while (j < n && !is_separator(p[j], sep)) ++j;
  pos = j + 1;
  return slice(*this, i, j);  // with white_space_separator it holds no white space
}

int string::split_into(string* a, int m, char sep) const {
  int stored = 0;
  for_each_field(view(*this), sep, [&](int k, std::size_t i, std::size_t j) {
    // Fields from index m on are scanned but not stored, so a needs room for m strings, and the
    // result is at most m. count_fields with the same sep gives the size for all of them.
    if (k < m) {
      a[k] = slice(*this, static_cast<long long>(i), static_cast<long long>(j));
      stored = k + 1;
    }
  });
  return stored;
}

int string::count_fields(char sep) const {
  return for_each_field(view(*this), sep, [](int, std::size_t, std::size_t) {});
}

string string::tabs_to_columns(int w) const {
  // v.back() below needs at least one character.
  if (length() == 0) return *this;
  // A width below 1 counts as 1, which also keeps the modulus below from being zero.
  const std::size_t width = w < 1 ? 1 : static_cast<std::size_t>(w);
  const std::string_view v = view(*this);
  const auto tabs = static_cast<int>(std::count(v.begin(), v.end(), '\t'));
  // The number of fields the scan should report: one more than the tabs, less one if the text ends
  // in a tab, since that opens no field.
  const int k = tabs + 1 - (v.back() == '\t' ? 1 : 0);
  text_builder out;
  // Each field gets at least one space and is then padded to a multiple of width, the last field
  // too. With w = 4, "ab\tc" becomes "ab", two spaces, "c", three spaces; a field of exactly four
  // characters takes eight columns.
  const int n = for_each_field(v, '\t', [&](int, std::size_t i, std::size_t j) {
    out.append(v.substr(i, j - i));
    out.append(' ');
    while (out.size() % width != 0) out.append(' ');
  });
  if (n != k) [[unlikely]]
    ZARN_REPORT(error_number::ordinary, unit_name, "n == k");
  return out.finish();
}

// ---------------------------------------------------------------- conversions

int string::as_int() const {
  const long value = std::strtol(characters(), nullptr, 10);
  // strtol gives 0 when no number leads the text. "3000000000" becomes INT_MAX here, where a bare
  // cast could change even the sign.
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

double string::as_double() const { return std::strtod(characters(), nullptr); }

string string::apply_format(const char* fmt) const {
  // format_rep gets a single char pointer, so a format asking for anything else would read
  // arguments that don't exist.
  if (fmt == nullptr || !holds_one_string_conversion(fmt)) [[unlikely]] {
    ZARN_REPORT(error_number::ordinary, unit_name, "string::apply_format: illegal format");
    return string();
  }
  return text_builder::wrap(detail::format_rep(fmt, characters()));
}

// ---------------------------------------------------------------- reading

std::istream& string::read_until(std::istream& in, char delim) {
  text_builder text;
  const std::istream::sentry ready(in, true);  // sets failbit when in is not good
  if (ready) {
    std::ios_base::iostate state = std::ios_base::goodbit;
    bool delimiter_met = false;
    bool consumed = false;  // any byte taken from the stream, NUL bytes included
    try {
      std::streambuf* buffer = in.rdbuf();
      for (;;) {
        // sgetc looks at the byte without taking it, so a delimiter other than a newline stays in
        // the stream for the next read.
        const int next = buffer->sgetc();
        if (next == std::char_traits<char>::eof()) {
          state |= std::ios_base::eofbit;
          break;
        }
        const char c = static_cast<char>(next);
        if (c == '\0') {  // a text holds no NUL: NUL bytes are read and left out
          buffer->sbumpc();
          consumed = true;
          continue;
        }
        if (c == delim) {
          delimiter_met = true;
          if (delim == '\n') buffer->sbumpc();  // a newline is consumed, others stay
          break;
        }
        // A NUL delim selects reading one word, as operator>> uses it. It can't match as a
        // delimiter above, since NUL bytes have already been left out.
        if (delim == '\0' && is_space(c)) {
          delimiter_met = true;
          break;
        }
        text.append(c);
        buffer->sbumpc();
        consumed = true;
      }
    } catch (...) {
      // Catches what the stream buffer or the growing text throws; the characters collected so far
      // still become the string's text.
      state |= std::ios_base::badbit;
    }
    // An empty line is a success, because its delimiter was met. A last line without a newline
    // sets only eofbit, so failbit means that there was nothing left to read.
    if (!delimiter_met && !consumed) state |= std::ios_base::failbit;
    // Removes the carriage return of a line ended by "\r\n", whatever the delimiter is.
    if (text.ends_with('\r')) text.drop_last();
    // Outside the try block, so that the exception of a stream set to throw on these bits reaches
    // the caller. The string then keeps its old text.
    in.setstate(state);
  }
  replace_rep(text.finish_rep());
  return in;
}

std::istream& operator>>(std::istream& in, string& s) {
  bool newline_ended_skip = false;
  const std::istream::sentry ready(in, true);
  if (ready) {
    std::streambuf* buffer = in.rdbuf();
    // NUL bytes are skipped with the white space: they belong to no word.
    for (int next; (next = buffer->sgetc()) != std::char_traits<char>::eof() &&
                   (next == '\0' || is_space(static_cast<char>(next)));) {
      buffer->sbumpc();
      // On std::cin the skip ends after one newline, so that an empty input line can give an empty
      // string. For "\n\nabc" the second newline stops read_until at once, s is empty and failbit
      // stays clear; another stream would deliver "abc".
      if (next == '\n' && &in == &std::cin) {
        newline_ended_skip = true;
        break;
      }
    }
  }
  s.read_until(in, '\0');
  if (s.length() == 0 && !newline_ended_skip) in.setstate(std::ios_base::failbit);
  return in;
}

// ---------------------------------------------------------------- comparison

int compare(const string& a, const string& b) noexcept { return compare_bytes(view(a), view(b)); }

int compare(const string& a, const char* b) noexcept {
  return compare_bytes(view(a), b != nullptr ? std::string_view(b) : std::string_view());
}

// Handles of the same representation are equal without a look at the characters.
bool operator==(const string& a, const string& b) noexcept { return a.rep() == b.rep() || view(a) == view(b); }

bool operator==(const string& a, const char* b) noexcept { return compare(a, b) == 0; }

int compare(const string& a, std::string_view b) noexcept { return compare_bytes(view(a), b); }

// b is compared in full, NUL bytes included, so a view with a NUL inside equals no string, not
// even the one constructed from it.
bool operator==(const string& a, std::string_view b) noexcept { return view(a) == b; }

std::strong_ordering operator<=>(const string& a, std::string_view b) noexcept { return compare(a, b) <=> 0; }

// compare gives 0 exactly when the bytes are the same, so this order agrees with operator==.
std::strong_ordering operator<=>(const string& a, const string& b) noexcept { return compare(a, b) <=> 0; }

std::strong_ordering operator<=>(const string& a, const char* b) noexcept { return compare(a, b) <=> 0; }

int map_key_number(const string&) {
  ZARN_REPORT(error_number::ordinary, unit_name, "map<I,E>: Index type I=string not allowed.");
  // If the report returns, every string gets the same number.
  return 0;
}

bool is_white(char c) { return is_space(c); }

}  // namespace zarn
