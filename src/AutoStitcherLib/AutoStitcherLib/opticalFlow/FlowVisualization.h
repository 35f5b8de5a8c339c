// Pictures of a dense flow (CV_32FC2) for a person to look at; diagnostic only.
#pragma once

#include <opencv2/core.hpp>

namespace surround360 {
namespace optical_flow {

// Horizontal component stretched to 0..255 (CV_8UC1).
cv::Mat visualizeFlowAsGreyDisparity(const cv::Mat& flow);

// A copy of image with a short stroke along the flow every 12 pixels.
cv::Mat visualizeFlowAsVectorField(const cv::Mat& flow, const cv::Mat& image);

// Direction as hue, length relative to a twentieth of the larger side as saturation and value (BGR).
cv::Mat visualizeFlowColorWheel(const cv::Mat& flow);

// The colour wheel of a 256 x 256 flow that points everywhere at the centre.
cv::Mat testColorWheel();

}  // namespace optical_flow
}  // namespace surround360
