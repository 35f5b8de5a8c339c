// Per picture: strips, flow, warped lens maps inside the band, and the output render.
//
// The output render is the hot path (every output pixel, every frame). Its samples are the
// wrap-around bilinear samples of Transform, evaluated here with the same operations in the same
// order so that the result is bit for bit what Transform gives, but with the column and row halves
// of each sample worked out once per column and once per row instead of once per pixel.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <utility>

#include "AimAngles.h"
#include "BlenderTaskPool.h"
#include "PictureMemory.h"
#include "SeamlessBlenderImpl.h"
#include "Transform.h"
#include "impl/geometry_detail.h"
#include "llog.h"

namespace ksv {

namespace {

constexpr float kTau = 6.2831855f;
constexpr double kPi = 3.14159265358979323846;

// Rows per item of the output render: small enough that the pool's lanes even out the uneven cost of
// rows (the band, where both lenses are sampled, is wider near the poles).
constexpr int kRenderRowsPerItem = 8;
// Output columns the first pass takes through all rows of its item before moving on: the picture
// and table reads of such a tile stay within the core's first-level cache, where a whole output row
// would not.
constexpr int kRenderColumnsPerTile = 256;

// One axis of a bilinear sample: the two neighbouring indices and a = i0 + (1 - x).
struct AxisTap {
  int i0, i1;
  float a;
};

inline AxisTap axisTap(float x, int size) {
  x = detail::wrapCoordinate(x, size);
  AxisTap t;
  t.i0 = static_cast<int>(x);
  t.i1 = t.i0 + 1 < size ? t.i0 + 1 : t.i0 + 1 - size;
  t.a = static_cast<float>(t.i0) + (1.0f - x);
  return t;
}

// A whole bilinear sample: pixel indices of the four neighbours and their weights.
struct Tap {
  size_t i00, i01, i10, i11;  // (x0, y0), (x0, y1), (x1, y0), (x1, y1)
  float w00, w01, w10, w11;
};

inline Tap makeTap(const AxisTap& col, const AxisTap& row, int width) {
  Tap t;
  const float a = col.a, b = row.a;
  const float ab = a * b;
  t.w00 = ab;
  t.w01 = a - ab;
  t.w10 = b - ab;
  t.w11 = (1.0f - a - b) + ab;
  const size_t r0 = static_cast<size_t>(row.i0) * static_cast<size_t>(width);
  const size_t r1 = static_cast<size_t>(row.i1) * static_cast<size_t>(width);
  t.i00 = r0 + static_cast<size_t>(col.i0);
  t.i10 = r0 + static_cast<size_t>(col.i1);
  t.i01 = r1 + static_cast<size_t>(col.i0);
  t.i11 = r1 + static_cast<size_t>(col.i1);
  return t;
}

template <typename T>
inline float blend(const T* image, const Tap& t, size_t stride, size_t k) {
  const float s00 = static_cast<float>(image[t.i00 * stride + k]);
  const float s01 = static_cast<float>(image[t.i01 * stride + k]);
  const float s10 = static_cast<float>(image[t.i10 * stride + k]);
  const float s11 = static_cast<float>(image[t.i11 * stride + k]);
  return ((s11 * t.w11 + s01 * t.w01) + s10 * t.w10) + s00 * t.w00;
}

// What the lens picture shows through a lens map at a map sample: the table-driven colour sample
// of Transform (normalised map, three channels).
inline void lensColour(const unsigned char* picture, int width, int height, const float* map,
                       const Tap& mapTap, bool mapTapValid, float* out) {
  float u = 0.0f, v = 0.0f;
  if (mapTapValid) {
    u = blend(map, mapTap, 2, 0);
    v = blend(map, mapTap, 2, 1);
  }
  u = static_cast<float>(width - 1) * u;
  v = static_cast<float>(height - 1) * v;
  if (!std::isfinite(u) || !std::isfinite(v)) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  const Tap t = makeTap(axisTap(u, width), axisTap(v, height), width);
  out[0] = blend(picture, t, 3, 0);
  out[1] = blend(picture, t, 3, 1);
  out[2] = blend(picture, t, 3, 2);
}

// Four samples side by side, lane for lane the operations of the scalar samples above (no
// contraction into fused multiply-adds: the build targets plain x86-64).
struct Taps4 {
  alignas(16) int i00[4];
  alignas(16) int i01[4];
  alignas(16) int i10[4];
  alignas(16) int i11[4];
  __m128 w00, w01, w10, w11;
};

// 0 <= v < size in every lane (false for a NaN): there wrapCoordinate leaves v as it is.
inline bool inRange4(__m128 v, float size) {
  const __m128 ok = _mm_and_ps(_mm_cmpge_ps(v, _mm_setzero_ps()), _mm_cmplt_ps(v, _mm_set1_ps(size)));
  return _mm_movemask_ps(ok) == 15;
}

// axisTap of four coordinates that lie in [0, size).
inline void axisTap4(__m128 v, int size, __m128i& i0, __m128i& i1, __m128& a) {
  i0 = _mm_cvttps_epi32(v);
  const __m128i n = _mm_set1_epi32(size);
  const __m128i next = _mm_add_epi32(i0, _mm_set1_epi32(1));
  const __m128i inside = _mm_cmplt_epi32(next, n);
  i1 = _mm_or_si128(_mm_and_si128(inside, next), _mm_andnot_si128(inside, _mm_sub_epi32(next, n)));
  a = _mm_add_ps(_mm_cvtepi32_ps(i0), _mm_sub_ps(_mm_set1_ps(1.0f), v));
}

// Taps of four samples on a width x height grid; the indices as products of 16-bit halves where
// both sizes fit in them (they always do for the tables and for camera pictures).
inline void makeTaps4(__m128i c0, __m128i c1, __m128 a, __m128i r0, __m128i r1, __m128 b, int width,
                      int height, Taps4& t) {
  const __m128 ab = _mm_mul_ps(a, b);
  t.w00 = ab;
  t.w01 = _mm_sub_ps(a, ab);
  t.w10 = _mm_sub_ps(b, ab);
  t.w11 = _mm_add_ps(_mm_sub_ps(_mm_sub_ps(_mm_set1_ps(1.0f), a), b), ab);
  if (width < 32768 && height < 32768) {
    const __m128i w = _mm_set1_epi32(width);
    const __m128i row0 = _mm_madd_epi16(r0, w), row1 = _mm_madd_epi16(r1, w);
    _mm_store_si128(reinterpret_cast<__m128i*>(t.i00), _mm_add_epi32(row0, c0));
    _mm_store_si128(reinterpret_cast<__m128i*>(t.i10), _mm_add_epi32(row0, c1));
    _mm_store_si128(reinterpret_cast<__m128i*>(t.i01), _mm_add_epi32(row1, c0));
    _mm_store_si128(reinterpret_cast<__m128i*>(t.i11), _mm_add_epi32(row1, c1));
    return;
  }
  alignas(16) int col0[4], col1[4], row0[4], row1[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(col0), c0);
  _mm_store_si128(reinterpret_cast<__m128i*>(col1), c1);
  _mm_store_si128(reinterpret_cast<__m128i*>(row0), r0);
  _mm_store_si128(reinterpret_cast<__m128i*>(row1), r1);
  for (int l = 0; l < 4; ++l) {
    t.i00[l] = row0[l] * width + col0[l];
    t.i10[l] = row0[l] * width + col1[l];
    t.i01[l] = row1[l] * width + col0[l];
    t.i11[l] = row1[l] * width + col1[l];
  }
}

inline __m128 blend4(const float* image, const Taps4& t, int stride, int k) {
  const __m128 s00 = _mm_setr_ps(image[t.i00[0] * stride + k], image[t.i00[1] * stride + k],
                                 image[t.i00[2] * stride + k], image[t.i00[3] * stride + k]);
  const __m128 s01 = _mm_setr_ps(image[t.i01[0] * stride + k], image[t.i01[1] * stride + k],
                                 image[t.i01[2] * stride + k], image[t.i01[3] * stride + k]);
  const __m128 s10 = _mm_setr_ps(image[t.i10[0] * stride + k], image[t.i10[1] * stride + k],
                                 image[t.i10[2] * stride + k], image[t.i10[3] * stride + k]);
  const __m128 s11 = _mm_setr_ps(image[t.i11[0] * stride + k], image[t.i11[1] * stride + k],
                                 image[t.i11[2] * stride + k], image[t.i11[3] * stride + k]);
  return _mm_add_ps(
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(s11, t.w11), _mm_mul_ps(s01, t.w01)), _mm_mul_ps(s10, t.w10)),
      _mm_mul_ps(s00, t.w00));
}

