// Rotation helpers of the orientation filters on the double-precision math types: per-camera axis
// alignment, exponential and logarithm of rotations, rotation between two directions and the
// camera-base re-orientation of the 120 fps path. Stateless; nothing allocates.
#pragma once

#include "GyroData.h"
#include "Matrix3x3d.h"
#include "Quaternion.h"
#include "Vector3d.h"

namespace ksv {
namespace utils {

void AlignAxes(Stabilizer::GyroData& sample, Stabilizer::GYROTYPE type);
// out = (M * Rz(yaw - pi)) * Ry(pi/2 - tilt) of the direction M^T (0, 0, -1); out may be M.
void FocusedToCameraBaseRotation(const Matrix3x3d* M, Matrix3x3d* out);
// M <- M * Rz(degrees).
void _rotYaw(double degrees, double* M);
// out = I + kA [w]x + kB [w]x^2.
void rodriguesSo3Exp(const Vector3d* w, double kA, double kB, Matrix3x3d* out);
void so3FromMu(const Vector3d* w, Matrix3x3d* out);
void muFromSO3(const Matrix3x3d* R, Vector3d* w);
// The rotation that turns direction a into direction b.
void so3FromTwoVecN(const Vector3d* a, const Vector3d* b, Matrix3x3d* out);
void rotationPiAboutAxis(const Vector3d* v, Matrix3x3d* out);
void generatorField(int i, const Matrix3x3d* pos, Matrix3x3d* out);
void gyro2angle(Vector3d rate, Vector3d& angles, double dt);
void acc2angle(Vector3d acceleration, Vector3d& angles);
void filter2angle(Quaternion q, Vector3d& angles);
void Matrix2Quaternion(const Matrix3x3d* M, double* q);
void Matrix2eulerAngles(const Matrix3x3d* M, Vector3d* angles);
void RemoveYawRotations(const Matrix3x3d* M, Matrix3x3d* out);
// a <- a * b; b must not be a.
void _mul(double* a, const double* b);

}  // namespace utils
}  // namespace ksv
