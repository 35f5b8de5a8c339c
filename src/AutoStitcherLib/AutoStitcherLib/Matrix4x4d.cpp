/*
 * Row-major 4x4 double matrix for rotations and translations, with setters, transposes, products,
 * a single-precision inverse, and builders for an Euler rotation and a quaternion rotation.
 * Products, add, transpose(out) and the static translateM fill a local array before copying it to
 * out, so out may alias an input. invert likewise finishes reading before it writes. translateM
 * keeps the translation in the last row, which the vector mult ignores.
 */
#include "Matrix4x4d.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "impl/geometry_detail.h"

namespace ksv {

namespace {

// Determinant of the 3x3 minor of a left without row `row` and column `col`, in float.
float minor3(const float* a, int row, int col) {
  // Copies the nine elements outside row and col in order, then expands along their first row.
  float e[9];
  int k = 0;
  for (int i = 0; i < 4; ++i) {
    if (i == row) continue;
    for (int j = 0; j < 4; ++j) {
      if (j == col) continue;
      e[k++] = a[4 * i + j];
    }
  }
  return (e[0] * (e[4] * e[8] - e[5] * e[7]) - e[1] * (e[3] * e[8] - e[5] * e[6])) +
         e[2] * (e[3] * e[7] - e[4] * e[6]);
}

}  // namespace

Matrix4x4d::Matrix4x4d() { setZero(); }

Matrix4x4d::Matrix4x4d(const Matrix4x4d* o) { set(o); }

void Matrix4x4d::setZero() {
  for (double& e : m) e = 0;
}

void Matrix4x4d::setIdentity() {
  setZero();
  m[0] = m[5] = m[10] = m[15] = 1;
}

void Matrix4x4d::set(double m00, double m01, double m02, double m03, double m10, double m11, double m12,
                     double m13, double m20, double m21, double m22, double m23, double m30, double m31,
                     double m32, double m33) {
  const double v[16] = {m00, m01, m02, m03, m10, m11, m12, m13, m20, m21, m22, m23, m30, m31, m32, m33};
  std::memcpy(m, v, sizeof m);
}

void Matrix4x4d::set(const Matrix4x4d* o) { std::memmove(m, o->m, sizeof m); }

void Matrix4x4d::setSameDiagonal(double d) { m[0] = m[5] = m[10] = m[15] = d; }

// Each pair above the diagonal is swapped with its mirror once; looping j from 0 would swap every
// pair back.
void Matrix4x4d::transposeM() {
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) {
      const double t = m[4 * i + j];
      m[4 * i + j] = m[4 * j + i];
      m[4 * j + i] = t;
    }
}

void Matrix4x4d::transpose(Matrix4x4d* out) const {
  double r[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r[4 * i + j] = m[4 * j + i];
  std::memcpy(out->m, r, sizeof r);
}

bool Matrix4x4d::invert(Matrix4x4d* out) const {
  // From here on everything is float, so about seven significant digits survive. The cofactors are
  // computed from a before out is touched, so out may be this.
  float a[16];
  for (int i = 0; i < 16; ++i) a[i] = static_cast<float>(m[i]);
  float cof[16];  // cof[4i + j] = C(i, j)
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const float d = minor3(a, i, j);
      cof[4 * i + j] = (i + j) % 2 == 0 ? d : -d;
    }
  // Expansion down column 0, with out(i, j) = C(j, i) / det. Example: for the identity each
  // diagonal cofactor is 1, det is 1 and out is the identity.
  const float det = ((a[0] * cof[0] + a[4] * cof[4]) + a[8] * cof[8]) + a[12] * cof[12];
  if (det == 0.0f) return false;
  const float r = 1.0f / det;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out->m[4 * i + j] = static_cast<double>(cof[4 * j + i] * r);
  return true;
}

void Matrix4x4d::translateM(Matrix4x4d* out, const Matrix4x4d* in, float x, float y, float z) {
  const double* a = in->m;
  double r[16];
  std::memcpy(r, a, 12 * sizeof(double));
  // Row 3 gains x, y and z times rows 0 to 2. With an identity in, it becomes (x, y, z, 1).
  for (int i = 0; i < 4; ++i) r[12 + i] = ((a[i] * x + a[4 + i] * y) + a[8 + i] * z) + a[12 + i];
  std::memcpy(out->m, r, sizeof r);
}

