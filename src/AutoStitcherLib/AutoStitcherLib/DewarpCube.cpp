// Cube faces around the camera: their panorama positions, their source positions in one lens,
// and per-lens blending weights on a face.
#include <algorithm>
#include <cmath>
#include <memory>

#include "Dewarp.h"
#include "impl/geometry_detail.h"
#include "impl/lens_projection.h"

namespace ksv {
using detail::checkedCount;
using detail::LensProjection;

namespace {

// Used in place of a null rotation, so the loops below always turn by some matrix.
constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Unnormalised direction of pixel row i, column k of a face of n pixels; false for a face the
// cube does not have.
bool faceDirection(int face, int i, int k, int n, float* d) {
  // Face coordinates: s falls from 1 by 2/n per row and t rises from -1 by 2/n per column, so for
  // n = 4 the rows give s = 1, 0.5, 0, -0.5. Each direction has one component of ±1, so its length
  // is at least 1.
  const float nf = static_cast<float>(n);
  const float s = (nf - 2.0f * static_cast<float>(i)) / nf;
  const float t = (2.0f * static_cast<float>(k) - nf) / nf;
  switch (face) {
    case CUBETYPE_POS_Y:
      d[0] = t, d[1] = 1, d[2] = s;
      return true;
    case CUBETYPE_NEG_Y:
      d[0] = -t, d[1] = -1, d[2] = s;
      return true;
    case CUBETYPE_POS_Z:
      d[0] = s, d[1] = t, d[2] = 1;
      return true;
    case CUBETYPE_NEG_Z:
      // This face takes x from the negated row coordinate, so x rises with the row instead of
      // falling.
      d[0] = (2.0f * static_cast<float>(i) - nf) / nf, d[1] = t, d[2] = -1;
      return true;
    case CUBETYPE_NEG_X:
      d[0] = -1, d[1] = t, d[2] = s;
      return true;
    case CUBETYPE_POS_X:
      d[0] = 1, d[1] = -t, d[2] = s;
      return true;
    // Callers probe with pixel (0, 0) before their loops, so an unknown face leaves the table
    // untouched.
    default:
      return false;
  }
}

// w = m * v with m row-major; w must be a separate array from v, because v is read after w[0] is
// written.
void turn(const float* m, const float* v, float* w) {
  w[0] = m[0] * v[0] + m[1] * v[1] + m[2] * v[2];
  w[1] = m[3] * v[0] + m[4] * v[1] + m[5] * v[2];
  w[2] = m[6] * v[0] + m[7] * v[1] + m[8] * v[2];
}

// The face and ray directions passed here always have a component of ±1, so len is never 0.
void normalize(float* w) {
  const float len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  w[0] /= len;
  w[1] /= len;
  w[2] /= len;
}

// Panorama position of a unit direction; column c is at longitude 2pi - c * 2pi / W, and the
// bottom pole's row H wraps to 0.
void panoramaPlace(const float* w, int W, int H, float* out) {
  // A normalised component may round a hair past 1, where acos has no answer.
  const float theta = std::acos(std::clamp(w[2], -1.0f, 1.0f));
  // Azimuth in (-pi, pi], measured from +x towards +y.
  const float psi = std::atan2(w[1], w[0]);
  // Adding W before the fmod keeps the result non-negative. For W = 2048 and psi = pi/2, the
  // position is 0.75 * 2048 + 2048 = 3584, which gives column 1536. For psi = -pi/2 it is 2560 +
  // 2048, which gives column 512.
  out[0] = static_cast<float>(std::fmod((psi / (-2.0 * M_PI) + 1.0) * W + W, static_cast<double>(W)));
  // theta * H / pi, for example 512 for theta = pi/2 with H = 1024.
  out[1] = static_cast<float>(
      std::fmod(static_cast<double>(theta * static_cast<float>(H)) / M_PI, static_cast<double>(H)));
}

// Lens rotation Ry(pitch + 90) * Rz(yaw) * Rx(roll) * Rz(yawOffset) * extra.
void lensRotation(const _Euler& e, float yawOffset, const float* extra, float* K) {
  // Each call multiplies on the right, so the order of these calls is the order of the factors in
  // the product.
  std::copy(kIdentity, kIdentity + 9, K);
  Dewarp::rotPitch(e.pitch + 90.0f, K);
  Dewarp::rotYaw(e.yaw, K);
  Dewarp::rotRoll(e.roll, K);
  // Rz(0) is the identity, so skipping it gives the same matrix.
  if (yawOffset != 0.0f) Dewarp::rotYaw(yawOffset, K);
  float m[9];
  // mul takes a non-const second operand, so the const extra matrix is copied first.
  std::copy(extra, extra + 9, m);
  Dewarp::mul(K, m);
}

}  // namespace

void Dewarp::getMapCube(float* table, int panoWidth, int panoHeight, int n, float* rotation, MAPTYPE type) {
  // With MAPTYPE 1 the divisor is n - 1, so the first and last rows and columns land exactly on
  // ±1. For n = 3 that gives v = 1, 0, -1. Otherwise the coordinates step by 2/n and never reach
  // -1.
  const int c = type == MAPTYPE_NORMALIZED ? n - 1 : n;
  // n = 1 with MAPTYPE 1, or n <= 0, writes nothing.
  if (c < 1) return;
  const float* m = rotation ? rotation : kIdentity;
  for (int i = 0; i < n; ++i) {
    const float v = static_cast<float>(static_cast<double>(c - 2 * i) / c);
    for (int k = 0; k < n; ++k) {
      // The ray looks along -x. Columns run across y and rows run down z.
      const float ray[3] = {-1.0f, static_cast<float>(static_cast<double>(2 * k - c) / c), v};
      float w[3];
      turn(m, ray, w);
      normalize(w);
      panoramaPlace(w, panoWidth, panoHeight, table + 2 * (static_cast<size_t>(i) * n + k));
    }
  }
}

float* Dewarp::getMapCube(int panoWidth, int panoHeight, int n, float* rotation, MAPTYPE type) {
  float* table = new float[checkedCount(2, n, n)]();
  getMapCube(table, panoWidth, panoHeight, n, rotation, type);
  return table;
}

void Dewarp::getMapCube(float* table, int panoWidth, int panoHeight, int n, CUBETYPE face, MAPTYPE,
                        float* rotation) {
  float d[3];
  // n < 1 or an unknown face writes nothing.
  if (n < 1 || !faceDirection(face, 0, 0, n, d)) return;
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) {
      faceDirection(face, i, k, n, d);
      normalize(d);
      // Without a rotation the normalised face direction is used as it stands. turn needs w as a
      // separate output.
      float w[3] = {d[0], d[1], d[2]};
      if (rotation) turn(rotation, d, w);
      panoramaPlace(w, panoWidth, panoHeight, table + 2 * (static_cast<size_t>(i) * n + k));
    }
  }
}

