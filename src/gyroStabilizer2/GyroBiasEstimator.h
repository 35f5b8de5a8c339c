// Gyroscope bias while the camera is at rest, on first-order low-pass filters of 3-vectors.
#pragma once

#include <memory>

#include "Vector3d.h"

namespace ksv {
namespace Stabilizer {

class LowPassFilter {
 public:
  explicit LowPassFilter(double cutoffHz);
  void addSample(Vector3d& v, double t);
  // A weight of 0 keeps the filtered value but still moves the last time.
  void addWeightedSample(Vector3d& v, double t, double weight);
  Vector3d* getFilteredData() { return filtered_.get(); }
  int getNumSamples() const { return count_; }

 private:
  double timeUnit_ = 1.0;
  double tau_;
  std::unique_ptr<Vector3d> filtered_;
  double lastTime_ = 0;
  int count_ = 0;
  std::unique_ptr<Vector3d> scratch_;
};

class GyroBiasEstimator {
 public:
  GyroBiasEstimator();
  void reset();
  // Rates in rad/s.
  void processGyroscope(Vector3d& rate, double t);
  // Accelerations scaled to 9.81 per g.
  void processAccelerometer(Vector3d& acce, double t);
  void getGyroBias(Vector3d& out);
  void updateGyroBias(Vector3d& rate, double t);

  bool still = false;

 private:
  struct StillCounter {
    int minFrames = 10;
    int count = 0;
  };

  std::unique_ptr<LowPassFilter> acceFilter_;
  std::unique_ptr<LowPassFilter> rateFilter_;
  std::unique_ptr<LowPassFilter> biasFilter_;
  std::unique_ptr<Vector3d> rateDiff_;
  std::unique_ptr<Vector3d> acceDiff_;
  std::unique_ptr<StillCounter> acceStill_;
  std::unique_ptr<StillCounter> rateStill_;
};

}  // namespace Stabilizer
}  // namespace ksv
