// The filters behind GyroStabilizer and the state they share.
#pragma once

#include <memory>
#include <string>

#include "GyroBiasEstimator.h"
#include "GyroData.h"
#include "KalmanFilter.h"
#include "Matrix3x3d.h"
#include "OrientationAKF.h"
#include "OrientationEKF.h"
#include "Quaternion.h"
#include "Vector3d.h"

namespace ksv {
namespace Stabilizer {

class GyroStabilizerImpl {
 public:
  GyroStabilizerImpl(GYROTYPE gyroType, FILTERTYPE filterType, VideoMode videoMode);

  int inputGyroData(const GyroData& sample);
  int getSmoothedMatrix(Matrix3x3d* out, double t);
  int getPredictedMatrix(Matrix3x3d* out, double dt);
  int reset();
  void setAcceFilterCoef(double c);
  void preProcessGyroData(const GyroData& sample);
  int initGyroFilter(const Matrix3x3d* A, const Matrix3x3d* B, const Vector3d* g, const Vector3d* b);
  Matrix3x3d getInitCorrectionMatrix(Vector3d a, Vector3d b);
  void setFilterBufferDepth(int depth) { filterBufferDepth = depth; }
  int getFilterBufferDepth() const { return filterBufferDepth; }
  std::string getVersion() const { return "V2.0.1"; }

  int processMahonyFilter(GyroData sample);
  int processComplementFilter(GyroData sample);
  int processMadgwickFilter(GyroData sample);
  int processMixedFilter(GyroData sample);
  int processMahonyFilter2(GyroData sample);
  int processEKalmanFilter(const GyroData& sample);
  int processKalmanFilter(GyroData sample);
  void remove_extra_accel(Vector3d rate, Vector3d& acce, double t);
  double GravityRate(Vector3d& a);
  void calc_first_frame_rot(Vector3d& a, Quaternion& q);
  bool remove_gyro_zeros_drift(Vector3d& rate, Vector3d& acce, double t);

  std::unique_ptr<OrientationEKF> ekf;
  std::unique_ptr<OrientationAKF> akf;
  std::unique_ptr<GyroBiasEstimator> biasEstimator;
  GYROTYPE gyroType;
  FILTERTYPE filterType;
  VideoMode videoMode;
  Quaternion q, q2;
  Vector3d integral;
  bool first = true;
  double lastTime = 0;
  double integralGain = 0.005;
  double proportionalGain = 0.001;
  Vector3d downReference{0, 0, -1};
  Vector3d euler;
  Vector3d rate;
  Matrix3x3d outputMatrix;
  Vector3d lastAcceleration;
  double gravityTestWidth = 0.16000000000000003;
  KalmanFilter kalman;
  Vector3d linearAcceleration;
  double timeScale = 1.0;
  int filterBufferDepth = 5;
  // The previous time of remove_extra_accel; one per stabilizer so two never share it.
  double extraAccelLastTime = 0;

 private:
  void alignedCopy(GyroData& sample);
  void initialAttitude(const Vector3d& a, Quaternion& out) const;
  bool seedAttitude(const Vector3d& a, double t, bool restartOnNaN);
  void integrate(Quaternion& quat, const Vector3d& r, double dt) const;
  void halfGravity(const Quaternion& quat, Vector3d* out) const;
  double gravityWeight(const Vector3d& a) const;
  void removeBias(Vector3d& a, Vector3d& r, double t);
  void eigenToRowMajor(const Eigen::Matrix3d& m, Matrix3x3d* out) const;
};

}  // namespace Stabilizer
}  // namespace ksv
