/*
 * Checks PixFlow's stages against hand-worked numbers, OpenCV filters and a pixel-by-pixel
 * reference search, then runs the whole computeOpticalFlow driver on rendered wave textures. The
 * stage tests call members directly on a Search object: pyramid building on the half-size working
 * picture, the hint-dependent search box, patch error and the initial-flow search, the refinement
 * cost and its gradient, and low-alpha diffusion, plus the detail helpers for gradient planes and
 * final upscaling. Driver tests cover output size and type, tiny inputs, the hintless case, and
 * how a previous flow with its previous pictures holds the new flow where those pictures did not
 * change.
 */
#include "PixFlow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "flow_scene.h"

namespace {

using surround360::optical_flow::OpticalFlowInterface;
using Search = surround360::optical_flow::PixFlow<false, 20>;
using Low = surround360::optical_flow::PixFlow<false, 0>;

// Both variants get the same six constructor arguments, so any difference between their results
// comes from the template argument alone.
Search makeSearch() { return Search(0.9f, 0.001f, 0.01f, 0.01f, 0.5f, 0.5f); }
Low makeLow() { return Low(0.9f, 0.001f, 0.01f, 0.01f, 0.5f, 0.5f); }

// One pyramid expectation: the input size and the exact size of every level built from the
// half-size working picture.
struct PyramidCase {
  int cols;
  int rows;
  std::vector<cv::Size> levels;  // of the working picture (half the input)
};

// Gives gtest a readable parameter such as "60x1080", which PrintToStringParamName turns into the
// test name.
void PrintTo(const PyramidCase& c, std::ostream* os) { *os << c.cols << "x" << c.rows; }

class PyramidSizes : public ::testing::TestWithParam<PyramidCase> {};

// Each level is 0.9 times the previous one, rounded: 50, 45, 40.5 to 41, 36.9 to 37, 33, 30, 27,
// then 24.3 is below 25 and no level is added. A 24-wide working picture is already under 25, so
// it yields one level.
TEST_P(PyramidSizes, ShrinkByPointNineDownToTwentyFive) {
  const PyramidCase& c = GetParam();
  // Integer halving of the input gives the working size, e.g. 60 x 1080 to 30 x 540.
  const cv::Mat working(c.rows / 2, c.cols / 2, CV_32FC1, cv::Scalar(0.5f));
  const std::vector<cv::Mat> pyramid = makeSearch().buildPyramid(working);
  ASSERT_EQ(pyramid.size(), c.levels.size());
  for (size_t i = 0; i < pyramid.size(); ++i) EXPECT_EQ(pyramid[i].size(), c.levels[i]) << "level " << i;
  // Level 0 must share the working picture's buffer rather than hold a copy of it.
  EXPECT_EQ(pyramid[0].data, working.data);
}

INSTANTIATE_TEST_SUITE_P(
    BlenderStripsAndSquare, PyramidSizes,
    ::testing::Values(PyramidCase{60, 1080, {{30, 540}, {27, 486}}}, PyramidCase{48, 1080, {{24, 540}}},
                      PyramidCase{36, 1080, {{18, 540}}}, PyramidCase{30, 1080, {{15, 540}}},
                      PyramidCase{
                          100, 100, {{50, 50}, {45, 45}, {41, 41}, {37, 37}, {33, 33}, {30, 30}, {27, 27}}}),
    ::testing::PrintToStringParamName());

// The box is the set of displacements searched: RIGHT covers dx 0 to 5 and dy -1 to 1; LEFT covers
// dx -5 to 0; DOWN and UP are the same boxes turned. UNKNOWN gets an empty box.
TEST(PixFlowSearch, SearchBoxFollowsTheHint) {
  const Search flow = makeSearch();
  EXPECT_EQ(flow.computeSearchBox(OpticalFlowInterface::RIGHT), cv::Rect(0, -1, 6, 3));
  EXPECT_EQ(flow.computeSearchBox(OpticalFlowInterface::DOWN), cv::Rect(-1, 0, 3, 6));
  EXPECT_EQ(flow.computeSearchBox(OpticalFlowInterface::LEFT), cv::Rect(-5, -1, 6, 3));
  EXPECT_EQ(flow.computeSearchBox(OpticalFlowInterface::UP), cv::Rect(-1, -5, 3, 6));
  EXPECT_EQ(flow.computeSearchBox(OpticalFlowInterface::UNKNOWN), cv::Rect(0, 0, 0, 0));
  // A value outside the named hints also gets the empty box.
  EXPECT_EQ(flow.computeSearchBox(static_cast<OpticalFlowInterface::DirectionHint>(9)), cv::Rect(0, 0, 0, 0));
}

TEST(PixFlowSearch, PatchErrorByHand) {
  const Search flow = makeSearch();
  // Uniform planes make every pixel difference exactly 0.2, so the sums can be worked by hand.
  const cv::Mat I0(10, 10, CV_32FC1, cv::Scalar(0.5f));
  const cv::Mat I1(10, 10, CV_32FC1, cv::Scalar(0.3f));
  cv::Mat alpha0(10, 10, CV_32FC1, cv::Scalar(1.0f));
  const cv::Mat alpha1(10, 10, CV_32FC1, cv::Scalar(1.0f));
  // 25 differences of 0.2 over 25 alpha products: 0.2, times 1 + 5 / 5 for a displacement of (3, 4).
  EXPECT_NEAR(flow.computePatchError(I0, alpha0, 4, 4, I1, alpha1, 4, 4), 0.2f, 1e-6);
  // Same per-pixel error, now doubled by the distance factor for (3, 4).
  EXPECT_NEAR(flow.computePatchError(I0, alpha0, 4, 4, I1, alpha1, 7, 8), 0.4f, 1e-6);
  // At the corner only the 9 pixels inside I0 count; the I1 side repeats its border.
  EXPECT_NEAR(flow.computePatchError(I0, alpha0, 0, 0, I1, alpha1, 0, 0), 0.2f, 1e-6);
  // Half the alpha weight: the error doubles.
  alpha0.setTo(0.5f);
  EXPECT_NEAR(flow.computePatchError(I0, alpha0, 4, 4, I1, alpha1, 4, 4), 0.4f, 1e-6);
  // No alpha at all: no finite error.
  alpha0.setTo(0.0f);
  EXPECT_FALSE(std::isfinite(flow.computePatchError(I0, alpha0, 4, 4, I1, alpha1, 4, 4)));
}

// The box search written out pixel by pixel from its definition, as a reference for the row-wise one.
float referencePatchError(const cv::Mat& I0, const cv::Mat& a0, int x0, int y0, const cv::Mat& I1,
                          const cv::Mat& a1, int x1, int y1) {
  // D sums absolute differences and A sums alpha products over the 5 x 5 window; the error is
  // their ratio, so with A at 0 the result is not finite.
  float D = 0, A = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      const int xa = x0 + dx, ya = y0 + dy;
      // Window pixels outside I0 are skipped entirely, so a corner window counts only 9 of its 25
      // pixels.
      if (xa < 0 || ya < 0 || xa >= I0.cols || ya >= I0.rows) continue;
      // The I1 side is clamped to its border instead, so a displaced window always has a value to
      // compare.
      const int xb = std::min(std::max(x1 + dx, 0), I1.cols - 1);
      const int yb = std::min(std::max(y1 + dy, 0), I1.rows - 1);
      D += std::fabs(I0.at<float>(ya, xa) - I1.at<float>(yb, xb));
      A += a0.at<float>(ya, xa) * a1.at<float>(yb, xb);
    }
  }
  const float d = static_cast<float>(std::sqrt(double((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0))));
  // Larger displacements are penalised: distance 5 doubles the error, distance 0 leaves it
  // unchanged.
  return (D / A) * (1.0f + d / 5.0f);
}