void Matrix4x4d::translateM(float x, float y, float z) {
  // Only row 3 changes, and each of its elements reads rows 0 to 2 plus itself, so the in-place
  // update equals the static form.
  for (int i = 0; i < 4; ++i) m[12 + i] += (m[i] * x + m[4 + i] * y) + m[8 + i] * z;
}

std::string Matrix4x4d::toString() const {
  std::string s = "Matrix4X4d = {\n";
  for (int i = 0; i < 4; ++i) {
    s += detail::fixedText(m[4 * i]) + "," + detail::fixedText(m[4 * i + 1]) + "," +
         detail::fixedText(m[4 * i + 2]) + "," + detail::fixedText(m[4 * i + 3]);
    // No newline follows row 3, so the closing brace ends that line.
    if (i < 3) s += "\n";
  }
  return s + "}\n";
}

void Matrix4x4d::add(const Matrix4x4d* a, const Matrix4x4d* b, Matrix4x4d* out) {
  double r[16];
  for (int i = 0; i < 16; ++i) r[i] = a->m[i] + b->m[i];
  std::memcpy(out->m, r, sizeof r);
}

void Matrix4x4d::mult(const Matrix4x4d* a, const Matrix4x4d* b, Matrix4x4d* out) {
  double r[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r[4 * i + j] =
          ((a->m[4 * i] * b->m[j] + a->m[4 * i + 1] * b->m[4 + j]) + a->m[4 * i + 2] * b->m[8 + j]) +
          a->m[4 * i + 3] * b->m[12 + j];
  std::memcpy(out->m, r, sizeof r);
}

void Matrix4x4d::mult(const Matrix4x4d* mat, const Vector3d* v, Vector3d* out) {
  const double* a = mat->m;
  // Row 3 and column 3 are skipped, so a translation in the last row has no effect on v.
  out->set((a[0] * v->x + a[1] * v->y) + a[2] * v->z, (a[4] * v->x + a[5] * v->y) + a[6] * v->z,
           (a[8] * v->x + a[9] * v->y) + a[10] * v->z);
}

void Matrix4x4d::setRotateEulerM(Matrix4x4d* out, float x, float y, float z) {
  // k is pi / 180 in float; the sines and cosines are taken in double and then rounded back to
  // float.
  const float k = 0.017453292f;
  const float ax = x * k, ay = y * k, az = z * k;
  const float sx = static_cast<float>(std::sin(static_cast<double>(ax)));
  const float cx = static_cast<float>(std::cos(static_cast<double>(ax)));
  const float sy = static_cast<float>(std::sin(static_cast<double>(ay)));
  const float cy = static_cast<float>(std::cos(static_cast<double>(ay)));
  const float sz = static_cast<float>(std::sin(static_cast<double>(az)));
  const float cz = static_cast<float>(std::cos(static_cast<double>(az)));
  // Example: x = y = 0 and z = 90 give row 0 (0, -1, 0) and row 1 (1, 0, 0), up to the float
  // rounding of cos 90.
  const float cxsy = cx * sy, sxsy = sx * sy;
  out->set(cy * cz, -(cy * sz), sy, 0,                               //
           cx * sz + sxsy * cz, cx * cz - sxsy * sz, -(sx * cy), 0,  //
           sx * sz - cxsy * cz, sx * cz + cxsy * sz, cx * cy, 0,     //
           0, 0, 0, 1);
}

void Matrix4x4d::getRotationMatrixFromVector(Matrix4x4d* out, Vector3d v) {
  const double x = v.x, y = v.y, z = v.z;
  const double e = ((1 - x * x) - y * y) - z * z;
  // A vector of length 1 or more gives e <= 0, and w is then 0 rather than the square root of a
  // negative number.
  const double w = e > 0 ? std::sqrt(e) : 0;
  const double X = 2 * x, Y = 2 * y, Z = 2 * z;
  // Example: v = (0, 0, 0.7071) gives w = 0.7071 and Z = 1.4142, so rows 0 and 1 start (0, -1) and
  // (1, 0), a 90-degree turn about z.
  out->set((1 - y * Y) - z * Z, X * y - w * Z, X * z + Y * w, 0,  //
           w * Z + X * y, (1 - x * X) - z * Z, Y * z - X * w, 0,  //
           X * z - Y * w, X * w + Y * z, (1 - x * X) - y * Y, 0,  //
           0, 0, 0, 1);
}

}  // namespace ksv