// Four three-byte pixels, each read as four bytes (the caller keeps the last pixel out).
inline __m128i pixels4(const unsigned char* picture, const int* index) {
  uint32_t v[4];
  for (int l = 0; l < 4; ++l) std::memcpy(&v[l], picture + 3 * static_cast<size_t>(index[l]), 4);
  return _mm_setr_epi32(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                        static_cast<int>(v[3]));
}

inline __m128 channel4(__m128i pixels, int k) {
  return _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(pixels, 8 * k), _mm_set1_epi32(0xFF)));
}

// lensColour of four map samples. Lanes outside need are sampled at (0, 0) and ignored by the
// caller. False, with nothing computed, when a needed lane falls where the scalar sample wraps or
// rejects the position, or reaches the picture's last pixel.
inline bool lensColour4(const unsigned char* picture, int width, int height, const float* map,
                        const Taps4& mapTaps, __m128 need, __m128* out) {
  __m128 u = blend4(map, mapTaps, 2, 0), v = blend4(map, mapTaps, 2, 1);
  u = _mm_and_ps(need, _mm_mul_ps(_mm_set1_ps(static_cast<float>(width - 1)), u));
  v = _mm_and_ps(need, _mm_mul_ps(_mm_set1_ps(static_cast<float>(height - 1)), v));
  if (!inRange4(u, static_cast<float>(width)) || !inRange4(v, static_cast<float>(height))) return false;
  __m128i c0, c1, r0, r1;
  __m128 a, b;
  axisTap4(u, width, c0, c1, a);
  axisTap4(v, height, r0, r1, b);
  Taps4 t;
  makeTaps4(c0, c1, a, r0, r1, b, width, height, t);
  const __m128i beforeLast = _mm_set1_epi32(width * height - 2);
  const __m128i beyond = _mm_or_si128(
      _mm_or_si128(_mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(t.i00)), beforeLast),
                   _mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(t.i01)), beforeLast)),
      _mm_or_si128(_mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(t.i10)), beforeLast),
                   _mm_cmpgt_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(t.i11)), beforeLast)));
  if (_mm_movemask_epi8(beyond) != 0) return false;
  const __m128i p00 = pixels4(picture, t.i00), p01 = pixels4(picture, t.i01);
  const __m128i p10 = pixels4(picture, t.i10), p11 = pixels4(picture, t.i11);
  for (int k = 0; k < 3; ++k) {
    out[k] = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(channel4(p11, k), t.w11), _mm_mul_ps(channel4(p01, k), t.w01)),
                   _mm_mul_ps(channel4(p10, k), t.w10)),
        _mm_mul_ps(channel4(p00, k), t.w00));
  }
  return true;
}

// Eight samples side by side where the CPU has AVX2 (checked once at run time; the build targets
// plain x86-64): the same operations lane for lane as the four-wide samples above, with the table
// and picture reads as hardware gathers. No fused multiply-adds: the target adds AVX2 only.
#define KSV_WIDE __attribute__((target("avx2")))

bool wideKernels() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

struct Taps8 {
  __m256i i00, i01, i10, i11;
  __m256 w00, w01, w10, w11;
};

KSV_WIDE inline bool inRange8(__m256 v, float size) {
  const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ),
                                  _mm256_cmp_ps(v, _mm256_set1_ps(size), _CMP_LT_OQ));
  return _mm256_movemask_ps(ok) == 0xFF;
}

KSV_WIDE inline void axisTap8(__m256 v, int size, __m256i& i0, __m256i& i1, __m256& a) {
  i0 = _mm256_cvttps_epi32(v);
  const __m256i n = _mm256_set1_epi32(size);
  const __m256i next = _mm256_add_epi32(i0, _mm256_set1_epi32(1));
  const __m256i inside = _mm256_cmpgt_epi32(n, next);
  i1 = _mm256_blendv_epi8(_mm256_sub_epi32(next, n), next, inside);
  a = _mm256_add_ps(_mm256_cvtepi32_ps(i0), _mm256_sub_ps(_mm256_set1_ps(1.0f), v));
}

KSV_WIDE inline void makeTaps8(__m256i c0, __m256i c1, __m256 a, __m256i r0, __m256i r1, __m256 b, int width,
                               Taps8& t) {
  const __m256 ab = _mm256_mul_ps(a, b);
  t.w00 = ab;
  t.w01 = _mm256_sub_ps(a, ab);
  t.w10 = _mm256_sub_ps(b, ab);
  t.w11 = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), a), b), ab);
  const __m256i w = _mm256_set1_epi32(width);
  const __m256i row0 = _mm256_mullo_epi32(r0, w), row1 = _mm256_mullo_epi32(r1, w);
  t.i00 = _mm256_add_epi32(row0, c0);
  t.i10 = _mm256_add_epi32(row0, c1);
  t.i01 = _mm256_add_epi32(row1, c0);
  t.i11 = _mm256_add_epi32(row1, c1);
}

// The bilinear sum of four samples in the order the four-wide and scalar samples add them.
KSV_WIDE inline __m256 weigh8(__m256 s00, __m256 s01, __m256 s10, __m256 s11, __m256 w00, __m256 w01,
                              __m256 w10, __m256 w11) {
  return _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(s11, w11), _mm256_mul_ps(s01, w01)), _mm256_mul_ps(s10, w10)),
      _mm256_mul_ps(s00, w00));
}

KSV_WIDE inline __m256 weigh8(__m256 s00, __m256 s01, __m256 s10, __m256 s11, const Taps8& t) {
  return weigh8(s00, s01, s10, s11, t.w00, t.w01, t.w10, t.w11);
}

// Channel k of a table with `stride` floats per entry (1 or 2).
KSV_WIDE inline __m256 blend8(const float* image, const Taps8& t, int stride, int k) {
  const float* base = image + k;
  const int shift = stride == 2 ? 1 : 0;
  const __m256 s00 = _mm256_i32gather_ps(base, _mm256_slli_epi32(t.i00, shift), 4);
  const __m256 s01 = _mm256_i32gather_ps(base, _mm256_slli_epi32(t.i01, shift), 4);
  const __m256 s10 = _mm256_i32gather_ps(base, _mm256_slli_epi32(t.i10, shift), 4);
  const __m256 s11 = _mm256_i32gather_ps(base, _mm256_slli_epi32(t.i11, shift), 4);
  return weigh8(s00, s01, s10, s11, t);
}

// Eight three-byte pixels, each read as four bytes (the caller keeps the last pixel out).
KSV_WIDE inline __m256i pixels8(const unsigned char* picture, __m256i index) {
  const __m256i offset = _mm256_add_epi32(index, _mm256_slli_epi32(index, 1));
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(picture), offset, 1);
}

// Eight bytes at each of eight byte offsets from base: lanes 0-3 in lo, 4-7 in hi. Plain loads:
// on the CPUs we run on they beat the gather instructions here.
KSV_WIDE inline void load8Bytes8(const void* base, __m256i offset, __m256i& lo, __m256i& hi) {
  alignas(32) int at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), offset);
  long long q[8];
  for (int l = 0; l < 8; ++l) std::memcpy(&q[l], static_cast<const unsigned char*>(base) + at[l], 8);
  lo = _mm256_setr_epi64x(q[0], q[1], q[2], q[3]);
  hi = _mm256_setr_epi64x(q[4], q[5], q[6], q[7]);
}

