// Two small Kalman filters: a linear one over a 3-vector whose noise grows with the square of the
// time since its last correction, and an extended one that smooths a roll angle.
#pragma once

#include <Eigen/Core>

namespace ksv {

class KalmanFilter {
 public:
  KalmanFilter();
  void init(Eigen::Vector3d& x0, double t);
  void init(double t);
  Eigen::Vector3d predict(double t);
  Eigen::Vector3d correct(const Eigen::Vector3d& z, double t);
  void updateCovariancesAfterMotion(Eigen::Vector3d& v);

  Eigen::Matrix3d base;
  Eigen::Vector3d x = Eigen::Vector3d::Zero();
  Eigen::Vector3d xc = Eigen::Vector3d::Zero();
  Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d Q = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d H = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d R = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d Pp = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d Pc = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d K = Eigen::Matrix3d::Zero();
  double speedChange = 0;
  double lastSpeed = 0;
  double lastTime = 0;
};

class RotationRollSmoothFilter {
 public:
  RotationRollSmoothFilter();
  void init(const double&, double);
  void init(double);
  double predict(double t);
  double correct(const Eigen::Vector2d& z, double t);
  void calculateTransformMatrixJacob(const Eigen::Vector3d& s, Eigen::Matrix3d& F, double dt);
  void calculateAbservMatrixJacob(const Eigen::Vector3d& s, Eigen::Matrix<double, 2, 3>& H, double dt);

  double angle = 0;
  double lastTime = 0;
  Eigen::Vector3d xp = Eigen::Vector3d::Zero();
  Eigen::Vector3d x = Eigen::Vector3d::Zero();
  Eigen::Matrix3d P = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d Pn = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d F = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d Q = Eigen::Matrix3d::Zero();
  Eigen::Matrix<double, 2, 3> H = Eigen::Matrix<double, 2, 3>::Zero();
  Eigen::Matrix<double, 3, 2> K = Eigen::Matrix<double, 3, 2>::Zero();
  Eigen::Matrix2d R = Eigen::Matrix2d::Zero();
  Eigen::Matrix3d base3;
  Eigen::Matrix2d base2;

 private:
  void resetState(double noise);
};

// (S * S^T)^+ through a full Jacobi SVD with machine epsilon added to every singular value, so a
// singular S still yields a finite gain.
template <int N>
Eigen::Matrix<double, N, N> regularisedInverseOfSquare(const Eigen::Matrix<double, N, N>& S);

}  // namespace ksv
