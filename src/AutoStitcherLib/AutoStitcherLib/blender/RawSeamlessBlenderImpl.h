// Bayer seam blender: stitches a raw photo that is still an RGGB mosaic (both lenses stacked, lens 0
// above lens 1, 16-bit samples) into an equirectangular panorama that is itself an RGGB mosaic, so
// that it can go back into a raw file. The geometry, the flow on 8-bit seam strips and the warp of
// the lens maps are the colour blender's; the lens maps hold mosaic pixels, the strips are
// demosaiced straight from the mosaic, and every output site is sampled from its own colour.
#pragma once

#include <opencv2/core.hpp>
#include <string>

#include "SeamlessBlenderImpl.h"

namespace ksv {
namespace raw {

class SeamlessBlenderImpl : public ksv::SeamlessBlenderImpl {
 public:
  SeamlessBlenderImpl();
  ~SeamlessBlenderImpl() override;

  // Offset, mosaic width and height, output width and height (both even). The offset describes
  // the stacked mosaic.
  void init(const std::string& offset, int srcWidth, int srcHeight, int outWidth, int outHeight,
            MAPTYPE mapType) override;
  // With stackedFromSideBySide the parsed offset is moved from the side-by-side layout of a colour
  // picture to the stacked layout of the mosaic first.
  void setOffset(const std::string& offset, bool stackedFromSideBySide);
  // Scales every (x, y) of a two-channel float map by the size's (width, height).
  static void setMapSrcSize(cv::Mat& map, const cv::Size& size);

  // A picture is a CV_16UC1 RGGB mosaic of the init size (samples read unsigned); anything else,
  // or a blender whose init was refused, gives an empty result. The caller's mosaic is never
  // changed: hot pixels are removed from a private copy.
  cv::Mat blendImage(const cv::Mat& mosaic) override;
  cv::Mat blendFrame(const cv::Mat& mosaic) override;
  void setImage(const cv::Mat& mosaic) override;
  void setFrame(const cv::Mat& mosaic) override;
  // The output mosaic: every site from the blend of both lenses at its direction, sampled with the
  // sampler of its own colour.
  cv::Mat alphaBlend(const cv::Mat& mosaic, int threads);

  void flipLeftMap(cv::Mat& map, int threads) override;

 protected:
  int pictureType() const override { return CV_16UC1; }
  void finishLensMap(cv::Mat& map, int lens) override;
  float nadirHalfAngle() const override;
  void buildStrips(const cv::Mat& mosaic) override;

 private:
  cv::Mat cleaned_;  // the last still's mosaic without its hot pixels
};

}  // namespace raw
}  // namespace ksv