// Both taps of a row from a single-channel float table where each sample's two columns are
// neighbours (index and index + 1), in lane order.
KSV_WIDE inline void tablePairs8(const float* table, __m256i index, __m256& first, __m256& second) {
  __m256i lo, hi;
  load8Bytes8(table, _mm256_slli_epi32(index, 2), lo, hi);
  const __m256 a = _mm256_castsi256_ps(lo), b = _mm256_castsi256_ps(hi);  // f0 s0 f1 s1 | f2 s2 f3 s3
  first = _mm256_castpd_ps(_mm256_permute4x64_pd(
      _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
  second = _mm256_castpd_ps(_mm256_permute4x64_pd(
      _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
}

// The same from a two-channel table (a lens map): sixteen bytes per sample and row, the two
// channels of both columns.
KSV_WIDE inline void mapPairs8(const float* map, __m256i index, __m256& u0, __m256& v0, __m256& u1,
                               __m256& v1) {
  alignas(32) int at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_slli_epi32(index, 1));
  __m256 r[4];
  for (int k = 0; k < 4; ++k) r[k] = _mm256_loadu2_m128(map + at[k + 4], map + at[k]);  // pixel k | k + 4
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t2 = _mm256_unpackhi_ps(r[0], r[1]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  u0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
  v0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
  u1 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
  v1 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// True when no tap wraps around the table's last column, so that each row's two taps are
// neighbours in memory.
KSV_WIDE inline bool neighbourColumns8(const Taps8& t) {
  const __m256i next = _mm256_add_epi32(t.i00, _mm256_set1_epi32(1));
  return _mm256_movemask_epi8(_mm256_cmpeq_epi32(t.i10, next)) == -1;
}

// The pixels at index and index + 1 of eight samples, each pair read as eight bytes (the caller
// keeps the read inside the picture): first and second pixel of every lane as four-byte values.
KSV_WIDE inline void pixelPairs8(const unsigned char* picture, __m256i index, __m256i& first,
                                 __m256i& second) {
  const __m256i offset = _mm256_add_epi32(index, _mm256_slli_epi32(index, 1));
  __m256i lo, hi;
  load8Bytes8(picture, offset, lo, hi);
  // Each eight bytes hold two pixels: bytes 0-2 and 3-5, spread to two four-byte values.
  const __m256i split = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 8, 9, 10, -1, 11, 12, 13, -1, 0, 1, 2, -1,
                                         3, 4, 5, -1, 8, 9, 10, -1, 11, 12, 13, -1);
  const __m256 a = _mm256_castsi256_ps(_mm256_shuffle_epi8(lo, split));  // f0 s0 f1 s1 | f2 s2 f3 s3
  const __m256 b = _mm256_castsi256_ps(_mm256_shuffle_epi8(hi, split));  // f4 s4 f5 s5 | f6 s6 f7 s7
  first = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                   _MM_SHUFFLE(3, 1, 2, 0));
  second = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
                                    _MM_SHUFFLE(3, 1, 2, 0));
}

KSV_WIDE inline __m256 channel8(__m256i pixels, int k) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pixels, 8 * k), _mm256_set1_epi32(0xFF)));
}

// lensColour4 of eight map samples, with the same refusals.
KSV_WIDE inline bool lensColour8(const unsigned char* picture, int width, int height, const float* map,
                                 bool pairs, const Taps8& mapTaps, __m256 need, __m256* out) {
  __m256 u, v;
  if (pairs) {
    __m256 u00, v00, u10, v10, u01, v01, u11, v11;
    mapPairs8(map, mapTaps.i00, u00, v00, u10, v10);
    mapPairs8(map, mapTaps.i01, u01, v01, u11, v11);
    u = weigh8(u00, u01, u10, u11, mapTaps);
    v = weigh8(v00, v01, v10, v11, mapTaps);
  } else {
    u = blend8(map, mapTaps, 2, 0);
    v = blend8(map, mapTaps, 2, 1);
  }
  u = _mm256_and_ps(need, _mm256_mul_ps(_mm256_set1_ps(static_cast<float>(width - 1)), u));
  v = _mm256_and_ps(need, _mm256_mul_ps(_mm256_set1_ps(static_cast<float>(height - 1)), v));
  if (!inRange8(u, static_cast<float>(width)) || !inRange8(v, static_cast<float>(height))) return false;
  __m256i c0, c1, r0, r1;
  __m256 a, b;
  axisTap8(u, width, c0, c1, a);
  axisTap8(v, height, r0, r1, b);
  // Beyond 16-bit sizes the four-wide path (and its wider index arithmetic) takes over.
  if (width >= 32768 || height >= 32768) return false;
  Taps8 t;
  makeTaps8(c0, c1, a, r0, r1, b, width, t);
  const __m256i beforeLast = _mm256_set1_epi32(width * height - 2);
  const __m256i beyond = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpgt_epi32(t.i00, beforeLast), _mm256_cmpgt_epi32(t.i01, beforeLast)),
      _mm256_or_si256(_mm256_cmpgt_epi32(t.i10, beforeLast), _mm256_cmpgt_epi32(t.i11, beforeLast)));
  if (!_mm256_testz_si256(beyond, beyond)) return false;
  __m256i p00, p01, p10, p11;
  // Where each sample's two columns are neighbours in memory (no wrap-around) both pixels of a row
  // come from one eight-byte read: half the gathered elements, and the picture reads are what
  // this loop waits for.
  const __m256i beforeLastPair = _mm256_set1_epi32(width * height - 3);
  const __m256i pixelPairs = _mm256_andnot_si256(
      _mm256_or_si256(_mm256_cmpgt_epi32(t.i00, beforeLastPair), _mm256_cmpgt_epi32(t.i01, beforeLastPair)),
      _mm256_cmpeq_epi32(c1, _mm256_add_epi32(c0, _mm256_set1_epi32(1))));
  if (_mm256_movemask_epi8(pixelPairs) == -1) {
    pixelPairs8(picture, t.i00, p00, p10);
    pixelPairs8(picture, t.i01, p01, p11);
  } else {
    p00 = pixels8(picture, t.i00);
    p01 = pixels8(picture, t.i01);
    p10 = pixels8(picture, t.i10);
    p11 = pixels8(picture, t.i11);
  }
  for (int k = 0; k < 3; ++k)
    out[k] = weigh8(channel8(p00, k), channel8(p01, k), channel8(p10, k), channel8(p11, k), t);
  return true;
}

// What shade4 does, for eight output pixels (out: where each goes); false, with nothing written,
// when the four-wide path must take them.
KSV_WIDE inline bool shade8(const float* alpha, const float* leftMap, const float* rightMap,
                            const unsigned char* picture, int pw, int ph, const Taps8& mapTaps,
                            unsigned char* const* out) {
  const __m256 zero = _mm256_setzero_ps();
  const bool pairs = neighbourColumns8(mapTaps);
  __m256 a;
  if (pairs) {
    __m256 a00, a10, a01, a11;
    tablePairs8(alpha, mapTaps.i00, a00, a10);
    tablePairs8(alpha, mapTaps.i01, a01, a11);
    a = weigh8(a00, a01, a10, a11, mapTaps);
  } else {
    a = blend8(alpha, mapTaps, 1, 0);
  }
  const __m256 c = _mm256_sub_ps(_mm256_set1_ps(1.0f), a);
  const __m256 needLeft = _mm256_cmp_ps(a, zero, _CMP_GT_OQ), needRight = _mm256_cmp_ps(c, zero, _CMP_GT_OQ);
  __m256 sum[3] = {zero, zero, zero};
  __m256 colour[3];
  if (_mm256_movemask_ps(needLeft)) {
    if (!lensColour8(picture, pw, ph, leftMap, pairs, mapTaps, needLeft, colour)) return false;
    for (int k = 0; k < 3; ++k) sum[k] = _mm256_and_ps(needLeft, _mm256_mul_ps(a, colour[k]));
  }
  if (_mm256_movemask_ps(needRight)) {
    if (!lensColour8(picture, pw, ph, rightMap, pairs, mapTaps, needRight, colour)) return false;
    for (int k = 0; k < 3; ++k)
      sum[k] = _mm256_blendv_ps(sum[k], _mm256_add_ps(sum[k], _mm256_mul_ps(c, colour[k])), needRight);
  }
  alignas(32) int value[3][8];
  for (int k = 0; k < 3; ++k)
    _mm256_store_si256(reinterpret_cast<__m256i*>(value[k]),
                       _mm256_cvttps_epi32(_mm256_add_ps(sum[k], _mm256_set1_ps(0.5f))));
  for (int l = 0; l < 8; ++l)
    for (int k = 0; k < 3; ++k) out[l][k] = static_cast<unsigned char>(value[k][l]);
  return true;
}

