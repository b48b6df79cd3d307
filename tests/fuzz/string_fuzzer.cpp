// SPDX-License-Identifier: MIT
// zarn::string beside std::string: the input bytes choose texts and a
// sequence of operations on four strings; each result is compared with the
// same operation written with std::string from the documented meaning.
// Copies share representations, so after each step every string is compared
// again: a change that reached a shared representation shows in another
// string.
//
// ZARN_FUZZ_TRACE set in the environment writes each operation to standard
// error.
#include <zarn/string.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"

namespace {

using zarn_fuzz::expect;
using zarn_fuzz::fuzz_input;
using zarn_fuzz::quoted;

// Only the variable's presence counts: set to an empty value it still turns tracing on. It is read
// once at start-up.
const bool trace = std::getenv("ZARN_FUZZ_TRACE") != nullptr;

constexpr int max_text = 40;              // bytes of one text from the input
constexpr std::size_t max_length = 4096;  // longer strings are not grown further

// The text is rebuilt from length(), so any byte inside that length that differs shows up. size()
// is then checked separately against the model, and the byte at length() must be NUL because
// characters() is also read as a C text.
void same(const zarn::string& z, const std::string& s, const char* op) {
  const std::string got(z.characters(), static_cast<std::size_t>(z.length()));
  if (got != s || z.size() != s.size() || z.characters()[z.length()] != '\0')
    zarn_fuzz::mismatch(op, "zarn " + quoted(got) + "\nstd  " + quoted(s));
}

// A text from the input, as a C text: up to its first NUL.
std::string c_text(fuzz_input& in, int max) {
  std::string t = in.text(max);
  // Without a NUL, find gives npos and substr keeps the whole text; "ab\0c" becomes "ab".
  return t.substr(0, t.find('\0'));
}

// The documented meanings, written with std::string.
std::string substring(const std::string& s, int i, int j) {
  // The range runs from i up to but not including j and is clamped to the text: on "hello", (-2,
  // 3) gives "hel" and (4, 2) gives "".
  const int n = static_cast<int>(s.size());
  const int from = std::max(i, 0);
  const int to = std::min(j, n);
  // The test must come before substr: a negative to - from would turn into a huge unsigned count,
  // and a start beyond the end would throw.
  return from < to ? s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)) : "";
}

// A count i >= 0 keeps the last i characters, a negative one drops the first -i: on "hello", 2
// gives "lo" and -2 gives "llo". Counts past the length give the whole text or the empty one.
std::string suffix(const std::string& s, int i) {
  const int n = static_cast<int>(s.size());
  if (i >= 0) return i >= n ? s : s.substr(static_cast<std::size_t>(n - i));
  return -i >= n ? "" : s.substr(static_cast<std::size_t>(-i));
}

int find(const std::string& s, const std::string& t, int i) {
  // std::string::find would report a match for an empty pattern; here that is -1, as is a start
  // outside the text. An empty s therefore gives -1 for every i.
  if (t.empty() || i < 0 || i >= static_cast<int>(s.size())) return -1;
  const std::size_t k = s.find(t, static_cast<std::size_t>(i));
  return k == std::string::npos ? -1 : static_cast<int>(k);
}

int find_char(const std::string& s, char c, int i) {
  if (i < 0 || i >= static_cast<int>(s.size())) return -1;
  const std::size_t k = s.find(c, static_cast<std::size_t>(i));
  return k == std::string::npos ? -1 : static_cast<int>(k);
}

int find_last(const std::string& s, const std::string& t, int i) {
  if (t.empty() || i < 0 || i >= static_cast<int>(s.size())) return -1;
  // Here i is the latest position where a match may start: for "abc" in "abcabc", i = 2 gives 0
  // and i = 3 gives 3. find_last_char treats its index the other way round.
  const std::size_t k = s.rfind(t, static_cast<std::size_t>(i));
  return k == std::string::npos ? -1 : static_cast<int>(k);
}

int find_last_char(const std::string& s, char c, int i) {
  if (i < 0 || i >= static_cast<int>(s.size())) return -1;
  const std::size_t k = s.rfind(c);
  // Here i is a lower bound: the last occurrence in the whole text counts only if it is at i or
  // later. For 'a' and i = 1, "abca" gives 3 and "abc" gives -1.
  return k == std::string::npos || static_cast<int>(k) < i ? -1 : static_cast<int>(k);
}

std::string replace_text(const std::string& s, const std::string& t1, const std::string& t2, int k) {
  // An empty t1 would match at from without moving it forward, and the loop below would not end.
  if (t1.empty()) return s;
  std::string r;
  std::size_t from = 0;
  int seen = 0;
  for (;;) {
    const std::size_t at = s.find(t1, from);
    if (at == std::string::npos) break;
    ++seen;
    r += s.substr(from, at - from);
    // k = 0 replaces every match, otherwise only the k-th is replaced and the others are copied
    // back. Matches do not overlap: "aaaa" with "aa" to "b" and k = 2 gives "aab".
    r += (k == 0 || seen == k) ? t2 : t1;
    from = at + t1.size();
  }
  return r + s.substr(from);
}

