// Bayer-mosaic utilities: same-colour samplers, remaps and colour conversions that work on a 16-bit
// RGGB mosaic (red at even row and even column, blue at odd row and odd column) without
// demosaicing it first, an alpha blend of two mosaics, and hot-pixel removal.
//
// Samples are read as unsigned 16-bit values wherever the view's type is unsigned short (the
// stitcher's choice, so that sensor values of 32768 and above keep their meaning); a view over
// short reads them as signed. Interpolated values are truncated toward zero and stored in the view's
// type, limited to its range.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>

namespace ksv {
namespace raw {

namespace detail {
// Truncates toward zero and keeps the result inside T's range.
template <typename T>
inline T store(float v) {
  const float lo = static_cast<float>(std::numeric_limits<T>::min());
  const float hi = static_cast<float>(std::numeric_limits<T>::max());
  if (!(v > lo)) return std::numeric_limits<T>::min();  // also NaN
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(static_cast<int>(v));
}
}  // namespace detail

// Eight-bit reading of a sample (its 16 bits taken as unsigned): red and blue keep bits 4 to 11,
// green bits 5 to 12; anything above saturates to 255.
inline unsigned char redBlueTo8(unsigned int v) {
  v &= 0xFFFFu;
  return v > 4079u ? 255 : static_cast<unsigned char>(v >> 4);
}
inline unsigned char greenTo8(unsigned int v) {
  v &= 0xFFFFu;
  return v > 8159u ? 255 : static_cast<unsigned char>(v >> 5);
}

// A non-owning view of a one-channel 16-bit mosaic: width (columns), height (rows), row step in
// bytes and the first sample.
template <typename T>
struct rawImageData {
  int width = 0;
  int height = 0;
  int step = 0;
  T* data = nullptr;

  rawImageData() = default;
  rawImageData(int w, int h, int s, void* d) : width(w), height(h), step(s), data(static_cast<T*>(d)) {}

  T at(int row, int column) const {
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(data) +
                                      static_cast<size_t>(row) * static_cast<size_t>(step))[column];
  }
  T& at(int row, int column) {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(data) +
                                static_cast<size_t>(row) * static_cast<size_t>(step))[column];
  }

  // Red at a real-valued mosaic position (column x, row y): bilinear over the red lattice, 0
  // where the four red samples around it do not all lie inside the mosaic.
  T R2(float x, float y) const {
    int xi = static_cast<int>(x), yi = static_cast<int>(y);
    if (xi < 0 || yi < 0) return 0;
    xi &= ~1;
    yi &= ~1;
    return lattice(x, y, xi, yi);
  }
  // Blue: the same on the lattice of odd rows and columns.
  T B2(float x, float y) const {
    int xi = static_cast<int>(x - 1.0f), yi = static_cast<int>(y - 1.0f);
    if (xi < 0 || yi < 0) return 0;
    xi |= 1;
    yi |= 1;
    return lattice(x, y, xi, yi);
  }
  // Green: bilinear inside the diamond of the diagonal green lattice around the position.
  T GG2(float x, float y) const {
    const double a = std::floor((static_cast<double>(y) - x) / 2.0 - 0.5);
    const double b = std::floor((static_cast<double>(x) + y) / 2.0 - 0.5);
    if (!(b > a) || a + b < -1.0 || (b - a) + 1.0 >= width || a + b + 3.0 >= height) return 0;
    const int X = static_cast<int>(b - a), Y = static_cast<int>(a + b + 1.0);
    const float u = (x - static_cast<float>(X)) / 2.0f, v = (y - static_cast<float>(Y)) / 2.0f;
    const float s = u + v, d = v - u;
    const float top = at(Y, X), right = at(Y + 1, X + 1), left = at(Y + 1, X - 1), bottom = at(Y + 2, X);
    const float first = top * (1.0f - s) + right * s;
    const float second = left * (1.0f - s) + bottom * s;
    return detail::store<T>(first * (1.0f - d) + second * d);
  }

  // Replaces samples much brighter than every other sample around them (Bayer hot pixels) by a
  // median of their own colour, in place. radius 1 is the one supported.
  void removeBadPixels(int radius, double factor);