// Reference for adjustInitialFlow: gain-match I1 to I0, then for each well-covered pixel try every
// displacement in the box and keep the best.
cv::Mat referenceInitialFlow(const cv::Mat& I0, const cv::Mat& I1, const cv::Mat& a0, const cv::Mat& a1,
                             cv::Rect box) {
  // Brightness sums weighted by both alphas; scaling I1 by s0 / s1 makes its weighted brightness
  // equal I0's before any matching.
  float s0 = 0, s1 = 0;
  for (int y = 0; y < I0.rows; ++y) {
    for (int x = 0; x < I0.cols; ++x) {
      s0 += I0.at<float>(y, x) * a0.at<float>(y, x) * a1.at<float>(y, x);
      s1 += I1.at<float>(y, x) * a0.at<float>(y, x) * a1.at<float>(y, x);
    }
  }
  const cv::Mat I1g = I1 * (s0 / s1);
  cv::Mat flow = cv::Mat::zeros(I0.size(), CV_32FC2);
  for (int y = 0; y < I0.rows; ++y) {
    for (int x = 0; x < I0.cols; ++x) {
      // Only pixels with alpha0 above 0.9 are searched; the rest keep zero flow. The negated test
      // also skips NaN alpha.
      if (!(a0.at<float>(y, x) > 0.9f)) continue;
      // The zero displacement starts as the best at 0.8 times its error, so another candidate must
      // be more than 20 % better to win.
      float best = 0.8f * referencePatchError(I0, a0, x, y, I1g, a1, x, y);
      cv::Point at(x, y);
      for (int dy = box.y; dy < box.y + box.height; ++dy) {
        for (int dx = box.x; dx < box.x + box.width; ++dx) {
          const int x1 = x + dx, y1 = y + dy;
          // Candidates whose target lies outside the picture are not tried.
          if (x1 < 0 || y1 < 0 || x1 >= I0.cols || y1 >= I0.rows) continue;
          const float e = referencePatchError(I0, a0, x, y, I1g, a1, x1, y1);
          // Strict comparison keeps the first minimum in row-then-column order when errors tie.
          if (e < best) {
            best = e;
            at = cv::Point(x1, y1);
          }
        }
      }
      flow.at<cv::Vec2f>(y, x) = cv::Vec2f(float(at.x - x), float(at.y - y));
    }
  }
  return flow;
}