std::string replace_range(const std::string& s, int i, int j, const std::string& t) {
  // Both i and j belong to the replaced range, hence j + 1: "hello" with (1, 3, "X") gives "hXo".
  // With j = i - 1 nothing is removed and t is inserted. With a smaller j the characters in
  // between appear on both sides of t: (3, 0, "X") gives "helXello".
  return substring(s, 0, i) + t + substring(s, j + 1, static_cast<int>(s.size()));
}

std::string mapped(std::string s, int (*f)(int)) {
  // The case functions accept only unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (char& c : s) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  return s;
}

bool white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string strip(const std::string& s, bool (*strip_it)(char, char), char c) {
  std::size_t from = 0;
  std::size_t to = s.size();
  while (from < to && strip_it(s[from], c)) ++from;
  while (to > from && strip_it(s[to - 1], c)) --to;
  return s.substr(from, to - from);
}

std::vector<std::string> fields(const std::string& s, char sep) {
  std::vector<std::string> f;
  // In this mode a run of white space is one separator, and leading or trailing white space makes
  // no empty field.
  if (sep == zarn::white_space_separator) {
    std::size_t i = 0;
    for (;;) {
      while (i < s.size() && white(s[i])) ++i;
      if (i == s.size()) return f;
      const std::size_t start = i;
      while (i < s.size() && !white(s[i])) ++i;
      f.push_back(s.substr(start, i - start));
    }
  }
  std::size_t start = 0;
  // Here each separator ends a field, so neighbours enclose an empty one, but a separator at the
  // end starts none: "a,,b," gives "a", "", "b". An empty text has no fields.
  while (start < s.size()) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      f.push_back(s.substr(start));
      break;
    }
    f.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  return f;
}

