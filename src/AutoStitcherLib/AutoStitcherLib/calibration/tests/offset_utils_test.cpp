// The offset front end's own steps: the waterproof adjustment, the stacked-to-side-by-side
// picture, and the empty offset as "nothing found".
#include <gtest/gtest.h>

#include "OffsetUtils.h"

namespace {

using namespace ksv;

TEST(OffsetUtils, WaterproofTurnsVersionFiveIntoLensType17) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The version 3 case keeps its four-decimal 728.5001 and its short reals, so a text not of
  // version 5 passes through untouched; the version 5 case comes back with every real at three
  // decimals and its last field changed.
  const Case cases[] = {
      {"version 5", "2_728.5_760_760_0_0_90_728.5_2280_760_0.25_0_90_3040_1520_1284",
       "2_728.500_760.000_760.000_0.000_0.000_90.000_728.500_2280.000_760.000_0.250_0.000_90.000_3040_1520_"
       "1297"},
      {"version 3 unchanged", "2_728.5001_760_760_0_0_0_728.5_2280_760_0_0_180_3040_1520_771",
       "2_728.5001_760_760_0_0_0_728.5_2280_760_0_0_180_3040_1520_771"},
      {"empty", "", ""},
  };
  OffsetUtils utils;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.out, utils.offsetWithWaterproof(c.in));
  }
}

TEST(OffsetUtils, EmptyCalibrationsStayEmpty) {
  std::string out = "x";
  // The converter clears its output on empty input rather than leaving the caller's earlier "x".
  Offset::cvtOffsetRgb2Raw("", out);
  EXPECT_EQ("", out);
  OffsetUtils utils;
  cv::Mat none;
  // Neither an empty picture nor a single-channel one yields an offset.
  EXPECT_EQ("", utils.computeImageOffset(none, 4, 5, CaptureModel::ksvp));
  cv::Mat grey(64, 128, CV_8UC1, cv::Scalar(0));
  EXPECT_EQ("", utils.computeImageOffset(grey, 4, 5, CaptureModel::dng));
  // A job whose offset names no lens has no lens type to calibrate with.
  testing::internal::CaptureStdout();
  // A default model carries an empty offset, which setModelData prints after its label.
  utils.setModelData(CaptureModel());
  EXPECT_EQ("The original offset: \n", testing::internal::GetCapturedStdout());
  cv::Mat picture(64, 128, CV_8UC3, cv::Scalar(0, 0, 0));
  // This form writes the empty result into out.
  utils.computeImageOffset(picture, out);
  EXPECT_EQ("", out);
}

TEST(OffsetUtils, StackedPictureIsLaidSideBySideDroppingAnOddLastRow) {
  cv::Mat stacked(7, 3, CV_8UC3);
  for (int i = 0; i < 7; ++i) stacked.row(i).setTo(cv::Scalar(i, 10 * i, 100));
  const cv::Mat sbs = OffsetUtils::sideBySideOfStacked(stacked);
  // Seven rows give halves of 7 / 2 = 3 rows each, laid 3 + 3 = 6 columns wide; row 6 has no
  // partner and is dropped.
  ASSERT_EQ(3, sbs.rows);
  ASSERT_EQ(6, sbs.cols);
  for (int i = 0; i < 3; ++i) {
    // Column 0 holds the top half's row i and column 5, the right half's last column, holds row i
    // + 3; with i = 2 that is row 5.
    EXPECT_EQ(cv::Vec3b(i, 10 * i, 100), sbs.at<cv::Vec3b>(i, 0));
    EXPECT_EQ(cv::Vec3b(i + 3, 10 * (i + 3), 100), sbs.at<cv::Vec3b>(i, 5));
  }
}

}  // namespace
