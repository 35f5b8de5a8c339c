// Offset computation front end: turns one picture of the dual-fisheye camera (a decoded photo, a
// raw DNG or a video frame) into the lens offset text, by the circle finder and the feature
// matcher, and applies the waterproof-housing adjustment. The empty text means no offset was found.
#pragma once

#include <QString>
#include <opencv2/core.hpp>
#include <string>

#include "CircleFinder.h"
#include "Offset.h"
#include "capturemodel.h"

namespace ksv {

class OffsetUtils {
 public:
  OffsetUtils() = default;
  explicit OffsetUtils(const CaptureModel& model);

  // Takes the job and its offset (whose first lens type and version the short forms use); prints
  // "The original offset: " with it.
  void setModelData(const CaptureModel& model);

  void getCircle(cv::Mat& picture, std::vector<float>& x, std::vector<float>& y, std::vector<float>& r,
                 int lensType, int lensVersion, CIRCLEMODE mode);
  // `picture`: 8-bit, 3 channels, blue first, both lenses side by side. With subType dng the
  // offset is moved to the stacked raw layout.
  std::string computeImageOffset(cv::Mat& picture, int lensType, int lensVersion,
                                 CaptureModel::SubType subType);
  void computeImageOffset(cv::Mat& picture, std::string& out);
  // The frame at or just before timeSec (milliseconds truncated). fps 120: the frame of the 120 fps
  // sensor mode, whose circles the frame edge cuts; with convert its offset is moved to the normal
  // sensor geometry, else it stays in the 120 fps one.
  std::string computeVideoOffset(double timeSec, const std::string& path, int lensType, int lensVersion,
                                 int fps, bool convert);
  std::string computeVideoOffset(double timeSec, const std::string& path);
  // The raw DNG's developed picture; the offset describes its stacked layout. A file that cannot be
  // read prints "Failed to load dng image.".
  std::string computeDNGOffset(const QString& path, int lensType, int lensVersion);
  void computeDNGOffset(const QString& path, std::string& out);
  // The same for a file named by the bytes the file system knows it by, as a name from the command
  // line is: it need not be UTF-8 text, and as a QString it would lose the bytes that are not.
  std::string computeDNGOffset(const std::string& localPath, int lensType, int lensVersion);
  // Lens version 5 becomes lens type 17; other offsets, and the empty one, come back unchanged.
  std::string offsetWithWaterproof(const std::string& offset);
  bool writeOffset(const std::string&, const std::string&) { return true; }
  std::string retriveOffset(const std::string&, const std::string&) { return ""; }

  // Seeds every random choice of the calibration (circle search, pair subset), so that a run can
  // be repeated exactly; by default they follow the clock.
  void setRandomSeed(std::uint32_t seed);

  // Whether a side-by-side offset describes a camera: two lenses, each with a positive radius and
  // its circle's centre inside its own half of the frame (in the 120 fps mode, `mode` 1, the
  // centre may lie up to a frame height above the top edge). *why says what is wrong.
  static bool usableOffset(const std::string& offset, CIRCLEMODE mode, std::string* why = nullptr);

  // Side-by-side picture of a stacked one: the upper half on the left, the lower half on the
  // right; an odd last row is dropped.
  static cv::Mat sideBySideOfStacked(const cv::Mat& stacked);

 private:
  // The held offset's first lens type and version; false when it names no lens.
  bool heldType(int& lensType, int& lensVersion);
  // getCircle, true when both circles were fitted (neither is the finder's fallback).
  bool findCircles(cv::Mat& picture, std::vector<float>& x, std::vector<float>& y, std::vector<float>& r,
                   int lensType, int lensVersion, CIRCLEMODE mode);
  // Circles, then the matcher, on a side-by-side picture; "" when it finds no camera in it: no
  // circle fitted, too few pairs to solve, or an offset usableOffset refuses.
  std::string calibrate(cv::Mat& picture, int lensType, int lensVersion, CIRCLEMODE mode);

  CaptureModel model_;
  Offset offset_;
  bool seeded_ = false;
  std::uint32_t seed_ = 0;
};

}  // namespace ksv