// True when every weight sample of the eight taps is 0 or 1.
KSV_WIDE inline bool outsideBand8(const unsigned char* flat, const Taps8& t) {
  alignas(32) int index[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(index), t.i00);
  for (int l = 0; l < 8; ++l)
    if (!flat[index[l]]) return false;
  return true;
}

}  // namespace

bool SeamlessBlenderImpl::acceptsPicture(const cv::Mat& picture, const char* operation) const {
  if (!usable) {
    LLOG(LOG_ERROR) << "seam blender: " << operation << " without a successful init";
    return false;
  }
  if (picture.type() != pictureType() || picture.cols != srcWidth || picture.rows != srcHeight ||
      picture.dims != 2) {
    LLOG(LOG_ERROR) << "seam blender: " << operation << " needs a picture of type " << pictureType()
                    << " and " << srcWidth << " x " << srcHeight << ", got type " << picture.type() << " of "
                    << picture.cols << " x " << picture.rows;
    return false;
  }
  // setMapSize and setBlendAngle take effect at the next init; until then the tables have the old
  // sizes and would be read past their ends.
  if (leftAlpha.cols != mapWidth || leftAlpha.rows != mapHeight || leftLineMap.cols != stripWidth ||
      leftLineMap.rows != stripHeight) {
    LLOG(LOG_ERROR) << "seam blender: " << operation
                    << " after the map size or blend angle changed; call init again";
    return false;
  }
  if (rotationRefused) {
    LLOG(LOG_ERROR) << "seam blender: " << operation << " after a rotation that is not a 3x3 float matrix";
    return false;
  }
  return true;
}

// The output render (alphaBlend with 8 lanes) starts before the flow: what lies outside the band
// does not depend on it. The seam strips come first, with every lane: the flow, and with it the
// finished output, waits for them, while the render's first pass only fills the lanes the flow
// leaves idle.
cv::Mat SeamlessBlenderImpl::blendImage(const cv::Mat& picture) {
  if (!acceptsPicture(picture, "blendImage")) return cv::Mat();
  prepared = false;
  buildStrips(picture);
  auto pass = startRender(picture, true);
  flowAndMaps(false);
  if (!prepared) return cv::Mat();
  return finishRender(*pass);
}

cv::Mat SeamlessBlenderImpl::blendFrame(const cv::Mat& frame) {
  if (!acceptsPicture(frame, "blendFrame")) return cv::Mat();
  prepared = false;
  buildStrips(frame);
  auto pass = startRender(frame, true);
  // The first frame has no earlier flow to follow.
  flowAndMaps(!std::exchange(firstFrame, false));
  if (!prepared) return cv::Mat();
  return finishRender(*pass);
}

void SeamlessBlenderImpl::setImage(const cv::Mat& picture) {
  if (!acceptsPicture(picture, "setImage")) return;
  prepare(picture, false);
}

void SeamlessBlenderImpl::setFrame(const cv::Mat& frame) {
  if (!acceptsPicture(frame, "setFrame")) return;
  if (firstFrame) {
    firstFrame = false;
    setImage(frame);
    return;
  }
  prepare(frame, true);
}

void SeamlessBlenderImpl::prepare(const cv::Mat& picture, bool temporal) {
  prepared = false;
  buildStrips(picture);
  flowAndMaps(temporal);
}

void SeamlessBlenderImpl::flowAndMaps(bool temporal) {
  prepared = false;
  if (temporal)
    opticalFlow.calcFrameOptFlow(leftLineImage, rightLineImage, flowLtoR, flowRtoL, 0, flowType);
  else
    opticalFlow.calcOptFlow(leftLineImage, rightLineImage, flowLtoR, flowRtoL, 0, flowType);
  // Everything below samples the flows at strip positions; a field of another shape would be read
  // out of bounds.
  for (const cv::Mat* flow : {&flowLtoR, &flowRtoL}) {
    if (flow->type() != CV_32FC2 || flow->rows != stripHeight || flow->cols != stripWidth ||
        !flow->isContinuous()) {
      LLOG(LOG_ERROR) << "seam blender: the optical flow came back as type " << flow->type() << " of "
                      << flow->cols << " x " << flow->rows << " for a strip of " << stripWidth << " x "
                      << stripHeight;
      return;
    }
  }
  blendFlow(flowRtoL);
  blendFlow(flowLtoR);
  pool().run(2, [&](int lens) {
    if (lens == 0)
      getLeftLineSphereMap(leftLineMap, flowRtoL, leftAlpha, line2SphereMap, leftMap, 0, 6);
    else
      getRightLineSphereMap(rightLineMap, flowLtoR, leftAlpha, line2SphereMap, rightMap, 0, 6);
  });
  prepared = true;
}

void SeamlessBlenderImpl::buildStrips(const cv::Mat& in) {
  // The strip remap indexes the picture row by row without a stride.
  const cv::Mat picture = in.isContinuous() ? in : in.clone();
  const int channels = picture.channels();
  // Both strips through the six-band remap's per-pixel sample, on the pool's lanes rather than on
  // threads started for every picture.
  const int bands = 6;
  pool().run(2 * bands, [&](int item) {
    const bool left = item < bands;
    const int k = item % bands, band = stripHeight / bands;
    const int begin = k * band, end = k == bands - 1 ? stripHeight : (k + 1) * band;
    const float* lineMap = (left ? leftLineMap : rightLineMap).ptr<float>();
    cv::Mat& lineImage = left ? leftLineImage : rightLineImage;
    for (int row = begin; row < end; ++row) {
      unsigned char* out = lineImage.ptr<unsigned char>(row);
      for (int col = 0; col < stripWidth; ++col)
        Transform::slerpColor(picture.data, lineMap, static_cast<float>(col), static_cast<float>(row),
                              out + 3 * col, srcWidth, srcHeight, stripWidth, stripHeight, channels,
                              std::min(channels, 3), MAPTYPE_NORMALIZED);
    }
  });
}

void SeamlessBlenderImpl::getLeftLineSphereMap(const cv::Mat& lineMap, const cv::Mat& flow,
                                               const cv::Mat& alpha, const cv::Mat& line2Sphere,
                                               cv::Mat& lensMap, int /*unused*/, int threads) {
  warpLensMapInBand(lineMap, flow, alpha, line2Sphere, lensMap, threads, true);
}

void SeamlessBlenderImpl::getRightLineSphereMap(const cv::Mat& lineMap, const cv::Mat& flow,
                                                const cv::Mat& alpha, const cv::Mat& line2Sphere,
                                                cv::Mat& lensMap, int /*unused*/, int threads) {
  warpLensMapInBand(lineMap, flow, alpha, line2Sphere, lensMap, threads, false);
}

void SeamlessBlenderImpl::warpLensMapInBand(const cv::Mat& lineMap, const cv::Mat& flow, const cv::Mat& alpha,
                                            const cv::Mat& line2Sphere, cv::Mat& lensMap, int threads,
                                            bool leftLens) {
  pool().runBands(mapHeight, threads, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      const float* a = alpha.ptr<float>(r);
      const float* p = line2Sphere.ptr<float>(r);
      float* out = lensMap.ptr<float>(r);
      for (int c = 0; c < mapWidth; ++c) {
        if (!(a[c] > 0.0f && a[c] < 1.0f)) continue;
        const float share = leftLens ? 1.0f - a[c] : a[c];
        float f[2];
        Transform::slerpFloat(flow.ptr<float>(), p[2 * c], p[2 * c + 1], f, stripWidth, stripHeight, 2);
        float qx = p[2 * c] + share * f[0];
        float qy = p[2 * c + 1] + share * f[1];
        qx = (qx < 0.0f || std::isnan(qx)) ? 0.0f : std::min(qx, static_cast<float>(stripWidth - 1));
        qy = (qy < 0.0f || std::isnan(qy)) ? 0.0f : std::min(qy, static_cast<float>(stripHeight - 1));
        Transform::slerpFloat(lineMap.ptr<float>(), qx, qy, out + 2 * c, stripWidth, stripHeight, 2);
      }
    }
  });
}

