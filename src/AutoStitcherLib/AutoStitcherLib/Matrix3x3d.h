#ifndef KSV_MATRIX3X3D_H
#define KSV_MATRIX3X3D_H

#include <string>

#include "Vector3d.h"

namespace ksv {

// Double-precision 3x3 matrix, row-major (row i, column j at index 3i + j). Operations with an
// output read all their inputs first, so the output may be one of the inputs.
class Matrix3x3d {
 public:
  Matrix3x3d();
  Matrix3x3d(double m00, double m01, double m02, double m10, double m11, double m12, double m20, double m21,
             double m22);
  explicit Matrix3x3d(const Matrix3x3d* o);

  void setZero();
  void setIdentity();
  void set(double m00, double m01, double m02, double m10, double m11, double m12, double m20, double m21,
           double m22);
  void set(const Matrix3x3d* o);
  void set(int row, int column, double value);
  // Sets the diagonal; the other elements keep their values.
  void setSameDiagonal(double d);
  double get(int row, int column) const;
  void getColumn(int j, Vector3d* v) const;
  void setColumn(int j, const Vector3d* v);
  void scale(double s);
  void plusEquals(const Matrix3x3d* o);
  void minusEquals(const Matrix3x3d* o);
  void transpose();
  void transpose(Matrix3x3d* out) const;
  double determinant() const;
  // False, with out untouched, when the determinant is exactly 0.
  bool invert(Matrix3x3d* out) const;
  std::string toString() const;

  static void add(const Matrix3x3d* a, const Matrix3x3d* b, Matrix3x3d* out);
  static Matrix3x3d Identity();
  static void mult(const Matrix3x3d* a, const Matrix3x3d* b, Matrix3x3d* out);
  static void mult(const Matrix3x3d* m, const Vector3d* v, Vector3d* out);
  // Angles of a matrix built by EulrAngle2Matrix come back negated (for |y| below 90 degrees).
  static void Matrix2eulerAngles(const Matrix3x3d* m, Vector3d* out);
  // Ry(angles.x) * Rx(angles.y) * Rz(angles.z), angles in radians.
  static void EulrAngle2Matrix(const Vector3d* angles, Matrix3x3d* out);

  double m[9];
};

}  // namespace ksv

#endif  // KSV_MATRIX3X3D_H
