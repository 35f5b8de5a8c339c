/*
 * Tracks orientation as a rotation matrix X_ with an error covariance P_. processGyro integrates
 * angular rate between samples, and processAcce, processMag and processUserAbserv pull X_ toward
 * gravity, north or user-supplied direction pairs. Each correction builds a Jacobian by perturbing
 * X_ with rotations of 1e-7 about each axis, then forms the gain from an epsilon-regularised
 * pseudo-inverse. processAcce also keeps every orientation and its time in a bounded history,
 * which getSmoothedGLMatrix consumes from the front to interpolate a frame at a requested time.
 * Sample times must increase, and a stored time of 0 marks a stage that has not started.
 */
#include "OrientationAKF.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>

#include "RotationOnly.h"
#include "llog.h"

namespace ksv {
namespace Stabilizer {

namespace {

Eigen::Vector3d logRotation(const Eigen::Matrix3d& R) {
  const Eigen::AngleAxisd aa(R);
  return aa.angle() * aa.axis();
}

Eigen::Matrix3d expRotation(const Eigen::Vector3d& w) {
  Eigen::Matrix3d R;
  ksv::so3FromMu(w, R);
  return R;
}

// A zero vector is returned unchanged instead of being divided by zero.
Eigen::Vector3d unitOrSame(const Eigen::Vector3d& v) {
  const double n = v.norm();
  return n > 0 ? Eigen::Vector3d(v / n) : v;
}

}  // namespace

OrientationAKF::OrientationAKF() { reset(); }

int OrientationAKF::reset() {
  // aligned_, the still and step counters, and the orientation history are not cleared here. An
  // instance that has already aligned keeps processAcce in correction mode.
  X_.setIdentity();
  delta_.setIdentity();
  P_ = U_;
  Q_ = U_;
  Ro_ = U_ / 16.0;
  Ra_ = U_ * 5.0;
  H_.setZero();
  K_.setZero();
  nu_.setZero();
  z_.setZero();
  h_.setZero();
  m_.setZero();
  accBias_.setZero();
  down_ = Eigen::Vector3d(0, 0, -1);
  north_ = Eigen::Vector3d(0, 1, 0);
  lastGyroTime_ = lastAcceTime_ = lastMagTime_ = lastUserTime_ = 0;
  accelNormChange_ = 0;
  filtered_.setZero();
  smoothPrevTime_ = 0;
  return 0;
}

int OrientationAKF::reset(const Eigen::Matrix3d& A, const Eigen::Matrix3d&, const Eigen::Vector3d&,
                          const Eigen::Vector3d& b) {
  reset();
  accBias_ = b;
  // A replaces the process noise only when it is invertible; the second matrix and the first
  // vector are ignored.
  if (A.determinant() != 0) Q_ = A;
  return 0;
}

double OrientationAKF::filterSampleTimeStep(double dt) {
  // A step at least 20 times the running mean counts as a gap. Once started, it logs and returns
  // the mean, so a 0.25 s gap at a 0.01 s mean integrates only 0.01 s.
  if (dt >= 20 * meanStep_) {
    if (stepStarted_) {
      LLOG(LOG_INFO) << "Gyro data seems lost.";
      return meanStep_;
    }
    stepStarted_ = true;
    meanStep_ = dt;
    stepCount_ = 1;
    return dt;
  }
  if (stepStarted_ && meanStep_ > 0) {
    // Running mean with weight 0.95 on the old value: mean 0.01 and dt 0.012 give 0.0101.
    meanStep_ = (1 - 0.95) * dt + 0.95 * meanStep_;
    stepCount_ += 1;
  } else {
    stepStarted_ = true;
    meanStep_ = dt;
    stepCount_ = 1;
  }
  return dt;
}

int OrientationAKF::processGyro(const Eigen::Vector3d& rate, double t) {
  double dt = (t - lastGyroTime_) * timeScale_;
  // The first sample, or any time that does not increase, only records the rate and time.
  if (lastGyroTime_ > 0 && dt > 0) {
    dt = filterSampleTimeStep(dt);
    const bool still = std::fabs(rate.x()) <= zeroRateThreshold_ &&
                       std::fabs(rate.y()) <= zeroRateThreshold_ && std::fabs(rate.z()) <= zeroRateThreshold_;
    if (still) {
      ++stillCount_;
    } else {
      stillCount_ = 0;
    }
    // After 15 consecutive samples with every axis below the threshold, the rotation is frozen.
    if (still && stillCount_ >= 15) {
      delta_.setIdentity();
    } else {
      // Two half-steps, one from the current rate and one from the previous rate, each covering
      // dt/2 with a negative sign. For example, dt 0.01 with rate (0,0,2) gives w1 = (0,0,-0.01).
      const Eigen::Vector3d w1 = -0.5 * dt * rate;
      const Eigen::Vector3d w0 = -0.5 * dt * lastRate_;
      if (std::isnan(w1.norm()) || std::isnan(w0.norm())) {
        delta_.setIdentity();
        LLOG(LOG_INFO) << "Error input gyro data.";
      } else {
        delta_ = expRotation(w1) * expRotation(w0);
      }
    }
    X_ = delta_ * X_;
    // The filtered acceleration is rotated by the same step, so it follows the body's turn between
    // accelerometer samples.
    filtered_ = delta_ * filtered_;
    P_ = delta_ * P_ * delta_.transpose() + dt * dt * Q_;
    delta_.setIdentity();
  }
  lastGyroTime_ = t;
  lastRate_ = rate;
  return 0;
}

Eigen::Vector3d OrientationAKF::observationError(const Eigen::Matrix3d& M, const Eigen::Vector3d& z,
                                                 const Eigen::Vector3d& reference) const {
  const Eigen::Vector3d p = M * reference;
  Eigen::Matrix3d E;
  ksv::so3FromTwoVecN(p, z, E);
  const Eigen::AngleAxisd aa(E);
  if (aa.angle() > 0) return aa.angle() * aa.axis();
  return Eigen::Vector3d(1, 0, 0);
}

Eigen::Vector3d OrientationAKF::accObservationFunctionForNumericalJacobian(const Eigen::Matrix3d& M,
                                                                           const Eigen::Vector3d& z) const {
  return observationError(M, z, down_);
}

Eigen::Vector3d OrientationAKF::magObservationFunctionForNumericalJacobian(const Eigen::Matrix3d& M,
                                                                           const Eigen::Vector3d& z) const {
  return observationError(M, z, north_);
}

void OrientationAKF::gainStep(const Eigen::Vector3d& innovation, const Eigen::Matrix3d& noise) {
  const Eigen::Matrix3d S = H_ * P_ * H_.transpose() + noise;
  const Eigen::Matrix3d SS = S * S.transpose();
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(SS, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Vector3d inv;
  for (int i = 0; i < 3; ++i)
    inv(i) = 1.0 / (svd.singularValues()(i) + std::numeric_limits<double>::epsilon());
  // This is P H^T S^-1 computed the same regularised way as regularisedInverseOfSquare, so a
  // singular S still gives a finite gain.
  K_ = P_ * H_.transpose() * S.transpose() * svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
  P_ = (U_ - K_ * H_) * P_;
  // m_ is a correction rotation vector; the caller decides whether to apply it to X_.
  m_ = K_ * innovation;
}

template <class ErrorFn>
void OrientationAKF::correct(const Eigen::Vector3d& innovation, const Eigen::Matrix3d& noise, ErrorFn error) {
  nu_ = innovation;
  for (int i = 0; i < 3; ++i) {
    const Eigen::Matrix3d Xi = expRotation(1e-7 * Eigen::Vector3d::Unit(i)) * X_;
    // Multiplying by 1e7 divides by the perturbation step, giving the negated forward difference
    // of the error for axis i.
    H_.col(i) = (nu_ - error(Xi)) * 10000000.0;
  }
  gainStep(nu_, noise);
}

void OrientationAKF::applyCorrection() {
  delta_ = expRotation(m_);
  X_ = delta_ * X_;
  P_ = delta_ * P_ * delta_.transpose();
  delta_.setIdentity();
}

void OrientationAKF::updateAccelerationCovariance(double n) {
  accelNormChange_ = 0.85 * std::fabs(n - previousNorm_) + 0.15 * accelNormChange_;
  previousNorm_ = n;
  // With a norm of 1, k is 0. With norm 1.1 and a previous change of 0, k is 0.818 and s is 5.475,
  // so Ra is about 37.7 I. A norm of 0 makes k infinite, and it is capped at 10.
  const double k = std::min(90.0 * std::fabs(1.0 / n + n - 2.0), 10.0);
  const double s = std::min(accelNormChange_ / 0.2 * 7.0 + 2.5, 9.5);
  Ra_ = U_ * std::pow(k * k + s, 2);
}

int OrientationAKF::processAcce(const Eigen::Vector3d& acce, double t) {
  z_ = acce - accBias_;
  // The first accelerometer sample only seeds X_ by rotating down_ onto the measured direction; no
  // correction is applied.
  if (!aligned_) {
    if (filtered_.norm() >= 0.001) {
      filtered_ = (1 - acceFilterCoef_) * z_ + acceFilterCoef_ * filtered_;
    } else {
      filtered_ = z_;
    }
    ksv::so3FromTwoVecN(down_, unitOrSame(filtered_), X_);
    aligned_ = true;
  } else {
    // A time that does not increase returns -1 and adds no history entry.
    if (t - lastAcceTime_ <= 0) return -1;
    // The smoothing weight is limited by the sample count: stepCount_ 1 allows 0.5 and 9 allows
    // 0.9, so early samples follow the raw data more closely.
    const double c = std::min(acceFilterCoef_, 1.0 - 1.0 / (stepCount_ + 1));
    const double fn = filtered_.norm();
    if (fn > 0 && fn < 0.3) filtered_ /= fn;
    filtered_ = (1 - c) * z_ + c * filtered_;
    z_ = filtered_;
    // Noise comes from the magnitude before normalising; after that only the direction of z_ is
    // used.
    updateAccelerationCovariance(z_.norm());
    z_ = unitOrSame(z_);
    const Eigen::Vector3d z = z_;
    correct(observationError(X_, z, down_), Ra_,
            [this, &z](const Eigen::Matrix3d& M) { return observationError(M, z, down_); });
    // After 100 still gyro samples, the gain step still updates P_ and K_, but X_ is left
    // unrotated.
    delta_ = stillCount_ < 100 ? expRotation(m_) : Eigen::Matrix3d::Identity();
    X_ = delta_ * X_;
    filtered_ = delta_ * filtered_;
    P_ = delta_ * P_ * delta_.transpose();
    delta_.setIdentity();
  }
  historyOrientations_.emplace_back(X_);
  historyTimes_.push_back(t);
  // Popping after the push keeps at most maxHistory_ - 1 entries.
  if (static_cast<int>(historyOrientations_.size()) >= maxHistory_) {
    historyOrientations_.pop_front();
    historyTimes_.pop_front();
  }
  lastAcceTime_ = t;
  return 0;
}

int OrientationAKF::processMag(const Eigen::Vector3d& mag, double t) {
  Eigen::Vector3d z = unitOrSame(mag);
  const Eigen::Vector3d up = X_.col(2);
  // up × (z × up) removes the part of z along the current up axis, so only heading is corrected. A
  // field parallel to up stays zero.
  z = unitOrSame(up.cross(unitOrSame(z.cross(up))));
  // The first magnetometer sample only stamps its time.
  if (lastMagTime_ == 0) {
    lastMagTime_ = t;
    return 0;
  }
  if (t - lastMagTime_ <= 0) return -1;
  correct(observationError(X_, z, north_), Ro_,
          [this, &z](const Eigen::Matrix3d& M) { return observationError(M, z, north_); });
  applyCorrection();
  lastMagTime_ = t;
  return 0;
}

Eigen::Vector3d OrientationAKF::userObservationFunctionForNumerocalJacobian(
    const Eigen::Matrix3d& M, const std::vector<Eigen::Vector3d>& observed,
    const std::vector<Eigen::Vector3d>& reference) {
  // Extra entries in the longer list are ignored, and an empty pair gives a zero error.
  const size_t n = std::min(observed.size(), reference.size());
  if (n == 0) return Eigen::Vector3d::Zero();
  Vectors3d transformed;
  for (size_t i = 0; i < n; ++i) transformed.push_back(M * reference[i]);
  Eigen::Matrix3d E;
  if (n == 1) {
    ksv::so3FromTwoVecN(transformed[0], observed[0], E);
  } else if (n == 2) {
    E = ksv::twopt_rotationOnly(transformed, observed, 0, 1);
  } else {
    std::vector<int> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = static_cast<int>(i);
    E = ksv::rotationOnly(transformed, observed, idx);
  }
  // Every evaluation, including the three perturbed ones made for the Jacobian, overwrites this.
  // After a correction it holds the rotation from the last perturbation.
  lastUserRotation_ = E;
  return logRotation(E);
}

int OrientationAKF::processUserAbserv(const std::vector<Eigen::Vector3d>& observed0,
                                      const std::vector<Eigen::Vector3d>& reference0, double t) {
  // Local copies give the lambda stable vectors to refer to during the correction.
  const std::vector<Eigen::Vector3d> observed = observed0, reference = reference0;
  if (lastUserTime_ == 0) {
    lastUserTime_ = t;
    return 0;
  }
  correct(userObservationFunctionForNumerocalJacobian(X_, observed, reference), Ro_,
          [&](const Eigen::Matrix3d& M) {
            return userObservationFunctionForNumerocalJacobian(M, observed, reference);
          });
  applyCorrection();
  lastUserTime_ = t;
  return 0;
}

int OrientationAKF::getCurrentGLMatrix(Eigen::Matrix3d& out) const {
  out = X_;
  return 0;
}

int OrientationAKF::getPredictedGLMatrix(double dt, Eigen::Matrix3d& out) const {
  // Extrapolates the last rate over dt, with the same sign convention processGyro uses.
  out = expRotation(-dt * lastRate_) * X_;
  return 0;
}

int OrientationAKF::getSmoothedGLMatrix(double t, Eigen::Matrix3d& out) {
  if (historyTimes_.empty()) {
    LLOG(LOG_ERROR) << " not any gyro data input!";
    out.setIdentity();
    return -1;
  }
  if (smoothPrevTime_ == 0) {
    smoothPrevTime_ = historyTimes_.front();
    smoothPrevOrientation_ = historyOrientations_.front();
  }
  // Drops entries before t but always keeps one. The previous entry becomes the latest time before
  // t, and the front becomes the first time at or after t.
  while (historyTimes_.front() < t && historyOrientations_.size() >= 2) {
    smoothPrevTime_ = historyTimes_.front();
    smoothPrevOrientation_ = historyOrientations_.front();
    historyTimes_.pop_front();
    historyOrientations_.pop_front();
  }
  // A zero span means no newer entry exists, so the else branch extrapolates X_ with the last
  // rate.
  const double span = historyTimes_.front() - smoothPrevTime_;
  const double a = t - smoothPrevTime_;
  if (span > 0) {
    // With the previous entry at 1.00, the front at 1.02 and t at 1.01, u is 0.5. A t past the
    // front gives u above 1.
    const double u = a / span;
    // Eigen's slerp, written out: past u = 1 the same weights continue the arc.
    const Eigen::Quaterniond& q0 = smoothPrevOrientation_;
    const Eigen::Quaterniond& q1 = historyOrientations_.front();
    const double d = q0.coeffs().dot(q1.coeffs());
    const double absD = std::fabs(d);
    double w0, w1;
    // For nearly equal quaternions sin θ is close to 0, so linear weights avoid the division.
    if (absD >= 1.0 - std::numeric_limits<double>::epsilon()) {
      w0 = 1 - u;
      w1 = u;
    } else {
      const double theta = std::acos(absD);
      const double s = std::sin(theta);
      w0 = std::sin((1 - u) * theta) / s;
      w1 = std::sin(u * theta) / s;
    }
    // A negative dot product flips q1's weight, so interpolation takes the shorter arc.
    if (d < 0) w1 = -w1;
    Eigen::Quaterniond q;
    q.coeffs() = w0 * q0.coeffs() + w1 * q1.coeffs();
    out = q.toRotationMatrix();
  } else {
    out = expRotation(-a * lastRate_) * X_;
  }
  return 0;
}

void OrientationAKF::preProcessGyroData(const Eigen::Vector3d&, const Eigen::Vector3d& acce, double t,
                                        double c) {
  // Near-zero filtered_ with no accelerometer time yet seeds it directly. The rate argument is
  // unused, and lastAcceTime_ is shared with the time check in processAcce.
  if (filtered_.norm() <= 0.001 && lastAcceTime_ <= 0) {
    filtered_ = acce;
  } else {
    const double dt = t - lastAcceTime_;
    const Eigen::Matrix3d T = expRotation(dt * acce);
    filtered_ = c * (T * filtered_) + (1 - c) * acce;
  }
  lastAcceTime_ = t;
}

}  // namespace Stabilizer
}  // namespace ksv
