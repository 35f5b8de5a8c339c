// What every seam blender offers: a dual-fisheye picture and a lens offset in, a seamless
// equirectangular panorama out. The facade (SeamlessBlender) owns one implementation and forwards
// to it; the colour implementation is SeamlessBlenderImpl.
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "Transform.h"

namespace ksv {

class ISeamlessBlender {
 public:
  virtual ~ISeamlessBlender() = default;

  // Offset text, source width and height, output width and height. Builds every table that depends
  // on the offset and the sizes. The map type is accepted and not read: each implementation builds
  // its lens maps in its own fixed coordinate form.
  virtual void init(const std::string& offset, int srcWidth, int srcHeight, int outWidth, int outHeight,
                    MAPTYPE mapType) = 0;
  // A still picture: flow without history.
  virtual cv::Mat blendImage(const cv::Mat& picture) = 0;
  // A video frame: flow with the previous frame's history.
  virtual cv::Mat blendFrame(const cv::Mat& frame) = 0;
  // 3x3 float re-orientation applied to every output direction; empty switches it off.
  virtual void setRotation(const cv::Mat& rotation) = 0;
  // Blend band width in degrees; also sizes the seam strip. Applied by the next init.
  virtual void setBlendAngle(float angle) = 0;
  // The next setFrame behaves as for a first frame.
  virtual void resetFrame() = 0;
  // Size of the internal sphere-sampled maps. Applied by the next init.
  virtual void setMapSize(int width, int height) = 0;
  // Per-picture preparation (strips, flow, warped lens maps) for a still / a video frame.
  virtual void setImage(const cv::Mat& picture) = 0;
  virtual void setFrame(const cv::Mat& frame) = 0;
  virtual cv::Mat getLeftMap() = 0;
  virtual cv::Mat getRightMap() = 0;
  virtual cv::Mat getLeftAlpha() = 0;
};

}  // namespace ksv