void SeamlessBlenderImpl::blendFlow(cv::Mat& flow) {
  if (stripHeight < 1) return;
  const float lineStep = (lineAngleMax - lineAngleMin) / static_cast<float>(stripHeight - 1);
  float* data = flow.ptr<float>();
  for (int i = 0; i < stripHeight; ++i) {
    const float d = static_cast<float>(i) * lineStep + lineAngleMin;
    const float c = (d + 360.0f - lineAngleMin) / lineStep;
    if (c >= static_cast<float>(stripHeight - 1)) break;
    const float w = (d + lineAngleMax) / (lineAngleMax - lineAngleMin - 360.0f);
    float* row = flow.ptr<float>(i);
    for (int j = 0; j < stripWidth; ++j) {
      float s[2];
      Transform::slerpFloat(data, static_cast<float>(j), c, s, stripWidth, stripHeight, 2);
      row[2 * j] = s[0] * (1.0f - w) + row[2 * j] * w;
      row[2 * j + 1] = s[1] * (1.0f - w) + row[2 * j + 1] * w;
    }
  }
}

// One output render. Its first pass may run while the picture's flow is still being computed: it
// renders every output pixel whose four weight samples all lie outside the blend band (exactly 0
// or 1), since the lens maps there are set-up values that no picture rewrites; the pixels that
// touch the band are listed and rendered by the second pass, after the band has been warped.
struct SeamlessBlenderImpl::RenderPass {
  SeamlessBlenderImpl* blender = nullptr;
  cv::Mat picture, output;
  // Column halves of the unrotated map sample of every output column, also as separate arrays for
  // the four-wide re-aiming.
  std::vector<AxisTap> columns;
  std::vector<int> columnI0, columnI1;
  std::vector<float> columnA;
  // The sphere map's column factors at each output column's two map columns.
  std::vector<float> columnCos0, columnCos1, columnSin0, columnSin1;
  float rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  bool rotate = false;
  bool deferBand = false;
  int items = 0;
  // An output pixel (y * width + x) left for the second pass, with its map sample position.
  using Deferred = DeferredPixel;
  std::vector<std::vector<Deferred>>* deferred = nullptr;  // per item, kept by the blender
  float sx = 0.0f, sy = 0.0f;
  blender_detail::TaskPool::Ticket first;

  // Never leaves the pool working on this pass's buffers after it is gone (an exception out of the
  // flow, say).
  ~RenderPass() {
    try {
      if (first) blender->pool().wait(first);
    } catch (...) {
    }
  }

