#include "MaskedDisFlow.h"

#include <algorithm>
#include <cmath>
#include <opencv2/video/tracking.hpp>

namespace ksv {
namespace flow_detail {

namespace {

// The coarsest pyramid scale DIS picks for an image of this size and patch size; going finer level by
// level from here reproduces its own coarse-to-fine walk.
int disCoarsestScale(const cv::Size& size, int patchSize) {
  const int bySearch =
      static_cast<int>(std::log(std::max(size.width, size.height) / (4.0 * patchSize)) / std::log(2.0) + 0.5);
  const int byPatch =
      static_cast<int>(std::log(std::min(size.width, size.height) / patchSize) / std::log(2.0));
  return std::min(bySearch, byPatch);
}

}  // namespace

void blendByMotion(const cv::Mat& levelFlow, const cv::Mat& incoming, const cv::Mat& mask, cv::Mat& out) {
  out.create(levelFlow.size(), CV_32FC2);
  for (int y = 0; y < levelFlow.rows; ++y) {
    const cv::Vec2f* n = levelFlow.ptr<cv::Vec2f>(y);
    const cv::Vec2f* in = incoming.ptr<cv::Vec2f>(y);
    const uchar* m = mask.ptr<uchar>(y);
    cv::Vec2f* o = out.ptr<cv::Vec2f>(y);
    for (int x = 0; x < levelFlow.cols; ++x) {
      o[x] = m[x] != 0 ? n[x] : (1.0f - kStillKeep) * n[x] + kStillKeep * in[x];
    }
  }
}

void calcMaskedDisFlow(const cv::Mat& from, const cv::Mat& to, const cv::Mat& mask, cv::Mat& flow) {
  cv::Mat incoming;
  if (flow.size() == from.size() && flow.type() == CV_32FC2) {
    incoming = flow.clone();
  } else {
    incoming = cv::Mat::zeros(from.size(), CV_32FC2);
  }

  cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  const int finest = dis->getFinestScale();
  const int coarsest = std::max(disCoarsestScale(from.size(), dis->getPatchSize()), finest);

  cv::Mat current = incoming.clone();
  for (int scale = coarsest; scale >= finest; --scale) {
    dis->setFinestScale(scale);
    // DIS takes a flow of the images' size and type as its starting point.
    cv::Mat levelFlow = current.clone();
    dis->calc(from, to, levelFlow);
    blendByMotion(levelFlow, incoming, mask, current);
  }
  flow = current;
}

}  // namespace flow_detail
}  // namespace ksv
