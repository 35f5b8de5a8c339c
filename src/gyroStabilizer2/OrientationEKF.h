// Extended Kalman orientation filter on the row-major double types: one rate per step, a fixed
// gap rule, acceleration noise from the change of the acceleration magnitude, no history.
#pragma once

#include "Matrix3x3d.h"
#include "Vector3d.h"

namespace ksv {
namespace Stabilizer {

class OrientationEKF {
 public:
  OrientationEKF();
  virtual ~OrientationEKF() = default;
  void reset();
  void processGyro(Vector3d rate, double t);
  void processAcceleration(Vector3d* acce, double t);
  int getPredictedGLMatrix(double dt, Matrix3x3d* out) const;
  bool isReady() const { return aligned_; }
  double filterGyroTimestep(double dt);
  void updateCovariancesAfterMotion();
  void updateAccelerationCovariance(double norm);
  void accelerationObservationFunctionForNumericalJacobian(const Matrix3x3d* M, Vector3d* out) const;

  const Matrix3x3d& orientation() const { return X_; }
  const Matrix3x3d& accelerationNoise() const { return Ra_; }
  double meanStep() const { return meanStep_; }

 private:
  double timeScale_ = 1.0;
  Matrix3x3d X_, delta_, P_, Q_, Ra_, S_, H_, K_;
  Vector3d nu_, z_, h_, m_, x_;
  Vector3d down_;
  double lastGyroTime_ = 0;
  Vector3d lastRate_;
  double previousNorm_ = 0;
  double accelNormChange_ = 0;
  bool stepStarted_ = false;
  double meanStep_ = 0;
  int stepCount_ = 0;
  bool stepValid_ = false;
  bool aligned_ = false;
};

}  // namespace Stabilizer
}  // namespace ksv
