/*
 * Checks the project's 5 x 5 median of a float image against OpenCV's medianBlur, exactly, on
 * seven sizes from 1 x 1 upward, each with spread-out random values and again with many equal
 * values.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "Median5x5.h"

namespace {

// OpenCV's own 5 x 5 median is the reference, on sizes that exercise every lane count and border.
TEST(Median5x5, EqualsOpenCvMedianBlur) {
  cv::RNG rng(3);
  for (cv::Size size : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(5, 7), cv::Size(27, 486), cv::Size(30, 540),
                        cv::Size(33, 17), cv::Size(64, 9)}) {
    for (bool withTies : {false, true}) {
      SCOPED_TRACE(::testing::Message() << size << (withTies ? " with ties" : ""));
      cv::Mat src(size, CV_32FC1);
      rng.fill(src, cv::RNG::UNIFORM, -20.0, 20.0);
      if (withTies) {
        cv::Mat coarse;
        // Scaling -20..20 by 0.25 into signed bytes leaves only the integers -5..5, so most
        // windows hold ties.
        src.convertTo(coarse, CV_8S, 0.25);
        coarse.convertTo(src, CV_32F);
      }
      cv::Mat expected, actual;
      cv::medianBlur(src, expected, 5);
      surround360::optical_flow::detail::median5x5(src, actual);
      EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
    }
  }
}

}  // namespace
