// The filters' building blocks against hand-worked values.
#include <gtest/gtest.h>

#include <cmath>

#include "GyroBiasEstimator.h"
#include "GyroStabilizer.h"
#include "GyroStabilizerImpl.h"
#include "KalmanFilter.h"
#include "OrientationAKF.h"
#include "OrientationEKF.h"

using namespace ksv::Stabilizer;
using ksv::Matrix3x3d;
using ksv::Vector3d;

namespace {

// The first sample is taken as it is, and the second blends with alpha. After 202 samples the
// count is expected to read 130, not 202.
TEST(LowPassFilter, FirstSampleThenExponentialStep) {
  LowPassFilter f(1.0);
  Vector3d a(1, 2, 3), b(2, 2, 2);
  f.addSample(a, 0);
  EXPECT_DOUBLE_EQ(f.getFilteredData()->x, 1);
  f.addSample(b, 1);
  const double tau = 0.15915494309189535, alpha = 1 / (tau + 1);
  EXPECT_NEAR(f.getFilteredData()->x, (1 - alpha) * 1 + alpha * 2, 1e-12);
  for (int i = 0; i < 200; ++i) f.addSample(b, 2 + i);
  EXPECT_EQ(f.getNumSamples(), 130);
}

// Samples arrive every 2 ms at a constant rate while at rest. The bias must read exactly zero
// through the 29th sample after stillness is first seen, then end at the applied rate.
TEST(GyroBiasEstimator, FadesTheBiasInAfterThirtyStillUpdates) {
  GyroBiasEstimator e;
  Vector3d rate(0.01, -0.02, 0.005), acc(0, 0, -9.81), bias;
  int firstUpdate = -1;
  for (int i = 0; i < 200; ++i) {
    const double t = i * 0.002;
    e.processAccelerometer(acc, t);
    e.processGyroscope(rate, t);
    if (e.still && firstUpdate < 0) firstUpdate = i;
    e.getGyroBias(bias);
    if (firstUpdate < 0 || i < firstUpdate + 29) {
      EXPECT_EQ(bias.length(), 0) << i;
    }
  }
  EXPECT_EQ(firstUpdate, 9);  // both counters reach 10 on the tenth sample
  e.getGyroBias(bias);
  EXPECT_NEAR(bias.x, 0.01, 1e-9);
  EXPECT_NEAR(bias.y, -0.02, 1e-9);
}

TEST(KalmanFilter, GainOfEqualNoises) {
  ksv::KalmanFilter k;
  k.init(0);
  EXPECT_EQ(k.predict(0.5), Eigen::Vector3d::Zero());
  EXPECT_EQ(k.correct(Eigen::Vector3d(1, 2, 3), 1), Eigen::Vector3d(1, 2, 3));

  ksv::KalmanFilter k2;
  Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  k2.init(zero, 1);
  k2.predict(2);
  EXPECT_TRUE(k2.Pp.isApprox(75 * Eigen::Matrix3d::Identity()));
  const Eigen::Vector3d z(4, -8, 2);
  EXPECT_TRUE(k2.correct(z, 2).isApprox(0.75 * z, 1e-9));

  Eigen::Vector3d v(0.3, 0, 0);
  ksv::KalmanFilter k3;
  k3.init(0);
  k3.updateCovariancesAfterMotion(v);
  EXPECT_DOUBLE_EQ(k3.R(0, 0), 49);
}

// A measurement (0, -1) gives 3 pi / 2, not -pi / 2.
TEST(RotationRollSmoothFilter, FirstCorrectionWrapsTheAngle) {
  ksv::RotationRollSmoothFilter f;
  f.init(0.0);
  EXPECT_NEAR(f.correct(Eigen::Vector2d(0, -1), 1), 3 * M_PI / 2, 1e-6);
}

// The first acceleration (0, 0, -1) leaves the identity. A rate of 0.005 on each axis must freeze
// the orientation exactly between samples 15 and 20.
TEST(OrientationAKF, StillnessFreezesAndGapsAreBridged) {
  OrientationAKF f;
  f.processAcce(Eigen::Vector3d(0, 0, -1), 0.001);
  EXPECT_TRUE(f.orientation().isIdentity());
  const Eigen::Vector3d still(0.005, 0.005, 0.005);
  Eigen::Matrix3d frozen = Eigen::Matrix3d::Zero();
  for (int i = 1; i <= 20; ++i) {
    f.processGyro(still, 0.001 * i);
    if (i == 15) frozen = f.orientation();
  }
  EXPECT_EQ(f.stillCount(), 19);  // the first rate only starts the clock
  EXPECT_TRUE(f.orientation().isApprox(frozen, 0));

  // After 1 ms steps, a 25 ms gap integrates one mean step.
  OrientationAKF g;
  const Eigen::Vector3d turn(0, 0, 1);
  for (int i = 1; i <= 10; ++i) g.processGyro(turn, 0.001 * i);
  const Eigen::Matrix3d before = g.orientation();
  // The 25 ms gap integrates the 1 ms mean, a turn of -0.001 rad about z.
  g.processGyro(turn, 0.010 + 0.025);
  const Eigen::Matrix3d step = g.orientation() * before.transpose();
  EXPECT_NEAR(std::atan2(step(1, 0), step(0, 0)), -0.001, 1e-9);
  EXPECT_NEAR(g.meanStep(), 0.001, 1e-12);
}

// Twelve paired samples leave nine history entries. A repeated acceleration time returns -1 and
// leaves history unchanged. A filter with no history returns -1 and the identity.
TEST(OrientationAKF, AccelerationUpdatesHistoryAndNoise) {
  OrientationAKF f;
  for (int i = 1; i <= 12; ++i) {
    f.processGyro(Eigen::Vector3d::Zero(), 0.01 * i);
    EXPECT_EQ(f.processAcce(Eigen::Vector3d(0, 0, -1), 0.01 * i), 0);
  }
  EXPECT_EQ(f.historySize(), 9u);
  EXPECT_EQ(f.processAcce(Eigen::Vector3d(0, 0, -1), 0.12), -1);
  EXPECT_EQ(f.historySize(), 9u);
  EXPECT_NEAR(f.accelerationNoise()(0, 0), 6.25, 1e-6);

  OrientationAKF empty;
  Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
  EXPECT_EQ(empty.getSmoothedGLMatrix(1.0, m), -1);
  EXPECT_TRUE(m.isIdentity());
}

TEST(OrientationEKF, StepFilterAndNoise) {
  OrientationEKF f;
  const Vector3d turn(0, 0, 1);
  for (int i = 0; i <= 5; ++i) f.processGyro(turn, 1 + 0.01 * i);
  Matrix3x3d before(f.orientation());
  f.processGyro(turn, 1.05 + 0.05);  // too long a step before the filter is valid: 0.01 s
  Matrix3x3d after(f.orientation()), bt, step;
  before.transpose(&bt);
  Matrix3x3d::mult(&after, &bt, &step);
  EXPECT_NEAR(std::atan2(step.get(1, 0), step.get(0, 0)), -0.01, 1e-9);

  Vector3d g(0, 0, -9.81);
  // The acceleration time is ignored, so 0 is passed. Sixty steady samples decay the norm change
  // to the 0.5625 floor.
  for (int i = 0; i < 60; ++i) f.processAcceleration(&g, 0);
  EXPECT_NEAR(f.accelerationNoise().get(0, 0), 0.5625, 1e-6);
  Vector3d jump(0, 0, -10.11);
  OrientationEKF h;
  for (int i = 0; i < 60; ++i) h.processAcceleration(&g, 0);
  // A 0.3 jump gives a change of 0.15 and sigma 0.75 + 6.25 = 7, exactly at the cap, so the noise
  // is 49.
  h.processAcceleration(&jump, 0);
  EXPECT_NEAR(h.accelerationNoise().get(0, 0), std::pow(std::min(0.75 + 0.15 / 0.15 * 6.25, 7.0), 2), 1e-6);
}

// FILTER_NONE must leave the caller's matrix bit for bit unchanged. VIDEO_MODE_0 sets the low-pass
// coefficient to 0.99 instead of the 0.98 default.
TEST(GyroStabilizer, InertTypeAndTheThirtyDegreeTurn) {
  GyroStabilizer none(GYROTYPE_1, FILTER_NONE, VIDEO_MODE_1);
  ksv::Stabilizer::GyroData s;
  s.acceleration.set(0, 0, -1);
  s.time = 0.1;
  none.inputGyroData(s);
  Matrix3x3d m(1, 2, 3, 4, 5, 6, 7, 8, 9), keep(m);
  none.getSmoothedMatrix(&m, 0.1);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m.m[i], keep.m[i]);

