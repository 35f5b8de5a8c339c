#ifndef KSV_MATRIX4X4D_H
#define KSV_MATRIX4X4D_H

#include <string>

#include "Vector3d.h"

namespace ksv {

// Double-precision 4x4 matrix, row-major (row i, column j at index 4i + j).
class Matrix4x4d {
 public:
  Matrix4x4d();
  explicit Matrix4x4d(const Matrix4x4d* o);

  void setZero();
  void setIdentity();
  void set(double m00, double m01, double m02, double m03, double m10, double m11, double m12, double m13,
           double m20, double m21, double m22, double m23, double m30, double m31, double m32, double m33);
  void set(const Matrix4x4d* o);
  // Sets the diagonal; the other elements keep their values.
  void setSameDiagonal(double d);
  void transposeM();
  void transpose(Matrix4x4d* out) const;
  // Computed in single precision; false, with out untouched, when the float determinant is 0.
  bool invert(Matrix4x4d* out) const;
  // Last row becomes in's rows combined with (x, y, z, 1); the first three rows are copied.
  static void translateM(Matrix4x4d* out, const Matrix4x4d* in, float x, float y, float z);
  void translateM(float x, float y, float z);
  std::string toString() const;

  static void add(const Matrix4x4d* a, const Matrix4x4d* b, Matrix4x4d* out);
  static void mult(const Matrix4x4d* a, const Matrix4x4d* b, Matrix4x4d* out);
  // Upper-left 3x3 of m times v.
  static void mult(const Matrix4x4d* m, const Vector3d* v, Vector3d* out);
  // Rx(x) * Ry(y) * Rz(z) in the upper-left 3x3, angles in degrees, in single precision.
  static void setRotateEulerM(Matrix4x4d* out, float x, float y, float z);
  // Rotation matrix of the unit quaternion whose vector part is v.
  static void getRotationMatrixFromVector(Matrix4x4d* out, Vector3d v);

  double m[16];
};

}  // namespace ksv

#endif  // KSV_MATRIX4X4D_H
