/*
 * Exercises the novel-view generator and its helpers. The algorithm name is looked up only when
 * prepare runs, after the pictures are copied. The prepared flows are handed out as buffers shared
 * with the generator. The remap, combine and lazy-rendering helpers are traced on tiny pictures
 * whose output pixels are worked out by hand. Pictures come from the wave texture, whose shifted
 * renders carry a known flow.
 */
#include <gtest/gtest.h>

#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "NovelView.h"
#include "flow_scene.h"

namespace {

using surround360::optical_flow::LazyNovelViewBuffer;
using surround360::optical_flow::NovelViewGenerator;
using surround360::optical_flow::NovelViewGeneratorAsymmetricFlow;
namespace util = surround360::optical_flow::NovelViewUtil;

TEST(NovelViewGenerator, UnknownAlgorithmNameThrowsAfterCopyingThePictures) {
  const cv::Mat image(30, 30, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  // The match is exact and case-sensitive: a capitalised name, the bare prefix of a known name and
  // the empty string are all refused with the same message form.
  for (const std::string name : {"Pixflow_search_20", "pixflow", ""}) {
    SCOPED_TRACE(name);
    NovelViewGeneratorAsymmetricFlow generator(name);
    try {
      generator.prepare(image, image);
      FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "unrecognized flow algorithm name: " + name);
    }
    // The pictures are stored before the name is checked, but no flow is left behind.
    EXPECT_EQ(generator.imageL.size(), image.size());
    EXPECT_TRUE(generator.flowLtoR.empty());
  }
}

TEST(NovelViewGenerator, PreparedPicturesArePrivateAndFlowsAreShared) {
  const ksv::test::WaveTexture texture(2);
  cv::Mat left = texture.render(100, 60, 0, 0, 4);
  const cv::Mat right = texture.render(100, 60, 2, 0, 4);
  for (const char* name : {"pixflow_search_20", "pixflow_low"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<NovelViewGenerator> generator = std::make_unique<NovelViewGeneratorAsymmetricFlow>(name);
    generator->prepare(left, right);
    // The cast only reaches the public members; the object was made as this type just above.
    auto* lazy = static_cast<NovelViewGeneratorAsymmetricFlow*>(generator.get());
    const cv::Mat before = lazy->imageL.clone();
    // Overwriting the caller's picture after prepare must not reach the stored one, so prepare
    // holds its own pixels.
    left.setTo(cv::Scalar(0, 0, 0, 0));
    EXPECT_EQ(cv::norm(lazy->imageL, before, cv::NORM_INF), 0.0);
    // Restores the left picture for the next algorithm name.
    left = texture.render(100, 60, 0, 0, 4);

    cv::Mat ltor = generator->getFlowLtoR();
    cv::Mat rtol = generator->getFlowRtoL();
    ASSERT_EQ(ltor.type(), CV_32FC2);
    ASSERT_EQ(ltor.size(), left.size());
    // The getter returns a header on the generator's own flow buffer, so writes through it land in
    // the generator.
    EXPECT_EQ(ltor.data, lazy->flowLtoR.data);
    ltor.at<cv::Vec2f>(5, 5) = cv::Vec2f(123.0f, 0.0f);
    EXPECT_EQ(lazy->flowLtoR.at<cv::Vec2f>(5, 5)[0], 123.0f);
    // Right was rendered at shift +2, so a right pixel matches the left picture two columns
    // further on; the region keeps away from the picture's edges.
    EXPECT_NEAR(cv::mean(rtol(cv::Rect(10, 20, 40, 60)))[0], 2.0, 0.25);
    generator.reset();
    // cv::Mat reference counting keeps the shared buffer alive after the generator is destroyed.
    EXPECT_EQ(ltor.at<cv::Vec2f>(5, 5)[0], 123.0f);  // the buffer outlives the generator
  }
}

TEST(NovelViewUtil, SimpleRemapAppliesALinearRampOfTheFlow) {
  cv::Mat source(6, 5, CV_8UC4);
  // Each row is a flat grey of 10 x row, so a sampled value tells which row was read.
  for (int y = 0; y < 6; ++y) source.row(y).setTo(cv::Scalar(10 * y, 10 * y, 10 * y, 255));
  // Zero flow leaves the source unchanged for any t.
  EXPECT_EQ(cv::norm(util::generateNovelViewSimpleCvRemap(source, cv::Mat::zeros(6, 5, CV_32FC2), 0.3),
                     source, cv::NORM_INF),
            0.0);

  // Flow of one row down everywhere: with t <= 0.5 none at column 0 and all of it at column 4; with
  // t > 0.5 the reverse. The last row samples below the picture and gets the constant border 0.
  const cv::Mat down(6, 5, CV_32FC2, cv::Scalar(0.0, 1.0));
  for (double t : {0.5, 0.7}) {
    SCOPED_TRACE(t);
    const cv::Mat view = util::generateNovelViewSimpleCvRemap(source, down, t);
    // At t = 0.5 column 4 reads one row down (row y + 1) and column 0 reads row y; at t = 0.7 the
    // columns swap.
    const int fullColumn = t > 0.5 ? 0 : 4;
    const int noneColumn = 4 - fullColumn;
    for (int y = 0; y < 5; ++y) {
      EXPECT_EQ(view.at<cv::Vec4b>(y, noneColumn)[0], 10 * y);
      EXPECT_EQ(view.at<cv::Vec4b>(y, fullColumn)[0], 10 * (y + 1));
    }
    // The bottom row of the fully shifted column reads row 6, outside the picture, so all four
    // channels are 0.
    EXPECT_EQ(view.at<cv::Vec4b>(5, fullColumn), cv::Vec4b(0, 0, 0, 0));
  }
}

TEST(NovelViewUtil, CombineNovelViewsCases) {
  const int C = 8;  // full left weight up to column 2, full right weight from column 6
  cv::Mat left(1, C, CV_8UC4, cv::Scalar(200, 100, 40, 255));
  cv::Mat right(1, C, CV_8UC4, cv::Scalar(100, 50, 20, 255));
  left.at<cv::Vec4b>(0, 0) = cv::Vec4b(9, 9, 9, 0);
  right.at<cv::Vec4b>(0, 0) = cv::Vec4b(9, 9, 9, 0);
  right.at<cv::Vec4b>(0, 1) = cv::Vec4b(0, 0, 0, 255);
  left.at<cv::Vec4b>(0, 7) = cv::Vec4b(0, 0, 0, 255);
  // The two empty matrices give the blend no extra input here; the weight m of the left view falls
  // from 1 at column 2 to 0 at column 6, and the result is m x left + (1 - m) x right.
  const cv::Mat out = util::combineNovelViews(left, 0.5f, right, 0.5f, cv::Mat(), cv::Mat());
  ASSERT_EQ(out.type(), CV_8UC4);
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0));         // both transparent
  EXPECT_EQ(out.at<cv::Vec4b>(0, 1), cv::Vec4b(200, 100, 40, 255));  // right opaque black
  EXPECT_EQ(out.at<cv::Vec4b>(0, 2), cv::Vec4b(200, 100, 40, 255));  // m = 1
  EXPECT_EQ(out.at<cv::Vec4b>(0, 4), cv::Vec4b(150, 75, 30, 255));   // m = 0.5
  // At column 5: 0.25 x 100 + 0.75 x 50 = 62.5, stored as 62.
  EXPECT_EQ(out.at<cv::Vec4b>(0, 5), cv::Vec4b(125, 62, 25, 255));   // m = 0.25, truncated
  EXPECT_EQ(out.at<cv::Vec4b>(0, 6), cv::Vec4b(100, 50, 20, 255));   // m = 0
  EXPECT_EQ(out.at<cv::Vec4b>(0, 7), cv::Vec4b(100, 50, 20, 255));   // left black
}

