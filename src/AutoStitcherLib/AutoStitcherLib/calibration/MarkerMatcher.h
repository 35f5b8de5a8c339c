// Point correspondences between two small grey images of the same part of the scene (one virtual
// view rendered from two lenses): mutual nearest-neighbour matches of two detectors' descriptors,
// then an angle consensus, a RANSAC homography and a patch correlation test remove outliers.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <vector>

namespace ksv {

class MarkerMatcher {
 public:
  // Makes both detectors and the descriptor matcher; throws cv::Exception when OpenCV cannot.
  MarkerMatcher();

  void setFeatureType(int type) { featureType = type; }
  void setRotFilter(int on) { rotFilter = on; }

  // Matches the whole of A with the whole of B; never throws. Pairs are entry j of both lists.
  void match(const cv::Mat& imageA, const cv::Mat& imageB, std::vector<cv::Point2f>& pointsA,
             std::vector<cv::Point2f>& pointsB);
  int featureMatcher(const cv::Mat& imageA, const cv::Mat& imageB, std::vector<cv::Point2f>& pointsA,
                     std::vector<cv::Point2f>& pointsB);
  // The pipeline on region A of image A and region B of image B; appends to the lists; 1, or 0
  // when something failed.
  int featureMatcher(const cv::Mat& imageA, const cv::Mat& imageB, const cv::Rect& regionA,
                     const cv::Rect& regionB, std::vector<cv::Point2f>& pointsA,
                     std::vector<cv::Point2f>& pointsB);

  void getMatchPoints(const cv::Mat& descriptorsA, const cv::Mat& descriptorsB,
                      const std::vector<cv::KeyPoint>& keypointsA,
                      const std::vector<cv::KeyPoint>& keypointsB, std::vector<cv::Point2f>& pointsA,
                      std::vector<cv::Point2f>& pointsB);
  static void filterPoints2(std::vector<cv::Point2f>& pointsA, std::vector<cv::Point2f>& pointsB);
  static void filterHomography(std::vector<cv::Point2f>& pointsA, std::vector<cv::Point2f>& pointsB);
  static void filterMatchPoints(const cv::Mat& imageA, const cv::Mat& imageB,
                                std::vector<cv::Point2f>& pointsA, std::vector<cv::Point2f>& pointsB);

  int featureType = 0;
  int rotFilter = 0;

 private:
  cv::Ptr<cv::Feature2D> akaze_;
  cv::Ptr<cv::Feature2D> second_;
  cv::Ptr<cv::DescriptorMatcher> descriptorMatcher_;
};

}  // namespace ksv