float* Dewarp::getMapCube(int panoWidth, int panoHeight, int n, CUBETYPE face, MAPTYPE type,
                          float* rotation) {
  float* table = new float[checkedCount(2, n, n)]();
  getMapCube(table, panoWidth, panoHeight, n, face, type, rotation);
  return table;
}

float* Dewarp::getMapCube(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int n,
                          float* rotation, float yawOffset, MAPTYPE type) {
  // Held in a unique_ptr, so the table is freed if anything before the release throws.
  std::unique_ptr<float[]> table(new float[checkedCount(2, n, n)]());
  const bool normalized = type == MAPTYPE_NORMALIZED;
  const int c = normalized ? n - 1 : n;
  // Returns the zero-filled table, meaning every pixel is without source.
  if (c < 1) return table.release();
  float K[9];
  lensRotation(angles, yawOffset, rotation ? rotation : kIdentity, K);
  // Built from the record's own fov; a zero fov is not replaced by the type's value here.
  const LensProjection projection(lens, lens.fov);
  const int half = sourceWidth / 2;
  // Which half the lens owns follows from its centre; only a left-half lens gets the second bound
  // after normalising.
  const bool leftHalf = lens.cx < static_cast<float>(half);
  const float xLimit = static_cast<float>(sourceWidth - 1), yLimit = static_cast<float>(sourceHeight - 1);
  for (int i = 0; i < n; ++i) {
    const float v = static_cast<float>(static_cast<double>(c - 2 * i) / c);
    for (int k = 0; k < n; ++k) {
      const float ray[3] = {-1.0f, static_cast<float>(static_cast<double>(2 * k - c) / c), v};
      float w[3], x, y;
      turn(K, ray, w);
      // A direction the lens cannot see keeps the zero pair from the allocation.
      if (!projection.place(lens, w[0], w[1], w[2], x, y)) continue;
      bool ok = detail::inOwnHalf(x, lens.cx, half, sourceWidth) && y >= 0.0f && y < yLimit;
      if (ok && normalized) {
        x /= xLimit;
        y /= yLimit;
        // Rechecks the bound in normalised units: x * W < W - 1 means the pixel position times W /
        // (W - 1) must stay below W - 1.
        if (leftHalf) ok = sourceWidth * x < xLimit && sourceHeight * y < yLimit;
      }
      float* out = table.get() + 2 * (static_cast<size_t>(i) * n + k);
      out[0] = ok ? x : 0.0f;
      out[1] = ok ? y : 0.0f;
    }
  }
  return table.release();
}

