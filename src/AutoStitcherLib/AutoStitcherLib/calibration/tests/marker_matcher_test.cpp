// Matching two renderings of one view, and the three outlier filters on hand-made pairs.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "MarkerMatcher.h"
#include "scene_generator.h"

namespace {

using namespace ksv;
using namespace ksv::test;

// Crops a grey patch from a 1600 × 800 rendering at (500, 150). width + 500 must stay within 1600
// and height + 150 within 800, so 400 × 480 reaches 900 × 630.
cv::Mat texturedGrey(int width, int height) {
  cv::Mat pano = renderTruth(Scene::procedural(), 1600, 800), grey;
  cv::cvtColor(pano(cv::Rect(500, 150, width, height)), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// Multiplies in homogeneous coordinates, then divides by the third coordinate.
cv::Point2d apply(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1);
  return {q[0] / q[2], q[1] / q[2]};
}

// h acts on full-picture coordinates while both views are cropped at o, so a crop point p must
// match h(p + o) - o in the warped crop, within 1 px.
TEST(MarkerMatcher, PairsOfTwoRenderingsFollowTheirKnownHomography) {
  const cv::Point2d o(80, 80);
  const cv::Mat source = texturedGrey(400, 480);
  // A few degrees of turn, a little zoom, a shift and a touch of perspective.
  const double c = std::cos(3 * CV_PI / 180) * 1.03, s = std::sin(3 * CV_PI / 180) * 1.03;
  const cv::Matx33d h(c, -s, 14, s, c, -18, 2e-5, -1e-5, 1);
  cv::Mat warped;
  cv::warpPerspective(source, warped, h, source.size(), cv::INTER_LINEAR);
  const cv::Rect view(int(o.x), int(o.y), 240, 320);
  const cv::Mat a = source(view).clone(), b = warped(view).clone();

  MarkerMatcher matcher;
  std::vector<cv::Point2f> pa, pb;
  matcher.match(a, b, pa, pb);
  ASSERT_EQ(pa.size(), pb.size());
  EXPECT_GE(pa.size(), 15u);
  for (size_t j = 0; j < pa.size(); ++j) {
    const cv::Point2d expected = apply(h, cv::Point2d(pa[j]) + o) - o;
    EXPECT_LT(cv::norm(expected - cv::Point2d(pb[j])), 1.0) << "pair " << j << " at " << pa[j];
  }
}

TEST(MarkerMatcher, FeaturelessViewsGiveNoPairs) {
  MarkerMatcher matcher;
  std::vector<cv::Point2f> pa{{1, 1}}, pb{{1, 1}};
  const cv::Mat black = cv::Mat::zeros(320, 240, CV_8UC1);
  matcher.match(black, black, pa, pb);
  EXPECT_TRUE(pa.empty() && pb.empty());
  matcher.match(cv::Mat(), black, pa, pb);  // refused by OpenCV inside, caught
  EXPECT_TRUE(pa.empty() && pb.empty());
}

TEST(MarkerMatcher, AngleConsensusKeepsTheCommonDisplacement) {
  std::vector<cv::Point2f> a, b;
  for (int j = 0; j < 20; ++j) {
    a.emplace_back(10.f + 9 * j, 30.f + 11 * j);
    b.push_back(a.back());  // identical points survive all eight passes
  }
  const std::vector<cv::Point2f> inliers = a;
  for (const cv::Point2f d : {cv::Point2f(0, 60), cv::Point2f(-50, 0), cv::Point2f(40, 40)}) {
    a.emplace_back(100, 100);
    b.push_back(a.back() + d);
  }
  // Only pairs sharing the common zero displacement survive. Comparing whole vectors also checks
  // that their order is kept.
  MarkerMatcher::filterPoints2(a, b);
  EXPECT_EQ(inliers, a);
  EXPECT_EQ(inliers, b);
}

TEST(MarkerMatcher, HomographyFilterNeedsSevenPairs) {
  for (int n : {6, 7, 12}) {
    SCOPED_TRACE(n);
    std::vector<cv::Point2f> a, b;
    for (int j = 0; j < n; ++j) {
      // x cycles through four columns so the points are not collinear. The pure shift of (5, -3)
      // fits a homography exactly, so seven or more pairs are all kept and six are all dropped.
      a.emplace_back(20.f + 37 * (j % 4), 15.f + 41 * j);
      b.emplace_back(a.back().x + 5, a.back().y - 3);
    }
    MarkerMatcher::filterHomography(a, b);
    EXPECT_EQ(n < 7 ? 0u : size_t(n), a.size());
    EXPECT_EQ(a.size(), b.size());
  }
}

TEST(MarkerMatcher, PatchTestKeepsPairsWhosePatchesLieInside) {
  const cv::Mat image = texturedGrey(240, 320);
  struct Case {
    cv::Point2f p;
    bool kept;
  };
  // A 50 x 50 patch starts at trunc(x - 25), truncation going towards zero.
  const Case cases[] = {{{24.5f, 100}, true},   {{23.9f, 100}, false}, {{215.9f, 100}, true},
                        {{216.0f, 100}, false}, {{100, 295.9f}, true}, {{100, 296.0f}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.p);
    std::vector<cv::Point2f> a{c.p}, b{c.p};
    MarkerMatcher::filterMatchPoints(image, image, a, b);
    EXPECT_EQ(c.kept ? 1u : 0u, a.size());
  }
  // A patch compared with an unrelated one fails the correlation.
  std::vector<cv::Point2f> a{{60, 60}}, b{{60, 60}};
  cv::Mat other = image.clone();
  // Noise replaces the texture, so the patch at (60, 60) has nothing to correlate with.
  cv::randu(other, 0, 255);
  MarkerMatcher::filterMatchPoints(image, other, a, b);
  EXPECT_TRUE(a.empty());
}

}  // namespace
