// How one token of an offset reads, and whether it may stand where it stands: the one reader of
// offset tokens. Every reader of offset text takes its numbers and its verdict from here (the
// geometry core's record, the render engine's lens model, the matcher, the multi-lens dewarp object
// and libMeldkit's map builder), so that one text reads alike, and is refused alike, whatever reads
// it. Header-only with nothing but the standard library behind it: libMeldkit compiles it without
// linking any of the program's libraries.
//
// Numbers are read independently of the process locale (the program's GUI object takes the user's
// locale, under which the C library would stop a number at its decimal point).
#pragma once

#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace ksv::offsettoken {

// The longest token a number of an offset takes ("%0.3f" of the largest float is 47 characters).
constexpr std::size_t kMaxTokenSize = 64;

// What the field a token stands in holds.
enum class Kind {
  // A lens value (radius, centre, angle), or a token no field reads: any finite number, read as a
  // float. Whether a float holds it is the lens check's to say, with the other limits of a lens.
  real,
  // A lens count, frame size, lens type, type word or version: an int, as the grammar's integer
  // reading (atoi's) takes it.
  integer,
};

namespace detail {

inline bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The token without the blanks before its number and without one plus sign, as the C library's
// readers skip and take them; from_chars takes neither.
inline std::string_view numberStart(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && isBlank(t[i])) ++i;
  t.remove_prefix(i);
  if (!t.empty() && t[0] == '+' && (t.size() == 1 || (t[1] != '+' && t[1] != '-'))) t.remove_prefix(1);
  return t;
}

// Whether the digits that from_chars read past its range carry a negative exponent: a token of at
// most kMaxTokenSize characters is then too small for a double, never too large.
inline bool underflows(std::string_view read) {
  const std::size_t e = read.find_first_of("eE");
  return e != std::string_view::npos && e + 1 < read.size() && read[e + 1] == '-';
}

}  // namespace detail

// The number the whole token is, blanks around it allowed; false when it is not wholly a finite
// number (a word, an empty token, a blank inside, hexadecimal, nan, infinity, beyond a double).
inline bool wholeNumber(std::string_view token, double* value) {
  if (token.size() > kMaxTokenSize) return false;
  std::string_view t = detail::numberStart(token);
  while (!t.empty() && detail::isBlank(t.back())) t.remove_suffix(1);
  double v = 0;
  const auto read = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || read.ec != std::errc() || read.ptr != t.data() + t.size() || !std::isfinite(v))
    return false;
  *value = v;
  return true;
}

// The grammar's reading of a lens value: the longest decimal number at the token's start, 0 without
// one, narrowed to float (so a value beyond a float is an infinity and one below its least is 0).
inline float readReal(std::string_view token) {
  const std::string_view t = detail::numberStart(token);
  double v = 0;
  const auto read = std::from_chars(t.data(), t.data() + t.size(), v);
  if (read.ec == std::errc::result_out_of_range) {
    const bool negative = !t.empty() && t[0] == '-';
    const std::string_view digits = t.substr(0, static_cast<std::size_t>(read.ptr - t.data()));
    const double magnitude = detail::underflows(digits) ? 0.0 : std::numeric_limits<double>::infinity();
    v = negative ? -magnitude : magnitude;
  } else if (read.ec != std::errc()) {
    v = 0;
  }
  return static_cast<float>(v);
}

// The grammar's integer reading (atoi's): blanks, a sign, the digits up to the first other
// character; 0 without digits. Held to the int range instead of being undefined beyond it.
inline int readInt(std::string_view token) {
  std::size_t i = 0;
  while (i < token.size() && detail::isBlank(token[i])) ++i;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  constexpr long long kBeyond = static_cast<long long>(INT_MAX) + 2;
  long long v = 0;
  for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
    v = v * 10 + (token[i] - '0');
    if (v > kBeyond) v = kBeyond;
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Why the token cannot stand in a field of that kind, to follow "token i of n" in a message (the
// token's own text is never quoted: it comes from outside); empty when it can. An integer field
// takes a number only when the grammar's integer reading of it is that number, its fraction cut
// off: "2.0", "2e0" and "960.5" read as 2, 2 and 960, but "9.6e2" would read as 9 and "1e3" as 1,
// a frame size or type word far from the one written, and is refused.
inline std::string problem(std::string_view token, Kind kind) {
  if (token.size() > kMaxTokenSize)
    return "is " + std::to_string(token.size()) + " characters long, longer than any number";
  double v = 0;
  if (!wholeNumber(token, &v)) return "is not a finite number";
  if (kind == Kind::integer) {
    if (!(std::trunc(v) >= INT_MIN && std::trunc(v) <= INT_MAX)) return "is beyond the range of an int";
    if (std::trunc(v) != readInt(token))
      return "is not an integer as the offset reads one: it would read as " + std::to_string(readInt(token));
  }
  return std::string();
}

// A lens value for a reader that takes only finite floats: false when the token is refused or a
// float cannot hold it.
inline bool readFiniteReal(std::string_view token, float* out) {
  if (!problem(token, Kind::real).empty()) return false;
  const float v = readReal(token);
  if (!std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace ksv::offsettoken