float* Dewarp::getCubeMap(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int n,
                          CUBETYPE face, float* rotation, MAPTYPE type) {
  std::unique_ptr<float[]> table(new float[checkedCount(2, n, n)]());
  float d[3];
  if (n < 1 || !faceDirection(face, 0, 0, n, d)) return table.release();
  float K[9];
  // Unlike getMapCube's view form, no yaw offset is applied.
  lensRotation(angles, 0.0f, rotation ? rotation : kIdentity, K);
  const LensProjection projection(lens, lens.fov);
  const float xLimit = static_cast<float>(sourceWidth - 1), yLimit = static_cast<float>(sourceHeight - 1);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) {
      // The face direction goes to place unnormalised, as the rays of the view form do.
      faceDirection(face, i, k, n, d);
      float w[3], x, y;
      turn(K, d, w);
      if (!projection.place(lens, w[0], w[1], w[2], x, y)) continue;
      bool ok = lens.layout == 2 ? detail::inOwnHalf(x, lens.cx, sourceWidth / 2, sourceWidth)
                                 : x >= 0.0f && x < xLimit;
      ok = ok && y >= 0.0f && y < yLimit;
      if (ok && type == MAPTYPE_NORMALIZED) {
        x /= static_cast<float>(sourceWidth);
        y /= static_cast<float>(sourceHeight);
      }
      float* out = table.get() + 2 * (static_cast<size_t>(i) * n + k);
      out[0] = ok ? x : 0.0f;
      out[1] = ok ? y : 0.0f;
    }
  }
  return table.release();
}

float* Dewarp::getCubeMap(_LenParam& lens, _Euler& angles, int sourceWidth, int sourceHeight, int n,
                          CUBETYPE face, MAPTYPE type) {
  return getCubeMap(lens, angles, sourceWidth, sourceHeight, n, face, nullptr, type);
}

// The face size n is the object's output width.
float* Dewarp::getCubeMap(int lens, CUBETYPE face, float* rotation, MAPTYPE type) {
  if (!hasLens(lens)) return nullptr;
  return own(getCubeMap(lensParams[lens], lensAngles[lens], sourceWidths[lens], sourceHeights[lens],
                        outputWidth, face, rotation, type));
}

float* Dewarp::getCubeMap(int lens, CUBETYPE face, MAPTYPE type) {
  return getCubeMap(lens, face, nullptr, type);
}

float* Dewarp::cubeWeights(int lens, CUBETYPE face, float low, float high) {
  if (!hasLens(lens)) return nullptr;
  // Negative sizes become 0, which leaves a table the caller still receives but without weights.
  const int w = std::max(outputWidth, 0);
  const int rows = std::max(outputHeight, 0);
  // Rows run to the output height, which may exceed the face's width.
  std::unique_ptr<float[]> alpha(new float[checkedCount(w, std::max(w, rows))]());
  float d[3];
  // low >= high skips the fill, so getCubeAlpha's (0, 0) window yields an all-zero array.
  if (low < high && w > 0 && faceDirection(face, 0, 0, w, d)) {
    for (int i = 0; i < rows; ++i) {
      for (int k = 0; k < w; ++k) {
        faceDirection(face, i, k, w, d);
        // Azimuth of the face pixel in degrees, in (-180, 180].
        const float a = std::atan2(d[1], d[0]) * (180.0f / 3.1415927f);
        // a >= -180, the lens term is >= 0 and 360 is added, so fmod sees a positive value. For
        // example, lens 2 at a = -90 gives 390, which becomes 30.
        const float shifted = std::fmod(a + 60.0f * static_cast<float>(lens) + 360.0f, 360.0f);
        alpha[static_cast<size_t>(i) * w + k] = detail::trapezoid(shifted, low, high, 10.0f);
      }
    }
  }
  return own(alpha.release());
}

float* Dewarp::getCubeAlpha(int lens, CUBETYPE face, int kind, MAPTYPE) {
  // Kind 0 is the 70-degree window centred on 180. Kind 1 widens it to 130 degrees for even lenses
  // only. Every other case is empty.
  if (kind == 0) return cubeWeights(lens, face, 145.0f, 215.0f);
  if (kind == 1 && lens % 2 == 0) return cubeWeights(lens, face, 115.0f, 245.0f);
  return cubeWeights(lens, face, 0.0f, 0.0f);
}

float* Dewarp::getCubeAlphaLeft(int lens, CUBETYPE face, MAPTYPE) {
  // The left window (centre 210) and the right window (centre 150) overlap between 175 and 185.
  return cubeWeights(lens, face, 175.0f, 245.0f);
}

float* Dewarp::getCubeAlphaRight(int lens, CUBETYPE face, MAPTYPE) {
  return cubeWeights(lens, face, 115.0f, 185.0f);
}

}  // namespace ksv
