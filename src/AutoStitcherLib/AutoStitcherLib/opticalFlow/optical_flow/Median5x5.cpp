/*
 * Computes a 5 x 5 median of a float plane. On x86 compilers with GCC-style builtins it picks an
 * AVX2 or an SSE build of the same kernel at run time, and elsewhere it falls back to OpenCV's
 * medianBlur. The included kernel source is compiled once in each lane namespace, taking that
 * namespace's Vec type and its min, max, load, store and broadcast helpers.
 */
#include "Median5x5.h"

#include <algorithm>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KSV_MEDIAN_X86 1
#include <immintrin.h>
#endif

namespace surround360 {
namespace optical_flow {
namespace detail {

#ifdef KSV_MEDIAN_X86
namespace {

// Batcher's odd-even merge sort on 16 inputs.
constexpr int kNetwork16Size = 63;
struct Network16 {
  int first[kNetwork16Size] = {};
  int second[kNetwork16Size] = {};
  // Emits the compare-exchange pairs in network order, keeping a pair only when both indices fall
  // in the same block of 2p inputs. More than kNetwork16Size pairs would write past the arrays and
  // stop the constant evaluation.
  constexpr Network16() {
    int n = 0;
    for (int p = 1; p < 16; p <<= 1) {
      for (int k = p; k >= 1; k >>= 1) {
        for (int j = k % p; j + k < 16; j += 2 * k) {
          for (int i = 0; i < k; ++i) {
            if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
              first[n] = i + j;
              second[n] = i + j + k;
              ++n;
            }
          }
        }
      }
    }
  }
};
constexpr Network16 kNetwork16;

namespace sse {
using Vec = __m128;
constexpr int kLanes = 4;
inline Vec vmin(Vec a, Vec b) { return _mm_min_ps(a, b); }
inline Vec vmax(Vec a, Vec b) { return _mm_max_ps(a, b); }
inline Vec vload(const float* p) { return _mm_loadu_ps(p); }
inline void vstore(float* p, Vec v) { _mm_storeu_ps(p, v); }
inline Vec vset(float f) { return _mm_set1_ps(f); }
#include "Median5x5Kernel.inc"
}  // namespace sse

// clang ignores GCC's target pragma; it takes the attribute form.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
using Vec = __m256;
constexpr int kLanes = 8;
inline Vec vmin(Vec a, Vec b) { return _mm256_min_ps(a, b); }
inline Vec vmax(Vec a, Vec b) { return _mm256_max_ps(a, b); }
inline Vec vload(const float* p) { return _mm256_loadu_ps(p); }
inline void vstore(float* p, Vec v) { _mm256_storeu_ps(p, v); }
inline Vec vset(float f) { return _mm256_set1_ps(f); }
#include "Median5x5Kernel.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool haveAvx2() {
  // The static local makes the CPU feature query run once, on first call, with thread-safe
  // initialisation.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

}  // namespace
#endif

void median5x5(const cv::Mat& src, cv::Mat& dst) {
  // create keeps dst's buffer when size and type already match, which is why dst must not share
  // src's pixels.
  dst.create(src.size(), CV_32FC1);
#ifdef KSV_MEDIAN_X86
  if (haveAvx2()) {
    avx2::medianPlane(src, dst);
  } else {
    sse::medianPlane(src, dst);
  }
#else
  cv::medianBlur(src, dst, 5);
#endif
}

}  // namespace detail
}  // namespace optical_flow
}  // namespace surround360
