/*
 * Row-major 3x3 double matrix with element setters, in-place and out-parameter arithmetic,
 * inversion by cofactors, and conversion between a rotation and three Euler angles in radians.
 * Each out-parameter operation either builds its result in a local array before copying it, or
 * passes every computed element to set in one call, so the output may alias an input.
 * EulrAngle2Matrix and Matrix2eulerAngles are a pair: the second reads the first's layout, where
 * element 5 is minus the sine of the middle angle.
 */
#include "Matrix3x3d.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "impl/geometry_detail.h"

namespace ksv {

Matrix3x3d::Matrix3x3d() { setZero(); }

Matrix3x3d::Matrix3x3d(double m00, double m01, double m02, double m10, double m11, double m12, double m20,
                       double m21, double m22) {
  set(m00, m01, m02, m10, m11, m12, m20, m21, m22);
}

Matrix3x3d::Matrix3x3d(const Matrix3x3d* o) { set(o); }

void Matrix3x3d::setZero() {
  for (double& e : m) e = 0;
}

void Matrix3x3d::setIdentity() { set(1, 0, 0, 0, 1, 0, 0, 0, 1); }

void Matrix3x3d::set(double m00, double m01, double m02, double m10, double m11, double m12, double m20,
                     double m21, double m22) {
  m[0] = m00;
  m[1] = m01;
  m[2] = m02;
  m[3] = m10;
  m[4] = m11;
  m[5] = m12;
  m[6] = m20;
  m[7] = m21;
  m[8] = m22;
}

// memmove rather than memcpy keeps set(this) well defined.
void Matrix3x3d::set(const Matrix3x3d* o) { std::memmove(m, o->m, sizeof m); }

void Matrix3x3d::set(int row, int column, double value) { m[3 * row + column] = value; }

void Matrix3x3d::setSameDiagonal(double d) { m[0] = m[4] = m[8] = d; }

double Matrix3x3d::get(int row, int column) const { return m[3 * row + column]; }

void Matrix3x3d::getColumn(int j, Vector3d* v) const { v->set(m[j], m[3 + j], m[6 + j]); }

void Matrix3x3d::setColumn(int j, const Vector3d* v) {
  const double x = v->x, y = v->y, z = v->z;
  m[j] = x;
  m[3 + j] = y;
  m[6 + j] = z;
}

void Matrix3x3d::scale(double s) {
  for (double& e : m) e *= s;
}

void Matrix3x3d::plusEquals(const Matrix3x3d* o) { add(this, o, this); }

void Matrix3x3d::minusEquals(const Matrix3x3d* o) {
  const Matrix3x3d b(o);
  for (int i = 0; i < 9; ++i) m[i] -= b.m[i];
}

void Matrix3x3d::transpose() { transpose(this); }

// All nine arguments are read from m before set writes any of them, which is how transpose() can
// pass this as out.
void Matrix3x3d::transpose(Matrix3x3d* out) const {
  out->set(m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]);
}

double Matrix3x3d::determinant() const {
  return (m[0] * (m[4] * m[8] - m[7] * m[5]) - m[1] * (m[8] * m[3] - m[5] * m[6])) +
         m[2] * (m[7] * m[3] - m[4] * m[6]);
}

// c0, c1 and c2 are the first row's minors, and det is their expansion along that row, as in
// determinant(). The output is the adjugate times 1/det, with row i holding the cofactors of
// column i. Example: for 2I, c0 = 4, det = 8 and out is 0.5I.
bool Matrix3x3d::invert(Matrix3x3d* out) const {
  const double c0 = m[4] * m[8] - m[7] * m[5];
  const double c1 = m[8] * m[3] - m[5] * m[6];
  const double c2 = m[7] * m[3] - m[4] * m[6];
  const double det = m[2] * c2 + (m[0] * c0 - m[1] * c1);
  // Only an exact zero is refused; a nearly singular matrix gives very large elements.
  if (det == 0) return false;
  const double r = 1.0 / det;
  out->set(c0 * r, -(m[8] * m[1] - m[7] * m[2]) * r, (m[5] * m[1] - m[4] * m[2]) * r,   //
           -c1 * r, (m[8] * m[0] - m[6] * m[2]) * r, -(m[0] * m[5] - m[2] * m[3]) * r,  //
           c2 * r, -(m[7] * m[0] - m[1] * m[6]) * r, (m[0] * m[4] - m[1] * m[3]) * r);
  return true;
}

