// Single-precision lens projection shared by the dewarp object's tables; not part of the public
// interface.
#pragma once

#include <cmath>
#include <vector>

#include "Lens.h"

namespace ksv::detail {

// The lens polynomial with float coefficients, scaled so that half the field of view falls on the
// circle radius.
struct LensProjection {
  float c[5];
  float halfFov;
  float scale;

  LensProjection(const _LenParam& lens, float fov) {
    std::vector<double> coeff;
    Lens::getCoeff(coeff, lens.type);
    for (int k = 0; k < 5; ++k) c[k] = static_cast<float>(coeff[k]);
    halfFov = fov * 0.5f;
    scale = lens.radius / poly(halfFov);
  }
  float poly(float t) const {
    return c[0] + c[1] * t + c[2] * t * t + c[3] * t * t * t + c[4] * t * t * t * t;
  }

  // Angle from the lens axis in degrees and image angle of a direction in the lens frame; false
  // when the direction lies outside the field of view (or is no direction at all).
  bool angles(float wx, float wy, float wz, float& theta, float& psi) const {
    const float n = std::sqrt(wx * wx + wy * wy + wz * wz);
    theta = static_cast<float>(static_cast<double>(std::acos(wz / n) * 180.0f) / M_PI);
    psi = std::atan2(wy / n, wx / n);
    return theta >= 0.0f && !(theta > halfFov);
  }

  // Fisheye position, in pixels of the lens record, of a direction in the lens frame; false
  // outside the field of view.
  bool place(const _LenParam& lens, float wx, float wy, float wz, float& x, float& y) const {
    float theta, psi;
    if (!angles(wx, wy, wz, theta, psi)) return false;
    const float rho = poly(theta) * scale;
    x = std::cos(psi) * rho + lens.cx;
    y = rho * std::sin(psi) + lens.cy;
    return true;
  }
};

// Horizontal bound of a lens in a frame shared side by side with another: the half its centre
// lies in, with the right neighbour of a bilinear sample still inside the frame.
inline bool inOwnHalf(float x, float cx, int centreHalf, int sourceWidth) {
  const int half = sourceWidth / 2;
  if (cx < static_cast<float>(centreHalf)) return x >= 0.0f && x < static_cast<float>(half);
  return x >= static_cast<float>(half) && x < static_cast<float>(sourceWidth - 1);
}

// Trapezoid over an angle in degrees: rising on (low, low + ramp], 1 up to high - ramp, falling
// to 0 at high.
inline float trapezoid(float a, float low, float high, float ramp) {
  if (a > low && a <= low + ramp) return (a - low) / ramp;
  if (a > low + ramp && a <= high - ramp) return 1.0f;
  if (a > high - ramp && a < high) return 1.0f - (a - (high - ramp)) / ramp;
  return 0.0f;
}

}  // namespace ksv::detail
