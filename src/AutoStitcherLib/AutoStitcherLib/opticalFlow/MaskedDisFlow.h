// DIS optical flow that keeps the incoming flow where a motion mask says nothing moved. Used by the
// front end's video path of the DIS flow type.
#pragma once

#include <opencv2/core.hpp>

namespace ksv {
namespace flow_detail {

// Share of a still pixel's flow that comes from the incoming flow after each level.
constexpr float kStillKeep = 0.98f;

// Refines `flow` (the incoming flow, CV_32FC2 at the images' size, or anything else for none) from grey
// `from` to grey `to` with DIS preset MEDIUM, level by level, coarse to fine. After each level the result
// is the level's flow where `mask` (CV_8UC1) is non-zero, and 0.02 x level + 0.98 x incoming where it is 0.
void calcMaskedDisFlow(const cv::Mat& from, const cv::Mat& to, const cv::Mat& mask, cv::Mat& flow);

// The per-level rule above on whole fields; out may alias levelFlow.
void blendByMotion(const cv::Mat& levelFlow, const cv::Mat& incoming, const cv::Mat& mask, cv::Mat& out);

}  // namespace flow_detail
}  // namespace ksv