std::string Matrix3x3d::toString() const {
  std::string s = "Matrix3x3d = {\n";
  for (int i = 0; i < 3; ++i)
    s += detail::fixedText(m[3 * i]) + "_" + detail::fixedText(m[3 * i + 1]) + "_" +
         detail::fixedText(m[3 * i + 2]) + "\n";
  return s + "}\n";
}

void Matrix3x3d::add(const Matrix3x3d* a, const Matrix3x3d* b, Matrix3x3d* out) {
  double r[9];
  for (int i = 0; i < 9; ++i) r[i] = a->m[i] + b->m[i];
  std::memcpy(out->m, r, sizeof r);
}

Matrix3x3d Matrix3x3d::Identity() {
  Matrix3x3d id;
  id.setIdentity();
  return id;
}

// Row i of a times column j of b; r holds the product until all nine are done, so out may be a or
// b.
void Matrix3x3d::mult(const Matrix3x3d* a, const Matrix3x3d* b, Matrix3x3d* out) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      r[3 * i + j] = (a->m[3 * i] * b->m[j] + a->m[3 * i + 1] * b->m[3 + j]) + a->m[3 * i + 2] * b->m[6 + j];
  std::memcpy(out->m, r, sizeof r);
}

void Matrix3x3d::mult(const Matrix3x3d* mat, const Vector3d* v, Vector3d* out) {
  const double* a = mat->m;
  out->set((a[0] * v->x + a[1] * v->y) + a[2] * v->z, (a[3] * v->x + a[4] * v->y) + a[5] * v->z,
           (a[6] * v->x + a[7] * v->y) + a[8] * v->z);
}

void Matrix3x3d::Matrix2eulerAngles(const Matrix3x3d* mat, Vector3d* out) {
  const double* a = mat->m;
  // A matrix a rounding away from orthonormal can hold a sine just past 1.
  const double sine = std::min(1.0, std::max(-1.0, a[5]));
  const double y = std::asin(sine);
  double x, z;
  // Away from the pole the factor c2 cancels: a[2]/a[8] is s1/c1 and a[3]/a[4] is s3/c3, so the
  // angles come back negated. The pole branch covers |y| above about 89.4 degrees.
  if (std::sqrt(1 - sine * sine) >= 0.01) {
    x = std::atan2(-a[2], a[8]);
    z = std::atan2(-a[3], a[4]);
  } else {
    // Near the pole x and z turn about the same axis; only their combination is defined.
    x = 0;
    // Example: with angles.y = 90 degrees, a[0] = cos(x - z) and a[1] = sin(x - z), so z comes
    // back as x - z of the original angles.
    z = std::atan2(a[1], a[0]);
  }
  out->set(x, y, z);
}

void Matrix3x3d::EulrAngle2Matrix(const Vector3d* angles, Matrix3x3d* out) {
  const double s1 = std::sin(angles->x), c1 = std::cos(angles->x);
  const double s2 = std::sin(angles->y), c2 = std::cos(angles->y);
  const double s3 = std::sin(angles->z), c3 = std::cos(angles->z);
  out->set(c1 * c3 + s1 * s2 * s3, s1 * s2 * c3 - c1 * s3, s1 * c2,  //
           s3 * c2, c3 * c2, -s2,                                    //
           s2 * s3 * c1 - c3 * s1, s1 * s3 + s2 * c3 * c1, c1 * c2);
}

}  // namespace ksv
