// The one cleaner of text from outside, in a header of its own with nothing but the standard
// library behind it: the program's logger and error lines use it, and so does libMeldkit, which
// links none of the program's libraries but must write its log by the same rules.
#pragma once

#include <cstdio>
#include <string>

namespace ksv {

// The most characters oneLine keeps, its cut marker included.
constexpr std::size_t kOneLineLimit = 1024;
// What oneLine puts at the end of a text it cut short.
constexpr const char* kOneLineCut = "[...]";

namespace oneline_detail {

// One code point of UTF-8 at text[i]: its value and length, or length 0 for a byte that does not
// begin a well-formed sequence (overlong forms and surrogates included).
inline std::size_t decodeUtf8(const std::string& text, std::size_t i, char32_t* cp) {
  const unsigned char b = static_cast<unsigned char>(text[i]);
  std::size_t n = 0;
  char32_t v = 0;
  char32_t least = 0;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, v = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, v = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, v = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// The escape of a code point that must not reach a line as itself; empty when it may.
inline std::string escapeOf(char32_t cp) {
  char buf[16];
  switch (cp) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    return buf;
  }
  if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    return buf;
  }
  return std::string();
}

}  // namespace oneline_detail

// Text from outside (a job file, a file name, a file's content, a library's message, a caller's
// offset) made safe for one line of a log or of standard output, where a caller picks lines by
// their start: line breaks, tabs and every other control character (C0, DEL, C1 with U+0085, and
// U+2028, U+2029) are written as escapes ("\n", "\r", "\t", "\x1b", "\u0085", "\u2028"), bytes that
// are not UTF-8 as "\xNN", and the result is cut to `limit` characters, the marker included.
// A backslash is kept as it is, so a cleaned text comes back unchanged from a second cleaning.
inline std::string oneLine(const std::string& text, std::size_t limit = kOneLineLimit) {
  const std::string marker = kOneLineCut;
  const std::size_t markerSize = marker.size();  // ASCII: one character per byte
  std::string out;
  std::size_t chars = 0;
  // Where the output stood while it still left room for the marker.
  std::size_t keepBytes = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = oneline_detail::decodeUtf8(text, i, &cp);
    std::string piece;
    std::size_t pieceChars = 1;
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
      piece = buf;
      pieceChars = piece.size();
      i += 1;
    } else {
      piece = oneline_detail::escapeOf(cp);
      if (piece.empty()) {
        piece = text.substr(i, n);
      } else {
        pieceChars = piece.size();
      }
      i += n;
    }
    if (chars + pieceChars > limit) {
      // Too long: what fitted before the marker's room ran out, then the marker.
      if (limit < markerSize) return marker.substr(0, limit);
      out.resize(keepBytes);
      return out + marker;
    }
    out += piece;
    chars += pieceChars;
    if (chars + markerSize <= limit) keepBytes = out.size();
  }
  return out;
}

}  // namespace ksv