  // Bilinear over the same-colour samples (yi, xi), (yi, xi + 2), (yi + 2, xi) and (yi + 2, xi + 2),
  // which must lie inside the mosaic; each row's result is truncated before the vertical step.
  T sameColourBilinear(int yi, int xi, float fx, float fy) const {
    const T top = detail::store<T>(static_cast<float>(at(yi, xi)) * (1.0f - fx) +
                                   static_cast<float>(at(yi, xi + 2)) * fx);
    const T bottom = detail::store<T>(static_cast<float>(at(yi + 2, xi)) * (1.0f - fx) +
                                      static_cast<float>(at(yi + 2, xi + 2)) * fx);
    return detail::store<T>(static_cast<float>(top) * (1.0f - fy) + static_cast<float>(bottom) * fy);
  }

 private:
  T lattice(float x, float y, int xi, int yi) const {
    if (xi + 2 >= width || yi + 2 >= height) return 0;
    return sameColourBilinear(yi, xi, (x - static_cast<float>(xi)) / 2.0f,
                              (y - static_cast<float>(yi)) / 2.0f);
  }
};

// A view of a mosaic whose left and right edges meet (an equirectangular picture): columns wrap
// around, rows are clamped, so these samplers never give 0 for lack of neighbours.
template <typename T>
struct uvRawImageData {
  int width = 0;
  int height = 0;
  int step = 0;
  T* data = nullptr;

  uvRawImageData() = default;
  uvRawImageData(int w, int h, int s, void* d) : width(w), height(h), step(s), data(static_cast<T*>(d)) {}

  T at(int row, int column) const {
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(data) +
                                      static_cast<size_t>(row) * static_cast<size_t>(step))[column];
  }
  // Red and blue in plane coordinates: plane sample (k, l) is mosaic sample (2k, 2l) for red and
  // (2k + 1, 2l + 1) for blue.
  T R(float u, float v) const { return plane(u, v, 0); }
  T B(float u, float v) const { return plane(u, v, 1); }
  // Green in mosaic coordinates.
  T GG2(float x, float y) const {
    const double a = std::floor((static_cast<double>(y) - x) / 2.0 - 0.5);
    const double b = std::floor((static_cast<double>(x) + y) / 2.0 - 0.5);
    const int X = static_cast<int>(b - a), Y = static_cast<int>(a + b + 1.0);
    const float u = (x - static_cast<float>(X)) / 2.0f, v = (y - static_cast<float>(Y)) / 2.0f;
    const float s = u + v, d = v - u;
    auto col = [&](int c) { return ((c % width) + width) % width; };
    auto row = [&](int r) { return std::clamp(r, 0, height - 1); };
    const float top = at(row(Y), col(X)), right = at(row(Y + 1), col(X + 1));
    const float left = at(row(Y + 1), col(X - 1)), bottom = at(row(Y + 2), col(X));
    const float first = top * (1.0f - s) + right * s;
    const float second = left * (1.0f - s) + bottom * s;
    return detail::store<T>(first * (1.0f - d) + second * d);
  }

 private:
  T plane(float u, float v, int shift) const {
    const int wp = width >> 1, hp = height >> 1;
    if (wp < 1 || hp < 1) return 0;
    const float kf = std::floor(u), lf = std::floor(v);
    const float fx = u - kf, fy = v - lf;
    const long long k = static_cast<long long>(kf), l = static_cast<long long>(lf);
    const int c0 = static_cast<int>(((k % wp) + wp) % wp), c1 = (c0 + 1) % wp;
    const int r0 = static_cast<int>(std::clamp<long long>(l, 0, hp - 1));
    const int r1 = static_cast<int>(std::clamp<long long>(l + 1, 0, hp - 1));
    auto p = [&](int r, int c) { return static_cast<float>(at(2 * r + shift, 2 * c + shift)); };
    const T top = detail::store<T>(p(r0, c0) * (1.0f - fx) + p(r0, c1) * fx);
    const T bottom = detail::store<T>(p(r1, c0) * (1.0f - fx) + p(r1, c1) * fx);
    return detail::store<T>(static_cast<float>(top) * (1.0f - fy) + static_cast<float>(bottom) * fy);
  }
};

// A non-owning view of a CV_32FC2 map; the call operator interpolates its points bilinearly at a
// real-valued map position and gives (0, 0) outside the map. The last row and column are
// repeated for positions between them and the map's edge.
template <typename P>
struct MAPData {
  const P* data = nullptr;
  int width = 0;
  int height = 0;
  int step = 0;