  // Convention 3 at rest: the filter's identity turned by -30 degrees of yaw.
  GyroStabilizer three(GYROTYPE_3, FILTER_AKF, VIDEO_MODE_1);
  s.acceleration.set(0, 0, 1);  // (0, 0, -1) once aligned
  three.inputGyroData(s);
  three.getSmoothedMatrix(&m, 0);
  EXPECT_NEAR(m.get(0, 0), std::cos(M_PI / 6), 1e-12);
  EXPECT_NEAR(m.get(0, 1), std::sin(M_PI / 6), 1e-12);

  GyroStabilizer mode0(GYROTYPE_1, FILTER_AKF, VIDEO_MODE_0);
  EXPECT_DOUBLE_EQ(mode0.impl()->akf->acceFilterCoef(), 0.99);
  EXPECT_EQ(mode0.impl()->getVersion(), "V2.0.1");

  // A zero first vector must still give ones on the diagonal.
  Matrix3x3d c = three.getInitCorrectionMatrix(Vector3d(0, 0, 0), Vector3d(1, 0, 0));
  EXPECT_TRUE(c.get(0, 0) == 1 && c.get(1, 1) == 1 && c.get(2, 2) == 1);
}

// The first 29 calls report false and the 30th true. The history stays at 29 entries.
TEST(Filters, DetectAcceleration) {
  std::vector<double> history;
  Vector3d a(1.1, 0, 0), b(0.5, 0, 0);
  for (int i = 1; i <= 29; ++i) EXPECT_FALSE(detectAcceleration(a, b, history));
  EXPECT_TRUE(detectAcceleration(a, b, history));
  EXPECT_EQ(history.size(), 29u);
}

}  // namespace
