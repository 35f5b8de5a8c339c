// What the video export knows of the camera's motion: the metadata trailer at the end of the input
// video read once, one orientation filter for the camera that recorded it, and the smoothed
// camera rotation at each frame time in the forms the stitcher (3 x 3) and the renderer (4 x 4) take.
#pragma once

#include <QMatrix4x4>
#include <cstdint>
#include <istream>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "GyroData.h"
#include "GyroStabilizer.h"
#include "Matrix3x3d.h"

class CaptureModel;

namespace ksv {

class GyroStabilizerWrapper {
 public:
  GyroStabilizerWrapper();
  ~GyroStabilizerWrapper();
  // One wrapper serves one pass over one file, so it moves but does not copy.
  GyroStabilizerWrapper(GyroStabilizerWrapper&&) noexcept;
  GyroStabilizerWrapper& operator=(GyroStabilizerWrapper&&) noexcept;

  // Reads the trailer of the job's input file and creates the filter. Once per wrapper.
  void getGyroData(const CaptureModel& model);
  // The same from an open stream (the trailer lies at its end).
  void getGyroData(std::istream& in);
  // The per-frame forms: t never decreases from call to call.
  cv::Mat getPredictDataMat3x3(double t);
  cv::Mat get120fpsPredictDataMat3x3(double t);
  QMatrix4x4 getPredictDataMat4x4(double t);
  static cv::Mat calcRotationMat3x3(CaptureModel& model);

  std::vector<Stabilizer::GyroData> samples;
  double firstTime = 0;
  std::unique_ptr<Stabilizer::GyroStabilizer> stabilizer;
  std::uint64_t nextIndex = 0;
  std::string cameraWord;

  // The axis convention a camera word selects.
  static Stabilizer::GYROTYPE gyroTypeOf(const std::string& cameraWord);
  void initializeStabilizer();
  // Version-2 trailer; false when nothing was read.
  bool GetProtobufData(std::istream& in);
  void getPredictData(Matrix3x3d& out, double t);

 private:
  bool readVersion3(std::istream& in, std::uint64_t fileSize);
};

}  // namespace ksv