TEST(NovelViewUtil, CombineLazyViewsAlphaAndFlowWeights) {
  cv::Mat left(1, 4, CV_8UC4), right(1, 4, CV_8UC4);
  left.at<cv::Vec4b>(0, 0) = cv::Vec4b(50, 60, 70, 25);
  right.at<cv::Vec4b>(0, 0) = cv::Vec4b(1, 1, 1, 0);
  left.at<cv::Vec4b>(0, 1) = cv::Vec4b(50, 60, 70, 26);
  right.at<cv::Vec4b>(0, 1) = cv::Vec4b(1, 1, 1, 0);
  // Same colour, alphas 255 and 85: shares 0.75 and 0.25, d = 0.
  left.at<cv::Vec4b>(0, 2) = cv::Vec4b(100, 100, 100, 255);
  right.at<cv::Vec4b>(0, 2) = cv::Vec4b(100, 100, 100, 85);
  // Very different colours and equal alphas: the view with the larger flow wins almost entirely.
  left.at<cv::Vec4b>(0, 3) = cv::Vec4b(250, 250, 250, 255);
  right.at<cv::Vec4b>(0, 3) = cv::Vec4b(0, 0, 0, 255);
  const cv::Mat magL = (cv::Mat_<float>(1, 4) << 0, 0, 0, 4.0f);
  const cv::Mat magR = cv::Mat::zeros(1, 4, CV_32FC1);
  const cv::Mat out = util::combineLazyViews(left, right, magL, magR, 0, 0);
  // A lone view whose alpha is 25 leaves the result transparent, while alpha 26 makes it opaque;
  // the colour is that view's in both cases.
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(50, 60, 70, 0));
  EXPECT_EQ(out.at<cv::Vec4b>(0, 1), cv::Vec4b(50, 60, 70, 255));
  // 85 / (255 + 85) = 0.25; equal colours blend back to the same colour, now with alpha 255.
  EXPECT_EQ(out.at<cv::Vec4b>(0, 2), cv::Vec4b(100, 100, 100, 255));
  // fL = 1, so eL = exp(105) against eR = exp(5); d = tanh(30) = 1: all left.
  EXPECT_GE(out.at<cv::Vec4b>(0, 3)[0], 249);
}

