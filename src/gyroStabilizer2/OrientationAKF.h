// Error-state Kalman filter on rotations: the gyroscope predicts, the low-passed accelerometer
// corrects tilt with a noise that adapts to how far the acceleration is from 1 g, and a short
// history lets the caller ask for the orientation at any time between samples.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <deque>
#include <vector>

namespace ksv {
namespace Stabilizer {

class OrientationAKF {
 public:
  OrientationAKF();
  int reset();
  int reset(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B, const Eigen::Vector3d& g,
            const Eigen::Vector3d& b);
  int processGyro(const Eigen::Vector3d& rate, double t);
  // -1 when t is not after the previous acceleration time (nothing changes).
  int processAcce(const Eigen::Vector3d& acce, double t);
  int processMag(const Eigen::Vector3d& mag, double t);
  int processUserAbserv(const std::vector<Eigen::Vector3d>& observed,
                        const std::vector<Eigen::Vector3d>& reference, double t);
  int getCurrentGLMatrix(Eigen::Matrix3d& out) const;
  int getPredictedGLMatrix(double dt, Eigen::Matrix3d& out) const;
  // Consumes the history up to t: times must be asked in increasing order. -1 and the identity
  // when nothing was stored yet.
  int getSmoothedGLMatrix(double t, Eigen::Matrix3d& out);
  void setAcceFilterCoef(double c) { acceFilterCoef_ = c; }
  double acceFilterCoef() const { return acceFilterCoef_; }
  bool isReady() const { return lastAcceTime_ != 0; }
  void preProcessGyroData(const Eigen::Vector3d& rate, const Eigen::Vector3d& acce, double t, double c);
  void EstimateGyroBiasAndCovarianceAfterMotion() {}
  void EstimateAcceBiasAndCovarianceAfterMotion() {}

  double filterSampleTimeStep(double dt);
  void updateAccelerationCovariance(double norm);
  Eigen::Vector3d accObservationFunctionForNumericalJacobian(const Eigen::Matrix3d& M,
                                                             const Eigen::Vector3d& z) const;
  Eigen::Vector3d magObservationFunctionForNumericalJacobian(const Eigen::Matrix3d& M,
                                                             const Eigen::Vector3d& z) const;
  Eigen::Vector3d userObservationFunctionForNumerocalJacobian(const Eigen::Matrix3d& M,
                                                              const std::vector<Eigen::Vector3d>& observed,
                                                              const std::vector<Eigen::Vector3d>& reference);

  // Read by tests and the filter front.
  const Eigen::Matrix3d& orientation() const { return X_; }
  const Eigen::Matrix3d& accelerationNoise() const { return Ra_; }
  const Eigen::Matrix3d& processNoise() const { return Q_; }
  size_t historySize() const { return historyTimes_.size(); }
  int stillCount() const { return stillCount_; }
  double meanStep() const { return meanStep_; }

 private:
  template <class ErrorFn>
  void correct(const Eigen::Vector3d& innovation, const Eigen::Matrix3d& noise, ErrorFn error);
  void gainStep(const Eigen::Vector3d& innovation, const Eigen::Matrix3d& noise);
  void applyCorrection();
  Eigen::Vector3d observationError(const Eigen::Matrix3d& M, const Eigen::Vector3d& z,
                                   const Eigen::Vector3d& reference) const;

  double timeScale_ = 1.0;
  Eigen::Matrix3d U_ = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d X_, delta_, P_, Q_, Ro_, Ra_;
  Eigen::Matrix3d H_, K_;
  Eigen::Vector3d nu_, z_, h_, m_;
  Eigen::Vector3d accBias_;
  Eigen::Vector3d lastRate_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d down_, north_;
  std::deque<double> historyTimes_;
  std::deque<Eigen::Quaterniond> historyOrientations_;
  int maxHistory_ = 10;
  bool aligned_ = false;
  bool stepStarted_ = false;
  double meanStep_ = 0;
  int stepCount_ = 0;
  double lastGyroTime_ = 0, lastAcceTime_ = 0, lastMagTime_ = 0, lastUserTime_ = 0;
  double previousNorm_ = 0;
  double accelNormChange_ = 0;
  Eigen::Vector3d filtered_;
  double acceFilterCoef_ = 0.98;
  double zeroRateThreshold_ = 0.005;
  int stillCount_ = 0;
  double smoothPrevTime_ = 0;
  Eigen::Quaterniond smoothPrevOrientation_ = Eigen::Quaterniond::Identity();
  Eigen::Matrix3d lastUserRotation_ = Eigen::Matrix3d::Identity();
};

}  // namespace Stabilizer
}  // namespace ksv
