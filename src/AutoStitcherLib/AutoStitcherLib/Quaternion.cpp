/*
 * Double-precision quaternion arithmetic for the stitcher's rotations: products, inverses, and
 * conversions to and from angle triples, axis and angle, and rotation matrices, plus a fast
 * approximate interpolation. Every routine works on plain values or through out-pointers and keeps
 * no state. The two angle conversions normalise what they build, so rounding in the half-angle
 * terms cannot leave the result off unit length.
 */
#include "Quaternion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "impl/geometry_detail.h"

namespace ksv {

namespace {

// Shared by length() and invert(); invert needs only the square, so it avoids a square root.
double squaredNorm(const Quaternion& q) { return ((q.x * q.x + q.y * q.y) + q.z * q.z) + q.w * q.w; }

}  // namespace

Quaternion::Quaternion() : x(0), y(0), z(0), w(0) {}
Quaternion::Quaternion(double x_, double y_, double z_, double w_) : x(x_), y(y_), z(z_), w(w_) {}
Quaternion::Quaternion(const Quaternion* q) : x(q->x), y(q->y), z(q->z), w(q->w) {}

void Quaternion::setZeros() { x = y = z = w = 0; }

void Quaternion::set(double x_, double y_, double z_, double w_) {
  x = x_;
  y = y_;
  z = z_;
  w = w_;
}

void Quaternion::normalize() {
  const double n = length();
  // A zero quaternion has no direction; returning here leaves it zero instead of filling it with
  // NaN from 0 / 0.
  if (n == 0) return;
  x /= n;
  y /= n;
  z /= n;
  w /= n;
}

double Quaternion::length() const { return std::sqrt(squaredNorm(*this)); }

std::string Quaternion::toString() const {
  return "Quaternion(x,y,z,w) = {" + detail::fixedText(x) + "," + detail::fixedText(y) + "," +
         detail::fixedText(z) + "," + detail::fixedText(w) + "}\n";
}

// Negates only the vector part; for a unit quaternion this is already the inverse, and invert() is
// the general form.
void Quaternion::conjugate(Quaternion* q) {
  q->x = -q->x;
  q->y = -q->y;
  q->z = -q->z;
}

bool Quaternion::invert(Quaternion* q) {
  const double n2 = squaredNorm(*q);
  if (n2 == 0) return false;
  // The conjugate divided by the squared norm: for q = (0,0,0,2), n2 = 4 and q becomes
  // (0,0,0,0.5), so mult(q, inverse) is (0,0,0,1).
  q->set(-q->x / n2, -q->y / n2, -q->z / n2, q->w / n2);
  return true;
}

Quaternion Quaternion::mult(Quaternion a, Quaternion b) {
  return Quaternion(a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,  //
                    a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,  //
                    a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,  //
                    a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z);
}

void Quaternion::AxisAngle2Quat(float angle, const Vector3d* axis, Quaternion* out) {
  const float h = angle * 0.5f;
  // The sine is rounded to float before it scales the axis, while the cosine stays double;
  // normalize() then rescales all four, so the result is unit even when the axis is not.
  const float s = static_cast<float>(std::sin(static_cast<double>(h)));
  const double c = std::cos(static_cast<double>(h));
  Quaternion q(s * axis->x, s * axis->y, s * axis->z, c);
  q.normalize();
  *out = q;
}

void Quaternion::EulrAngle2Quat(const Vector3d* angles, Quaternion* out) {
  const double s1 = std::sin(angles->x / 2), c1 = std::cos(angles->x / 2);
  const double s2 = std::sin(angles->y / 2), c2 = std::cos(angles->y / 2);
  const double s3 = std::sin(angles->z / 2), c3 = std::cos(angles->z / 2);
  // Half-angle product for the (Y, Z, X) triple described with the class; all angles zero give
  // (0,0,0,1).
  Quaternion q(c1 * c2 * s3 - s1 * s2 * c3, s1 * c2 * c3 + c1 * s2 * s3, c1 * s2 * c3 - s1 * c2 * s3,
               c1 * c2 * c3 + s1 * s2 * s3);
  q.normalize();
  *out = q;
}

void Quaternion::Quat2EulrAngle(const Quaternion* q, Vector3d* out) {
  const double x = q->x, y = q->y, z = q->z, w = q->w;
  // A slightly non-unit quaternion can push the sine just past 1.
  const double sinA = std::min(1.0, std::max(-1.0, 2 * (y * w - x * z)));
  // Reverses EulrAngle2Quat: the Y angle comes from the clamped sine, and Z and X come from atan2,
  // which keeps their full range of plus or minus pi. For (0,0,0,1) all three are 0.
  out->set(std::asin(sinA), std::atan2(2 * (x * y + w * z), 1 - 2 * (z * z + y * y)),
           std::atan2(2 * (y * z + x * w), 1 - 2 * (x * x + y * y)));
}

void Quaternion::slerp(Quaternion& a, const Quaternion& b, double t) {
  // d is the cosine between the two; when it is negative, sigma flips a so the interpolation takes
  // the shorter way round.
  const float d = static_cast<float>(((a.w * b.w + a.x * b.x) + a.y * b.y) + a.z * b.z);
  const float sigma = d >= 0 ? 1.0f : -1.0f;
  const float x = d * sigma + 1.0f;
  const float tau = static_cast<float>(t - 0.5);
  const float alpha = std::fabs(tau);
  // k approaches 1 / sqrt(2x) after one Newton step from a quadratic guess.
  float k = 1.09f - (-0.0903321f * x + 0.476537f) * x;
  k = (1.5f - x * k * k) * k;
  const float u = 1.0f - x * k;
  auto series = [u](float p) {
    const float t4 = (p - 16.0f) * u * 4.409171e-05f - 0.0015873016f;
    const float t3 = (p - 9.0f) * t4 * u + 0.033333335f;
    const float t2 = (p - 4.0f) * t3 * u - 0.33333334f;
    return (p - 1.0f) * t2 * u + 1.0f;
  };
  // At t = 0: tau = -0.5, alpha = 0.5, A = series(1) = 1, and B = 0 because rest is 0, so cb = 0
  // and ca = sigma, giving sigma * a. At t = 1, cb = 1 and ca = 0, giving b.
  const float twoAlpha = 2.0f * alpha;
  const float rest = 1.0f - twoAlpha;
  const float A = series(twoAlpha * twoAlpha);
  const float B = series(rest * rest) * k * rest;
  const double cb = A * (tau + alpha) + B;
  const double ca = sigma * ((alpha - tau) * A + B);
  const float rx = static_cast<float>(b.x * cb + a.x * ca);
  const float ry = static_cast<float>(b.y * cb + a.y * ca);
  const float rz = static_cast<float>(b.z * cb + a.z * ca);
  const float rw = static_cast<float>(b.w * cb + a.w * ca);
  // One Newton step toward 1 / length from a squared length s near 1 (n = 1.5 - 0.5 * s), so the
  // result is nearly unit without a square root.
  const float n = (rx * rx + ry * ry + rz * rz + rw * rw) * -0.5f + 1.5f;
  a.set(rx * n, ry * n, rz * n, rw * n);
}

void Quaternion::quat_2_gravity(Quaternion q, Vector3d& out) {
  Vector3d g(2 * (q.y * q.w - q.z * q.x), -2 * (q.w * q.x + q.y * q.z), 1 - 2 * (q.z * q.z + q.w * q.w));
  g.normalize();
  out = g;
}

void Quaternion::Quat2Matrix(const Quaternion* q, Matrix3x3d* out) {
  const double x = q->x, y = q->y, z = q->z, w = q->w;
  // Written row by row; as the class comment says, this is the transpose of q's rotation matrix,
  // the layout Matrix2Quat reads back.
  out->set(1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y),  //
           2 * (x * y - w * z), 1 - 2 * (z * z + x * x), 2 * (x * w + y * z),  //
           2 * (w * y + x * z), 2 * (y * z - x * w), 1 - 2 * (y * y + x * x));
}

