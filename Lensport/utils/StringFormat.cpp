/*
 * Builds printf-style text of any length, and decimal text for ints in check lines.
 */
#include "StringFormat.h"

#include <cstdarg>
#include <cstdio>

std::string StringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring consumes a va_list, so that pass runs on a copy and args stays usable for the write.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

std::string ToString(const int& value) {
  char buf[128];
  snprintf(buf, sizeof buf, "%d", value);
  return buf;
}