TEST(PixFlowSearch, InitialFlowMatchesThePixelByPixelSearch) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> grey(0.0f, 1.0f);
  // Alpha 200 / 255 is about 0.78 and 230 / 255 about 0.90, so roughly half the pixels pass the
  // 0.9 threshold and both branches are exercised.
  std::uniform_int_distribution<int> alphaByte(200, 255);
  const Search flow = makeSearch();
  for (cv::Size size : {cv::Size(27, 40), cv::Size(13, 9), cv::Size(30, 31)}) {
    for (auto hint : {OpticalFlowInterface::RIGHT, OpticalFlowInterface::DOWN, OpticalFlowInterface::LEFT,
                      OpticalFlowInterface::UP}) {
      SCOPED_TRACE(::testing::Message() << size << " hint " << hint);
      cv::Mat I0(size, CV_32FC1), I1(size, CV_32FC1), a0(size, CV_32FC1), a1(size, CV_32FC1);
      for (cv::Mat* m : {&I0, &I1}) {
        for (float& v : cv::Mat_<float>(*m)) v = grey(rng);
      }
      for (cv::Mat* m : {&a0, &a1}) {
        for (float& v : cv::Mat_<float>(*m)) v = alphaByte(rng) / 255.0f;
      }
      // Blurring gives the patches structure that a displacement can actually match.
      cv::GaussianBlur(I0, I0, cv::Size(5, 5), 1.0);
      cv::GaussianBlur(I1, I1, cv::Size(5, 5), 1.0);
      cv::Mat result = cv::Mat::zeros(size, CV_32FC2);
      flow.adjustInitialFlow(I0, I1, a0, a1, result, hint);
      const cv::Mat expected = referenceInitialFlow(I0, I1, a0, a1, flow.computeSearchBox(hint));
      // Flow vectors are whole-pixel displacements, so the row-wise search must agree exactly, not
      // just closely.
      EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0.0);
      // Every vector lies in the box.
      const cv::Rect box = flow.computeSearchBox(hint);
      for (const cv::Vec2f& v : cv::Mat_<cv::Vec2f>(result)) {
        EXPECT_TRUE(box.contains(cv::Point(int(v[0]), int(v[1]))) || v == cv::Vec2f(0, 0));
      }
    }
  }
}

TEST(PixFlowSearch, ZeroDisplacementWinsUnlessBeatenByTwentyPercent) {
  // Identical planes: the zero displacement has error 0, and nothing beats 0.8 x 0.
  cv::Mat I0(30, 30, CV_32FC1);
  cv::randu(I0, 0.0f, 1.0f);
  const cv::Mat alpha(30, 30, CV_32FC1, cv::Scalar(1.0f));
  cv::Mat result = cv::Mat::zeros(30, 30, CV_32FC2);
  makeSearch().adjustInitialFlow(I0, I0, alpha, alpha, result, OpticalFlowInterface::LEFT);
  // reshape(1) turns the two-channel field into one channel, which countNonZero requires, so both
  // components are checked.
  EXPECT_EQ(cv::countNonZero(result.reshape(1) != 0), 0);
}

