#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "FlowVisualization.h"

namespace {

namespace vis = surround360::optical_flow;

// What OpenCV's own HSV conversion makes of a hand-computed (hue, saturation, value) at a position of
// a picture of the given size (its vector and scalar paths may round differently).
cv::Vec3b bgrOf(int hue, int saturation, int value, cv::Size size = cv::Size(1, 1), cv::Point at = {0, 0}) {
  cv::Mat hsv(size, CV_8UC3, cv::Scalar(hue, saturation, value));
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  return bgr.at<cv::Vec3b>(at);
}

TEST(FlowVisualization, GreyDisparityStretchesTheHorizontalComponent) {
  cv::Mat flow(3, 11, CV_32FC2);
  for (int x = 0; x < 11; ++x) flow.col(x).setTo(cv::Scalar(x - 5.0, 100.0 * x));
  const cv::Mat grey = vis::visualizeFlowAsGreyDisparity(flow);
  ASSERT_EQ(grey.type(), CV_8UC1);
  EXPECT_EQ(grey.at<uchar>(1, 0), 0);
  EXPECT_EQ(grey.at<uchar>(1, 10), 255);
  EXPECT_EQ(grey.at<uchar>(1, 5), 128);  // 127.5 rounds to nearest even
  const cv::Mat flat(4, 4, CV_32FC2, cv::Scalar(2.0, -1.0));
  EXPECT_EQ(cv::countNonZero(vis::visualizeFlowAsGreyDisparity(flat)), 0);
}

TEST(FlowVisualization, ColourWheelHuesAtKnownVectors) {
  // 20 x 20: maxExtent 1, so unit vectors are fully saturated and bright.
  cv::Mat flow(20, 20, CV_32FC2, cv::Scalar(0, 0));
  struct Case {
    cv::Point at;
    cv::Vec2f v;
    int hue, level;
  };
  const Case cases[] = {{{0, 0}, {0, 0}, 0, 63},
                        {{1, 0}, {-1, 0}, 180, 255},
                        {{2, 0}, {1, 0}, 90, 255},
                        {{3, 0}, {0, 1}, 135, 255},
                        {{4, 0}, {0, -1}, 45, 255},
                        {{5, 0}, {0.5f, 0}, 90, 159},
                        {{6, 0}, {3.0f, 3.0f}, 112, 255},
                        // Not finite: drawn as no motion, like the zero vector.
                        {{7, 0}, {NAN, 1}, 0, 63},
                        {{8, 0}, {1, -INFINITY}, 0, 63},
                        {{9, 0}, {INFINITY, INFINITY}, 0, 63}};
  for (const Case& c : cases) flow.at<cv::Vec2f>(c.at) = c.v;
  const cv::Mat wheel = vis::visualizeFlowColorWheel(flow);
  ASSERT_EQ(wheel.type(), CV_8UC3);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.v);
    EXPECT_EQ(wheel.at<cv::Vec3b>(c.at), bgrOf(c.hue, c.level, c.level, wheel.size(), c.at));
  }
  EXPECT_EQ(bgrOf(180, 255, 255), bgrOf(0, 255, 255));  // hue 180 wraps to red
}

TEST(FlowVisualization, TestColourWheel) {
  const cv::Mat wheel = vis::testColorWheel();
  ASSERT_EQ(wheel.size(), cv::Size(256, 256));
  ASSERT_EQ(wheel.type(), CV_8UC3);
  const cv::Size size = wheel.size();
  EXPECT_EQ(wheel.at<cv::Vec3b>(128, 128), bgrOf(0, 63, 63, size, {128, 128}));
  // Corner (0, 0): vector (128, 128), angle pi / 4, hue 112.
  EXPECT_EQ(wheel.at<cv::Vec3b>(0, 0), bgrOf(112, 255, 255, size, {0, 0}));
  // Corner (255, 255): vector (-127, -127), angle -3 pi / 4, hue 22.
  EXPECT_EQ(wheel.at<cv::Vec3b>(255, 255), bgrOf(22, 255, 255, size, {255, 255}));
}

TEST(FlowVisualization, VectorFieldStrokesOnTheTwelvePixelGrid) {
  const cv::Mat white(24, 24, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Mat flow(40, 40, CV_32FC2, cv::Scalar(10.0, 0.0));
  EXPECT_EQ(cv::norm(vis::visualizeFlowAsVectorField(flow, white), white, cv::NORM_INF), 0.0);

  // 25 x 25 gets one stroke, from (12, 12) to (12 + 7 x 10 / 10.1, 12) = (18, 12).
  const cv::Mat canvas(25, 25, CV_8UC3, cv::Scalar(255, 255, 255));
  const cv::Mat drawn = vis::visualizeFlowAsVectorField(flow, canvas);
  cv::Mat changed;
  cv::cvtColor(drawn != canvas, changed, cv::COLOR_BGR2GRAY);
  const cv::Rect bounds = cv::boundingRect(changed);
  EXPECT_GE(bounds.x, 11);
  EXPECT_LE(bounds.x + bounds.width - 1, 19);
  EXPECT_GE(bounds.y, 11);
  EXPECT_LE(bounds.y + bounds.height - 1, 13);
  for (int x = 13; x <= 17; ++x) EXPECT_LT(drawn.at<cv::Vec3b>(12, x)[0], 64) << x;
  EXPECT_EQ(cv::norm(canvas, cv::Mat(25, 25, CV_8UC3, cv::Scalar(255, 255, 255)), cv::NORM_INF), 0.0);

  // A zero vector draws nothing longer than a dot at the grid point.
  const cv::Mat still = vis::visualizeFlowAsVectorField(cv::Mat::zeros(25, 25, CV_32FC2), canvas);
  cv::cvtColor(still != canvas, changed, cv::COLOR_BGR2GRAY);
  const cv::Rect dot = cv::boundingRect(changed);
  EXPECT_LE(dot.width, 3);
  EXPECT_LE(dot.height, 3);
}

TEST(FlowVisualization, FlowsOfAnotherTypeOrTooSmallAreRefused) {
  const cv::Mat image(48, 48, CV_8UC3, cv::Scalar::all(255));
  const cv::Mat wrongType(48, 48, CV_32FC1, cv::Scalar::all(0));
  EXPECT_THROW(vis::visualizeFlowColorWheel(wrongType), cv::Exception);
  EXPECT_THROW(vis::visualizeFlowAsVectorField(wrongType, image), cv::Exception);
  EXPECT_THROW(vis::visualizeFlowAsVectorField(cv::Mat(24, 48, CV_32FC2, cv::Scalar::all(0)), image),
               cv::Exception);
  // A NaN vector on the grid is drawn as no motion.
  cv::Mat flow(48, 48, CV_32FC2, cv::Scalar::all(0));
  flow.at<cv::Vec2f>(12, 12) = cv::Vec2f(NAN, 5);
  const cv::Mat field = vis::visualizeFlowAsVectorField(flow, image);
  EXPECT_EQ(
      cv::norm(field, vis::visualizeFlowAsVectorField(cv::Mat(48, 48, CV_32FC2, cv::Scalar::all(0)), image),
               cv::NORM_INF),
      0.0);
}

}  // namespace
