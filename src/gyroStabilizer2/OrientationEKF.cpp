/*
 * Extended Kalman filter on rotation matrices. processGyro turns X_ by the exponential of -rate *
 * dt, carries P_ through that same rotation and adds Q_ scaled by dt squared. processAcceleration
 * sets X_ from the first acceleration, then corrects it with a tilt observation whose Jacobian is
 * found numerically and whose noise Ra_ grows with changes of the acceleration magnitude. Each
 * applied rotation is kept in delta_ until updateCovariancesAfterMotion folds it into P_ and
 * resets it, so P_ stays in the frame of the latest X_. getPredictedGLMatrix extrapolates from the
 * last rate without changing any state.
 */
#include "OrientationEKF.h"

#include <algorithm>
#include <cmath>

#include "Utils.h"

namespace ksv {
namespace Stabilizer {

namespace {
// Steps at or below this bound count as regular samples that feed the mean step; longer gaps are
// replaced by a substitute step.
constexpr double kMaxFilteredStep = 0.03999999910593033;  // 0.04 as stored in single precision

// out = a * b * a^T.
void sandwich(const Matrix3x3d* a, const Matrix3x3d* b, Matrix3x3d* out) {
  Matrix3x3d at, t;
  a->transpose(&at);
  Matrix3x3d::mult(a, b, &t);
  Matrix3x3d::mult(&t, &at, out);
}
}  // namespace

OrientationEKF::OrientationEKF() : down_(0, 0, -9.81) { reset(); }

void OrientationEKF::reset() {
  X_.setIdentity();
  delta_.setIdentity();
  P_.setIdentity();
  P_.scale(25);
  Q_.setIdentity();
  Ra_.setIdentity();
  Ra_.scale(0.5625);
  S_.setZero();
  H_.setZero();
  K_.setZero();
  nu_.setZero();
  z_.setZero();
  h_.setZero();
  m_.setZero();
  x_.setZero();
  lastGyroTime_ = 0;
  aligned_ = false;
}

// The first short step seeds meanStep_; later short steps blend in at 5%. stepValid_ becomes true
// on the eleventh short step, because the count is tested before it is incremented. A long gap
// returns meanStep_ once valid, else a fixed 0.01 s. Example: steps of 0.01 s then a 0.05 s gap
// integrate 0.01 s.
double OrientationEKF::filterGyroTimestep(double dt) {
  if (dt <= kMaxFilteredStep) {
    if (!stepStarted_) {
      meanStep_ = dt;
      stepCount_ = 1;
      stepStarted_ = true;
    } else {
      meanStep_ = (1 - 0.95) * dt + 0.95 * meanStep_;
      stepValid_ = stepCount_ > 9;
      stepCount_ += 1;
    }
    return dt;
  }
  return stepValid_ ? meanStep_ : 0.01;
}

// P <- delta P delta^T. Resetting delta_ afterwards keeps a second call from applying the same
// rotation twice.
void OrientationEKF::updateCovariancesAfterMotion() {
  Matrix3x3d t;
  sandwich(&delta_, &P_, &t);
  P_.set(&t);
  delta_.setIdentity();
}

// The first call only records time and rate. Later calls use the filtered step, so a long gap
// never integrates its full length.
void OrientationEKF::processGyro(Vector3d rate, double t) {
  if (!(lastGyroTime_ == 0)) {
    const double dt = filterGyroTimestep((t - lastGyroTime_) * timeScale_);
    Vector3d w(&rate);
    // Example: rate (0, 0, 1) with dt 0.01 gives a turn of -0.01 rad about z, left-multiplied onto
    // X_.
    w.scale(-dt);
    utils::so3FromMu(&w, &delta_);
    Matrix3x3d::mult(&delta_, &X_, &X_);
    updateCovariancesAfterMotion();
    Matrix3x3d q(&Q_);
    q.scale(dt * dt);
    P_.plusEquals(&q);
  }
  lastGyroTime_ = t;
  lastRate_ = rate;
}

// accelNormChange_ is a half-weight running mean of the change in magnitude. sigma = 0.75 + change
// / 0.15 * 6.25, capped at 7. A steady norm decays the change toward 0, giving 0.5625. A jump of
// 0.3 after a steady run gives a change of 0.15, so sigma = 7 and the noise is 49.
void OrientationEKF::updateAccelerationCovariance(double n) {
  accelNormChange_ = 0.5 * accelNormChange_ + 0.5 * std::fabs(n - previousNorm_);
  previousNorm_ = n;
  const double sigma = std::min(0.75 + accelNormChange_ / 0.15 * 6.25, 7.0);
  Ra_.setSameDiagonal(sigma * sigma);
}

// The error is the rotation vector of the turn that takes the predicted down direction M * down_
// onto the measured z_. It is zero when the two point the same way.
void OrientationEKF::accelerationObservationFunctionForNumericalJacobian(const Matrix3x3d* M,
                                                                         Vector3d* out) const {
  Vector3d h;
  Matrix3x3d::mult(M, &down_, &h);
  Matrix3x3d E;
  utils::so3FromTwoVecN(&h, &z_, &E);
  utils::muFromSO3(&E, out);
}

// The time argument is ignored. The noise is updated before the alignment check, so the first
// sample already enters the norm history.
void OrientationEKF::processAcceleration(Vector3d* acce, double) {
  z_.set(acce);
  updateAccelerationCovariance(z_.length());
  if (!aligned_) {
    utils::so3FromTwoVecN(&down_, &z_, &X_);
    aligned_ = true;
    return;
  }
  Matrix3x3d::mult(&X_, &down_, &h_);
  accelerationObservationFunctionForNumericalJacobian(&X_, &nu_);
  // Column i is (nu_ - e) / 1e-7, where e is the error after a left rotation of 1e-7 rad about
  // axis i.
  for (int i = 0; i < 3; ++i) {
    Vector3d step;
    step.setComponent(i, 1e-7);
    Matrix3x3d R, Xi;
    utils::so3FromMu(&step, &R);
    Matrix3x3d::mult(&R, &X_, &Xi);
    Vector3d e;
    accelerationObservationFunctionForNumericalJacobian(&Xi, &e);
    Vector3d col;
    Vector3d::sub(&nu_, &e, &col);
    col.scale(10000000.0);
    H_.setColumn(i, &col);
  }
  // S = H P H^T + Ra, K = P H^T S^-1, x = K nu, P = (I - K H) P.
  Matrix3x3d Ht, PHt, Sinv, t;
  H_.transpose(&Ht);
  Matrix3x3d::mult(&P_, &Ht, &PHt);
  Matrix3x3d::mult(&H_, &PHt, &S_);
  S_.plusEquals(&Ra_);
  S_.invert(&Sinv);  // R_a keeps S positive definite
  Matrix3x3d::mult(&Ht, &Sinv, &t);
  Matrix3x3d::mult(&P_, &t, &K_);
  Matrix3x3d::mult(&K_, &nu_, &x_);
  Matrix3x3d KH = Matrix3x3d::Identity(), kh;
  Matrix3x3d::mult(&K_, &H_, &kh);
  KH.minusEquals(&kh);
  Matrix3x3d::mult(&KH, &P_, &P_);
  // The correction is applied as a left-multiplied rotation, and P_ is carried through it like a
  // gyro step.
  utils::so3FromMu(&x_, &delta_);
  Matrix3x3d::mult(&delta_, &X_, &X_);
  updateCovariancesAfterMotion();
}

// Uses the same sign as processGyro but no step filtering. It always returns 0.
int OrientationEKF::getPredictedGLMatrix(double dt, Matrix3x3d* out) const {
  Vector3d w(&lastRate_);
  w.scale(-dt);
  Matrix3x3d R;
  utils::so3FromMu(&w, &R);
  Matrix3x3d::mult(&R, &X_, out);
  return 0;
}

}  // namespace Stabilizer
}  // namespace ksv