  // The re-aimed map position (e, f) of every pixel of output row y: the unit direction of the
  // unrotated sample, turned by the rotation, back to map coordinates. The directions of four
  // pixels are worked out side by side with the scalar operations in the scalar order (no
  // contraction, correctly rounded square root and division), so each lane is the scalar value.
  void aimRow(const AxisTap& row, int x0, int x1, float* rx, float* ry, float* rz, float* e, float* f) const {
    const SeamlessBlenderImpl& b = *blender;
    const int width = x1;
    // The four map values of a sample, rebuilt from the map's column and row factors (the
    // same products the map holds) instead of gathered from it.
    const __m128 st0 = _mm_set1_ps(b.sphereRowSin[row.i0]), st1 = _mm_set1_ps(b.sphereRowSin[row.i1]);
    const __m128 ct0 = _mm_set1_ps(b.sphereRowCos[row.i0]), ct1 = _mm_set1_ps(b.sphereRowCos[row.i1]);
    int x = x0;
    const __m128 vb = _mm_set1_ps(row.a), one = _mm_set1_ps(1.0f);
    const __m128 r0 = _mm_set1_ps(rot[0]), r1 = _mm_set1_ps(rot[1]), r2 = _mm_set1_ps(rot[2]);
    const __m128 r3 = _mm_set1_ps(rot[3]), r4 = _mm_set1_ps(rot[4]), r5 = _mm_set1_ps(rot[5]);
    const __m128 r6 = _mm_set1_ps(rot[6]), r7 = _mm_set1_ps(rot[7]), r8 = _mm_set1_ps(rot[8]);
    if (wideKernels()) x = directionsWide(row, x0, x1, rx, ry, rz);
    for (; x + 4 <= width; x += 4) {
      const __m128 va = _mm_loadu_ps(columnA.data() + x);
      const __m128 ab = _mm_mul_ps(va, vb);
      const __m128 w00 = ab, w01 = _mm_sub_ps(va, ab), w10 = _mm_sub_ps(vb, ab);
      const __m128 w11 = _mm_add_ps(_mm_sub_ps(_mm_sub_ps(one, va), vb), ab);
      auto sample = [&](__m128 s00, __m128 s01, __m128 s10, __m128 s11) {
        return _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(s11, w11), _mm_mul_ps(s01, w01)), _mm_mul_ps(s10, w10)),
            _mm_mul_ps(s00, w00));
      };
      const __m128 cos0 = _mm_loadu_ps(columnCos0.data() + x), cos1 = _mm_loadu_ps(columnCos1.data() + x);
      const __m128 sin0 = _mm_loadu_ps(columnSin0.data() + x), sin1 = _mm_loadu_ps(columnSin1.data() + x);
      __m128 d[3];
      d[0] =
          sample(_mm_mul_ps(cos0, st0), _mm_mul_ps(cos0, st1), _mm_mul_ps(cos1, st0), _mm_mul_ps(cos1, st1));
      d[1] =
          sample(_mm_mul_ps(sin0, st0), _mm_mul_ps(sin0, st1), _mm_mul_ps(sin1, st0), _mm_mul_ps(sin1, st1));
      d[2] = sample(ct0, ct1, ct0, ct1);
      const __m128 len = _mm_sqrt_ps(
          _mm_add_ps(_mm_add_ps(_mm_mul_ps(d[0], d[0]), _mm_mul_ps(d[1], d[1])), _mm_mul_ps(d[2], d[2])));
      d[0] = _mm_div_ps(d[0], len);
      d[1] = _mm_div_ps(d[1], len);
      d[2] = _mm_div_ps(d[2], len);
      _mm_storeu_ps(rx + x,
                    _mm_add_ps(_mm_add_ps(_mm_mul_ps(r0, d[0]), _mm_mul_ps(r1, d[1])), _mm_mul_ps(r2, d[2])));
      _mm_storeu_ps(ry + x,
                    _mm_add_ps(_mm_add_ps(_mm_mul_ps(r3, d[0]), _mm_mul_ps(r4, d[1])), _mm_mul_ps(r5, d[2])));
      _mm_storeu_ps(rz + x,
                    _mm_add_ps(_mm_add_ps(_mm_mul_ps(r6, d[0]), _mm_mul_ps(r7, d[1])), _mm_mul_ps(r8, d[2])));
    }
    const float* sphere = b.sphereMap.ptr<float>();
    for (; x < width; ++x) {
      const Tap tap = makeTap(columns[x], row, b.mapWidth);
      float d[3];
      d[0] = blend(sphere, tap, 3, 0);
      d[1] = blend(sphere, tap, 3, 1);
      d[2] = blend(sphere, tap, 3, 2);
      const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      d[0] = d[0] / len;
      d[1] = d[1] / len;
      d[2] = d[2] / len;
      rx[x] = rot[0] * d[0] + rot[1] * d[1] + rot[2] * d[2];
      ry[x] = rot[3] * d[0] + rot[4] * d[1] + rot[5] * d[2];
      rz[x] = rot[6] * d[0] + rot[7] * d[1] + rot[8] * d[2];
    }
    // The angles are within 1 ulp (aimAngles4), so a sample position is within far less than
    // 1/64 pixel of the exact one at any map size.
    const float mapW1 = static_cast<float>(b.mapWidth - 1), mapH1 = static_cast<float>(b.mapHeight - 1);
    const __m128 tau = _mm_set1_ps(kTau), w1 = _mm_set1_ps(mapW1), h1 = _mm_set1_ps(mapH1);
    const __m128d pi = _mm_set1_pd(kPi);
    for (x = blender_detail::aimAngles8Usable() ? anglesWide(x0, x1, rx, ry, rz, e, f) : x0; x + 4 <= width;
         x += 4) {
      alignas(16) float az[4], po[4];
      blender_detail::aimAngles4(ry + x, rx + x, rz + x, az, po);
      const __m128 azimuth = _mm_load_ps(az), polar = _mm_load_ps(po);
      // fmodf(v, tau) for v = atan2 + tau, which lies in [tau - pi, tau + pi]: one subtraction,
      // exact there (Sterbenz), so the same float as the remainder.
      __m128 u = _mm_add_ps(azimuth, tau);
      const __m128 over = _mm_cmpge_ps(u, tau);
      u = _mm_or_ps(_mm_and_ps(over, _mm_sub_ps(u, tau)), _mm_andnot_ps(over, u));
      _mm_storeu_ps(e + x, _mm_div_ps(_mm_mul_ps(w1, _mm_sub_ps(tau, u)), tau));
      const __m128 p = _mm_mul_ps(h1, polar);
      const __m128 lo = _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(p), pi));
      const __m128 hi = _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(p, p)), pi));
      _mm_storeu_ps(f + x, _mm_movelh_ps(lo, hi));
    }
    for (; x < width; ++x) {
      float azimuth, polar;
      blender_detail::aimAngles(ry[x], rx[x], rz[x], azimuth, polar);
      float u = azimuth + kTau;
      if (u >= kTau) u = u - kTau;
      e[x] = mapW1 * (kTau - u) / kTau;
      f[x] = static_cast<float>(static_cast<double>(mapH1 * polar) / kPi);
    }
  }

  // aimRow's directions for the columns [x0, returned), eight at a time, lane for lane its
  // four-wide operations.
  KSV_WIDE int directionsWide(const AxisTap& row, int x0, int x1, float* rx, float* ry, float* rz) const {
    const SeamlessBlenderImpl& b = *blender;
    const int width = x1;
    const __m256 st0 = _mm256_set1_ps(b.sphereRowSin[row.i0]), st1 = _mm256_set1_ps(b.sphereRowSin[row.i1]);
    const __m256 ct0 = _mm256_set1_ps(b.sphereRowCos[row.i0]), ct1 = _mm256_set1_ps(b.sphereRowCos[row.i1]);
    const __m256 vb = _mm256_set1_ps(row.a), one = _mm256_set1_ps(1.0f);
    __m256 r[9];
    for (int i = 0; i < 9; ++i) r[i] = _mm256_set1_ps(rot[i]);
    int x = x0;
    for (; x + 8 <= width; x += 8) {
      const __m256 va = _mm256_loadu_ps(columnA.data() + x);
      const __m256 ab = _mm256_mul_ps(va, vb);
      const __m256 w00 = ab, w01 = _mm256_sub_ps(va, ab), w10 = _mm256_sub_ps(vb, ab);
      const __m256 w11 = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(one, va), vb), ab);
      const __m256 cos0 = _mm256_loadu_ps(columnCos0.data() + x),
                   cos1 = _mm256_loadu_ps(columnCos1.data() + x);
      const __m256 sin0 = _mm256_loadu_ps(columnSin0.data() + x),
                   sin1 = _mm256_loadu_ps(columnSin1.data() + x);
      __m256 d[3];
      d[0] = weigh8(_mm256_mul_ps(cos0, st0), _mm256_mul_ps(cos0, st1), _mm256_mul_ps(cos1, st0),
                    _mm256_mul_ps(cos1, st1), w00, w01, w10, w11);
      d[1] = weigh8(_mm256_mul_ps(sin0, st0), _mm256_mul_ps(sin0, st1), _mm256_mul_ps(sin1, st0),
                    _mm256_mul_ps(sin1, st1), w00, w01, w10, w11);
      d[2] = weigh8(ct0, ct1, ct0, ct1, w00, w01, w10, w11);
      const __m256 len = _mm256_sqrt_ps(_mm256_add_ps(
          _mm256_add_ps(_mm256_mul_ps(d[0], d[0]), _mm256_mul_ps(d[1], d[1])), _mm256_mul_ps(d[2], d[2])));
      d[0] = _mm256_div_ps(d[0], len);
      d[1] = _mm256_div_ps(d[1], len);
      d[2] = _mm256_div_ps(d[2], len);
      float* outs[3] = {rx, ry, rz};
      for (int i = 0; i < 3; ++i)
        _mm256_storeu_ps(outs[i] + x, _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r[3 * i], d[0]),
                                                                  _mm256_mul_ps(r[3 * i + 1], d[1])),
                                                    _mm256_mul_ps(r[3 * i + 2], d[2])));
    }
    return x;
  }

  // aimRow's map positions for the columns [x0, returned), eight at a time.
  KSV_WIDE int anglesWide(int x0, int x1, const float* rx, const float* ry, const float* rz, float* e,
                          float* f) const {
    const SeamlessBlenderImpl& b = *blender;
    const int width = x1;
    const float mapW1 = static_cast<float>(b.mapWidth - 1), mapH1 = static_cast<float>(b.mapHeight - 1);
    const __m256 tau = _mm256_set1_ps(kTau), w1 = _mm256_set1_ps(mapW1), h1 = _mm256_set1_ps(mapH1);
    const __m256d pi = _mm256_set1_pd(kPi);
    int x = x0;
    for (; x + 8 <= width; x += 8) {
      alignas(32) float az[8], po[8];
      blender_detail::aimAngles8(ry + x, rx + x, rz + x, az, po);
      const __m256 azimuth = _mm256_load_ps(az), polar = _mm256_load_ps(po);
      __m256 u = _mm256_add_ps(azimuth, tau);
      const __m256 over = _mm256_cmp_ps(u, tau, _CMP_GE_OQ);
      u = _mm256_blendv_ps(u, _mm256_sub_ps(u, tau), over);
      _mm256_storeu_ps(e + x, _mm256_div_ps(_mm256_mul_ps(w1, _mm256_sub_ps(tau, u)), tau));
      const __m256 p = _mm256_mul_ps(h1, polar);
      const __m128 lo = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(p)), pi));
      const __m128 hi = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)), pi));
      _mm256_storeu_ps(f + x, _mm256_set_m128(hi, lo));
    }
    return x;
  }

  void shade(int x, int y, const Tap& tap, bool tapValid) {
    const SeamlessBlenderImpl& b = *blender;
    const int pw = picture.cols, ph = picture.rows;
    const float a = tapValid ? blend(b.leftAlpha.ptr<float>(), tap, 1, 0) : 0.0f;
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float colour[3];
    if (a > 0.0f) {
      lensColour(picture.data, pw, ph, b.leftMap.ptr<float>(), tap, tapValid, colour);
      sum[0] = a * colour[0];
      sum[1] = a * colour[1];
      sum[2] = a * colour[2];
    }
    const float c = 1.0f - a;
    if (c > 0.0f) {
      lensColour(picture.data, pw, ph, b.rightMap.ptr<float>(), tap, tapValid, colour);
      sum[0] = sum[0] + c * colour[0];
      sum[1] = sum[1] + c * colour[1];
      sum[2] = sum[2] + c * colour[2];
    }
    unsigned char* px = output.ptr<unsigned char>(y) + 3 * static_cast<size_t>(x);
    px[0] = static_cast<unsigned char>(static_cast<int>(sum[0] + 0.5f));
    px[1] = static_cast<unsigned char>(static_cast<int>(sum[1] + 0.5f));
    px[2] = static_cast<unsigned char>(static_cast<int>(sum[2] + 0.5f));
  }

  // True when every weight sample of the tap is 0 or 1: no lens-map value it reads is in the band.
  bool outsideBand(const Tap& t) const { return blender->flatCells.data[t.i00] != 0; }

  // shade() of four output pixels (out: where each goes). False, with nothing written, when a
  // lane needs the scalar path.
  bool shade4(unsigned char* const* out, const Taps4& mapTaps) {
    const SeamlessBlenderImpl& b = *blender;
    const int pw = picture.cols, ph = picture.rows;
    const __m128 zero = _mm_setzero_ps();
    const __m128 a = blend4(b.leftAlpha.ptr<float>(), mapTaps, 1, 0);
    const __m128 c = _mm_sub_ps(_mm_set1_ps(1.0f), a);
    const __m128 needLeft = _mm_cmpgt_ps(a, zero), needRight = _mm_cmpgt_ps(c, zero);
    __m128 sum[3] = {zero, zero, zero};
    __m128 colour[3];
    if (_mm_movemask_ps(needLeft)) {
      if (!lensColour4(picture.data, pw, ph, b.leftMap.ptr<float>(), mapTaps, needLeft, colour)) return false;
      for (int k = 0; k < 3; ++k) sum[k] = _mm_and_ps(needLeft, _mm_mul_ps(a, colour[k]));
    }
    if (_mm_movemask_ps(needRight)) {
      if (!lensColour4(picture.data, pw, ph, b.rightMap.ptr<float>(), mapTaps, needRight, colour))
        return false;
      for (int k = 0; k < 3; ++k) {
        const __m128 with = _mm_add_ps(sum[k], _mm_mul_ps(c, colour[k]));
        sum[k] = _mm_or_ps(_mm_and_ps(needRight, with), _mm_andnot_ps(needRight, sum[k]));
      }
    }
    alignas(16) int value[3][4];
    for (int k = 0; k < 3; ++k)
      _mm_store_si128(reinterpret_cast<__m128i*>(value[k]),
                      _mm_cvttps_epi32(_mm_add_ps(sum[k], _mm_set1_ps(0.5f))));
    for (int l = 0; l < 4; ++l)
      for (int k = 0; k < 3; ++k) out[l][k] = static_cast<unsigned char>(value[k][l]);
    return true;
  }

  // Output pixels [x0, x1) of row y one by one: the band pixels are deferred, the rest shaded.
  void pixels(int y, int x0, int x1, const AxisTap& row, const float* es, const float* fs,
              std::vector<Deferred>& later) {
    const SeamlessBlenderImpl& b = *blender;
    for (int x = x0; x < x1; ++x) {
      Tap tap;
      Deferred where;
      bool valid = true;
      if (!rotate) {
        tap = makeTap(columns[x], row, b.mapWidth);
        where.e = static_cast<float>(x) * sx;
        where.f = static_cast<float>(y) * sy;
      } else {
        where.e = es[x];
        where.f = fs[x];
        valid = std::isfinite(where.e) && std::isfinite(where.f);
        if (valid) tap = makeTap(axisTap(where.e, b.mapWidth), axisTap(where.f, b.mapHeight), b.mapWidth);
      }
      if (deferBand && valid && !outsideBand(tap)) {
        where.index = y * b.outWidth + x;
        later.push_back(where);
        continue;
      }
      shade(x, y, tap, valid);
    }
  }

  // Eight output pixels of row y from x on, when none of them needs the scalar path or waits for
  // the warp; false, with nothing written, otherwise.
  KSV_WIDE bool group8(int y, int x, const AxisTap& row, const float* es, const float* fs) {
    const SeamlessBlenderImpl& b = *blender;
    Taps8 taps;
    if (!rotate) {
      makeTaps8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(columnI0.data() + x)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columnI1.data() + x)),
                _mm256_loadu_ps(columnA.data() + x), _mm256_set1_epi32(row.i0), _mm256_set1_epi32(row.i1),
                _mm256_set1_ps(row.a), b.mapWidth, taps);
    } else if (!mapTaps8(_mm256_loadu_ps(es + x), _mm256_loadu_ps(fs + x), taps)) {
      return false;
    }
    if (deferBand && !outsideBand8(b.flatCells.data, taps)) return false;
    unsigned char* px = output.ptr<unsigned char>(y) + 3 * static_cast<size_t>(x);
    unsigned char* const out[8] = {px, px + 3, px + 6, px + 9, px + 12, px + 15, px + 18, px + 21};
    return shade8(b.leftAlpha.ptr<float>(), b.leftMap.ptr<float>(), b.rightMap.ptr<float>(), picture.data,
                  picture.cols, picture.rows, taps, out);
  }

  // Eight pixels of the second pass's list.
  KSV_WIDE bool deferred8(const Deferred* d) {
    const SeamlessBlenderImpl& b = *blender;
    Taps8 taps;
    if (!mapTaps8(_mm256_setr_ps(d[0].e, d[1].e, d[2].e, d[3].e, d[4].e, d[5].e, d[6].e, d[7].e),
                  _mm256_setr_ps(d[0].f, d[1].f, d[2].f, d[3].f, d[4].f, d[5].f, d[6].f, d[7].f), taps))
      return false;
    unsigned char* out[8];
    for (int l = 0; l < 8; ++l) out[l] = output.data + 3 * static_cast<size_t>(d[l].index);
    return shade8(b.leftAlpha.ptr<float>(), b.leftMap.ptr<float>(), b.rightMap.ptr<float>(), picture.data,
                  picture.cols, picture.rows, taps, out);
  }

  // Taps of eight map positions that all lie inside the map (where no wrap-around applies).
  KSV_WIDE bool mapTaps8(__m256 e, __m256 f, Taps8& taps) const {
    const SeamlessBlenderImpl& b = *blender;
    if (!inRange8(e, static_cast<float>(b.mapWidth)) || !inRange8(f, static_cast<float>(b.mapHeight)))
      return false;
    __m256i c0, c1, r0, r1;
    __m256 ca, rb;
    axisTap8(e, b.mapWidth, c0, c1, ca);
    axisTap8(f, b.mapHeight, r0, r1, rb);
    makeTaps8(c0, c1, ca, r0, r1, rb, b.mapWidth, taps);
    return true;
  }

  void firstPass(int item) {
    const SeamlessBlenderImpl& b = *blender;
    const int begin = item * kRenderRowsPerItem, end = std::min(b.outHeight, begin + kRenderRowsPerItem);
    // The item's list is filled through a vector on this lane's stack and handed back at the end:
    // the lists' own headers sit side by side, and lanes appending to neighbouring items would
    // fight over their cache lines.
    std::vector<Deferred> later;
    later.swap((*deferred)[item]);
    later.clear();
    // Row buffers of the re-aiming, kept by each lane across items and frames.
    thread_local std::vector<float> scratch;
    float *rx = nullptr, *ry = nullptr, *rz = nullptr, *es = nullptr, *fs = nullptr;
    if (rotate) {
      const size_t w = static_cast<size_t>(b.outWidth);
      if (scratch.size() < 5 * w) scratch.resize(5 * w);
      rx = scratch.data();
      ry = rx + w;
      rz = ry + w;
      es = rz + w;
      fs = es + w;
    }
    const bool wide = wideKernels();
    for (int x0 = 0; x0 < b.outWidth; x0 += kRenderColumnsPerTile) {
      const int x1 = std::min(b.outWidth, x0 + kRenderColumnsPerTile);
      for (int y = begin; y < end; ++y) tileRow(y, x0, x1, rx, ry, rz, es, fs, later, wide);
    }
    (*deferred)[item].swap(later);
  }

  // Output pixels [x0, x1) of row y in the first pass.
  void tileRow(int y, int x0, int x1, float* rx, float* ry, float* rz, float* es, float* fs,
               std::vector<Deferred>& later, bool wide) {
    const SeamlessBlenderImpl& b = *blender;
    const float mapW = static_cast<float>(b.mapWidth), mapH = static_cast<float>(b.mapHeight);
    const unsigned char* flat = b.flatCells.data;
    {
      const AxisTap row = axisTap(static_cast<float>(y) * sy, b.mapHeight);
      if (rotate) aimRow(row, x0, x1, rx, ry, rz, es, fs);
      const __m128i row0 = _mm_set1_epi32(row.i0), row1 = _mm_set1_epi32(row.i1);
      const __m128 rowA = _mm_set1_ps(row.a);
      // Four output pixels from x on, through the scalar path where a lane needs it.
      auto group4 = [&](int x) {
        Taps4 taps;
        if (!rotate) {
          makeTaps4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(columnI0.data() + x)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(columnI1.data() + x)),
                    _mm_loadu_ps(columnA.data() + x), row0, row1, rowA, b.mapWidth, b.mapHeight, taps);
        } else {
          const __m128 e = _mm_loadu_ps(es + x), f = _mm_loadu_ps(fs + x);
          if (!inRange4(e, mapW) || !inRange4(f, mapH)) {
            pixels(y, x, x + 4, row, es, fs, later);
            return;
          }
          __m128i c0, c1, r0, r1;
          __m128 ca, rb;
          axisTap4(e, b.mapWidth, c0, c1, ca);
          axisTap4(f, b.mapHeight, r0, r1, rb);
          makeTaps4(c0, c1, ca, r0, r1, rb, b.mapWidth, b.mapHeight, taps);
        }
        if (deferBand &&
            !(flat[taps.i00[0]] && flat[taps.i00[1]] && flat[taps.i00[2]] && flat[taps.i00[3]])) {
          // All four wait for the warp: a lane outside the band reads only set-up values, so it
          // comes out the same either way.
          for (int l = 0; l < 4; ++l) {
            Deferred where;
            where.index = y * b.outWidth + x + l;
            where.e = rotate ? es[x + l] : static_cast<float>(x + l) * sx;
            where.f = rotate ? fs[x + l] : static_cast<float>(y) * sy;
            later.push_back(where);
          }
          return;
        }
        unsigned char* px = output.ptr<unsigned char>(y) + 3 * static_cast<size_t>(x);
        unsigned char* const out[4] = {px, px + 3, px + 6, px + 9};
        if (!shade4(out, taps)) pixels(y, x, x + 4, row, es, fs, later);
      };
      int x = x0;
      while (x + 4 <= x1) {
        if (wide && x + 8 <= x1) {
          if (!group8(y, x, row, es, fs)) {
            group4(x);
            group4(x + 4);
          }
          x += 8;
          continue;
        }
        group4(x);
        x += 4;
      }
      pixels(y, x, x1, row, es, fs, later);
    }
  }

  void secondPass(int item) {
    const SeamlessBlenderImpl& b = *blender;
    const std::vector<Deferred>& list = (*deferred)[item];
    const float mapW = static_cast<float>(b.mapWidth), mapH = static_cast<float>(b.mapHeight);
    auto one = [&](const Deferred& d) {
      const Tap tap = makeTap(axisTap(d.e, b.mapWidth), axisTap(d.f, b.mapHeight), b.mapWidth);
      shade(d.index % b.outWidth, d.index / b.outWidth, tap, true);
    };
    auto group4 = [&](const Deferred* d) {
      const __m128 e = _mm_setr_ps(d[0].e, d[1].e, d[2].e, d[3].e);
      const __m128 f = _mm_setr_ps(d[0].f, d[1].f, d[2].f, d[3].f);
      if (inRange4(e, mapW) && inRange4(f, mapH)) {
        __m128i c0, c1, r0, r1;
        __m128 ca, rb;
        axisTap4(e, b.mapWidth, c0, c1, ca);
        axisTap4(f, b.mapHeight, r0, r1, rb);
        Taps4 taps;
        makeTaps4(c0, c1, ca, r0, r1, rb, b.mapWidth, b.mapHeight, taps);
        unsigned char* const out[4] = {output.data + 3 * static_cast<size_t>(d[0].index),
                                       output.data + 3 * static_cast<size_t>(d[1].index),
                                       output.data + 3 * static_cast<size_t>(d[2].index),
                                       output.data + 3 * static_cast<size_t>(d[3].index)};
        if (shade4(out, taps)) return;
      }
      for (int l = 0; l < 4; ++l) one(d[l]);
    };
    const bool wide = wideKernels();
    size_t i = 0;
    while (i + 4 <= list.size()) {
      const Deferred* d = list.data() + i;
      if (wide && i + 8 <= list.size()) {
        if (!deferred8(d)) {
          group4(d);
          group4(d + 4);
        }
        i += 8;
        continue;
      }
      group4(d);
      i += 4;
    }
    for (; i < list.size(); ++i) one(list[i]);
  }
};

