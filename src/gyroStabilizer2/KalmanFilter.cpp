/*
 * Implements the two filters declared in KalmanFilter.h and the regularised inverse both use for
 * their gains. KalmanFilter is linear with identity F and H, so predict only grows the covariance
 * while correct blends a 3-vector measurement into the state. RotationRollSmoothFilter holds an
 * angle as (cos, sin, rate), linearises its transition and observation by forward differences with
 * step 1e-7, and returns the corrected angle shifted into 0 to 2π. In both filters the noise terms
 * scale with the square of the time step. When lastTime is 0, correct adopts the measurement
 * directly and predict does nothing.
 */
#include "KalmanFilter.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

namespace ksv {

template <int N>
Eigen::Matrix<double, N, N> regularisedInverseOfSquare(const Eigen::Matrix<double, N, N>& S) {
  // SS is symmetric positive semidefinite, so its singular values are nonnegative and adding
  // epsilon keeps every reciprocal finite. For example, S = diag(2, 0, 0) gives values 4, 0, 0 and
  // reciprocals 0.25, 1/ε, 1/ε.
  const Eigen::Matrix<double, N, N> SS = S * S.transpose();
  Eigen::JacobiSVD<Eigen::Matrix<double, N, N>> svd(SS, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // A non-finite matrix leaves the decomposition without singular values: the inverse is as
  // non-finite as its input.
  if (svd.info() != Eigen::Success) {
    return Eigen::Matrix<double, N, N>::Constant(std::numeric_limits<double>::quiet_NaN());
  }
  Eigen::Matrix<double, N, 1> inv;
  for (int i = 0; i < N; ++i)
    inv(i) = 1.0 / (svd.singularValues()(i) + std::numeric_limits<double>::epsilon());
  return svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
}
// The template is defined only in this file, so these two sizes are the only ones other files can
// link against.
template Eigen::Matrix<double, 3, 3> regularisedInverseOfSquare<3>(const Eigen::Matrix<double, 3, 3>&);
template Eigen::Matrix<double, 2, 2> regularisedInverseOfSquare<2>(const Eigen::Matrix<double, 2, 2>&);

KalmanFilter::KalmanFilter() : base(Eigen::Matrix3d::Identity()) {}

// Q is 75 and R is 25 times identity, and both covariances start at zero. If t is 0, the next
// correct treats its measurement as the first one.
void KalmanFilter::init(Eigen::Vector3d& x0, double t) {
  x = x0;
  xc = x0;
  F.setIdentity();
  H.setIdentity();
  Q = 75 * base;
  R = 25 * base;
  Pp.setZero();
  Pc.setZero();
  K.setZero();
  speedChange = 0;
  lastTime = t;
}

void KalmanFilter::init(double t) {
  Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  init(zero, t);
}

Eigen::Vector3d KalmanFilter::predict(double t) {
  // A zero lastTime means nothing to propagate yet. Because F stays identity, x equals xc here, so
  // returning xc gives the propagated value.
  if (!(lastTime == 0)) {
    x = F * xc;
    const double dt = t - lastTime;
    // Process noise grows with dt squared: with dt = 0.01 and Q = 75 I, each diagonal term gains
    // 0.0075.
    Pp = F * Pc * F.transpose() + Q * (dt * dt);
  }
  return xc;
}

Eigen::Vector3d KalmanFilter::correct(const Eigen::Vector3d& z, double t) {
  if (lastTime == 0) {
    xc = z;
    x = z;
  } else {
    const double dt = t - lastTime;
    const Eigen::Matrix3d S = H * Pp * H.transpose() + R * (dt * dt);
    // S^T (S S^T)^-1 equals S^-1 for an invertible S, so K is the usual Pp H^T S^-1; epsilon
    // matters only when S is close to singular.
    K = Pp * H.transpose() * S.transpose() * regularisedInverseOfSquare<3>(S);
    xc = x + K * (z - H * x);
    Pc = (Eigen::Matrix3d::Identity() - K * H) * Pp;
  }
  // Only correct advances lastTime, so the dt in predict is the time since the last correction.
  lastTime = t;
  return xc;
}

void KalmanFilter::updateCovariancesAfterMotion(Eigen::Vector3d& v) {
  const double speed = v.norm();
  speedChange = 0.5 * speedChange + 0.5 * (speed - lastSpeed);
  // With speedChange 0.15, c = 6.25 + 0.75 = 7, the cap; with speedChange 0, R becomes 0.5625. A
  // drop of -0.12 gives c = -4.25, and R grows to 18.06 through the square. A NaN c also fails the
  // test and becomes 7.
  double c = speedChange / 0.15 * 6.25 + 0.75;
  if (!(c <= 7)) c = 7;
  // Only the diagonal is overwritten; the off-diagonal terms keep the zeros init gave them.
  R(0, 0) = R(1, 1) = R(2, 2) = c * c;
  lastSpeed = speed;
}

RotationRollSmoothFilter::RotationRollSmoothFilter()
    : base3(Eigen::Matrix3d::Identity()), base2(Eigen::Matrix2d::Identity()) {}

// The angle field is not reset here; the next correct replaces it because lastTime is 0.
void RotationRollSmoothFilter::resetState(double noise) {
  lastTime = 0;
  xp.setZero();
  x.setZero();
  P = 25 * base3;
  Pn = 25 * base3;
  F = base3;
  H.setZero();
  K.setZero();
  Q = noise * base3;
  R = noise * base2;
}

void RotationRollSmoothFilter::init(const double&, double) { resetState(60); }
void RotationRollSmoothFilter::init(double) { resetState(200); }

namespace {
// Moves the angle by rate times dt and returns it as a unit (cos, sin) pair with the rate
// unchanged.
Eigen::Vector3d rollTransition(const Eigen::Vector3d& s, double dt) {
  const double a = std::atan2(s.y(), s.x()) + s.z() * dt;
  return Eigen::Vector3d(std::cos(a), std::sin(a), s.z());
}
Eigen::Vector2d rollObservation(const Eigen::Vector3d& s) {
  const double a = std::atan2(s.y(), s.x());
  return Eigen::Vector2d(std::cos(a), std::sin(a));
}
}  // namespace

void RotationRollSmoothFilter::calculateTransformMatrixJacob(const Eigen::Vector3d& s, Eigen::Matrix3d& J,
                                                             double dt) {
  for (int j = 0; j < 3; ++j) {
    const Eigen::Vector3d step = s + 1e-7 * Eigen::Vector3d::Unit(j);
    J.col(j) = (rollTransition(step, dt) - s) / 1e-7;
  }
}

void RotationRollSmoothFilter::calculateAbservMatrixJacob(const Eigen::Vector3d& s,
                                                          Eigen::Matrix<double, 2, 3>& J, double) {
  // h0 is the unperturbed observation. The observation ignores the rate component, so the third
  // column comes out zero.
  const Eigen::Vector2d h0 = rollObservation(s);
  for (int j = 0; j < 3; ++j) {
    const Eigen::Vector3d step = s + 1e-7 * Eigen::Vector3d::Unit(j);
    J.col(j) = (rollObservation(step) - h0) / 1e-7;
  }
}

double RotationRollSmoothFilter::predict(double t) {
  // Before the first correction there is no state, so predict returns 0 and leaves everything
  // untouched.
  if (lastTime == 0) return 0;
  const double dt = t - lastTime;
  const double theta = std::atan2(x.y(), x.x()) + x.z() * dt;
  xp.x() = std::cos(theta);
  xp.y() = std::sin(theta);
  calculateTransformMatrixJacob(x, F, dt);
  Pn = F * P * F.transpose() + Q * (dt * dt);
  return theta;
}

double RotationRollSmoothFilter::correct(const Eigen::Vector2d& z, double t) {
  if (lastTime == 0) {
    angle = std::atan2(static_cast<float>(z.y()), static_cast<float>(z.x()));
    xp = Eigen::Vector3d(z.x(), z.y(), 0);
    x = xp;
  } else {
    const double dt = t - lastTime;
    // The expected observation is built from the stored angle plus the predicted rate times dt.
    const Eigen::Vector2d expected(std::cos(angle + xp.z() * dt), std::sin(angle + xp.z() * dt));
    calculateAbservMatrixJacob(xp, H, dt);
    const Eigen::Matrix2d S = H * P * H.transpose() + R * (dt * dt);
    K = P * H.transpose() * S.transpose() * regularisedInverseOfSquare<2>(S);
    Pn = (Eigen::Matrix3d::Identity() - K * H) * P;
    x = xp + K * (z - expected);
    angle = std::fmod(std::atan2(x.y(), x.x()), 2 * M_PI);
  }
  lastTime = t;
  // The value is 2π in double precision. For example, an atan2 result of -π/2 becomes about 4.712.
  if (angle < 0) angle += 6.283185307179586;
  return angle;
}

}  // namespace ksv
