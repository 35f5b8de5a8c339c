// Fisheye lens rotations: the 3x3 matrices every lens and virtual view of the geometry core is
// turned with. Matrices are 9 floats, row-major, applied to column vectors; angles in degrees.
#pragma once

namespace ksv {

class Dewarp {
 public:
  // Each multiplies m on the right by one axis rotation, so a sequence of calls on the identity
  // builds the product in call order: rotPitch(p), rotYaw(y), rotRoll(r) gives Ry(p)*Rz(y)*Rx(r).
  static void rotRoll(float angle, float* m);   // m <- m * Rx(angle)
  static void rotPitch(float angle, float* m);  // m <- m * Ry(angle)
  static void rotYaw(float angle, float* m);    // m <- m * Rz(angle)
  // a <- a * b; b is left as it is.
  static void mul(float* a, float* b);
};

}  // namespace ksv