std::unique_ptr<SeamlessBlenderImpl::RenderPass> SeamlessBlenderImpl::startRender(const cv::Mat& in,
                                                                                  bool deferBand) {
  auto pass = std::make_unique<RenderPass>();
  pass->blender = this;
  pass->picture = in.isContinuous() ? in : in.clone();
  // The previous output's buffer is reused once the caller has let go of it (this blender holds the
  // only reference): a fresh buffer of this size costs a page fault per page on first touch, a
  // noticeable share of a video frame. A result the caller still holds is never written again.
  const bool reusable = outputCache.u != nullptr && outputCache.u->refcount == 1 &&
                        outputCache.rows == outHeight && outputCache.cols == outWidth &&
                        outputCache.type() == in.type();
  if (!reusable) outputCache = newPicture(outHeight, outWidth, in.type());
  pass->output = outputCache;

  const float sx = static_cast<float>(mapWidth - 1) / static_cast<float>(outWidth - 1);
  pass->sx = sx;
  pass->sy = static_cast<float>(mapHeight - 1) / static_cast<float>(outHeight - 1);
  pass->columns.resize(static_cast<size_t>(outWidth));
  pass->columnI0.resize(static_cast<size_t>(outWidth));
  pass->columnI1.resize(static_cast<size_t>(outWidth));
  pass->columnA.resize(static_cast<size_t>(outWidth));
  for (int x = 0; x < outWidth; ++x) {
    const AxisTap t = axisTap(static_cast<float>(x) * sx, mapWidth);
    pass->columns[x] = t;
    pass->columnI0[x] = t.i0;
    pass->columnI1[x] = t.i1;
    pass->columnA[x] = t.a;
  }
  if (!rotation.empty()) {
    pass->columnCos0.resize(static_cast<size_t>(outWidth));
    pass->columnCos1.resize(static_cast<size_t>(outWidth));
    pass->columnSin0.resize(static_cast<size_t>(outWidth));
    pass->columnSin1.resize(static_cast<size_t>(outWidth));
    for (int x = 0; x < outWidth; ++x) {
      pass->columnCos0[x] = sphereColumnCos[pass->columnI0[x]];
      pass->columnCos1[x] = sphereColumnCos[pass->columnI1[x]];
      pass->columnSin0[x] = sphereColumnSin[pass->columnI0[x]];
      pass->columnSin1[x] = sphereColumnSin[pass->columnI1[x]];
    }
  }

  pass->rotate = !rotation.empty();
  if (pass->rotate) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) pass->rot[3 * i + j] = rotation.at<float>(i, j);
  }
  pass->deferBand = deferBand;
  pass->items = (outHeight + kRenderRowsPerItem - 1) / kRenderRowsPerItem;
  // The deferred lists keep their capacity from frame to frame: growing them anew for every
  // frame costs allocations and page faults.
  if (deferredLists.size() != static_cast<size_t>(pass->items))
    deferredLists.resize(static_cast<size_t>(pass->items));
  pass->deferred = &deferredLists;
  RenderPass* p = pass.get();
  pass->first = pool().start(pass->items, [p](int item) { p->firstPass(item); });
  return pass;
}

