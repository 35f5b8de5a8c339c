/*
 * Estimates camera orientation from gyroscope and accelerometer samples. GyroStabilizer forwards
 * every call to GyroStabilizerImpl, which aligns each sample to the sensor's axis convention and
 * then runs the attitude filter chosen at construction. The Mahony, complementary and Madgwick
 * filters keep a quaternion q here, while the EKF, AKF and mixed paths pass samples to filter
 * objects. inputGyroData feeds the samples. The matrix getters turn the current state into a 3 x 3
 * rotation, predicted forward by a time step and adjusted for gyro type and video mode. reset
 * restores gains, state and filter objects.
 */
#include "GyroStabilizer.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "GyroStabilizerImpl.h"
#include "RotationOnly.h"
#include "Utils.h"

namespace ksv {
namespace Stabilizer {

namespace {
constexpr double kIntegralLimit = 0.003490658503988659;  // 0.2 degree
// removeBias rescales accelerations to this magnitude before bias estimation, which works in
// 9.81-per-g units.
constexpr double kG = 9.81;

Vector3d unit(Vector3d v) {
  v.normalize();
  return v;
}

Eigen::Vector3d toEigen(const Vector3d& v) { return Eigen::Vector3d(v.x, v.y, v.z); }

bool anyAbove(const Vector3d& v, double limit) { return v.x > limit || v.y > limit || v.z > limit; }

// NaN counts as non-zero, so a NaN error still feeds back (and is caught by the q.w test later).
bool allNonZero(const Vector3d& v) { return v.x != 0 && v.y != 0 && v.z != 0; }

Quaternion quaternionOf(const Eigen::Matrix3d& m) {
  const Eigen::Quaterniond e(m);
  return Quaternion(e.x(), e.y(), e.z(), e.w());
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Facade

GyroStabilizer::GyroStabilizer(GYROTYPE g, FILTERTYPE f, VideoMode v)
    : impl_(std::make_unique<GyroStabilizerImpl>(g, f, v)) {}
GyroStabilizer::~GyroStabilizer() = default;
int GyroStabilizer::inputGyroData(const GyroData& s) { return impl_->inputGyroData(s); }
int GyroStabilizer::getSmoothedMatrix(Matrix3x3d* out, double t) { return impl_->getSmoothedMatrix(out, t); }
int GyroStabilizer::getPredictedMatrix(Matrix3x3d* out, double dt) {
  return impl_->getPredictedMatrix(out, dt);
}
int GyroStabilizer::reset() { return impl_->reset(); }
// This sets the AKF's accelerometer coefficient, the same one reset sets to 0.99 in VIDEO_MODE_0.
void GyroStabilizer::setGyroFilterCoef(double c) { impl_->setAcceFilterCoef(c); }
void GyroStabilizer::preProcessGyroData(const GyroData& s) { impl_->preProcessGyroData(s); }
int GyroStabilizer::initGyroFilter(const Matrix3x3d* A, const Matrix3x3d* B, const Vector3d* g,
                                   const Vector3d* b) {
  return impl_->initGyroFilter(A, B, g, b);
}
Matrix3x3d GyroStabilizer::getInitCorrectionMatrix(Vector3d a, Vector3d b) {
  return impl_->getInitCorrectionMatrix(a, b);
}
void GyroStabilizer::setFilterBufferDepth(int depth) { impl_->setFilterBufferDepth(depth); }
int GyroStabilizer::getFilterBufferDepth() const { return impl_->getFilterBufferDepth(); }

// ---------------------------------------------------------------------------------------------
// Front

GyroStabilizerImpl::GyroStabilizerImpl(GYROTYPE g, FILTERTYPE f, VideoMode v)
    : gyroType(g), filterType(f), videoMode(v) {
  reset();
}

// Sets first and zeroes q, so the next sample seeds the attitude; new EKF, AKF and bias estimator
// objects drop all filter history.
int GyroStabilizerImpl::reset() {
  first = true;
  integralGain = 0.005;
  proportionalGain = 0.001;
  q.setZeros();
  q2.setZeros();
  lastTime = 0;
  ekf = std::make_unique<OrientationEKF>();
  akf = std::make_unique<OrientationAKF>();
  biasEstimator = std::make_unique<GyroBiasEstimator>();
  if (videoMode == VIDEO_MODE_0) akf->setAcceFilterCoef(0.99);
  return 0;
}

void GyroStabilizerImpl::setAcceFilterCoef(double c) {
  if (akf) akf->setAcceFilterCoef(c);
}

// Aligns the sample in place and keeps its rotation rate, before bias removal, for
// getPredictedMatrix's quaternion cases.
void GyroStabilizerImpl::alignedCopy(GyroData& s) {
  utils::AlignAxes(s, gyroType);
  rate = s.rotationRate;
}

int GyroStabilizerImpl::inputGyroData(const GyroData& sample) {
  switch (static_cast<int>(filterType)) {
    case FILTER_MAHONY:
      return processMahonyFilter(sample);
    case FILTER_COMPLEMENTARY:
      return processComplementFilter(sample);
    case FILTER_MADGWICK:
      return processMadgwickFilter(sample);
    case FILTER_MIXED:
      return processMixedFilter(sample);
    case FILTER_EKF:
      return processEKalmanFilter(sample);
    // The AKF path aligns its own copy and gives the gyro sample before the accelerometer sample
    // with the same time stamp.
    case FILTER_AKF: {
      GyroData s = sample;
      utils::AlignAxes(s, gyroType);
      akf->processGyro(toEigen(s.rotationRate), s.time);
      akf->processAcce(toEigen(s.acceleration), s.time);
      first = false;
      return 0;
    }
    // FILTER_NONE and any unlisted type ignore the sample.
    default:
      return 0;
  }
}

void GyroStabilizerImpl::eigenToRowMajor(const Eigen::Matrix3d& m, Matrix3x3d* out) const {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out->set(r, c, m(r, c));
}

int GyroStabilizerImpl::getSmoothedMatrix(Matrix3x3d* out, double t) {
  const int type = static_cast<int>(filterType);
  if (type == FILTER_AKF) {
    Eigen::Matrix3d m;
    // A positive t asks the AKF for its smoothed matrix at t; zero or negative returns the current
    // one. outputMatrix keeps the matrix from before the GYROTYPE_3 yaw turn.
    if (t > 0) {
      akf->getSmoothedGLMatrix(t, m);
    } else {
      akf->getCurrentGLMatrix(m);
    }
    eigenToRowMajor(m, out);
    outputMatrix = *out;
    if (gyroType == GYROTYPE_3) utils::_rotYaw(-30, out->m);
  } else if (type >= 0 && type <= 5) {
    // lastTime is updated both here and by the filters, so dt runs from the later of the two;
    // while lastTime is 0, the prediction uses dt 0.
    const double dt = lastTime > 0 ? t - lastTime : 0;
    getPredictedMatrix(out, dt);
    lastTime = t;
  }
  return 0;
}

int GyroStabilizerImpl::getPredictedMatrix(Matrix3x3d* out, double dt) {
  switch (static_cast<int>(filterType)) {
    case FILTER_MAHONY:
    case FILTER_COMPLEMENTARY:
    case FILTER_MADGWICK: {
      // Extrapolates q by the last aligned rate: the rotation built from -rate times dt is
      // multiplied in front of q's matrix.
      Quaternion::Quat2Matrix(&q, &outputMatrix);
      Vector3d w(&rate);
      w.scale(-dt);
      Matrix3x3d R;
      utils::so3FromMu(&w, &R);
      Matrix3x3d::mult(&R, &outputMatrix, out);
      break;
    }
    case FILTER_EKF:
      ekf->getPredictedGLMatrix(dt, out);
      outputMatrix = *out;
      break;
    case FILTER_MIXED:
    case FILTER_AKF: {
      Eigen::Matrix3d m;
      akf->getPredictedGLMatrix(dt, m);
      eigenToRowMajor(m, out);
      outputMatrix = *out;
      break;
    }
    default:
      return 0;
  }
  // Both adjustments change only out; outputMatrix stays in the filter's own frame.
  if (gyroType == GYROTYPE_3) utils::_rotYaw(-30, out->m);
  if (videoMode == VIDEO_MODE_0) utils::FocusedToCameraBaseRotation(out, out);
  return 0;
}

void GyroStabilizerImpl::preProcessGyroData(const GyroData& sample) {
  if (!akf) return;
  GyroData s = sample;
  utils::AlignAxes(s, gyroType);
  akf->preProcessGyroData(toEigen(s.rotationRate), toEigen(s.acceleration), s.time, 0.9);
}

int GyroStabilizerImpl::initGyroFilter(const Matrix3x3d* A, const Matrix3x3d* B, const Vector3d* g,
                                       const Vector3d* b) {
  // The row-major values fill Eigen's column-major storage in order: each copy is the transpose.
  Eigen::Matrix3d a2, b2;
  for (int i = 0; i < 9; ++i) {
    a2.data()[i] = A->m[i];
    b2.data()[i] = B->m[i];
  }
  Eigen::Vector3d g2 = Eigen::Vector3d::Zero(), bias = Eigen::Vector3d::Zero();
  if (g != nullptr) {
    g2 = toEigen(*g);
    // b is read whenever g is given, so a non-null g needs a non-null b.
    bias = toEigen(*b);
  }
  // The matrices and vectors are all aligned to the gyro type before they reset the AKF.
  AlignGyroParams(g2, bias, a2, b2, gyroType);
  akf->reset(a2, b2, g2, bias);
  return 0;
}

Matrix3x3d GyroStabilizerImpl::getInitCorrectionMatrix(Vector3d a, Vector3d b) {
  Matrix3x3d out = Matrix3x3d::Identity();
  // A zero-length a keeps the identity matrix instead of rotating from an undefined direction.
  if (a.length() > 0) utils::so3FromTwoVecN(&a, &b, &out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Attitude filters

void GyroStabilizerImpl::initialAttitude(const Vector3d& a, Quaternion& out) const {
  // q becomes the rotation that takes downReference onto the normalised acceleration.
  Vector3d u = unit(a);
  Matrix3x3d R;
  utils::so3FromTwoVecN(&downReference, &u, &R);
  Quaternion::Matrix2Quat(&R, &out);
}

// First-order step of q' = 0.5 q times (r, 0), with w as the scalar part; renormalising keeps the
// Euler step from changing q's length.
void GyroStabilizerImpl::integrate(Quaternion& p, const Vector3d& r, double dt) const {
  const double x = p.x, y = p.y, z = p.z, w = p.w;
  p.x = x + 0.5 * dt * (w * r.x + y * r.z - z * r.y);
  p.y = y + 0.5 * dt * (w * r.y + z * r.x - x * r.z);
  p.z = z + 0.5 * dt * (w * r.z + x * r.y - y * r.x);
  p.w = w + 0.5 * dt * (-x * r.x - y * r.y - z * r.z);
  p.normalize();
}

void GyroStabilizerImpl::halfGravity(const Quaternion& p, Vector3d* out) const {
  const double x = p.x, y = p.y, z = p.z, w = p.w;
  // Half the gravity direction predicted by p; for example, the identity (0, 0, 0, 1) gives (0, 0,
  // -0.5).
  out->set(-(x * z - y * w), -(x * w + y * z), -0.5 * (w * w - x * x - y * y + z * z));
}

double GyroStabilizerImpl::gravityWeight(const Vector3d& a) const {
  const double l1 = a.length();
  const double l2 = lastAcceleration.length();
  const double eps = 2.220446049250313e-16;
  // d averages four ways in which the two acceleration magnitudes differ from 1 or from each
  // other, and is 0 only when both are exactly 1; for example, l1 = l2 = 1.1 gives d of about
  // 0.048.
  const double d = 0.25 * (std::fabs(2 / (l1 + l2 + eps) - 1) + std::fabs((l1 + l2) / 2 - 1) +
                           std::fabs(l1 / (l2 + eps) - 1) + std::fabs(l2 / (l1 + eps) - 1));
  return std::exp(-d * d / gravityTestWidth);
}

double GyroStabilizerImpl::GravityRate(Vector3d& a) { return gravityWeight(a); }

void GyroStabilizerImpl::calc_first_frame_rot(Vector3d& a, Quaternion& out) {
  a.normalize();
  initialAttitude(a, out);
}

// The gyro is processed before the bias is read and the accelerometer only after, so this sample's
// stillness test uses the accelerometer count from earlier samples; r has the bias subtracted in
// place.
void GyroStabilizerImpl::removeBias(Vector3d& a, Vector3d& r, double t) {
  a = unit(a);
  a.scale(kG);
  biasEstimator->processGyroscope(r, t);
  Vector3d bias;
  biasEstimator->getGyroBias(bias);
  Vector3d::sub(&r, &bias, &r);
  biasEstimator->processAccelerometer(a, t);
}

bool GyroStabilizerImpl::remove_gyro_zeros_drift(Vector3d& r, Vector3d& a, double t) {
  removeBias(a, r, t);
  return biasEstimator->still;
}

// The first sample has no interval to integrate over: it only seeds the attitude from gravity. The
// Mahony-style filters also restart this way once their state has gone NaN.
bool GyroStabilizerImpl::seedAttitude(const Vector3d& a, double t, bool restartOnNaN) {
  // Seeds when no sample has been seen, or, if restartOnNaN is set, when q.w is NaN; otherwise the
  // caller integrates.
  if (!first && !(restartOnNaN && std::isnan(q.w))) return false;
  initialAttitude(a, q);
  first = false;
  lastTime = t;
  integral.setZero();
  lastAcceleration = a;
  return true;
}

int GyroStabilizerImpl::processMahonyFilter(GyroData s) {
  alignedCopy(s);
  // aligned keeps the unscaled acceleration for lastAcceleration, because a is normalised and
  // rescaled in between.
  const Vector3d aligned = s.acceleration;
  Vector3d a = s.acceleration;
  Vector3d r = s.rotationRate;
  const double t = s.time;
  if (seedAttitude(a, t, true)) return 0;
  const double dt = (t - lastTime) * timeScale;
  removeBias(a, r, t);
  a = unit(a);
  Vector3d v, e;
  halfGravity(q, &v);
  Vector3d::cross(&a, &v, &e);
  // The correction runs only when every error component is non-zero. If any integral component
  // exceeds 0.2 degree, the integral is dropped for this step; otherwise the integral step uses dt
  // alone. The proportional step always uses 0.05.
  if (allNonZero(e)) {
    if (anyAbove(integral, kIntegralLimit)) {
      integral.setZero();
      integralGain = 0.001;
    } else {
      Vector3d step(&e);
      step.scale(dt);
      Vector3d::add(&integral, &step, &integral);
      Vector3d::add(&r, &integral, &r);
      integralGain = 1.0;
    }
    Vector3d p(&e);
    p.scale(0.05);
    Vector3d::add(&r, &p, &r);
    proportionalGain = 0.05;
  }
  integrate(q, r, dt);
  lastTime = t;
  lastAcceleration = aligned;
  return 0;
}

int GyroStabilizerImpl::processComplementFilter(GyroData s) {
  alignedCopy(s);
  Vector3d a = s.acceleration;
  Vector3d r = s.rotationRate;
  const double t = s.time;
  if (seedAttitude(a, t, false)) {
    Quaternion::Quat2EulrAngle(&q, &euler);
    return 0;
  }
  removeBias(a, r, t);
  const double dt = t - lastTime;
  const double len = r.length();
  // alpha weights the accelerometer angles: 1 at rest, falling to 0 as the rate nears 0.4 rad/s,
  // then 0.05 at or above it; for example, 0.2 rad/s gives 0.25.
  const double alpha = len >= 0.4 ? 0.05 : std::pow(std::max(0.0, 1 - len / 0.4), 2);
  euler.x = (1 - alpha) * (euler.x + r.y * dt) + alpha * std::atan2(a.x, -a.z);
  euler.z = (1 - alpha) * (euler.z + r.x * dt) + alpha * std::atan2(-a.y, -a.z);
  // Yaw has no accelerometer reference, so it is only integrated.
  euler.y = euler.y + r.z * dt;
  Quaternion::EulrAngle2Quat(&euler, &q);
  lastTime = t;
  return 0;
}

int GyroStabilizerImpl::processMadgwickFilter(GyroData s) {
  alignedCopy(s);
  Vector3d a = s.acceleration;
  Vector3d r = s.rotationRate;
  const double t = s.time;
  if (seedAttitude(a, t, false)) return 0;
  removeBias(a, r, t);
  // Time stamps are scaled by 0.001 here, while the Mahony and mixed paths use timeScale.
  const double dt = (t - lastTime) * 0.001;
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  double dx = 0.5 * (w * r.x + y * r.z - z * r.y);
  double dy = 0.5 * (w * r.y + z * r.x - x * r.z);
  double dz = 0.5 * (w * r.z + x * r.y - y * r.x);
  double dw = 0.5 * (-x * r.x - y * r.y - z * r.z);
  if (!(a.x == 0 && a.y == 0 && a.z == 0)) {
    a = unit(a);
    // sw to sz form the gradient of the gravity error, normalised so the step size is set by
    // proportionalGain alone; a zero acceleration skips the correction.
    double sw = 4 * w * y * y + 2 * y * a.x + 4 * w * x * x - 2 * x * a.y;
    double sx = 4 * x * z * z - 2 * z * a.x + 4 * w * w * x - 2 * w * a.y - 4 * x + 8 * x * x * x +
                8 * x * y * y + 4 * x * a.z;
    double sy = 4 * w * w * y + 2 * w * a.x + 4 * y * z * z - 2 * z * a.y - 4 * y + 8 * y * x * x +
                8 * y * y * y + 4 * y * a.z;
    double sz = 4 * x * x * z - 2 * x * a.x + 4 * y * y * z - 2 * y * a.y;
    const double n = std::sqrt(sw * sw + sx * sx + sy * sy + sz * sz);
    if (n > 0) {
      sw /= n;
      sx /= n;
      sy /= n;
      sz /= n;
    }
    dw -= proportionalGain * sw;
    dx -= proportionalGain * sx;
    dy -= proportionalGain * sy;
    dz -= proportionalGain * sz;
  }
  q.set(x + dt * dx, y + dt * dy, z + dt * dz, w + dt * dw);
  q.normalize();
  lastTime = t;
  return 0;
}

int GyroStabilizerImpl::processMixedFilter(GyroData s) {
  alignedCopy(s);
  const Vector3d a = s.acceleration;
  Vector3d r = s.rotationRate;
  const double t = s.time;
  Eigen::Matrix3d m;
  // The first sample, or a NaN state, feeds the raw sample to the AKF and seeds q from its matrix.
  if (first || std::isnan(q.w)) {
    first = false;
    integral.setZero();
    akf->processGyro(toEigen(r), t);
    akf->processAcce(toEigen(a), t);
    akf->getPredictedGLMatrix(0, m);
    q = quaternionOf(m);
    lastTime = t;
    lastAcceleration = a;
    q2 = q;
    return 0;
  }
  const double dt = (t - lastTime) * timeScale;
  kalman.predict(t);
  // Samples near 1 g raise both gains by 20% per sample, up to 1.0 and 0.2; for example, 0.005
  // becomes 0.006. Any other sample drops them back to their reset values.
  if (gravityWeight(a) > 0.98) {
    integralGain = std::min(1.2 * integralGain, 1.0);
    proportionalGain = std::min(1.2 * proportionalGain, 0.2);
  } else {
    integralGain = 0.005;
    proportionalGain = 0.001;
  }
  if (anyAbove(integral, kIntegralLimit)) integral.setZero();
  const Vector3d u = unit(a);
  // The correction is skipped when gravity lies along z alone, with u.x and u.y both 0.
  if (u.x != 0 || u.y != 0) {
    Vector3d v, e;
    halfGravity(q, &v);
    Vector3d::cross(&u, &v, &e);
    if (integralGain > 0) {
      Vector3d step(&e);
      step.scale(dt * integralGain);
      Vector3d::add(&integral, &step, &integral);
      Vector3d::add(&r, &integral, &r);
    }
    e.scale(proportionalGain);
    Vector3d::add(&r, &e, &r);
  }
  akf->processGyro(toEigen(r), t);
  // The AKF receives the corrected rate and the unit acceleration, and q is read back from its
  // matrix.
  akf->processAcce(toEigen(u), t);
  akf->getPredictedGLMatrix(0, m);
  q = quaternionOf(m);
  // A NaN result re-seeds q from gravity and restarts the linear-acceleration Kalman filter at
  // zero.
  if (std::isnan(q.w)) {
    initialAttitude(a, q);
    integral.setZero();
    linearAcceleration.setZero();
    kalman.init(t);
    kalman.correct(toEigen(linearAcceleration), t);
  }
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  // gravity is twice halfGravity(q), so linearAcceleration is the measured acceleration minus the
  // gravity that q predicts.
  const Vector3d gravity(-2 * (x * z - w * y), -2 * (x * w + y * z), -(w * w - x * x - y * y + z * z));
  Vector3d::sub(&a, &gravity, &linearAcceleration);
  kalman.correct(toEigen(linearAcceleration), t);
  lastTime = t;
  lastAcceleration = a;
  q2 = q;
  return 0;
}

int GyroStabilizerImpl::processMahonyFilter2(GyroData s) {
  alignedCopy(s);
  const Vector3d a = s.acceleration;
  Vector3d r = s.rotationRate;
  const double t = s.time;
  if (seedAttitude(a, t, true)) return 0;
  if (gravityWeight(a) > 0.98) {
    integralGain = 0.5;
    proportionalGain = std::min(proportionalGain + 0.001, 0.02);
  } else {
    integralGain = 0.001;
    proportionalGain = 0;
  }
  // The integral is rebuilt from its x component alone, halved into x and quartered into y and z.
  const double x0 = integral.x;
  integral.set(x0 / 2, x0 / 4, x0 / 4);
  const double dt = (t - lastTime) * timeScale;
  const Vector3d u = unit(a);
  Matrix3x3d m;
  // q is reloaded from the EKF's prediction at dt 0 before this sample's correction is integrated
  // onto it.
  ekf->getPredictedGLMatrix(0, &m);
  Quaternion::Matrix2Quat(&m, &q);
  if (u.x != 0 || u.y != 0) {
    Vector3d v, e;
    halfGravity(q, &v);
    Vector3d::cross(&u, &v, &e);
    if (integralGain > 0) {
      Vector3d step(&e);
      step.scale(integralGain * dt);
      Vector3d::add(&integral, &step, &integral);
      Vector3d::add(&r, &integral, &r);
    } else {
      integral.setZero();
      integralGain = 0.001;
    }
    e.scale(proportionalGain);
    Vector3d::add(&r, &e, &r);
  }
  integrate(q, r, dt);
  lastTime = t;
  lastAcceleration = a;
  return 0;
}

// Runs its own Mahony-style attitude, sharing q, first and the gains with the other filters, and
// replaces acce with the gravity that this attitude predicts. The integral is reset whenever any
// component exceeds 0.001 or integralGain is not positive.
void GyroStabilizerImpl::remove_extra_accel(Vector3d r, Vector3d& acce, double t) {
  if (first) {
    initialAttitude(acce, q);
    Quaternion::quat_2_gravity(q, acce);
    extraAccelLastTime = t;
    first = false;
    return;
  }
  const double dt = (t - extraAccelLastTime) * timeScale;
  const Vector3d a = unit(acce);
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  const Vector3d v(x * z - w * y, y * z + x * w, z * z + w * w - 0.5);
  Vector3d e;
  Vector3d::cross(&a, &v, &e);
  if (allNonZero(e)) {
    if (anyAbove(integral, 0.001) || integralGain <= 0) {
      integral.setZero();
      integralGain = 0.001;
    } else {
      Vector3d step(&e);
      step.scale(integralGain * dt);
      Vector3d::add(&integral, &step, &integral);
      Vector3d::add(&r, &integral, &r);
    }
    Vector3d p(&e);
    p.scale(proportionalGain);
    Vector3d::add(&r, &p, &r);
  }
  integrate(q, r, dt);
  extraAccelLastTime = t;
  Quaternion::quat_2_gravity(q, acce);
}

int GyroStabilizerImpl::processEKalmanFilter(const GyroData& sample) {
  GyroData s = sample;
  utils::AlignAxes(s, gyroType);
  Vector3d a = s.acceleration;
  Vector3d r = s.rotationRate;
  const double t = s.time;
  removeBias(a, r, t);
  const bool still = biasEstimator->still;
  // For GYROTYPE_0 and GYROTYPE_3, a camera that is not still feeds the EKF the gravity from
  // remove_extra_accel instead of the measured acceleration.
  if (gyroType == GYROTYPE_0 || gyroType == GYROTYPE_3) {
    Vector3d g = a;
    remove_extra_accel(r, g, t);
    if (!still) a = g;
  }
  a = unit(a);
  // Whichever source was chosen, the EKF receives it rescaled to magnitude 9.81.
  a.scale(kG);
  ekf->processGyro(r, t);
  ekf->processAcceleration(&a, t);
  first = false;
  return 0;
}

int GyroStabilizerImpl::processKalmanFilter(GyroData s) {
  alignedCopy(s);
  return 0;
}

// history holds squared magnitudes. Once it has 30, the function returns true when their mean lies
// outside 0.96 to 1.04 while b is shorter than 1, then drops the oldest so the window stays at 30.
bool detectAcceleration(Vector3d& a, Vector3d& b, std::vector<double>& history) {
  const double len = a.length();
  history.push_back(len * len);
  if (history.size() < 30) return false;
  const double mean = std::accumulate(history.begin(), history.end(), 0.0) / history.size();
  history.erase(history.begin());
  return (mean > 1.04 || mean < 0.96) && b.length() < 1.0;
}

}  // namespace Stabilizer
}  // namespace ksv
