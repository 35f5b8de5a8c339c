/*
 * Double-precision 3-vector arithmetic. Member methods reset, scale, normalise and measure a
 * vector in place. Static methods combine pointed-to vectors into a caller-given output, and each
 * builds its whole result before out->set writes it.
 */
#include "Vector3d.h"

#include <cmath>
#include <cstdio>

#include "impl/geometry_detail.h"

namespace ksv {

Vector3d::Vector3d() : x(0), y(0), z(0) {}
Vector3d::Vector3d(const Vector3d* v) : x(v->x), y(v->y), z(v->z) {}
Vector3d::Vector3d(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

void Vector3d::setZero() { x = y = z = 0; }

void Vector3d::set(double x_, double y_, double z_) {
  x = x_;
  y = y_;
  z = z_;
}

void Vector3d::set(const Vector3d* v) { set(v->x, v->y, v->z); }

void Vector3d::setComponent(int i, double value) {
  if (i == 0) {
    x = value;
  } else if (i == 1) {
    y = value;
  } else {
    z = value;
  }
}

void Vector3d::scale(double s) {
  x *= s;
  y *= s;
  z *= s;
}

void Vector3d::normalize() {
  const double d = length();
  // A zero vector would divide 0 by 0 and give NaN components, so skipping the division leaves it
  // zero.
  if (d != 0) {
    x /= d;
    y /= d;
    z /= d;
  }
}

double Vector3d::length() const { return std::sqrt((x * x + y * y) + z * z); }

bool Vector3d::sameValues(const Vector3d* v) const { return x == v->x && y == v->y && z == v->z; }

std::string Vector3d::toString() const {
  return "Vector3d(x,y,z) = {" + detail::fixedText(x) + "_" + detail::fixedText(y) + "_" +
         detail::fixedText(z) + "}\n";
}

double Vector3d::dot(const Vector3d* a, const Vector3d* b) {
  return (a->x * b->x + a->y * b->y) + a->z * b->z;
}

void Vector3d::add(const Vector3d* a, const Vector3d* b, Vector3d* out) {
  out->set(a->x + b->x, a->y + b->y, a->z + b->z);
}

void Vector3d::sub(const Vector3d* a, const Vector3d* b, Vector3d* out) {
  out->set(a->x - b->x, a->y - b->y, a->z - b->z);
}

void Vector3d::cross(const Vector3d* a, const Vector3d* b, Vector3d* out) {
  out->set(a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x);
}

// Returns v × e, where e is a unit axis other than the one holding v's largest component, so the
// product is never zero for a nonzero v. For v = (3, 1, 0) the largest is x, so e = (0, 0, 1) and
// out = (1, -3, 0) before normalising, whose dot with v is 3 - 3 = 0.
void Vector3d::ortho(const Vector3d* v, Vector3d* out) {
  Vector3d e;
  switch (largestAbsComponent(v)) {
    case 0:
      e.set(0, 0, 1);
      break;
    case 1:
      e.set(1, 0, 0);
      break;
    default:
      e.set(0, 1, 0);
      break;
  }
  out->set(e.z * v->y - e.y * v->z, e.x * v->z - e.z * v->x, e.y * v->x - e.x * v->y);
  out->normalize();
}

int Vector3d::largestAbsComponent(const Vector3d* v) {
  const double ax = std::fabs(v->x), ay = std::fabs(v->y), az = std::fabs(v->z);
  // Strict comparisons pass ties to the later axis: (2, 2, 1) gives 1 and (1, 1, 1) gives 2.
  if (ax > ay) return ax > az ? 0 : 2;
  return ay > az ? 1 : 2;
}

}  // namespace ksv
