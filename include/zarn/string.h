// SPDX-License-Identifier: MIT
// zarn strings: the reference-counted text value and its operations. Console
// input lives in <zarn/console.h>, the operating-system queries (user and host
// names, environment, local time, sleeping, command line) in <zarn/system.h>.
//
// A `string` is a one-word handle to a shared `string_rep`. Copying a string
// shares the representation: one atomic increment, no allocation, no
// characters copied. The characters of a shared representation never change;
// every operation that yields another text builds a new representation, and
// the operations that change a string (assignment, append, reading) point its
// handle at the new one. The only write access to characters is index access
// on a non-const string, which first makes a shared representation private.
//
// Storage: a string_rep is one chunk of sizeof(string_rep) bytes from the
// calling thread's memory manager (and goes back to the manager of the thread
// that drops the last reference); the characters are an exact-size array from
// the general heap (new[] / delete[]).
//
// Reference counts: increment relaxed (a new handle is made from one the
// caller already holds, so nothing needs ordering); decrement acq_rel (the
// release publishes this handle's last reads of the characters, the acquire
// lets the thread that reaches 0 free them safely); "is one" with acquire
// (copy on write may then write in place).
//
// Errors are reported through error_handler with number 1 and the location
// suffix naming the unit "_string". The operations rely on the handler not
// returning for number 1; where it does return, the documented fallback holds,
// and a character array that can't be had throws std::bad_alloc after its
// report ("string::str_dup: out of memory", "string::str_cat: out of memory").
#pragma once

#include <zarn/detail/printf_format.h>
#include <zarn/memory.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <type_traits>

namespace zarn {

// Working buffer of the printf-style constructor and apply_format. Texts of up
// to format_limit - 1 characters are formatted on the stack; longer texts are
// built whole in a heap buffer of the size the format needs (never cut).
inline constexpr int format_limit = 512;

// Separator value for next_field, split_into and count_fields: any run of
// white space separates fields. Every other char value separates by itself.
inline constexpr char white_space_separator = static_cast<char>(-1);

// The shared representation of a string.
// Invariants: ref_count >= 1 while any handle points here;
//             length == strlen(chars); chars holds no NUL before chars[length];
//             chars was allocated with new char[length + 1].
struct string_rep {
  std::atomic<std::int32_t> ref_count;
  char* chars;
  std::int32_t length;

  // A copy of the NUL-terminated text p (str_dup). Null p is reported
  // ("string::str_dup: nil argument") and, if the handler returns, gives "".
  explicit string_rep(const char* p);
  // The concatenation of a and b ("string::str_cat: out of memory" on failure).
  string_rep(const char* a, const char* b);
  // The one-character text c; c == NUL gives "".
  explicit string_rep(char c);
  // The first n characters of p, which holds no NUL among them (0 <= n).
  string_rep(const char* p, std::size_t n);
  // Takes ownership of text, allocated with new char[n + 1] and terminated at n.
  struct adopt_tag {};
  string_rep(char* text, std::size_t n, adopt_tag) noexcept;

  ~string_rep() { delete[] chars; }
  string_rep(const string_rep&) = delete;
  string_rep& operator=(const string_rep&) = delete;

  static void* operator new(std::size_t) { return acquire_chunk(sizeof(string_rep)); }
  static void operator delete(void* p) { release_chunk(p, sizeof(string_rep)); }
};

namespace detail {
// Types that printf accepts as one argument (after the default promotions).
template <class T>
concept printf_argument = std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_null_pointer_v<T> ||
                          std::is_enum_v<T>;

// The representation of the text that vsnprintf gives for format and the
// arguments; built whole whatever its length. An encoding error gives "".
// The caller has checked format against the arguments.
[[gnu::format(printf, 1, 2)]] string_rep* format_rep(const char* format, ...);
// Reports a format that failed its run-time check ("string::string: ..."),
// then gives the representation of "" should the handler return.
[[gnu::cold]] string_rep* refused_format_rep(const char* format, printf_check check);

class text_builder;
}  // namespace detail

// The format of the printf-style constructor for arguments of the types
// Args. A literal (any constant expression) is checked against them at
// compile time: a conversion without argument, an argument without
// conversion, an argument that is not what its conversion reads (%s of an
// int, %d of a double, %d of a long, %u of a size_t), %n and positional
// arguments do not compile. A format known only at run time does not convert
// to it; pass runtime_format(text), checked when the string is made.
template <class... Args>
using printf_format = detail::basic_printf_format<std::type_identity_t<Args>...>;

// A format known only at run time, for the printf-style constructor: checked
// against the arguments by the same rules when the string is made; a
// mismatch is reported ("string::string: ...", error 1, unit "_string") and,
// should the handler return, the string is "" (printf is never called with
// a format that does not match).
constexpr detail::runtime_format_text runtime_format(const char* format) noexcept { return {format}; }

class string {
 public:
  // Standard container names: a string reads as a contiguous range of const
  // chars (its characters never change in place through these).
  using value_type = char;
  using size_type = std::size_t;
  using const_iterator = const char*;
  using iterator = const_iterator;

