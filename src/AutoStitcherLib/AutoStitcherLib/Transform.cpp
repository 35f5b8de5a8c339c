/*
 * Samples images and remap tables with wrap-around bilinear interpolation, composes rotation
 * matrices, and remaps whole images through tables. Every sampler goes through makeTap, which
 * finds the four corner indices and weights once, and blend then mixes one channel from them;
 * sampleInto yields floats and sampleBytes yields bytes. tablePosition samples a table the same
 * way to find a source position. remapBand applies the table to each output pixel over a row
 * range, and remapSixBands hands that work to detail::onRowBands. The public Transform methods are
 * thin wrappers that choose stride, channel count and allocation.
 */
#include "Transform.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "impl/geometry_detail.h"

namespace ksv {
using detail::checkedCount;
using detail::wrapCoordinate;

namespace {

// Corner indices and weights of one wrap-around bilinear sample, computed once and reused for
// every channel.
struct Tap {
  size_t i00, i01, i10, i11;  // pixel indices (not yet multiplied by the stride)
  // Bilinear weights that sum to 1; the first digit is the x offset and the second the y offset.
  float w00, w01, w10, w11;
};

// False when the coordinate has no place on the grid (NaN or infinite).
inline bool makeTap(float x, float y, int width, int height, Tap& t) {
  // Non-finite input is rejected before wrapping, because converting NaN or infinity to int is
  // undefined.
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  x = wrapCoordinate(x, width);
  y = wrapCoordinate(y, height);
  // Truncation gives the left and upper corner only while the wrapped coordinate is non-negative.
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  // Past the last column or row the neighbour is column or row 0, which makes the image periodic:
  // with width 4 and x = 3.5, x0 = 3 and x1 = 0.
  const int x1 = x0 + 1 < width ? x0 + 1 : x0 + 1 - width;
  const int y1 = y0 + 1 < height ? y0 + 1 : y0 + 1 - height;
  // a and b are 1 minus the fractional parts. Example x = 2.25, y = 0.5: a = 0.75, b = 0.5, so w00
  // = 0.375, w01 = 0.375, w10 = 0.125, w11 = 0.125.
  const float a = static_cast<float>(x0) + (1.0f - x);
  const float b = static_cast<float>(y0) + (1.0f - y);
  const float ab = a * b;
  t.w00 = ab;
  t.w01 = a - ab;
  t.w10 = b - ab;
  t.w11 = (1.0f - a - b) + ab;
  const size_t row0 = static_cast<size_t>(y0) * static_cast<size_t>(width);
  const size_t row1 = static_cast<size_t>(y1) * static_cast<size_t>(width);
  // i10 steps one column right and i01 one row down, matching the weight names.
  t.i00 = row0 + static_cast<size_t>(x0);
  t.i10 = row0 + static_cast<size_t>(x1);
  t.i01 = row1 + static_cast<size_t>(x0);
  t.i11 = row1 + static_cast<size_t>(x1);
  return true;
}

template <typename T>
inline float blend(const T* image, const Tap& t, size_t stride, int k) {
  // Corners are read at channel k of a stride-wide pixel, so one Tap serves every channel.
  const float s00 = static_cast<float>(image[t.i00 * stride + k]);
  const float s01 = static_cast<float>(image[t.i01 * stride + k]);
  const float s10 = static_cast<float>(image[t.i10 * stride + k]);
  const float s11 = static_cast<float>(image[t.i11 * stride + k]);
  return ((s11 * t.w11 + s01 * t.w01) + s10 * t.w10) + s00 * t.w00;
}

// Samples n channels of pixels that are stride elements wide; writes zeros where the coordinate is
// not finite.
template <typename T>
inline void sampleInto(const T* image, float x, float y, float* out, int width, int height, int stride,
                       int n) {
  if (n <= 0) return;
  Tap t;
  if (!makeTap(x, y, width, height, t)) {
    for (int k = 0; k < n; ++k) out[k] = 0.0f;
    return;
  }
  for (int k = 0; k < n; ++k) out[k] = blend(image, t, static_cast<size_t>(stride), k);
}

inline void sampleBytes(const unsigned char* image, float x, float y, unsigned char* out, int width,
                        int height, int stride, int n) {
  if (n <= 0) return;
  Tap t;
  if (!makeTap(x, y, width, height, t)) {
    for (int k = 0; k < n; ++k) out[k] = 0;
    return;
  }
  for (int k = 0; k < n; ++k) {
    const float v = blend(image, t, static_cast<size_t>(stride), k);
    // The blend is truncated toward zero, not rounded, and only its low 8 bits are kept.
    out[k] = static_cast<unsigned char>(static_cast<int>(v) & 0xFF);
  }
}

// Where a table points, in pixels of the picture behind it.
inline void tablePosition(const float* table, float x, float y, int tableWidth, int tableHeight,
                          int imageWidth, int imageHeight, MAPTYPE type, float& u, float& v) {
  float uv[2];
  sampleInto(table, x, y, uv, tableWidth, tableHeight, 2, 2);
  u = uv[0];
  v = uv[1];
  // Type 1 tables are normalised and are scaled here to image pixels; any other type is taken to
  // hold pixels already.
  if (type == 1) {
    u = static_cast<float>(imageWidth - 1) * u;
    v = static_cast<float>(imageHeight - 1) * v;
  }
}

// Angle reduction and trigonometry in double, rounded back to float, as every rotation of the
// class does it.
inline void sinCos(float angle, float& s, float& c) {
  // fmod keeps the sign, so -450 degrees becomes -90; the factor converts degrees to radians.
  const float reduced = static_cast<float>(std::fmod(static_cast<double>(angle), 360.0));
  const float rad = reduced * 0.017453292f;
  s = static_cast<float>(std::sin(static_cast<double>(rad)));
  c = static_cast<float>(std::cos(static_cast<double>(rad)));
}

void remapBand(const unsigned char* source, unsigned char* destination, const float* table, int sourceWidth,
               int sourceHeight, int outputWidth, int outputHeight, int sourceStride, int destStride, int n,
               MAPTYPE type, int rowBegin, int rowEnd) {
  // One float per channel, allocated once per band and reused for every pixel.
  std::unique_ptr<float[]> buffer(new float[checkedCount(n, 1)]());
  for (int row = rowBegin; row < rowEnd; ++row) {
    for (int c = 0; c < outputWidth; ++c) {
      // At an integer position the table sample is the entry itself; reading it directly keeps a
      // non-finite neighbour (weighted by 0) from blanking this pixel.
      const size_t entry =
          2 * (static_cast<size_t>(row) * static_cast<size_t>(outputWidth) + static_cast<size_t>(c));
      float u = table[entry], v = table[entry + 1];
      if (type == 1) {
        u = static_cast<float>(sourceWidth - 1) * u;
        v = static_cast<float>(sourceHeight - 1) * v;
      }
      sampleInto(source, u, v, buffer.get(), sourceWidth, sourceHeight, sourceStride, n);
      unsigned char* px = destination + (static_cast<size_t>(row) * static_cast<size_t>(outputWidth) +
                                         static_cast<size_t>(c)) *
                                            static_cast<size_t>(destStride);
      // Adding 0.5 before truncation rounds a non-negative blend to the nearest byte. Only the
      // first n bytes of each destStride-wide pixel are written.
      for (int k = 0; k < n; ++k) px[k] = static_cast<unsigned char>(static_cast<int>(buffer[k] + 0.5f));
    }
  }
}

void remapSixBands(const unsigned char* source, unsigned char* destination, const float* table,
                   int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, int sourceStride,
                   int destStride, int n, MAPTYPE type) {
  // The lambda captures by value and remaps rows [begin, end); onRowBands gets the output height
  // and a band count of 6.
  detail::onRowBands(outputHeight, 6, [=](int begin, int end) {
    remapBand(source, destination, table, sourceWidth, sourceHeight, outputWidth, outputHeight, sourceStride,
              destStride, n, type, begin, end);
  });
}

}  // namespace

Transform::Transform() {}
Transform::~Transform() {}

// Roll turns about x, pitch about y and yaw about z. Each puts R on the right of m, so R acts on a
// vector before the turns already in m: calling rotYaw then rotPitch leaves m * Ryaw * Rpitch.
void Transform::rotRoll(float angle, float* m) {
  float s, c;
  sinCos(angle, s, c);
  const float r[9] = {1, 0, 0, 0, c, -s, 0, s, c};
  Transform::mul(m, r);
}

void Transform::rotPitch(float angle, float* m) {
  float s, c;
  sinCos(angle, s, c);
  const float r[9] = {c, 0, s, 0, 1, 0, -s, 0, c};
  Transform::mul(m, r);
}

void Transform::rotYaw(float angle, float* m) {
  float s, c;
  sinCos(angle, s, c);
  const float r[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  Transform::mul(m, r);
}

void Transform::mul(float* a, const float* b) {
  float r[9];
  // The product goes to a temporary first, so b may be the same array as a without reading entries
  // that are already overwritten.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  std::memcpy(a, r, sizeof(r));
}

void Transform::slerpFloat(const float* image, float x, float y, float* out, int width, int height,
                           int channels) {
  // channels serves as both the pixel stride and the channel count.
  sampleInto(image, x, y, out, width, height, channels, channels);
}

void Transform::slerpColor(const unsigned char* image, float x, float y, float* out, int width, int height,
                           int channels) {
  sampleInto(image, x, y, out, width, height, channels, channels);
}

void Transform::slerpColor(const unsigned char* image, float x, float y, float* out, int width, int height,
                           int pixelChannels, int wantedChannels) {
  // The stride stays pixelChannels while only the first n channels are read, so any extra wanted
  // channels in out are left untouched.
  const int n = pixelChannels < wantedChannels ? pixelChannels : wantedChannels;
  sampleInto(image, x, y, out, width, height, pixelChannels, n);
}

void Transform::slerpColor(const unsigned char* image, float x, float y, unsigned char* out, int width,
                           int height, int pixelChannels, int wantedChannels) {
  const int n = pixelChannels < wantedChannels ? pixelChannels : wantedChannels;
  sampleBytes(image, x, y, out, width, height, pixelChannels, n);
}

void Transform::slerpColor(const unsigned char* image, const float* table, float x, float y, float* out,
                           int imageWidth, int imageHeight, int tableWidth, int tableHeight, int channels,
                           MAPTYPE type) {
  // Returns before sampling the table when there is nothing to write.
  if (channels <= 0) return;
  float u, v;
  tablePosition(table, x, y, tableWidth, tableHeight, imageWidth, imageHeight, type, u, v);
  sampleInto(image, u, v, out, imageWidth, imageHeight, channels, channels);
}

void Transform::slerpColor(const unsigned char* image, const float* table, float x, float y, float* out,
                           int imageWidth, int imageHeight, int tableWidth, int tableHeight,
                           int pixelChannels, int wantedChannels, MAPTYPE type) {
  const int n = pixelChannels < wantedChannels ? pixelChannels : wantedChannels;
  if (n <= 0) return;
  float u, v;
  tablePosition(table, x, y, tableWidth, tableHeight, imageWidth, imageHeight, type, u, v);
  sampleInto(image, u, v, out, imageWidth, imageHeight, pixelChannels, n);
}

void Transform::slerpColor(const unsigned char* image, const float* table, float x, float y,
                           unsigned char* out, int imageWidth, int imageHeight, int tableWidth,
                           int tableHeight, int pixelChannels, int wantedChannels, MAPTYPE type) {
  const int n = pixelChannels < wantedChannels ? pixelChannels : wantedChannels;
  if (n <= 0) return;
  float u, v;
  tablePosition(table, x, y, tableWidth, tableHeight, imageWidth, imageHeight, type, u, v);
  sampleBytes(image, u, v, out, imageWidth, imageHeight, pixelChannels, n);
}

void Transform::mapMerge(const float* first, const float* second, float* out, int width, int height,
                         int secondWidth, int secondHeight, MAPTYPE /*type*/) {
  if (width <= 0 || height <= 0) return;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Each entry of first is a pixel position in second, with no scaling whatever the type, and
  // second's pair there is interpolated with wrap-around. Example: a first entry of (1.5, 0) gives
  // the mean of second's entries at columns 1 and 2 of row 0.
  for (size_t i = 0; i < count; ++i)
    sampleInto(second, first[2 * i], first[2 * i + 1], out + 2 * i, secondWidth, secondHeight, 2, 2);
}

float* Transform::mapMerge(const float* first, const float* second, int width, int height, int secondWidth,
                           int secondHeight, MAPTYPE type) {
  float* out = new float[checkedCount(2, width, height)]();
  mapMerge(first, second, out, width, height, secondWidth, secondHeight, type);
  return out;
}

void Transform::getFloat(const float* image, float* out, const float* table, int imageWidth, int imageHeight,
                         int width, int height) {
  if (width <= 0 || height <= 0) return;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Table entries are taken as pixel positions; there is no type to scale by.
  for (size_t i = 0; i < count; ++i)
    sampleInto(image, table[2 * i], table[2 * i + 1], out + i, imageWidth, imageHeight, 1, 1);
}

float* Transform::getFloat(const float* image, const float* table, int imageWidth, int imageHeight, int width,
                           int height) {
  float* out = new float[checkedCount(width, height)]();
  getFloat(image, out, table, imageWidth, imageHeight, width, height);
  return out;
}

void Transform::getImage(const unsigned char* source, unsigned char* destination, const float* table,
                         int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, int channels,
                         MAPTYPE type) {
  // The destination's outputWidth x outputHeight x channels bytes are zeroed before the remap;
  // this is skipped when any count is not positive.
  if (outputWidth > 0 && outputHeight > 0 && channels > 0)
    std::memset(
        destination, 0,
        static_cast<size_t>(outputWidth) * static_cast<size_t>(outputHeight) * static_cast<size_t>(channels));
  // The source stride, the destination stride and the channel count are all channels here.
  remapSixBands(source, destination, table, sourceWidth, sourceHeight, outputWidth, outputHeight, channels,
                channels, channels, type);
}

unsigned char* Transform::getImage(const unsigned char* source, const float* table, int sourceWidth,
                                   int sourceHeight, int outputWidth, int outputHeight, int channels,
                                   MAPTYPE type) {
  // The unique_ptr frees the buffer if the remap throws; release then hands it to the caller, who
  // frees it with delete[].
  std::unique_ptr<unsigned char[]> out(
      new unsigned char[checkedCount(outputWidth, outputHeight, channels)]());
  getImage(source, out.get(), table, sourceWidth, sourceHeight, outputWidth, outputHeight, channels, type);
  return out.release();
}

void Transform::getImage(const unsigned char* source, unsigned char* destination, const float* table,
                         int sourceWidth, int sourceHeight, int outputWidth, int outputHeight,
                         int sourceChannels, int destChannels, MAPTYPE type) {
  // No clearing here: destination bytes beyond the first n of each pixel keep their content.
  const int n = sourceChannels < destChannels ? sourceChannels : destChannels;
  remapSixBands(source, destination, table, sourceWidth, sourceHeight, outputWidth, outputHeight,
                sourceChannels, destChannels, n, type);
}

unsigned char* Transform::getImage(const unsigned char* source, const float* table, int sourceWidth,
                                   int sourceHeight, int outputWidth, int outputHeight, int sourceChannels,
                                   int destChannels, MAPTYPE type) {
  std::unique_ptr<unsigned char[]> out(
      new unsigned char[checkedCount(outputWidth, outputHeight, destChannels)]());
  getImage(source, out.get(), table, sourceWidth, sourceHeight, outputWidth, outputHeight, sourceChannels,
           destChannels, type);
  return out.release();
}

}  // namespace ksv
