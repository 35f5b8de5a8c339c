// 5 x 5 median of a single-channel float plane with the border replicated, the result of OpenCV's
// medianBlur, vectorised across pixels: PixFlow filters tiny planes four times per level.
#pragma once

#include <opencv2/core.hpp>

namespace surround360 {
namespace optical_flow {
namespace detail {

// src: CV_32FC1; dst is (re)allocated and must not share src's pixels.
void median5x5(const cv::Mat& src, cv::Mat& dst);

}  // namespace detail
}  // namespace optical_flow
}  // namespace surround360
