/*
 * Finds pairs of matching points between two grey images, with pair j stored as entry j of both
 * lists. Each detector's keypoints and descriptors are cross-checked in getMatchPoints, and the
 * pairs from both detectors are pooled into one list. While rotFilter is 0, that pool goes through
 * eight angle-consensus passes and a RANSAC homography. Every pool then goes through a
 * patch-correlation test. Finally the survivors are shifted from region coordinates back into
 * whole-image coordinates.
 */
#include "MarkerMatcher.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "FeatureDetectors.h"

namespace ksv {
namespace {

// Side of the square patch compared around each point; filterMatchPoints offsets by 25, half of
// it, to centre the patch on the point.
constexpr int kPatch = 50;
// Threshold on the normalised cross-correlation score of the two patches; a pair scoring below it
// is dropped.
constexpr float kMinCorrelation = 0.9f;

// Keeps the entries j whose keep[j] is set, in their original order. keep must cover every index
// of a, and b must be at least as long as a.
void keepFlagged(std::vector<cv::Point2f>& a, std::vector<cv::Point2f>& b, const std::vector<bool>& keep) {
  std::vector<cv::Point2f> ka, kb;
  for (size_t j = 0; j < a.size(); ++j)
    if (keep[j]) {
      ka.push_back(a[j]);
      kb.push_back(b[j]);
    }
  a.swap(ka);
  b.swap(kb);
}

// Rounds the direction of a - b - (dx, dy) to a whole degree and keeps pairs within 4 degrees,
// measured around the circle, of the most common degree. Adding 360.5 before fmod maps negative
// angles into 0..360 and makes truncation round to nearest. For example, a=(300,100), b=(90,100),
// dx=220 gives vector (-10,0), then 180 + 360.5 = 540.5, fmod gives 180.5, kept as 180.
void angleConsensus(std::vector<cv::Point2f>& a, std::vector<cv::Point2f>& b, float dx, float dy) {
  const size_t n = std::min(a.size(), b.size());
  a.resize(n);
  b.resize(n);
  std::vector<int> angle(n);
  int histogram[360] = {};
  for (size_t j = 0; j < n; ++j) {
    const float deg = std::fmod(
        std::atan2(a[j].y - b[j].y - dy, a[j].x - b[j].x - dx) * 180.0f / 3.1415927f + 360.5f, 360.0f);
    // A NaN coordinate makes deg non-finite; such pairs are counted in bin 0 rather than indexing
    // out of range.
    int whole = std::isfinite(deg) ? static_cast<int>(deg) : 0;
    whole = std::min(359, std::max(0, whole));
    angle[j] = whole;
    ++histogram[whole];
  }
  // On a tie, the lowest degree wins, because only a strictly larger count replaces the mode.
  int mode = 0;
  for (int k = 1; k < 360; ++k)
    if (histogram[k] > histogram[mode]) mode = k;
  std::vector<bool> keep(a.size(), false);
  for (size_t j = 0; j < n; ++j) {
    int d = std::abs(angle[j] - mode);
    // Circular distance: angles 359 and 1 give 358, folded to 2, so both sit within 4 degrees of
    // each other.
    if (d > 180) d = 360 - d;
    keep[j] = d <= 4;
  }
  keepFlagged(a, b, keep);
}

}  // namespace

// Builds the AKAZE and SIFT detectors and a brute-force descriptor matcher; every matcher holds
// its own instances.
MarkerMatcher::MarkerMatcher()
    : akaze_(createFeatureDetector(FeatureKind::Akaze)),
      second_(createFeatureDetector(FeatureKind::Sift)),
      descriptorMatcher_(cv::DescriptorMatcher::create("BruteForce")) {}

void MarkerMatcher::match(const cv::Mat& imageA, const cv::Mat& imageB, std::vector<cv::Point2f>& pointsA,
                          std::vector<cv::Point2f>& pointsB) {
  pointsA.clear();
  pointsB.clear();
  // Exceptions are swallowed, and the lists keep whatever was appended before the failure.
  try {
    featureMatcher(imageA, imageB, pointsA, pointsB);
  } catch (...) {
  }
}

int MarkerMatcher::featureMatcher(const cv::Mat& imageA, const cv::Mat& imageB,
                                  std::vector<cv::Point2f>& pointsA, std::vector<cv::Point2f>& pointsB) {
  pointsA.clear();
  pointsB.clear();
  // Region A's rectangle is also used as region B. If image B is smaller, the cut throws inside
  // the inner overload, which returns 0. That 0 is ignored here, and this overload still returns
  // 1.
  const cv::Rect whole(0, 0, imageA.cols, imageA.rows);
  featureMatcher(imageA, imageB, whole, whole, pointsA, pointsB);
  return 1;
}

int MarkerMatcher::featureMatcher(const cv::Mat& imageA, const cv::Mat& imageB, const cv::Rect& regionA,
                                  const cv::Rect& regionB, std::vector<cv::Point2f>& pointsA,
                                  std::vector<cv::Point2f>& pointsB) {
  try {
    const cv::Mat a = imageA(regionA);
    const cv::Mat b = imageB(regionB);
    std::vector<cv::Point2f> pa, pb;
    // Descriptors are matched only within one detector's output, because AKAZE and SIFT
    // descriptors are not comparable. The pairs found by each detector are appended to the same
    // pool.
    for (const auto& detector : {akaze_, second_}) {
      std::vector<cv::KeyPoint> ka, kb;
      cv::Mat da, db;
      detector->detectAndCompute(a, cv::noArray(), ka, da);
      detector->detectAndCompute(b, cv::noArray(), kb, db);
      getMatchPoints(da, db, ka, kb, pa, pb);
    }
    // Any nonzero rotFilter skips the angle and homography filters; the correlation test always
    // runs.
    if (rotFilter == 0) {
      filterPoints2(pa, pb);
      filterHomography(pa, pb);
    }
    filterMatchPoints(a, b, pa, pb);
    // A pool with fewer than two survivors appends nothing at all.
    if (pa.size() >= 2) {
      for (size_t j = 0; j < pa.size(); ++j) {
        pointsA.emplace_back(pa[j].x + regionA.x, pa[j].y + regionA.y);
        pointsB.emplace_back(pb[j].x + regionB.x, pb[j].y + regionB.y);
      }
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

// Mutual nearest neighbours: the match a→b is kept only when b's best match back in A is a. Pairs
// are appended to the lists, not written over them.
void MarkerMatcher::getMatchPoints(const cv::Mat& descriptorsA, const cv::Mat& descriptorsB,
                                   const std::vector<cv::KeyPoint>& keypointsA,
                                   const std::vector<cv::KeyPoint>& keypointsB,
                                   std::vector<cv::Point2f>& pointsA, std::vector<cv::Point2f>& pointsB) {
  if (keypointsA.empty() || keypointsB.empty()) return;
  try {
    std::vector<cv::DMatch> ab, ba;
    descriptorMatcher_->match(descriptorsA, descriptorsB, ab);
    descriptorMatcher_->match(descriptorsB, descriptorsA, ba);
    for (const cv::DMatch& m : ab) {
      const int a = m.queryIdx, b = m.trainIdx;
      // Checks indices against both match lists and both keypoint lists before indexing, so a
      // malformed match is skipped rather than read out of range.
      if (b < 0 || b >= static_cast<int>(ba.size())) continue;
      if (ba[b].trainIdx != a) continue;
      if (a < 0 || a >= static_cast<int>(keypointsA.size()) || b >= static_cast<int>(keypointsB.size()))
        continue;
      pointsA.push_back(keypointsA[a].pt);
      pointsB.push_back(keypointsB[b].pt);
    }
  } catch (...) {
  }
}

// Runs the eight passes in turn, each on what the previous one kept, so the effect is cumulative.
// Each pass expects the vector a - b to point along the offset; the offsets are ±220 and ±200 on
// each axis.
void MarkerMatcher::filterPoints2(std::vector<cv::Point2f>& pointsA, std::vector<cv::Point2f>& pointsB) {
  static const float offsets[8][2] = {{220, 0}, {-220, 0}, {0, 220}, {0, -220},
                                      {200, 0}, {-200, 0}, {0, 200}, {0, -200}};
  try {
    for (const auto& o : offsets) angleConsensus(pointsA, pointsB, o[0], o[1]);
  } catch (...) {
  }
}

// The inputs are swapped out first, so with fewer than seven pairs, or lists of unequal length,
// both lists end up empty rather than unchanged.
void MarkerMatcher::filterHomography(std::vector<cv::Point2f>& pointsA, std::vector<cv::Point2f>& pointsB) {
  std::vector<cv::Point2f> a, b;
  a.swap(pointsA);
  b.swap(pointsB);
  if (a.size() < 7 || b.size() != a.size()) return;
  std::vector<unsigned char> inliers;
  // RANSAC with a 3-pixel reprojection threshold; a nonzero mask entry marks an inlier.
  cv::findHomography(a, b, cv::RANSAC, 3.0, inliers);
  for (size_t j = 0; j < a.size() && j < inliers.size(); ++j)
    if (inliers[j] != 0) {
      pointsA.push_back(a[j]);
      pointsB.push_back(b[j]);
    }
}

// The two patches are the same size, so matchTemplate yields a single score. Points whose patch
// would cross an image border, and non-finite points, are dropped.
void MarkerMatcher::filterMatchPoints(const cv::Mat& imageA, const cv::Mat& imageB,
                                      std::vector<cv::Point2f>& pointsA, std::vector<cv::Point2f>& pointsB) {
  try {
    std::vector<bool> keep(pointsA.size(), false);
    cv::Mat result;
    for (size_t j = 0; j < pointsA.size() && j < pointsB.size(); ++j) {
      const cv::Point2f a = pointsA[j], b = pointsB[j];
      if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) continue;
      // For a point at (30.7, 40.2), the patch corner is (int(5.7), int(15.2)) = (5, 15).
      const cv::Rect pa(static_cast<int>(a.x - 25), static_cast<int>(a.y - 25), kPatch, kPatch);
      const cv::Rect pb(static_cast<int>(b.x - 25), static_cast<int>(b.y - 25), kPatch, kPatch);
      auto inside = [](const cv::Rect& r, const cv::Mat& m) {
        return r.x >= 0 && r.y >= 0 && r.x + kPatch <= m.cols && r.y + kPatch <= m.rows;
      };
      if (!inside(pa, imageA) || !inside(pb, imageB)) continue;
      cv::matchTemplate(imageA(pa), imageB(pb), result, cv::TM_CCORR_NORMED);
      const float value = result.at<float>(0, 0);
      keep[j] = value >= kMinCorrelation;
    }
    // Works on copies and swaps them in only at the end, so an exception leaves the input lists
    // untouched. b is resized to a's length so that keepFlagged can index it.
    std::vector<cv::Point2f> a = pointsA, b = pointsB;
    b.resize(a.size());
    keepFlagged(a, b, keep);
    pointsA.swap(a);
    pointsB.swap(b);
  } catch (...) {
  }
}

}  // namespace ksv
