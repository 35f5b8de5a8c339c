/*
 * Builds remap tables, each holding two floats (source x, source y) per output pixel in row-major
 * order, and resamples images through them. getMap fills a table for an equirectangular window
 * from one fisheye lens: each output pixel becomes a direction, which is rotated, converted to an
 * angle from the lens axis, and then mapped through the lens polynomial to a fisheye pixel.
 * getMapRect does the same for a rectilinear view. The getImage forms then read any such table and
 * sample the source bilinearly, or through Transform::slerpColor. Entries left at (0,0) sample the
 * source's top-left pixel.
 */
#include "Dewarp.h"

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <vector>

#include "Transform.h"
#include "impl/geometry_detail.h"
#include "impl/lens_projection.h"

namespace ksv {
using detail::checkedCount;
using detail::onRowBands;
namespace {

// Sine and cosine of an angle in degrees, reduced by 360 first so that large angles keep their
// single-precision accuracy; the remainder keeps the sign of the angle.
void sinCosDeg(float angle, float& s, float& c) {
  // Worked values: 725 reduces to 5 and -370 to -10, so the sine and cosine are taken of a small
  // angle.
  const float reduced = std::fmod(angle, 360.0f);
  const float rad = static_cast<float>(static_cast<double>(reduced) * 0.017453292519943295);
  s = std::sin(rad);
  c = std::cos(rad);
}

}  // namespace

// Rotation about x, written row-major for column vectors; the rotation helpers fold their matrix
// into m through Transform::mul, so their call order sets the product.
void Dewarp::rotRoll(float angle, float* m) {
  float s, c;
  sinCosDeg(angle, s, c);
  const float r[9] = {1.0f, 0.0f, 0.0f, 0.0f, c, -s, 0.0f, s, c};
  Transform::mul(m, r);
}

// Rotation about y; the sine signs make a positive angle turn z toward x.
void Dewarp::rotPitch(float angle, float* m) {
  float s, c;
  sinCosDeg(angle, s, c);
  const float r[9] = {c, 0.0f, s, 0.0f, 1.0f, 0.0f, -s, 0.0f, c};
  Transform::mul(m, r);
}

// Rotation about z; a positive angle turns x toward y.
void Dewarp::rotYaw(float angle, float* m) {
  float s, c;
  sinCosDeg(angle, s, c);
  const float r[9] = {c, -s, 0.0f, s, c, 0.0f, 0.0f, 0.0f, 1.0f};
  Transform::mul(m, r);
}

void Dewarp::mul(float* a, float* b) { Transform::mul(a, b); }

void Dewarp::getMap(float* table, float cx, float cy, float radius, int calibWidth, int calibHeight,
                    int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, int typeWord,
                    const float* rotation, int windowX, int windowY, int windowWidth, int windowHeight,
                    float /*unused*/, float fov, MAPTYPE type) {
  // A zero fov takes the lens type's default from lensFov.
  if (fov == 0.0f) fov = lensFov(typeWord);
  // A zero window width or height means the whole output, so the table then has outputWidth x
  // outputHeight entries.
  if (windowWidth == 0 || windowHeight == 0) {
    windowX = 0;
    windowY = 0;
    windowWidth = outputWidth;
    windowHeight = outputHeight;
  }
  // Normalized mode divides by size minus one, so the last row reaches lambda = pi and the last
  // column reaches azimuth 0; in pixel mode the last row stops at pi*(H-1)/H.
  const bool normalized = type == MAPTYPE_NORMALIZED;
  const int wDen = normalized ? outputWidth - 1 : outputWidth;
  const int hDen = normalized ? outputHeight - 1 : outputHeight;
  // A negative window height writes nothing.
  if (windowHeight <= 0) return;

  std::vector<double> coeff;
  Lens::getCoeff(coeff, typeWord);
  float cf[5];
  for (int k = 0; k < 5; ++k) cf[k] = static_cast<float>(coeff[k]);
  const float h = fov / 2.0f;
  // edge is the polynomial radius at the half field of view, so k = radius/edge maps theta = fov/2
  // onto the calibrated image-circle radius.
  const float edge = cf[0] + cf[1] * h + cf[2] * h * h + cf[3] * h * h * h + cf[4] * h * h * h * h;
  const double k = static_cast<double>(radius) / static_cast<double>(edge);
  // The centre and radius belong to the calibration image; sx and sy rescale them, for example
  // 1920 to 3840 gives sx = 2.
  const float sx = static_cast<float>(sourceWidth) / static_cast<float>(calibWidth);
  const float sy = static_cast<float>(sourceHeight) / static_cast<float>(calibHeight);
  const double halfFov = static_cast<double>(fov) / 2.0;
  const float xLimit = static_cast<float>(sourceWidth - 1);
  const float yLimit = static_cast<float>(sourceHeight - 1);
  const double* c = coeff.data();
  const float* m = rotation;

  for (int r = windowY; r < windowY + windowHeight; ++r) {
    const double lambda = r * M_PI / hDen;
    const double sl = std::sin(lambda), cl = std::cos(lambda);
    // Rows are indexed relative to windowY, so the table covers only the window.
    float* rowOut = table + static_cast<size_t>(r - windowY) * 2 * static_cast<size_t>(windowWidth);
    for (int col = windowX; col < windowX + windowWidth; ++col) {
      // Azimuth falls from 2*pi at column 0 to pi at column W/2 (pixel mode).
      const double phi = 2.0 * M_PI - col * 2.0 * M_PI / wDen;
      const double vx = sl * std::cos(phi), vy = sl * std::sin(phi), vz = cl;
      double wx = m[0] * vx + m[1] * vy + m[2] * vz;
      double wy = m[3] * vx + m[4] * vy + m[5] * vz;
      double wz = m[6] * vx + m[7] * vy + m[8] * vz;
      // A rounding excess of wz over 1 makes acos NaN; NaN fails the range test below and leaves
      // (0,0).
      const double n = std::sqrt(wx * wx + wy * wy + wz * wz);
      wx /= n;
      wy /= n;
      wz /= n;
      const double theta = std::acos(wz) * 180.0 / M_PI;
      const double psi = std::atan2(wy, wx);

      float x = 0.0f, y = 0.0f;
      if (theta <= halfFov && theta >= 0.0) {
        const double rho = (c[0] + c[1] * theta + c[2] * theta * theta + c[3] * theta * theta * theta +
                            c[4] * theta * theta * theta * theta) *
                           k;
        x = static_cast<float>((std::cos(psi) * rho + cx) * sx);
        y = static_cast<float>((std::sin(psi) * rho + cy) * sy);
        // Points must lie strictly below the last index so that the later bilinear read stays
        // inside the image.
        bool ok = x >= 0.0f && x < xLimit && y >= 0.0f && y < yLimit;
        if (ok && normalized) {
          x /= xLimit;
          y /= yLimit;
          // getImage multiplies normalized values by sourceWidth, so this recheck keeps that
          // product below the last column; for a width of 100 this accepts only pixel x below
          // 98.01.
          ok = sourceWidth * x < xLimit && sourceHeight * y < yLimit;
        }
        if (!ok) x = y = 0.0f;
      }
      float* out = rowOut + 2 * static_cast<size_t>(col - windowX);
      out[0] = x;
      out[1] = y;
    }
  }
}

// Allocating form: the table is zero-filled, sized for the window or the whole output, and owned
// by the caller, who releases it with delete[].
float* Dewarp::getMap(float cx, float cy, float radius, int calibWidth, int calibHeight, int sourceWidth,
                      int sourceHeight, int outputWidth, int outputHeight, int typeWord,
                      const float* rotation, int windowX, int windowY, int windowWidth, int windowHeight,
                      float unused, float fov, MAPTYPE type) {
  const bool whole = windowWidth == 0 || windowHeight == 0;
  float* table =
      new float[checkedCount(2, whole ? outputWidth : windowWidth, whole ? outputHeight : windowHeight)]();
  getMap(table, cx, cy, radius, calibWidth, calibHeight, sourceWidth, sourceHeight, outputWidth, outputHeight,
         typeWord, rotation, windowX, windowY, windowWidth, windowHeight, unused, fov, type);
  return table;
}

// Maps each view pixel to a fisheye pixel of one lens; pixels with no answer keep the zeros from
// allocation.
float* Dewarp::getMapRect(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int viewWidth,
                          int viewHeight, float viewFov, const float* viewRotation, float yawOffset,
                          MAPTYPE type) {
  float* table = new float[checkedCount(2, viewWidth, viewHeight)]();
  const bool normalized = type == MAPTYPE_NORMALIZED;
  const int wDen = normalized ? viewWidth - 1 : viewWidth;
  const int hDen = normalized ? viewHeight - 1 : viewHeight;

  // K is the lens rotation (pitch + 90, yaw, roll) followed by yawOffset and then the view's own
  // rotation, folded in that order.
  float K[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  rotPitch(angles.pitch + 90.0f, K);
  rotYaw(angles.yaw, K);
  rotRoll(angles.roll, K);
  rotYaw(yawOffset, K);
  Transform::mul(K, viewRotation);

  const detail::LensProjection projection(lens, lens.fov);
  // Worked value: a width of 1000 and a viewFov of 90 give d = 1000, so column 0 has u = -1 and
  // column 1000 has u = +1, one unit each side of the axis.
  const double d = static_cast<float>(wDen * 90) / viewFov;
  const int half = sourceWidth / 2;
  const float xLimit = static_cast<float>(sourceWidth - 1);
  const float yLimit = static_cast<float>(sourceHeight - 1);

  for (int r = 0; r < viewHeight; ++r) {
    // Rows run downward, so v is positive in the top half.
    const float v = static_cast<float>((hDen - 2 * r) / d);
    for (int c = 0; c < viewWidth; ++c) {
      const float u = static_cast<float>((2 * c - wDen) / d);
      // This is K applied to the ray (-1, u, v) of the view frame.
      const float wx = -K[0] + K[1] * u + K[2] * v;
      const float wy = -K[3] + K[4] * u + K[5] * v;
      const float wz = -K[6] + K[7] * u + K[8] * v;
      float x, y;
      // Directions the lens projection cannot place stay (0,0).
      if (!projection.place(lens, wx, wy, wz, x, y)) continue;
      bool ok;
      // Layout 1 accepts the whole width. Layout 2 holds two lenses side by side: for example,
      // with a width of 3840 and cx = 960, x must fall in [0,1920). Any other layout leaves the
      // pixel at zero.
      if (lens.layout == 1) {
        ok = x >= 0.0f && x < xLimit;
      } else if (lens.layout == 2) {
        ok = lens.cx < half ? (x >= 0.0f && x < half) : (x >= half && x < xLimit);
      } else {
        continue;
      }
      ok = ok && y >= 0.0f && y < yLimit;
      if (ok && normalized) {
        x /= xLimit;
        y /= yLimit;
        ok = sourceWidth * x < xLimit && sourceHeight * y < yLimit;
      }
      float* out = table + (static_cast<size_t>(r) * viewWidth + c) * 2;
      out[0] = ok ? x : 0.0f;
      out[1] = ok ? y : 0.0f;
    }
  }
  return table;
}

void Dewarp::getImage(const unsigned char* source, unsigned char* destination, const float* table,
                      int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, int channels,
                      MAPTYPE type) {
  if (outputWidth <= 0 || outputHeight <= 0 || channels <= 0) return;
  // Output pixels that the table sends outside the source stay zero, because the loop skips them.
  std::memset(destination, 0, checkedCount(outputWidth, outputHeight, channels));
  const bool normalized = type == MAPTYPE_NORMALIZED;
  const float sx = normalized ? static_cast<float>(sourceWidth) : 1.0f;
  const float sy = normalized ? static_cast<float>(sourceHeight) : 1.0f;
  const float lastX = static_cast<float>(sourceWidth - 1);
  const float lastY = static_cast<float>(sourceHeight - 1);
  const size_t stride = static_cast<size_t>(sourceWidth) * channels;

  // Each band writes only its own rows of destination, so bands share no output; captures are by
  // value.
  onRowBands(outputHeight, 8, [=](int begin, int end) {
    for (int row = begin; row < end; ++row) {
      for (int col = 0; col < outputWidth; ++col) {
        const size_t entry = 2 * (static_cast<size_t>(row) * outputWidth + col);
        const float x = sx * table[entry];
        const float y = sy * table[entry + 1];
        // Outside: negative, NaN, or past the last column or row.
        if (!(x >= 0.0f && y >= 0.0f && x <= lastX && y <= lastY)) continue;
        // x and y are non-negative here, so truncation equals floor.
        const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
        const float dx = x - x0, dy = y - y0;
        // On the last column or row the far neighbour has weight 0; read the pixel itself.
        const int x1 = x0 + 1 < sourceWidth ? x0 + 1 : x0;
        const int y1 = y0 + 1 < sourceHeight ? y0 + 1 : y0;
        const float w00 = (1 - dx) * (1 - dy), w10 = dx * (1 - dy), w01 = (1 - dx) * dy, w11 = dx * dy;
        const unsigned char* p00 = source + y0 * stride + static_cast<size_t>(x0) * channels;
        const unsigned char* p10 = source + y0 * stride + static_cast<size_t>(x1) * channels;
        const unsigned char* p01 = source + y1 * stride + static_cast<size_t>(x0) * channels;
        const unsigned char* p11 = source + y1 * stride + static_cast<size_t>(x1) * channels;
        unsigned char* out = destination + (static_cast<size_t>(row) * outputWidth + col) * channels;
        for (int k = 0; k < channels; ++k) {
          const float value = w00 * p00[k] + w10 * p10[k] + w01 * p01[k] + w11 * p11[k];
          // Adding 0.5 rounds to nearest: halfway between 100 and 200 gives 150.
          out[k] = static_cast<unsigned char>(static_cast<int>(value + 0.5f));
        }
      }
    }
  });
}

// Pixel-mode form whose result is allocated with new[], so the caller releases it with delete[].
unsigned char* Dewarp::getImage(const unsigned char* source, const float* table, int sourceWidth,
                                int sourceHeight, int outputWidth, int outputHeight, int channels) {
  unsigned char* out = new unsigned char[checkedCount(outputWidth, outputHeight, channels)]();
  getImage(source, out, table, sourceWidth, sourceHeight, outputWidth, outputHeight, channels, MAPTYPE_PIXEL);
  return out;
}

// Writes n = min(source, destination) channels per pixel through slerpColor; unlike the
// same-channel form, it does not clear destination first.
void Dewarp::getImage(const unsigned char* source, unsigned char* destination, const float* table,
                      int sourceWidth, int sourceHeight, int outputWidth, int outputHeight,
                      int sourceChannels, int destChannels, MAPTYPE type) {
  const int n = sourceChannels < destChannels ? sourceChannels : destChannels;
  if (outputWidth <= 0 || outputHeight <= 0) return;
  onRowBands(outputHeight, 6, [=](int begin, int end) {
    for (int row = begin; row < end; ++row) {
      for (int col = 0; col < outputWidth; ++col) {
        unsigned char* out = destination + (static_cast<size_t>(row) * outputWidth + col) * destChannels;
        Transform::slerpColor(source, table, static_cast<float>(col), static_cast<float>(row), out,
                              sourceWidth, sourceHeight, outputWidth, outputHeight, sourceChannels, n, type);
      }
    }
  });
}

// Zero-filled allocation that the caller releases with delete[].
unsigned char* Dewarp::getImage(const unsigned char* source, const float* table, int sourceWidth,
                                int sourceHeight, int outputWidth, int outputHeight, int sourceChannels,
                                int destChannels, MAPTYPE type) {
  unsigned char* out = new unsigned char[checkedCount(outputWidth, outputHeight, destChannels)]();
  getImage(source, out, table, sourceWidth, sourceHeight, outputWidth, outputHeight, sourceChannels,
           destChannels, type);
  return out;
}

}  // namespace ksv