cv::Mat SeamlessBlenderImpl::finishRender(RenderPass& pass) {
  auto first = std::move(pass.first);
  pool().wait(first);
  if (pass.deferBand) pool().run(pass.items, [&](int item) { pass.secondPass(item); });
  return pass.output;
}

// threads is the parallelism the caller asks for; the rows are cut into small items for the pool
// instead, which gives the same pixels.
cv::Mat SeamlessBlenderImpl::alphaBlend(const cv::Mat& in, int /*threads*/) {
  if (!acceptsPicture(in, "alphaBlend")) return cv::Mat();
  auto pass = startRender(in, false);
  return finishRender(*pass);
}

void SeamlessBlenderImpl::setRotation(const cv::Mat& r) {
  if (r.empty()) {
    rotation = cv::Mat();
    rotationRefused = false;
    return;
  }
  if (r.dims != 2 || r.rows != 3 || r.cols != 3 || r.type() != CV_32FC1) {
    LLOG(LOG_ERROR) << "seam blender: a rotation must be a 3x3 CV_32F matrix, got type " << r.type() << " of "
                    << r.cols << " x " << r.rows << "; pictures are refused until a valid rotation is set";
    rotation = cv::Mat();
    rotationRefused = true;
    return;
  }
  rotation = r.clone();
  rotationRefused = false;
}

void SeamlessBlenderImpl::resetFrame() { firstFrame = true; }

cv::Mat SeamlessBlenderImpl::getLeftMap() { return leftMap; }
cv::Mat SeamlessBlenderImpl::getRightMap() { return rightMap; }
cv::Mat SeamlessBlenderImpl::getLeftAlpha() { return leftAlpha; }

float SeamlessBlenderImpl::alphaGamma(float x) {
  const double exponent = 5.2f;
  if (x <= 0.5f) return static_cast<float>(0.5 * std::pow(2.0 * x, exponent));
  return static_cast<float>(1.0 - 0.5 * std::pow(2.0 * (1.0 - x), exponent));
}

}  // namespace ksv
