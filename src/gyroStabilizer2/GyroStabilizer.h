// The single entry point of the orientation filters: fed the camera's motion samples in time
// order, it answers the camera rotation at any later frame time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "GyroData.h"
#include "Matrix3x3d.h"
#include "Vector3d.h"

namespace ksv {
namespace Stabilizer {

class GyroStabilizerImpl;

class GyroStabilizer {
 public:
  GyroStabilizer(GYROTYPE gyroType, FILTERTYPE filterType, VideoMode videoMode);
  ~GyroStabilizer();
  GyroStabilizer(const GyroStabilizer&) = delete;
  GyroStabilizer& operator=(const GyroStabilizer&) = delete;

  int inputGyroData(const GyroData& sample);
  // Row-major rotation at time t (seconds on the samples' time base).
  int getSmoothedMatrix(Matrix3x3d* out, double t);
  int getPredictedMatrix(Matrix3x3d* out, double dt);
  int reset();
  void setGyroFilterCoef(double c);
  void preProcessGyroData(const GyroData& sample);
  int initGyroFilter(const Matrix3x3d* A, const Matrix3x3d* B, const Vector3d* g, const Vector3d* b);
  Matrix3x3d getInitCorrectionMatrix(Vector3d a, Vector3d b);
  void setFilterBufferDepth(int depth);
  int getFilterBufferDepth() const;

  GyroStabilizerImpl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<GyroStabilizerImpl> impl_;
};

// Returns true exactly when the mean squared magnitude of the last 30 accelerations is off 1 g by
// more than 4 % while the rate b is below 1 rad/s.
bool detectAcceleration(Vector3d& a, Vector3d& b, std::vector<double>& history);

}  // namespace Stabilizer
}  // namespace ksv