int as_int(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && white(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  // The cap keeps v * 10 from overflowing on long digit runs, yet lies far outside int, so the
  // clamp below still yields INT_MAX or INT_MIN. Reading stops at the first non-digit: " -12x"
  // gives -12, and a text without digits gives 0.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min(v * 10 + (s[i] - '0'), 1LL << 40);
  v = negative ? -v : v;
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

std::string tabs_to_columns(const std::string& s, int w) {
  if (s.empty()) return s;
  if (w < 1) w = 1;
  std::string r;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find('\t', start);
    r += s.substr(start, at == std::string::npos ? std::string::npos : at - start);
    // One space is added before padding, so a field that exactly fills its column still gets a
    // gap. With w = 4, "a\tbc" becomes "a", three spaces, "bc", two spaces; the last field is
    // padded too.
    r += ' ';
    while (r.size() % static_cast<std::size_t>(w) != 0) r += ' ';
    if (at == std::string::npos || at + 1 == s.size()) return r;  // a tab at the end starts no field
    start = at + 1;
  }
}

// Reduces a comparison result to -1, 0 or 1, since only its sign is specified, not its size.
int sign(int x) { return (x > 0) - (x < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input in(data, size);
  zarn::string z[4];
  // s[k] is the model of z[k], and every operation must change both alike. The indices d, x and y
  // may coincide, so self-assignment and self-append occur as well.
  std::string s[4];

  for (int step = 0; step < 200 && !in.empty(); ++step) {
    // The bound must match the number of cases below; a case added without raising it would not be
    // reached.
    const int op = in.below(26);
    const int d = in.below(4);
    const int x = in.below(4);
    const int y = in.below(4);
    const int n = static_cast<int>(s[x].size());
    // An index around the text: a little before its start to a little past its end.
    const int i = in.below(n + 5) - 2;
    // For n = 5 both indices range from -2 to 7. They are drawn independently, so j may lie before
    // i.
    const int j = in.below(n + 5) - 2;
    const char c = static_cast<char>(in.byte());
    if (trace) std::fprintf(stderr, "step %d: op %d, d %d x %d y %d, i %d j %d c %d\n", step, op, d, x, y, i, j, c);
    // A case that finds no room breaks before touching either side, so the pair still agrees in
    // the comparison after the switch.
    const bool room = s[x].size() + s[y].size() < max_length;
    const char* name = "?";
    switch (op) {
      case 0: {
        name = "string(const char*)";
        const std::string t = c_text(in, max_text);
        z[d] = zarn::string(t.c_str());
        s[d] = t;
        break;
      }
      case 1: {
        name = "string(string_view)";
        const std::string t = in.text(max_text);  // NUL bytes included: the text ends at the first
        z[d] = zarn::string(std::string_view(t));
        s[d] = t.substr(0, t.find('\0'));
        break;
      }
      case 2:
        name = "string(char)";
        z[d] = zarn::string(c);
        // A NUL character makes an empty text; the model must not store it as a one-byte string.
        s[d] = c == '\0' ? "" : std::string(1, c);
        break;
      case 3:
        name = "copy";
        z[d] = z[x];
        s[d] = s[x];
        break;
      case 4:
        name = "+= string";
        if (!room) break;
        z[d] += z[x];
        s[d] += s[x];
        break;
      case 5:
        name = "+= char";
        if (!room) break;
        z[d] += c;
        if (c != '\0') s[d] += c;
        break;
      case 6:
        name = "a + b";
        if (!room) break;
        // The model is computed from s alone, so assigning z[d] first does no harm even when d
        // equals x or y.
        z[d] = z[x] + z[y];
        s[d] = s[x] + s[y];
        break;
      case 7:
        name = "substring";
        z[d] = z[x].substring(i, j);
        s[d] = substring(s[x], i, j);
        break;
      case 8:
        name = "suffix";
        z[d] = z[x].suffix(i);
        s[d] = suffix(s[x], i);
        break;
      case 9:
        name = "find(string, i)";
        expect(z[x].find(z[y], i) == find(s[x], s[y], i), name,
               quoted(s[x]) + " " + quoted(s[y]) + " " + std::to_string(i));
        break;
      case 10:
        name = "find(char, i)";
        if (c == '\0') break;
        expect(z[x].find(c, i) == find_char(s[x], c, i), name, quoted(s[x]) + " " + std::to_string(i));
        break;
      case 11:
        name = "find_last(string, i)";
        expect(z[x].find_last(z[y], i) == find_last(s[x], s[y], i), name,
               quoted(s[x]) + " " + quoted(s[y]) + " " + std::to_string(i));
        // Leaving out the index must equal starting at the last character. For an empty text n - 1
        // is -1, for which the model returns -1.
        expect(z[x].find_last(z[y]) == find_last(s[x], s[y], n - 1), name, "without an index");
        break;
      case 12:
        name = "find_last(char, i)";
        if (c == '\0') break;
        expect(z[x].find_last(c, i) == find_last_char(s[x], c, i), name, quoted(s[x]) + " " + std::to_string(i));
        break;
      case 13:
        name = "insert_at";
        if (!room) break;
        z[d] = z[x].insert_at(z[y], i);
        // Clamping in substring makes a negative i insert at the front and an i past the end
        // append.
        s[d] = substring(s[x], 0, i) + s[y] + substring(s[x], i, n);
        break;
      case 14: {
        name = "replace(t1, t2, k)";
        const std::string t2 = c_text(in, 8);
        const int k = in.below(4);
        // The worst case is a one-byte pattern matching everywhere: 1000 bytes with an 8-byte t2
        // count as 9000 and are skipped, 400 count as 3600 and run.
        if (s[x].size() * (t2.size() + 1) > max_length) break;
        z[d] = z[x].replace(z[y], zarn::string(t2.c_str()), k);
        s[d] = replace_text(s[x], s[y], t2, k);
        break;
      }
      case 15:
        name = "replace(i, j, t)";
        if (!room) break;
        z[d] = z[x].replace(i, j, z[y]);
        s[d] = replace_range(s[x], i, j, s[y]);
        break;
      case 16: {
        name = "erase(t, k) / erase(i, j)";
        const int k = in.below(4);
        if (in.flag()) {
          z[d] = z[x].erase(z[y], k);
          s[d] = replace_text(s[x], s[y], "", k);
        } else {
          z[d] = z[x].erase(i, j);
          s[d] = replace_range(s[x], i, j, "");
        }
        break;
      }
      case 17:
        name = "to_lower_case / to_upper_case";
        if (in.flag()) {
          z[d] = z[x].to_lower_case();
          s[d] = mapped(s[x], [](int ch) { return std::tolower(ch); });
        } else {
          z[d] = z[x].to_upper_case();
          s[d] = mapped(s[x], [](int ch) { return std::toupper(ch); });
        }
        break;
      case 18:
        name = "strip_white / strip_char";
        if (in.flag()) {
          z[d] = z[x].strip_white();
          s[d] = strip(
              s[x], [](char ch, char) { return white(ch); }, c);
        } else {
          z[d] = z[x].strip_char(c);
          s[d] = strip(
              s[x], [](char ch, char e) { return ch == e; }, c);
        }
        break;
      case 19: {
        name = "fields";
        if (c == '\0') break;
        const char sep = in.flag() ? zarn::white_space_separator : c;
        const std::vector<std::string> want = fields(s[x], sep);
        expect(z[x].count_fields(sep) == static_cast<int>(want.size()), name, "count_fields of " + quoted(s[x]));
        // m runs from 0 to one more than the number of fields, so split_into is asked for none,
        // some, all and too many.
        const int m = in.below(static_cast<int>(want.size()) + 2);
        // The extra element keeps the vector non-empty, so data() points at a real element even
        // when m is 0.
        std::vector<zarn::string> got(static_cast<std::size_t>(m) + 1);
        const int stored = z[x].split_into(got.data(), m, sep);
        expect(stored == std::min(m, static_cast<int>(want.size())), name, "split_into of " + quoted(s[x]));
        for (int f = 0; f < stored; ++f)
          same(got[static_cast<std::size_t>(f)], want[static_cast<std::size_t>(f)], name);
        // next_field carries its place in pos from call to call. A negative pos means the fields
        // have run out, so it must not appear while the model still has one.
        int pos = 0;
        for (std::size_t f = 0; f < want.size(); ++f) {
          expect(pos >= 0, name, "next_field ended early in " + quoted(s[x]));
          same(z[x].next_field(pos, sep), want[f], name);
        }
        break;
      }
      case 20:
        name = "as_int";
        expect(z[x].as_int() == as_int(s[x]), name, quoted(s[x]));
        break;
      case 21:
        name = "tabs_to_columns";
        // The result can far outgrow the text: 512 tabs with a width of 514 give 263168 bytes.
        if (s[x].size() > 512) break;
        z[d] = z[x].tabs_to_columns(i);
        s[d] = tabs_to_columns(s[x], i);
        break;
      case 22:
        name = "comparisons";
        expect(sign(zarn::compare(z[x], z[y])) == sign(s[x].compare(s[y])), name, quoted(s[x]) + " " + quoted(s[y]));
        expect((z[x] == z[y]) == (s[x] == s[y]), name, "==");
        expect(((z[x] <=> z[y]) < 0) == (s[x] < s[y]), name, "<=>");
        expect((z[x] == s[y].c_str()) == (s[x] == s[y]), name, "== const char*");
        expect(((z[x] <=> std::string_view(s[y])) > 0) == (s[x] > s[y]), name, "<=> string_view");
        break;
      case 23:
        name = "operator[] (copy on write)";
        // The index must name an existing character, and writing a NUL would cut the text short,
        // while the model would keep its length.
        if (i < 0 || i >= n || c == '\0') break;
        // Copying first makes z[d] share with z[x], so the write below has to separate them; the
        // loop after the switch shows whether z[x] kept its text.
        z[d] = z[x];
        s[d] = s[x];
        z[d][i] = c;
        s[d][static_cast<std::size_t>(i)] = c;
        break;
      case 24:
        name = "swap / move";
        if (in.flag()) {
          swap(z[d], z[x]);
        } else {
          z[d] = std::move(z[x]);  // leaves z[x] with d's old text
        }
        // Both branches are modelled as an exchange, so a move from a string to itself must leave
        // it unchanged.
        std::swap(s[d], s[x]);
        break;
      case 25:
        name = "decode_utf8_latin1 / encode_latin1_utf8";
        if (in.flag()) {
          z[d] = z[x].encode_latin1_utf8();
          std::string r;
          for (const char ch : s[x]) {
            const auto u = static_cast<unsigned char>(ch);
            // Only these four Latin-1 letters become two bytes, 0xE4 for example 0xC3 0xA4; every
            // other byte, high ones included, is copied as it is.
            if (u == 0xDF || u == 0xE4 || u == 0xF6 || u == 0xFC) {
              r += static_cast<char>(0xC3);
              r += static_cast<char>(u - 0x40);
            } else {
              r += ch;
            }
          }
          s[d] = r;
        } else {
          z[d] = z[x].decode_utf8_latin1();
          std::string r;
          for (std::size_t k = 0; k < s[x].size(); ++k) {
            const auto u = static_cast<unsigned char>(s[x][k]);
            // The byte after 0xC3 is raised by 0x40, so 0xC3 0xA4 gives 0xE4. 0xC0 is excluded
            // because 0xC0 + 0x40 wraps to NUL, which would end the text. A 0xC3 at the end is
            // copied.
            if (u == 0xC3 && k + 1 < s[x].size() && static_cast<unsigned char>(s[x][k + 1]) != 0xC0) {
              r += static_cast<char>(static_cast<unsigned char>(s[x][k + 1]) + 0x40);
              ++k;
            } else {
              r += s[x][k];
            }
          }
          s[d] = r;
        }
        break;
      default:
        break;
    }
    // This also runs after queries and skipped operations, so a query that altered its operand is
    // noticed under its own name.
    for (int k = 0; k < 4; ++k) same(z[k], s[k], name);
  }
  return 0;
}