TEST(PixFlowRefinement, MatchCostAndGradientByHand) {
  const Search flow = makeSearch();
  // With I1's gradients zero, the mismatch is the Euclidean length of (0.3, 0.4), namely 0.5, not
  // their sum 0.7.
  const cv::Mat I0x(8, 10, CV_32FC1, cv::Scalar(0.3f));
  const cv::Mat I0y(8, 10, CV_32FC1, cv::Scalar(0.4f));
  const cv::Mat zero = cv::Mat::zeros(8, 10, CV_32FC1);
  // Gradient mismatch 0.5, pull 0.001 x |(1, -2)|, length 0.01 x 2 / 10 + 0.01 x 1 / 10.
  EXPECT_NEAR(flow.computeCost(I0x, I0y, zero, zero, 2, 2, cv::Vec2f(1, -2), cv::Vec2f(0, 0)),
              0.5 + 0.001 * std::sqrt(5.0) + 0.003, 1e-6);
  // A target position beyond the border is clamped to W - 2 (or H - 2), where I1x is 0.8 here.
  cv::Mat ramp(8, 10, CV_32FC1);
  for (int x = 0; x < 10; ++x) ramp.col(x).setTo(0.1f * x);
  const float far = flow.computeCost(I0x, zero, ramp, zero, 2, 2, cv::Vec2f(50, 0), cv::Vec2f(50, 0));
  // Flow equals the previous flow here, so the pull term vanishes and only 0.5 plus the length
  // term 0.01 x 50 / 10 = 0.05 remain.
  EXPECT_NEAR(far, std::fabs(0.3 - 0.8) + 0.01 * 50 / 10, 1e-5);

  // I1x = 0.1 x: moving right by 0.001 lowers the mismatch |0.3 - 0.2| by 0.0001 and adds
  // 0.001 x 0.001 of pull and 0.01 x 0.001 / 10 of length: gx = -0.098; moving down changes nothing
  // but the pull and length terms: gy = 0.002.
  const cv::Mat flowField = cv::Mat::zeros(8, 10, CV_32FC2);
  const float c = flow.computeCost(I0x, zero, ramp, zero, 2, 2, cv::Vec2f(0, 0), cv::Vec2f(0, 0));
  // At x = 2 the ramp is 0.2, so the mismatch is 0.3 - 0.2 = 0.1 with no pull or length.
  EXPECT_NEAR(c, 0.1, 1e-6);
  const cv::Vec2f g = flow.errorGradient(zero, I0x, zero, ramp, zero, 2, 2, flowField, flowField, c);
  // Tolerances are loose because the gradient is taken from small steps of the cost, not exactly.
  EXPECT_NEAR(g[0], -0.098, 2e-3);
  EXPECT_NEAR(g[1], 0.002, 2e-3);
}

// Left half zero and right half (4, -2) give a sharp edge that the 15 x 15 blur visibly spreads.
TEST(PixFlowRefinement, DiffusionBlendsTowardTheSmoothedFieldByAlpha) {
  cv::Mat flow(40, 40, CV_32FC2, cv::Scalar(0, 0));
  flow(cv::Rect(20, 0, 20, 40)).setTo(cv::Scalar(4.0, -2.0));
  cv::Mat smoothed;
  cv::GaussianBlur(flow, smoothed, cv::Size(15, 15), 8.0, 8.0, cv::BORDER_REFLECT_101);
  cv::Mat alpha0(40, 40, CV_32FC1, cv::Scalar(1.0f));
  const cv::Mat alpha1(40, 40, CV_32FC1, cv::Scalar(1.0f));
  // With alpha1 at 1 everywhere, alpha0 sets the blend: 0 in rows 0 to 9, 0.5 in rows 10 to 19, 1
  // below.
  alpha0(cv::Rect(0, 0, 40, 10)).setTo(0.0f);
  alpha0(cv::Rect(0, 10, 40, 10)).setTo(0.5f);

  cv::Mat result = flow.clone();
  makeSearch().lowAlphaFlowDiffusion(alpha0, alpha1, result);
  EXPECT_LE(cv::norm(result(cv::Rect(0, 0, 40, 10)), smoothed(cv::Rect(0, 0, 40, 10)), cv::NORM_INF), 1e-5);
  const cv::Mat half = 0.5 * flow(cv::Rect(0, 10, 40, 10)) + 0.5 * smoothed(cv::Rect(0, 10, 40, 10));
  EXPECT_LE(cv::norm(result(cv::Rect(0, 10, 40, 10)), half, cv::NORM_INF), 1e-5);
  // Where alpha is 1 the flow must come back bit for bit unchanged.
  EXPECT_EQ(cv::norm(result(cv::Rect(0, 20, 40, 20)), flow(cv::Rect(0, 20, 40, 20)), cv::NORM_INF), 0.0);
}

