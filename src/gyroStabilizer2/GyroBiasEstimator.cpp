/*
 * Estimates gyroscope bias from samples taken while the device is at rest. Accelerometer and gyro
 * samples each feed their own low-pass filter, and a sample counts as still when it lies close to
 * its filtered value. Once both sensors have had ten still samples in a row, the filtered rate
 * goes into a slow bias filter, weighted by how small the rate is. processAccelerometer must be
 * called for the accelerometer's stillness count to grow. getGyroBias fades the bias in over the
 * bias filter's early samples.
 */
#include "GyroBiasEstimator.h"

#include <algorithm>
#include <cmath>

namespace ksv {
namespace Stabilizer {

namespace {
constexpr int kMaxCount = 130;
constexpr double kBiasRateLimit = 0.3499999940395355;  // 0.35 as stored in single precision
}  // namespace

LowPassFilter::LowPassFilter(double cutoffHz)
    : tau_(1.0 / (2 * M_PI * cutoffHz)),
      filtered_(std::make_unique<Vector3d>()),
      scratch_(std::make_unique<Vector3d>()) {}

void LowPassFilter::addSample(Vector3d& v, double t) { addWeightedSample(v, t, 1.0); }

// The first sample seeds the state without blending; count_ stops growing at kMaxCount. Each later
// step blends with alpha = d / (tau + d). For example, at 10 Hz tau is about 0.0159, so a 0.01 s
// step gives alpha of about 0.39.
void LowPassFilter::addWeightedSample(Vector3d& v, double t, double weight) {
  if (count_ < kMaxCount) {
    const bool firstSample = count_ == 0;
    ++count_;
    if (firstSample) {
      filtered_->set(&v);
      lastTime_ = t;
      return;
    }
  }
  const double d = (t - lastTime_) * weight * timeUnit_;
  const double alpha = d / (tau_ + d);
  filtered_->scale(1 - alpha);
  scratch_->set(&v);
  scratch_->scale(alpha);
  Vector3d::add(filtered_.get(), scratch_.get(), filtered_.get());
  lastTime_ = t;
}

GyroBiasEstimator::GyroBiasEstimator() { reset(); }

void GyroBiasEstimator::reset() {
  rateDiff_ = std::make_unique<Vector3d>();
  acceDiff_ = std::make_unique<Vector3d>();
  acceFilter_ = std::make_unique<LowPassFilter>(1.0);
  rateFilter_ = std::make_unique<LowPassFilter>(10.0);
  biasFilter_ = std::make_unique<LowPassFilter>(0.15000000596046448);
  acceStill_ = std::make_unique<StillCounter>();
  rateStill_ = std::make_unique<StillCounter>();
}

void GyroBiasEstimator::processGyroscope(Vector3d& rate, double t) {
  rateFilter_->addSample(rate, t);
  Vector3d::sub(&rate, rateFilter_->getFilteredData(), rateDiff_.get());
  if (rateDiff_->length() < 0.008) {
    ++rateStill_->count;
  } else {
    rateStill_->count = 0;
  }
  if (rateStill_->count < rateStill_->minFrames || acceStill_->count < acceStill_->minFrames) {
    still = false;
    return;
  }
  updateGyroBias(rate, t);
  still = true;
}

void GyroBiasEstimator::updateGyroBias(Vector3d& rate, double t) {
  const double len = rate.length();
  if (len < kBiasRateLimit) {
    // w falls from 1 at rest to 0 at the rate limit; for example, a rate of 0.175 rad/s gives w =
    // (1 - 0.5)^2 = 0.25.
    const double w = std::pow(std::max(0.0, 1.0 - len / kBiasRateLimit), 2);
    Vector3d filtered(rateFilter_->getFilteredData());
    biasFilter_->addWeightedSample(filtered, t, w);
  }
}

void GyroBiasEstimator::processAccelerometer(Vector3d& acce, double t) {
  acceFilter_->addSample(acce, t);
  Vector3d::sub(&acce, acceFilter_->getFilteredData(), acceDiff_.get());
  if (acceDiff_->length() < 0.5) {
    ++acceStill_->count;
  } else {
    acceStill_->count = 0;
  }
}

void GyroBiasEstimator::getGyroBias(Vector3d& out) {
  const int n = biasFilter_->getNumSamples();
  if (n < 30) {
    out.setZero();
    return;
  }
  out.set(biasFilter_->getFilteredData());
  // count_ stops at 130, so the factor runs from 0 at 30 samples, through one half at 80, to the
  // full bias at 130.
  out.scale(std::min(1.0, (n - 30) / 100.0));
}

}  // namespace Stabilizer
}  // namespace ksv