void Quaternion::Matrix2Quat(const Matrix3x3d* mat, Quaternion* out) {
  const double* m = mat->m;
  const double trace = m[0] + m[4] + m[8];
  // The root is taken from the largest of the trace and the three diagonal entries, so s stays
  // well above zero and k = 0.5 / s stays finite. The identity gives trace 3, s = 2, k = 0.25 and
  // (0,0,0,1).
  if (trace >= 0) {
    const double s = std::sqrt(trace + 1), k = 0.5 / s;
    out->set(k * (m[5] - m[7]), k * (m[6] - m[2]), k * (m[1] - m[3]), 0.5 * s);
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const double s = std::sqrt(((m[0] + 1) - m[4]) - m[8]), k = 0.5 / s;
    out->set(0.5 * s, k * (m[1] + m[3]), k * (m[6] + m[2]), k * (m[5] - m[7]));
  } else if (m[4] > m[8]) {
    const double s = std::sqrt(((m[4] + 1) - m[0]) - m[8]), k = 0.5 / s;
    out->set(k * (m[1] + m[3]), 0.5 * s, k * (m[5] + m[7]), k * (m[6] - m[2]));
  } else {
    const double s = std::sqrt(((m[8] + 1) - m[0]) - m[4]), k = 0.5 / s;
    out->set(k * (m[2] + m[6]), k * (m[7] + m[5]), 0.5 * s, k * (m[1] - m[3]));
  }
}

}  // namespace ksv
