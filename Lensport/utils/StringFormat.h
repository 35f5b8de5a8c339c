#pragma once

#include <string>

// printf-style text of any length.
std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Values in check lines: ints print in decimal; everything else (thread ids, iterators) has no
// portable text form and prints as "unknown_obj".
template <typename T>
std::string ToString(const T&) {
  return "unknown_obj";
}
std::string ToString(const int& value);
