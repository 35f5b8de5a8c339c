#ifndef KSV_QUATERNION_H
#define KSV_QUATERNION_H

#include <string>

#include "Matrix3x3d.h"
#include "Vector3d.h"

namespace ksv {

// Double-precision quaternion, vector part (x, y, z) first and scalar part w last. The default
// value is all zero, not the identity.
//
// Angle triples are (about Y, about Z, about X): the quaternion of (a, b, c) is
// qZ(b) * qY(a) * qX(c). Quat2Matrix and Matrix2Quat work with the transpose of the rotation
// matrix of q.
class Quaternion {
 public:
  Quaternion();
  Quaternion(double x, double y, double z, double w);
  explicit Quaternion(const Quaternion* q);

  void setZeros();
  void set(double x, double y, double z, double w);
  // The zero quaternion stays zero.
  void normalize();
  double length() const;
  std::string toString() const;

  static void conjugate(Quaternion* q);
  // q becomes its inverse (conjugate over the squared norm); false, with q unchanged, for zero.
  static bool invert(Quaternion* q);
  // Hamilton product a * b.
  static Quaternion mult(Quaternion a, Quaternion b);
  static void AxisAngle2Quat(float angle, const Vector3d* axis, Quaternion* out);
  static void EulrAngle2Quat(const Vector3d* angles, Quaternion* out);
  static void Quat2EulrAngle(const Quaternion* q, Vector3d* out);
  // Fast single-precision interpolation from a (t = 0) to b (t = 1), written into a.
  static void slerp(Quaternion& a, const Quaternion& b, double t);
  // Direction of gravity (minus world Z) in the frame q rotates into, unit length.
  static void quat_2_gravity(Quaternion q, Vector3d& out);
  static void Quat2Matrix(const Quaternion* q, Matrix3x3d* out);
  static void Matrix2Quat(const Matrix3x3d* m, Quaternion* out);

  double x, y, z, w;
};

}  // namespace ksv

#endif  // KSV_QUATERNION_H