  // ------------------------------------------------------------ class-level
  // Each returns a new array that the caller frees with delete[].

  // A copy of p. Null p is reported ("string::str_dup: nil argument"); if the
  // handler returns, the result is "" (a new one-character array).
  static char* str_dup(const char* p);
  // a followed by b. A null a or b counts as "".
  static char* str_cat(const char* a, const char* b);
  // argv[0] .. argv[argc - 1], each followed by one blank; "" for argc <= 0
  // or a null argv. A null word counts as "".
  static char* str_cat(int argc, const char* const* argv);

  // ------------------------------------------------------------ construction
  string() : rep_(new string_rep('\0')) {}
  string(const char* p) : rep_(new string_rep(p)) {}  // NOLINT: implicit by design
  explicit string(char c) : rep_(new string_rep(c)) {}
  // The characters of text up to its first NUL (a text holds no NUL).
  // Explicit, as std::string's: a std::string or string_view converts only
  // when asked to.
  explicit string(std::string_view text);
  // Every word followed by one blank (str_cat(argc, argv)).
  string(int argc, const char* const* argv);
  // printf-style: the text printf gives for format with x and rest. At least
  // one argument follows the format, so string("text") is never formatted.
  // Arguments are printf's own kinds (numbers, pointers, C texts); a zarn
  // string is passed as s.characters(). A literal format that does not match
  // the arguments does not compile; a run-time format goes through
  // runtime_format (see printf_format). An enum argument is passed as its
  // underlying type (and checked as that). A checked format costs nothing at
  // run time; runtime_format scans the format once more.
  template <detail::printf_argument X, detail::printf_argument... Rest>
  string(printf_format<X, Rest...> format, X x, Rest... rest)
      : rep_(format.check().problem == detail::printf_problem::none
                 ? detail::format_rep(format.text(), detail::printf_value(x), detail::printf_value(rest)...)
                 : detail::refused_format_rep(format.text(), format.check())) {}

  // Shares s's representation: one relaxed increment, nothing allocated.
  string(const string& s) noexcept : rep_(s.rep_) { rep_->ref_count.fetch_add(1, std::memory_order_relaxed); }
  ~string() { drop_reference(); }

  // Increments t's count first, so s = s leaves s as it was.
  string& operator=(const string& t) noexcept {  // NOLINT(bugprone-unhandled-self-assignment)
    t.rep_->ref_count.fetch_add(1, std::memory_order_relaxed);
    drop_reference();
    rep_ = t.rep_;
    return *this;
  }
  // Exchanges the representations: no count changes; t keeps a valid text.
  string& operator=(string&& t) noexcept {
    swap(t);
    return *this;
  }
  void swap(string& t) noexcept {
    string_rep* r = rep_;
    rep_ = t.rep_;
    t.rep_ = r;
  }

  // Append: always a new exact-size representation holding both texts, also
  // when this handle was the only holder. s += s doubles s.
  string& operator+=(const string& t);
  string& operator+=(const char* t);
  string& operator+=(char c);

  // ------------------------------------------------------------ access
  int length() const noexcept { return rep_->length; }
  // Valid while this string is neither changed nor destroyed.
  const char* characters() const noexcept { return rep_->chars; }
  char operator[](int i) const noexcept { return rep_->chars[i]; }
  // Copy on write: a shared representation is first replaced by a private
  // copy. Requires 0 <= i < length() (not checked). The reference is valid
  // until the string is next copied, changed or destroyed.
  char& operator[](int i) {
    if (rep_->ref_count.load(std::memory_order_acquire) != 1) [[unlikely]]
      make_private();
    return rep_->chars[i];
  }

