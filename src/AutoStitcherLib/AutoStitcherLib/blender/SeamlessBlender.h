// The optical-flow stitcher as the photo job and the video export see it: one owned blender
// implementation behind a small value class that forwards every call.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "ISeamlessBlender.h"

namespace ksv {

class SeamlessBlender {
 public:
  // 0: the colour blender; any other value: the Bayer blender (raw::SeamlessBlenderImpl). A
  // moved-from facade holds no implementation: every call does nothing and returns an empty result.
  explicit SeamlessBlender(int type);
  ~SeamlessBlender();
  // Owns its implementation's tables: moved, never copied.
  SeamlessBlender(const SeamlessBlender&) = delete;
  SeamlessBlender& operator=(const SeamlessBlender&) = delete;
  SeamlessBlender(SeamlessBlender&&) noexcept;
  SeamlessBlender& operator=(SeamlessBlender&&) noexcept;

  // With the map type in normalised coordinates, which the implementations ignore.
  void init(const std::string& offset, int srcWidth, int srcHeight, int outWidth, int outHeight);
  // Whether init takes this offset's lenses (two, finite, each circle with a positive radius
  // fitting its frame): the check every road that reads the lens circles makes before drawing.
  // *why says what is wrong.
  static bool offsetUsable(const std::string& offset, std::string* why = nullptr);
  void setMapSize(int width, int height);
  void setImage(const cv::Mat& picture);
  void setFrame(const cv::Mat& frame);
  void setRotation(const cv::Mat& rotation);
  void setBlendAngle(float angle);
  void resetFrame();
  cv::Mat blendImage(const cv::Mat& picture);
  cv::Mat blendFrame(const cv::Mat& frame);
  cv::Mat getLeftMap();
  cv::Mat getRightMap();
  cv::Mat getLeftAlpha();

 private:
  std::unique_ptr<ISeamlessBlender> impl;
};

}  // namespace ksv