// Expected gradients are central differences (Sobel with kernel size 1, border replicated)
// followed by a 3 x 3 Gaussian of sigma 0.5; sizes down to one column test the borders.
TEST(PixFlowRefinement, GradientPlanesMatchOpenCvFilters) {
  for (cv::Size size : {cv::Size(27, 486), cv::Size(30, 31), cv::Size(2, 3), cv::Size(1, 5)}) {
    SCOPED_TRACE(size);
    cv::Mat plane(size, CV_32FC1);
    cv::randu(plane, 0.0f, 1.0f);
    cv::Mat gxy, g[2];
    surround360::optical_flow::detail::gradientPlanes(plane, gxy);
    cv::split(gxy, g);
    for (int d = 0; d < 2; ++d) {
      cv::Mat expected;
      cv::Sobel(plane, expected, CV_32F, d == 0 ? 1 : 0, d == 0 ? 0 : 1, 1, 1.0, 0.0, cv::BORDER_REPLICATE);
      cv::GaussianBlur(expected, expected, cv::Size(3, 3), 0.5, 0.5, cv::BORDER_REFLECT_101);
      EXPECT_LE(cv::norm(g[d], expected, cv::NORM_INF), 1e-6);
    }
  }
}

// Targets need not be exactly twice the source (61 x 101 from 30 x 50); the reference is bilinear
// resize, scaling the vectors by 2, then a 3 x 3 Gaussian of sigma 1.
TEST(PixFlowRefinement, FinalUpscaleMatchesOpenCvResizeAndBlur) {
  const cv::Size cases[][2] = {
      {{30, 540}, {60, 1080}}, {{30, 50}, {61, 101}}, {{3, 4}, {5, 9}}, {{1, 1}, {2, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c[0] << " to " << c[1]);
    cv::Mat flow(c[0], CV_32FC2);
    cv::randu(flow, -4.0f, 4.0f);
    cv::Mat expected;
    cv::resize(flow, expected, c[1], 0, 0, cv::INTER_LINEAR);
    expected *= 2.0f;
    cv::GaussianBlur(expected, expected, cv::Size(3, 3), 1.0, 1.0, cv::BORDER_REFLECT_101);
    cv::Mat actual;
    surround360::optical_flow::detail::upscaleAndSmooth(flow, c[1], 2.0f, actual);
    ASSERT_EQ(actual.size(), c[1]);
    EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), 1e-4);
  }
}

// render takes rows before columns, so these are 60 wide and 400 tall; I1 is rendered so that the
// true flow is -3 in x. The interior keeps a 10-pixel side margin and 40 rows top and bottom.
class PixFlowDriver : public ::testing::Test {
 protected:
  const ksv::test::WaveTexture texture{17};
  const cv::Mat I0 = texture.render(400, 60, 0, 0, 4);
  const cv::Mat I1 = texture.render(400, 60, 3.0f, 0, 4);
  const cv::Rect interior{10, 40, 40, 320};
};

TEST_F(PixFlowDriver, ResultHasTheFirstPictureSizeWhateverTheFlowHeld) {
  // The flow's old size and 8-bit type must be replaced, not reused.
  cv::Mat flow(3, 3, CV_8UC1, cv::Scalar(7));
  // Odd sizes do not halve exactly, yet the result must be full size.
  const cv::Mat I0odd = texture.render(101, 61, 0, 0, 4);
  const cv::Mat I1odd = texture.render(101, 61, 1, 0, 4);
  makeSearch().computeOpticalFlow(I0odd, I1odd, cv::Mat(), cv::Mat(), cv::Mat(), flow,
                                  OpticalFlowInterface::LEFT);
  EXPECT_EQ(flow.type(), CV_32FC2);
  EXPECT_EQ(flow.size(), cv::Size(61, 101));
}