  // The standard names of the same access. Every pointer is valid while this
  // string is neither changed nor destroyed; data() and c_str() are the
  // same NUL-terminated characters.
  std::size_t size() const noexcept { return static_cast<std::size_t>(rep_->length); }
  bool empty() const noexcept { return rep_->length == 0; }
  const char* c_str() const noexcept { return rep_->chars; }
  const char* data() const noexcept { return rep_->chars; }
  const char* begin() const noexcept { return rep_->chars; }
  const char* end() const noexcept { return rep_->chars + rep_->length; }
  const char* cbegin() const noexcept { return begin(); }
  const char* cend() const noexcept { return end(); }
  // A view of the characters, valid as the pointers above.
  operator std::string_view() const noexcept {  // NOLINT: implicit, as std::string's
    return {rep_->chars, static_cast<std::size_t>(rep_->length)};
  }

  // For tests and diagnostics: the shared representation and its count.
  const string_rep* rep() const noexcept { return rep_; }
  int ref_count() const noexcept { return rep_->ref_count.load(std::memory_order_relaxed); }

  // ------------------------------------------------------------ substrings
  // Characters max(i, 0) .. min(j, n) - 1; "" when that range is empty.
  string substring(int i, int j) const;
  // i >= 0: the last i characters (all when i >= n); i < 0: all but the first -i.
  string suffix(int i) const;

  // ------------------------------------------------------------ search
  // Each gives an index or -1; -1 also for i < 0 or i >= n.
  // Smallest k >= i where t occurs; -1 for empty t.
  int find(const string& t, int i = 0) const;
  // Smallest k >= i holding c; c == NUL gives n.
  int find(char c, int i = 0) const;
  // Largest k <= i where t occurs completely inside the text; -1 for empty t.
  int find_last(const string& t, int i) const;
  // Largest k >= i holding c (the last c of the tail from i); c == NUL gives n.
  int find_last(char c, int i) const;
  // The last occurrence anywhere: find_last(t, n - 1) and find_last(c, 0).
  int find_last(const string& t) const { return find_last(t, length() - 1); }
  int find_last(char c) const { return find_last(c, 0); }

  // ------------------------------------------------------------ edits
  // substring(0, i) + t + substring(i, n): i < 0 in front, i >= n at the end.
  string insert_at(const string& t, int i) const;
  string insert_at(int i, const string& t) const { return insert_at(t, i); }
  // Occurrences of t1 (left to right, never overlapping) replaced by t2: all
  // for k == 0, only the k-th (from 1) for k > 0. Empty t1 gives this text.
  string replace(const string& t1, const string& t2, int k = 0) const;
  // substring(0, i) + t + substring(j + 1, n).
  string replace(int i, int j, const string& t) const;
  string erase(const string& t, int k = 0) const;
  string erase(int i, int j) const;

  // ------------------------------------------------------------ mapping
  string to_lower_case() const;  // standard tolower per byte
  string to_upper_case() const;  // standard toupper per byte
  // Each 0xC3 with the byte after it becomes that byte + 0x40 (mod 256).
  // Copied unchanged: a 0xC3 that ends the text (nothing follows it) and a
  // pair that would give NUL (0xC3 0xC0), since a text holds no NUL.
  string decode_utf8_latin1() const;
  // Exactly 0xDF, 0xE4, 0xF6, 0xFC become 0xC3 and the byte - 0x40.
  string encode_latin1_utf8() const;
  string strip_white() const;     // without leading and trailing white space
  string strip_char(char c) const;  // without leading and trailing c

