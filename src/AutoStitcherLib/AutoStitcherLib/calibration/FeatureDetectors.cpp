#include "FeatureDetectors.h"

namespace ksv {

cv::Ptr<cv::Feature2D> createFeatureDetector(FeatureKind kind) {
  switch (kind) {
    case FeatureKind::Akaze:
      return cv::AKAZE::create(cv::AKAZE::DESCRIPTOR_MLDB, 0, 3, 0.001f, 4, 4, cv::KAZE::DIFF_PM_G2);
    case FeatureKind::Sift:
      // OpenCV's defaults: every keypoint, three layers per octave, the usual contrast and edge
      // thresholds; orientation is always computed.
      return cv::SIFT::create(0, 3, 0.04, 10, 1.6);
  }
  return {};
}

}  // namespace ksv