TEST_F(PixFlowDriver, PicturesTooSmallToMatchGiveAZeroFlowOfTheirSize) {
  // At half size these are narrower or shorter than the 2 x 2 the cost samples.
  for (const cv::Size size :
       {cv::Size(1, 40), cv::Size(2, 40), cv::Size(3, 40), cv::Size(40, 3), cv::Size(1, 1)}) {
    SCOPED_TRACE(size);
    cv::Mat a(size, CV_8UC4), b(size, CV_8UC4);
    cv::randu(a, 0, 255);
    cv::randu(b, 0, 255);
    // Filled with ones so that a zeroed result proves the output was written.
    cv::Mat flow = cv::Mat::ones(5, 5, CV_32FC2);
    makeSearch().computeOpticalFlow(a, b, cv::Mat(), cv::Mat(), cv::Mat(), flow, OpticalFlowInterface::LEFT);
    ASSERT_EQ(flow.size(), size);
    ASSERT_EQ(flow.type(), CV_32FC2);
    EXPECT_EQ(cv::countNonZero(flow.reshape(1)), 0);
  }
}

// With no hint the search box is empty, so the Search variant must match the Low variant exactly,
// even when that one is given a hint.
TEST_F(PixFlowDriver, WithoutHintTheSearchVariantEqualsTheLowVariant) {
  cv::Mat a, b;
  makeSearch().computeOpticalFlow(I0, I1, cv::Mat(), cv::Mat(), cv::Mat(), a, OpticalFlowInterface::UNKNOWN);
  makeLow().computeOpticalFlow(I0, I1, cv::Mat(), cv::Mat(), cv::Mat(), b, OpticalFlowInterface::LEFT);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

TEST_F(PixFlowDriver, UnchangedPicturesKeepSeventyPercentOfThePreviousFlow) {
  // Previous flow zero and the same pictures as before: every level keeps 70 % of zero, so the
  // result reaches at most about 30 % of the true 3-pixel displacement.
  cv::Mat withZero;
  const cv::Mat zero = cv::Mat::zeros(I0.size(), CV_32FC2);
  makeSearch().computeOpticalFlow(I0, I1, zero, I0, I1, withZero, OpticalFlowInterface::LEFT);
  const cv::Scalar pulled = cv::mean(withZero(interior));
  // Bounds are -1.05 and -0.45, i.e. 35 % and 15 % of the true -3.
  EXPECT_GT(pulled[0], -0.35 * 3.0);
  EXPECT_LT(pulled[0], -0.15 * 3.0);

  // Previous flow already right: it stays right.
  cv::Mat withTruth;
  // A previous flow equal to the true -3 everywhere.
  const cv::Mat truth(I0.size(), CV_32FC2, cv::Scalar(-3.0, 0.0));
  makeSearch().computeOpticalFlow(I0, I1, truth, I0, I1, withTruth, OpticalFlowInterface::LEFT);
  EXPECT_NEAR(cv::mean(withTruth(interior))[0], -3.0, 0.1);
}

TEST_F(PixFlowDriver, ChangedRegionFollowsTheNewPictures) {
  // The previous pictures differ from the current ones in the upper half only: there the new flow
  // stands alone, while the unchanged lower half is held near the (zero) previous flow.
  cv::Mat previous0 = I0.clone();
  cv::Mat previous1 = I1.clone();
  const cv::Mat other = ksv::test::WaveTexture(23).render(400, 60, 0, 0, 4);
  // Rows 0 to 199 of both previous pictures are replaced by a different texture, so only the lower
  // half counts as unchanged.
  other(cv::Rect(0, 0, 60, 200)).copyTo(previous0(cv::Rect(0, 0, 60, 200)));
  other(cv::Rect(0, 0, 60, 200)).copyTo(previous1(cv::Rect(0, 0, 60, 200)));
  cv::Mat flow;
  const cv::Mat zero = cv::Mat::zeros(I0.size(), CV_32FC2);
  makeSearch().computeOpticalFlow(I0, I1, zero, previous0, previous1, flow, OpticalFlowInterface::LEFT);
  // Rows 30 to 169 lie in the changed half and must reach the true -3.
  EXPECT_NEAR(cv::mean(flow(cv::Rect(10, 30, 40, 140)))[0], -3.0, 0.15);
  // Rows 240 to 379 lie in the unchanged half and must stay held toward zero, above 35 % of -3.
  EXPECT_GT(cv::mean(flow(cv::Rect(10, 240, 40, 140)))[0], -0.35 * 3.0);
}

}  // namespace