  // ------------------------------------------------------------ fields
  // The field at scan position pos; pos moves past it, and becomes -1 after
  // the last field (then the result is ""). Start with pos = 0.
  string next_field(int& pos, char sep = white_space_separator) const;
  // Stores at most m fields into a[0 .. m-1] and returns how many. Adjacent
  // separators give an empty field, a separator at the end gives none; with
  // white_space_separator runs of white space separate and leading or
  // trailing white space gives no field.
  int split_into(string* a, int m, char sep = white_space_separator) const;
  // What split_into would return with no limit.
  int count_fields(char sep = white_space_separator) const;
  // Tab-separated fields laid out in columns of width w: each field, the last
  // one too, is followed by one blank and padded with blanks to the next
  // multiple of w. w < 1 counts as 1 (one blank after each field). An empty
  // text gives itself.
  string tabs_to_columns(int w) const;

  // ------------------------------------------------------------ conversions
  // The decimal integer at the start (atoi rules: white space, sign, digits;
  // 0 when none). Values beyond int are clamped to INT_MIN / INT_MAX.
  int as_int() const;
  double as_double() const;  // atof rules
  // The text sprintf gives for fmt with these characters. fmt must hold
  // exactly one %s conversion (flags, width and precision digits allowed)
  // besides any number of %%; any other format is reported
  // ("string::apply_format: illegal format") and gives "" if the handler
  // returns. Built whole whatever its length.
  string apply_format(const char* fmt) const;

  // ------------------------------------------------------------ reading
  // Replaces this text with the characters read from in up to delim. A
  // newline delimiter is consumed; any other is left in the stream. With
  // delim == NUL, white space ends the text and stays in the stream. NUL
  // bytes are read and left out (a text holds no NUL), never a delimiter. One
  // carriage return just before the delimiter (or the end of input) is
  // dropped, so CR LF endings read as LF. Lines of any length arrive whole.
  // At the end of input the stream gets eofbit, and failbit too when nothing
  // at all was consumed, NUL bytes counted (as std::getline); a stream that
  // is not good on entry gets failbit and the text becomes "".
  std::istream& read_until(std::istream& in, char delim);

 private:
  friend class detail::text_builder;
  struct adopt_tag {};
  // Takes over r, whose count (1) becomes this handle's reference.
  string(string_rep* r, adopt_tag) noexcept : rep_(r) {}
  // Points this handle at r (count already 1) and drops the old reference.
  void replace_rep(string_rep* r) noexcept {
    drop_reference();
    rep_ = r;
  }

  void drop_reference() noexcept {
    if (rep_->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
  }
  [[gnu::noinline]] void make_private();

  string_rep* rep_;  // never null
};

inline void swap(string& a, string& b) noexcept { a.swap(b); }

// runtime_format of a zarn string's characters; the string must outlive the
// construction it is passed to.
inline detail::runtime_format_text runtime_format(const string& format) noexcept { return {format.characters()}; }

// a followed by b, as a new string.
string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);

// Writes exactly the length() characters of s, nothing before or after.
std::ostream& operator<<(std::ostream& out, const string& s);

// One word: white space and NUL bytes are skipped (on std::cin a newline
// ends the skipping and stays consumed), then read_until(in, NUL), which
// leaves out NUL bytes inside the word ("ab\0cd ef" gives abcd, then ef).
// The stream gets failbit when the word is empty, except after a newline on
// std::cin (an empty answer).
std::istream& operator>>(std::istream& in, string& s);

// ---------------------------------------------------------------- comparison
// -1, 0 or 1: bytes compared as unsigned; a proper prefix is the smaller.
// A null text compares as "". A string_view is compared whole, NUL bytes
// included (a view "ab\0" is greater than the string ab), as std::string_view
// compares; the order is that of std::string_view's comparisons.
int compare(const string& a, const string& b) noexcept;
int compare(const string& a, const char* b) noexcept;

int compare(const string& a, std::string_view b) noexcept;

bool operator==(const string& a, const string& b) noexcept;
bool operator==(const string& a, const char* b) noexcept;
bool operator==(const string& a, std::string_view b) noexcept;
std::strong_ordering operator<=>(const string& a, const string& b) noexcept;
std::strong_ordering operator<=>(const string& a, const char* b) noexcept;
std::strong_ordering operator<=>(const string& a, std::string_view b) noexcept;

// Strings can't be keys of the library's map type: reports
// "map<I,E>: Index type I=string not allowed." and returns 0.
int map_key_number(const string& s);

// ---------------------------------------------------------------- characters

bool is_white(char c);  // standard isspace

}  // namespace zarn
