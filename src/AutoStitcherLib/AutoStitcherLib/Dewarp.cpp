#include "Dewarp.h"

#include <cmath>

namespace ksv {
namespace {

// Sine and cosine of an angle in degrees, reduced by 360 first so that large angles keep their
// single-precision accuracy; the remainder keeps the sign of the angle.
void sinCosDeg(float angle, float& s, float& c) {
  const float reduced = std::fmod(angle, 360.0f);
  const float rad = static_cast<float>(static_cast<double>(reduced) * 0.017453292519943295);
  s = std::sin(rad);
  c = std::cos(rad);
}

void mulInPlace(float* a, const float* b) {
  float r[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    }
  }
  for (int k = 0; k < 9; ++k) a[k] = r[k];
}

}  // namespace

void Dewarp::rotRoll(float angle, float* m) {
  float s, c;
  sinCosDeg(angle, s, c);
  const float r[9] = {1.0f, 0.0f, 0.0f, 0.0f, c, -s, 0.0f, s, c};
  mulInPlace(m, r);
}

void Dewarp::rotPitch(float angle, float* m) {
  float s, c;
  sinCosDeg(angle, s, c);
  const float r[9] = {c, 0.0f, s, 0.0f, 1.0f, 0.0f, -s, 0.0f, c};
  mulInPlace(m, r);
}

void Dewarp::rotYaw(float angle, float* m) {
  float s, c;
  sinCosDeg(angle, s, c);
  const float r[9] = {c, -s, 0.0f, s, c, 0.0f, 0.0f, 0.0f, 1.0f};
  mulInPlace(m, r);
}

void Dewarp::mul(float* a, float* b) { mulInPlace(a, b); }

}  // namespace ksv