  MAPData() = default;
  explicit MAPData(const cv::Mat& map)
      : data(reinterpret_cast<const P*>(map.data)),
        width(map.cols),
        height(map.rows),
        step(static_cast<int>(map.step[0])) {}

  P at(int row, int column) const {
    return reinterpret_cast<const P*>(reinterpret_cast<const unsigned char*>(data) +
                                      static_cast<size_t>(row) * static_cast<size_t>(step))[column];
  }
  P operator()(float x, float y) const {
    const float xf = std::floor(x), yf = std::floor(y);
    if (!(xf >= 0.0f && yf >= 0.0f && xf < static_cast<float>(width) && yf < static_cast<float>(height)))
      return P(0, 0);
    const int X = static_cast<int>(xf), Y = static_cast<int>(yf);
    const int X1 = std::min(X + 1, width - 1), Y1 = std::min(Y + 1, height - 1);
    const float a = x - xf, b = y - yf;
    const P p00 = at(Y, X), p01 = at(Y, X1), p10 = at(Y1, X), p11 = at(Y1, X1);
    return P((p00.x * (1 - a) + p01.x * a) * (1 - b) + (p10.x * (1 - a) + p11.x * a) * b,
             (p00.y * (1 - a) + p01.y * a) * (1 - b) + (p10.y * (1 - a) + p11.y * a) * b);
  }
};

// Medians of the hot-pixel removal; both reorder the values they are given.
// The element of rank (n - 1) / 2 (the lower median).
template <typename T>
T quick_select(T* values, int n);
// The fifth smallest of nine values (a fixed exchange network).
template <typename T>
T opt_med9(T* values);

// --- Operations on cv::Mat. Mosaics are one-channel 16-bit; maps are CV_32FC2 unless said. ---

// Strip of the rectangle's size, 8-bit B, G, R: each pixel the demosaiced colour at the mosaic
// position the map holds for it (map read relative to the rectangle, strip written relative to it
// too). A position whose neighbourhood leaves the mosaic gives 0 in that channel.
void remap_raw2rgb(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, const cv::Rect_<int>& rect);
// The same over a map of any size, sampled at (map size / rectangle size); channels R, G, B.
void remap_raw2rgb_withScaledMap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map,
                                 const cv::Rect_<int>& rect);
// Mosaic through a map in cell coordinates (one element per 2 x 2 output cell); a cell whose
// source neighbourhood leaves the mosaic is left as it was. An empty dst is created (CV_16U, twice
// the map's size); a given dst must be CV_16UC1 and at least that large.
void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map);
void remap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& mapX, const cv::Mat& mapY);
// Mosaic through a map in mosaic coordinates at the output's full resolution; each site sampled
// with its own colour's sampler (0 outside). The map's sides must be even (cv::Exception
// "image size should be even" otherwise).
void remap2(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map);
// Mosaic of the rectangle's even part through a map (mosaic coordinates) of any size, sampled at
// (map size / rectangle size), each site with its own colour's sampler.
void remap_withScaledMap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, const cv::Rect_<int>& rect);
// An equirectangular mosaic to colour: 8-bit B, G, R without calibration (empty scale), else
// CV_32FC3 through the 3 x 3 colour matrix and the per-channel scales.
void raw2rgb(const cv::Mat& src, cv::Mat& dst, const cv::Mat& scale, const cv::Mat& matrix);
// dst = (alphaA a + alphaB b) >> 8 per cell, held at 65535, the weights being 8-bit maps with one
// element per 2 x 2 cell. dst must exist; every mosaic and the second weight map must cover what the first
// weight map implies (cv::Exception otherwise).
void raw_alfaBlender(const cv::Mat& a, const cv::Mat& b, const cv::Mat& alphaA, const cv::Mat& alphaB,
                     cv::Mat& dst);
// Hot pixels of a CV_16UC1 (read unsigned) or CV_16SC1 mosaic replaced in place, same-colour
// neighbourhood of radius 1, factor as given (the stitcher uses 1.6).
void removeBadPixels(cv::Mat& mosaic, double factor);

}  // namespace raw
}  // namespace ksv
