/*
 * Rotation helpers on the row-major Matrix3x3d and Vector3d types, sharing no state. They cover
 * the exponential of a rotation vector (expFactors plus rodriguesSo3Exp) and its inverse
 * muFromSO3, and the rotation between two directions. focusYaw feeds both yaw removal and the
 * camera-base re-orientation. The file also holds per-type axis remapping of samples, in-place
 * row-major 3x3 helpers and conversions to angles and quaternions.
 */
#include "Utils.h"

#include <algorithm>
#include <cmath>

namespace ksv {
namespace utils {

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kSixth = 0.16666667163372;           // 1/6 as the single-precision constant it was
constexpr double kTwentyFourth = 0.0416666679084301;  // a quarter of kSixth
constexpr double kHalfTurnB = 0.20264236728467558;    // 2 / pi^2

// Three bands keep the small-angle factors accurate where sin(t)/t and (1-cos t)/t^2 cancel.
void expFactors(double theta2, double& kA, double& kB) {
  if (theta2 < 1e-8) {
    kA = 1.0 - theta2 * kSixth;
    kB = 0.5;
  } else if (theta2 < 1e-6) {
    const double a = theta2 * kSixth;
    kA = 1.0 - a * (1.0 - a);
    kB = 0.5 - theta2 * kTwentyFourth;
  } else {
    const double theta = std::sqrt(theta2);
    kA = std::sin(theta) / theta;
    kB = (1.0 - std::cos(theta)) / theta2;
  }
}

// Yaw of the direction M^T (0, 0, -1), in [0, 2 pi). The atan2 runs in single precision: the
// re-based rotations depend on that rounding.
double focusYaw(const Matrix3x3d* M, double* tilt) {
  const Vector3d down(0, 0, -1);
  Matrix3x3d mt;
  M->transpose(&mt);
  Vector3d v;
  Matrix3x3d::mult(&mt, &down, &v);
  double yaw = std::atan2(static_cast<float>(v.y), static_cast<float>(v.x));
  if (yaw < 0) yaw += 6.283185307179586;
  if (tilt) *tilt = std::acos(v.z);
  return yaw;
}

}  // namespace

// The rate and acceleration are copied before any write, so each remap reads only original values.
// Types 0 and 14 share a mapping, and unlisted types leave the sample as it is.
void AlignAxes(Stabilizer::GyroData& s, Stabilizer::GYROTYPE type) {
  const Vector3d g = s.rotationRate;
  const Vector3d a = s.acceleration;
  switch (static_cast<int>(type)) {
    case 0:
    case 14:
      s.rotationRate.set(g.y, g.z, g.x);
      s.acceleration.set(-a.y, -a.z, -a.x);
      break;
    case 1:
      s.rotationRate.set(-g.z, g.x, -g.y);
      s.acceleration.set(-a.z, a.x, -a.y);
      break;
    case 2:
      s.rotationRate.set(g.z, -g.x, -g.y);
      s.acceleration.set(-a.z, a.x, a.y);
      break;
    case 3:
      s.rotationRate.set(-g.x, -g.y, g.z);
      s.acceleration.set(a.x, a.y, -a.z);
      break;
    default:
      break;
  }
}

// kA scales the skew part and kB the symmetric part. With the factors from expFactors, the result
// is the rotation by |w| about w.
void rodriguesSo3Exp(const Vector3d* w, double kA, double kB, Matrix3x3d* out) {
  const double x = w->x, y = w->y, z = w->z;
  out->set(1 - kB * (y * y + z * z), kB * x * y - kA * z, kB * x * z + kA * y,  //
           kB * x * y + kA * z, 1 - kB * (z * z + x * x), kB * y * z - kA * x,  //
           kB * x * z - kA * y, kB * y * z + kA * x, 1 - kB * (x * x + y * y));
}

void so3FromMu(const Vector3d* w, Matrix3x3d* out) {
  double kA, kB;
  expFactors(Vector3d::dot(w, w), kA, kB);
  rodriguesSo3Exp(w, kA, kB, out);
}

// cosAngle comes from the trace, and w starts as sin(angle) times the axis. Below 45 degrees, asin
// is used because acos is poorly conditioned near 1. Between 45 and 135 degrees, acos is used.
// Near a half turn the sine is small, so the axis comes from the symmetric part's dominant row,
// with its sign taken from w. Example: a half turn about x gives cos -1, d0 = 2 and w = (pi, 0,
// 0).
void muFromSO3(const Matrix3x3d* R, Vector3d* w) {
  const double cosAngle = (R->get(0, 0) + R->get(1, 1) + R->get(2, 2) - 1.0) * 0.5;
  w->set((R->get(2, 1) - R->get(1, 2)) * 0.5, (R->get(0, 2) - R->get(2, 0)) * 0.5,
         (R->get(1, 0) - R->get(0, 1)) * 0.5);
  const double s = w->length();
  constexpr double kCos45 = 0.7071067811865476;
  if (cosAngle > kCos45) {
    // The s > 0 guard lets the identity give a zero vector.
    if (s > 0) w->scale(std::asin(s) / s);
  } else if (cosAngle > -kCos45) {
    w->scale(std::acos(cosAngle) / s);
  } else {
    const double angle = M_PI - std::asin(s);
    const double d0 = R->get(0, 0) - cosAngle;
    const double d1 = R->get(1, 1) - cosAngle;
    const double d2 = R->get(2, 2) - cosAngle;
    Vector3d r;
    if (d0 * d0 > d1 * d1 && d0 * d0 > d2 * d2) {
      r.set(d0, (R->get(1, 0) + R->get(0, 1)) * 0.5, (R->get(0, 2) + R->get(2, 0)) * 0.5);
    } else if (d1 * d1 > d2 * d2) {
      r.set((R->get(1, 0) + R->get(0, 1)) * 0.5, d1, (R->get(2, 1) + R->get(1, 2)) * 0.5);
    } else {
      r.set((R->get(0, 2) + R->get(2, 0)) * 0.5, (R->get(2, 1) + R->get(1, 2)) * 0.5, d2);
    }
    if (Vector3d::dot(&r, w) < 0) r.scale(-1);
    r.normalize();
    r.scale(angle);
    w->set(&r);
  }
}

// A has columns (a, n, n x a) and B has columns (b, n, n x b), both orthonormal. B A^T maps a onto
// b and keeps n fixed. Opposite inputs fall through to a half turn about a vector from ortho.
void so3FromTwoVecN(const Vector3d* a, const Vector3d* b, Matrix3x3d* out) {
  Vector3d n;
  Vector3d::cross(a, b, &n);
  const double len = n.length();
  if (!(len == 0)) {
    Vector3d an(a), bn(b);
    an.normalize();
    bn.normalize();
    n.normalize();
    Vector3d na, nb;
    Vector3d::cross(&n, &an, &na);
    Vector3d::cross(&n, &bn, &nb);
    Matrix3x3d A, B;
    A.setColumn(0, &an);
    A.setColumn(1, &n);
    A.setColumn(2, &na);
    B.setColumn(0, &bn);
    B.setColumn(1, &n);
    B.setColumn(2, &nb);
    A.transpose();
    Matrix3x3d::mult(&B, &A, out);
    return;
  }
  if (Vector3d::dot(a, b) >= 0) {
    out->setIdentity();
    return;
  }
  Vector3d v;
  Vector3d::ortho(a, &v);
  rotationPiAboutAxis(&v, out);
}

void rotationPiAboutAxis(const Vector3d* v, Matrix3x3d* out) {
  Vector3d w(v);
  w.normalize();
  w.scale(M_PI);
  // For an angle of pi, sin t / t is 0, and (1 - cos t) / t^2 is 2 / pi^2, which is kHalfTurnB.
  rodriguesSo3Exp(&w, 0, kHalfTurnB, out);
}

void FocusedToCameraBaseRotation(const Matrix3x3d* M, Matrix3x3d* out) {
  double tilt = 0;
  const double yaw = focusYaw(M, &tilt);
  const Vector3d w1(0, 0, yaw - M_PI);
  const Vector3d w2(0, M_PI / 2 - tilt, 0);
  Matrix3x3d R1, R2, t;
  so3FromMu(&w1, &R1);
  so3FromMu(&w2, &R2);
  Matrix3x3d::mult(M, &R1, &t);
  Matrix3x3d::mult(&t, &R2, out);
}

// Only the yaw re-basing is done here, with the angle yaw - pi in [-pi, pi).
void RemoveYawRotations(const Matrix3x3d* M, Matrix3x3d* out) {
  const double yaw = focusYaw(M, nullptr);
  const Vector3d w(0, 0, yaw - M_PI);
  Matrix3x3d R;
  so3FromMu(&w, &R);
  Matrix3x3d::mult(M, &R, out);
}

// fmod keeps the sign, so -30 stays -30. Each row's first two entries are multiplied by Rz, and
// column 2 is untouched. Example: the identity turned by -30 has m00 = cos 30 and m01 = sin 30.
void _rotYaw(double degrees, double* M) {
  const double t = std::fmod(degrees, 360.0) * 0.017453292519943295;
  const double c = std::cos(t), s = std::sin(t);
  for (int r = 0; r < 3; ++r) {
    const double m0 = M[3 * r], m1 = M[3 * r + 1];
    M[3 * r] = m0 * c + m1 * s;
    M[3 * r + 1] = -m0 * s + m1 * c;
  }
}

// Each row of a is copied before it is overwritten, which makes the in-place product correct row
// by row.
void _mul(double* a, const double* b) {
  for (int r = 0; r < 3; ++r) {
    const double r0 = a[3 * r], r1 = a[3 * r + 1], r2 = a[3 * r + 2];
    for (int c = 0; c < 3; ++c) a[3 * r + c] = r0 * b[c] + r1 * b[3 + c] + r2 * b[6 + c];
  }
}

// Writes only column 0 of out: e_i x p, where p is column 0 of pos. The other columns keep their
// values.
void generatorField(int i, const Matrix3x3d* pos, Matrix3x3d* out) {
  out->set(i, 0, 0);
  out->set((i + 1) % 3, 0, -pos->get((i + 2) % 3, 0));
  out->set((i + 2) % 3, 0, pos->get((i + 1) % 3, 0));
}

// Adds degrees. Example: 1 rad/s over 0.01 s adds about 0.573.
void gyro2angle(Vector3d rate, Vector3d& angles, double dt) {
  angles.x += rate.x * dt * kDegPerRad;
  angles.y += rate.y * dt * kDegPerRad;
  angles.z += rate.z * dt * kDegPerRad;
}

// Assumes gravity along -z at rest: (0, 0, -1) gives 0 and 0. The third angle is always 0.
void acc2angle(Vector3d acc, Vector3d& angles) {
  angles.set(std::atan2(acc.x, -acc.z) * kDegPerRad, std::atan2(-acc.y, -acc.z) * kDegPerRad, 0);
}

void filter2angle(Quaternion q, Vector3d& angles) {
  Quaternion::Quat2EulrAngle(&q, &angles);
  angles.scale(kDegPerRad);
}

// The branch keeps S large: a non-negative trace uses w, otherwise the largest diagonal is used.
// The output order is x, y, z, w. Example: the identity gives S = 2 and w = 1.
void Matrix2Quaternion(const Matrix3x3d* M, double* q) {
  auto m = [M](int r, int c) { return M->get(r, c); };
  const double trace = m(0, 0) + m(1, 1) + m(2, 2);
  double x, y, z, w;
  if (trace >= 0) {
    const double S = std::sqrt(trace + 1);
    w = S / 2;
    x = (m(2, 1) - m(1, 2)) / (2 * S);
    y = (m(0, 2) - m(2, 0)) / (2 * S);
    z = (m(1, 0) - m(0, 1)) / (2 * S);
  } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const double S = std::sqrt(1 + m(0, 0) - m(1, 1) - m(2, 2));
    x = S / 2;
    y = (m(1, 0) + m(0, 1)) / (2 * S);
    z = (m(0, 2) + m(2, 0)) / (2 * S);
    w = (m(2, 1) - m(1, 2)) / (2 * S);
  } else if (m(1, 1) > m(2, 2)) {
    const double S = std::sqrt(1 + m(1, 1) - m(0, 0) - m(2, 2));
    x = (m(1, 0) + m(0, 1)) / (2 * S);
    y = S / 2;
    z = (m(2, 1) + m(1, 2)) / (2 * S);
    w = (m(0, 2) - m(2, 0)) / (2 * S);
  } else {
    const double S = std::sqrt(1 + m(2, 2) - m(0, 0) - m(1, 1));
    x = (m(0, 2) + m(2, 0)) / (2 * S);
    y = (m(2, 1) + m(1, 2)) / (2 * S);
    z = S / 2;
    w = (m(1, 0) - m(0, 1)) / (2 * S);
  }
  q[0] = x;
  q[1] = y;
  q[2] = z;
  q[3] = w;
}

// When cos(x) falls below 0.01, y and z cannot be separated. y is then set to 0 and z takes the
// combined angle from row 0.
void Matrix2eulerAngles(const Matrix3x3d* M, Vector3d* angles) {
  // A matrix a hair off orthonormal can carry |m12| just above 1.
  const double m12 = std::clamp(M->get(1, 2), -1.0, 1.0);
  angles->x = std::asin(m12);
  if (std::sqrt(1 - m12 * m12) >= 0.01) {
    angles->y = std::atan2(-M->get(0, 2), M->get(2, 2));
    angles->z = std::atan2(-M->get(1, 0), M->get(1, 1));
  } else {
    angles->y = 0;
    angles->z = std::atan2(M->get(0, 1), M->get(0, 0));
  }
}

}  // namespace utils
}  // namespace ksv
