// Detectors of the marker matcher, made in one place. The second detector is SIFT: the blob
// detector the matcher was tuned with is not part of the OpenCV we build on, and SIFT's float
// descriptors go through the same Euclidean brute-force matching and the same filters.
#pragma once

#include <opencv2/features2d.hpp>

namespace ksv {

enum class FeatureKind { Akaze, Sift };

// The detector of that kind with the matcher's settings. Throws cv::Exception when OpenCV cannot
// make it; callers make detectors where such a failure is handled.
cv::Ptr<cv::Feature2D> createFeatureDetector(FeatureKind kind);

}  // namespace ksv
