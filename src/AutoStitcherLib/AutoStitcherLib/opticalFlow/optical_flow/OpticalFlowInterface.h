// Common interface of the dense flow algorithms that the novel-view generator drives.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

namespace surround360 {
namespace optical_flow {

class OpticalFlowInterface {
 public:
  // Where the match of a pixel of I0 is expected in I1; steers the initial search.
  enum DirectionHint : std::int32_t { UNKNOWN = 0, RIGHT = 1, DOWN = 2, LEFT = 3, UP = 4 };

  virtual ~OpticalFlowInterface() = default;

  // I0, I1: CV_8UC4 (B, G, R, alpha). previousFlow may be empty (no temporal term); when it is not,
  // previousI0 and previousI1 are the pictures it was computed from. flow receives CV_32FC2 at I0's size.
  virtual void computeOpticalFlow(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& previousFlow,
                                  const cv::Mat& previousI0, const cv::Mat& previousI1, cv::Mat& flow,
                                  DirectionHint hint) = 0;
};

}  // namespace optical_flow
}  // namespace surround360
