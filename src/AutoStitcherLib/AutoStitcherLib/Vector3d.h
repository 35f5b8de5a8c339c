#ifndef KSV_VECTOR3D_H
#define KSV_VECTOR3D_H

#include <string>

namespace ksv {

// Double-precision 3-vector of the orientation arithmetic. Static operations read all their inputs
// before writing, so an output may alias an input (except for ortho).
class Vector3d {
 public:
  Vector3d();
  explicit Vector3d(const Vector3d* v);
  Vector3d(double x, double y, double z);

  void setZero();
  void set(double x, double y, double z);
  void set(const Vector3d* v);
  // 0 sets x, 1 sets y, any other index sets z.
  void setComponent(int i, double value);
  void scale(double s);
  // A zero vector stays zero.
  void normalize();
  double length() const;
  bool sameValues(const Vector3d* v) const;
  std::string toString() const;

  static double dot(const Vector3d* a, const Vector3d* b);
  static void add(const Vector3d* a, const Vector3d* b, Vector3d* out);
  static void sub(const Vector3d* a, const Vector3d* b, Vector3d* out);
  static void cross(const Vector3d* a, const Vector3d* b, Vector3d* out);
  // A unit vector orthogonal to v; out must be a different vector.
  static void ortho(const Vector3d* v, Vector3d* out);
  // Index of the component with the largest magnitude; ties go to the later axis.
  static int largestAbsComponent(const Vector3d* v);

  double x, y, z;
};

}  // namespace ksv

#endif  // KSV_VECTOR3D_H