TEST(NovelViewLazy, InvertedFullParameterSamplesTheSourceWithoutFlow) {
  NovelViewGeneratorAsymmetricFlow generator("pixflow_low");
  cv::Mat source(6, 6, CV_8UC4);
  cv::randu(source, 0, 256);
  const cv::Mat flow(6, 6, CV_32FC2, cv::Scalar(1.5, -0.5));
  // The warp is indexed [column][row]; every entry points at source (x + 1, y + 2) with t = 1 as
  // its third value.
  std::vector<std::vector<cv::Point3_<float>>> warp(4, std::vector<cv::Point3_<float>>(3));
  for (int x = 0; x < 4; ++x) {
    for (int y = 0; y < 3; ++y) warp[x][y] = cv::Point3_<float>(float(x + 1), float(y + 2), 1.0f);
  }
  const auto inverted = generator.renderLazyNovelView(4, 3, warp, source, flow, true);
  ASSERT_EQ(inverted.first.size(), cv::Size(4, 3));
  // Inverted, the flow is not applied: the output is the plain 4 x 3 crop at (1, 2).
  EXPECT_EQ(cv::norm(inverted.first, source(cv::Rect(1, 2, 4, 3)), cv::NORM_INF), 0.0);
  ASSERT_EQ(inverted.second.type(), CV_32FC1);
  // The second result holds the flow magnitude under each output pixel: sqrt(1.5^2 + 0.5^2), about
  // 1.581.
  EXPECT_NEAR(inverted.second.at<float>(1, 1), std::sqrt(1.5 * 1.5 + 0.5 * 0.5), 1e-4);

  // Not inverted, t = 1: the full flow applies and the alpha goes to 0.
  const auto full = generator.renderLazyNovelView(4, 3, warp, source, flow, false);
  cv::Mat alpha;
  cv::extractChannel(full.first, alpha, 3);
  EXPECT_EQ(cv::countNonZero(alpha), 0);
}

TEST(NovelViewLazy, CombinedViewsOfAnUnwarpedPairReproduceThePictures) {
  NovelViewGeneratorAsymmetricFlow generator("pixflow_search_20");
  const cv::Mat picture = ksv::test::WaveTexture(6).render(60, 60, 0, 0, 4);
  generator.prepare(picture, picture);
  // Prepare found flows for the identical pair; zeroing them turns each warp into a plain crop.
  generator.flowLtoR.setTo(cv::Scalar(0, 0));
  generator.flowRtoL.setTo(cv::Scalar(0, 0));
  LazyNovelViewBuffer buffer;
  buffer.width = 20;
  buffer.height = 10;
  buffer.firstViewWarp.assign(20, std::vector<cv::Point3_<float>>(10));
  buffer.secondViewWarp.assign(20, std::vector<cv::Point3_<float>>(10));
  for (int x = 0; x < 20; ++x) {
    for (int y = 0; y < 10; ++y) {
      // The first view reads the picture offset by (5, 5), the second by (30, 40), both at t =
      // 0.5.
      buffer.firstViewWarp[x][y] = cv::Point3_<float>(float(x + 5), float(y + 5), 0.5f);
      buffer.secondViewWarp[x][y] = cv::Point3_<float>(float(x + 30), float(y + 40), 0.5f);
    }
  }
  const auto views = generator.combineLazyNovelViews(buffer, 0, 0);
  EXPECT_EQ(cv::norm(views.first, picture(cv::Rect(5, 5, 20, 10)), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(views.second, picture(cv::Rect(30, 40, 20, 10)), cv::NORM_INF), 0.0);

  cv::Mat merged, fromL, fromR;
  // With zero flow the left-derived view and the merged view are the picture itself.
  generator.generateNovelView(0.5, merged, fromL, fromR);
  EXPECT_EQ(cv::norm(fromL, picture, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(merged, picture, cv::NORM_INF), 0.0);
}

}  // namespace
