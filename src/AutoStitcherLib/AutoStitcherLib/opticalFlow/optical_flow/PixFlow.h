// Patch-match optical flow over an image pyramid, computed at half resolution, with an optional
// temporal term that pulls the flow toward the previous frame's where the pictures did not change.
#pragma once

#include <opencv2/core.hpp>
#include <type_traits>
#include <vector>

#include "OpticalFlowInterface.h"

namespace surround360 {
namespace optical_flow {

// kSearchRange > 0 seeds the coarsest level with a box search along the direction hint; 0 starts from
// zero flow. The boolean is carried by both variants as false.
template <bool kFlag, int kSearchRange>
class PixFlow : public OpticalFlowInterface {
 public:
  PixFlow(float levelScale, float smoothWeight, float verticalWeight, float horizontalWeight, float stepSize,
          float workScale)
      : levelScale(levelScale),
        smoothWeight(smoothWeight),
        verticalWeight(verticalWeight),
        horizontalWeight(horizontalWeight),
        stepSize(stepSize),
        workScale(workScale) {}
  ~PixFlow() override = default;

  void computeOpticalFlow(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& previousFlow,
                          const cv::Mat& previousI0, const cv::Mat& previousI1, cv::Mat& flow,
                          DirectionHint hint) override;

  // Level 0 shares the image's pixels; every further level is levelScale times smaller, down to 25.
  std::vector<cv::Mat> buildPyramid(const cv::Mat& image) const;

  // Refines the flow at one pyramid level in place (creates it at the coarsest level).
  void patchMatchPropagationAndSearch(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0,
                                      const cv::Mat& alpha1, cv::Mat& flow, DirectionHint hint) const;

  // Match cost of vector f at (x, y): gradient mismatch + pull toward the blurred flow + length penalty.
  float computeCost(const cv::Mat& I0x, const cv::Mat& I0y, const cv::Mat& I1x, const cv::Mat& I1y, int x,
                    int y, const cv::Vec2f& f, const cv::Vec2f& blurred) const;

  // Finite-difference gradient of the match cost at the pixel's current vector; of I0 only the width
  // is read.
  cv::Vec2f errorGradient(const cv::Mat& I0, const cv::Mat& I0x, const cv::Mat& I0y, const cv::Mat& I1x,
                          const cv::Mat& I1y, int x, int y, const cv::Mat& flow, const cv::Mat& blurredFlow,
                          float currentCost) const;

  // Pulls the flow of pixels that are not valid in both pictures toward the smoothed field.
  void lowAlphaFlowDiffusion(const cv::Mat& alpha0, const cv::Mat& alpha1, cv::Mat& flow) const;

  // The initial box search, present only in the searching variant.
  template <int R = kSearchRange, typename = std::enable_if_t<(R > 0)>>
  void adjustInitialFlow(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& alpha0, const cv::Mat& alpha1,
                         cv::Mat& flow, DirectionHint hint) const;
  template <int R = kSearchRange, typename = std::enable_if_t<(R > 0)>>
  cv::Rect computeSearchBox(DirectionHint hint) const;
  template <int R = kSearchRange, typename = std::enable_if_t<(R > 0)>>
  float computePatchError(const cv::Mat& I0, const cv::Mat& alpha0, int x0, int y0, const cv::Mat& I1,
                          const cv::Mat& alpha1, int x1, int y1) const;

  const float levelScale;
  const float smoothWeight;
  const float verticalWeight;
  const float horizontalWeight;
  const float stepSize;
  const float workScale;
};

namespace detail {
// x and y derivatives of a float plane (kernel -1, 0, 1, replicated border), each smoothed with a 3 x 3
// Gaussian of sigma 0.5 (reflect-101 border), interleaved in one CV_32FC2 plane.
void gradientPlanes(const cv::Mat& image, cv::Mat& gxy);
// The last step of the flow: bilinear resize of a CV_32FC2 field to size, both components times scale,
// then a 3 x 3 Gaussian of sigma 1 (reflect-101 border).
void upscaleAndSmooth(const cv::Mat& flow, cv::Size size, float scale, cv::Mat& out);
}  // namespace detail

}  // namespace optical_flow
}  // namespace surround360
