// Helpers shared by the geometry units; not part of their public interface.
#pragma once

#include <cmath>
#include <cstddef>
#include <future>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "fixed_text.h"

namespace ksv::detail {

// Element count of a caller-sized array. A negative or overflowing request must never turn into a
// short buffer, so it fails the way any impossible allocation does.
inline size_t checkedCount(long long a, long long b, long long c = 1) {
  if (a < 0 || b < 0 || c < 0) throw std::bad_alloc();
  const unsigned long long limit = std::numeric_limits<size_t>::max() / 8;
  unsigned long long n = static_cast<unsigned long long>(a);
  if (b != 0 && n > limit / static_cast<unsigned long long>(b)) throw std::bad_alloc();
  n *= static_cast<unsigned long long>(b);
  if (c != 0 && n > limit / static_cast<unsigned long long>(c)) throw std::bad_alloc();
  n *= static_cast<unsigned long long>(c);
  return static_cast<size_t>(n);
}

// Runs body(rowBegin, rowEnd) on `bands` threads: rows / bands rows each, the last the rest;
// started in order and joined in order before returning.
template <typename Body>
void onRowBands(int rows, int bands, Body body) {
  const int band = rows / bands;
  std::vector<std::future<void>> tasks;
  tasks.reserve(bands);
  for (int k = 0; k < bands; ++k) {
    const int begin = k * band;
    const int end = k == bands - 1 ? rows : (k + 1) * band;
    tasks.push_back(std::async(std::launch::async, [=] { body(begin, end); }));
  }
  for (auto& t : tasks) t.get();
}

// Brings a finite coordinate into [0, period). A tiny negative value (or an exact negative
// multiple of the period) shifted up by the period rounds to the period itself, which is the same
// place as 0 on a periodic grid; taking it as 0 keeps every read inside the image.
inline float wrapCoordinate(float v, int size) {
  const float period = static_cast<float>(size);
  if (v < 0.0f) {
    v = std::fmod(v, period) + period;
  } else if (v >= period) {
    v = std::fmod(v, period);
  }
  if (!(v < period) || !(v >= 0.0f)) v = 0.0f;
  return v;
}

}  // namespace ksv::detail
