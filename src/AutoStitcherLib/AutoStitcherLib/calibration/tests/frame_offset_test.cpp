// Calibration from the files a camera writes: a frame of a 120 fps video, whose circles the frame
// edge cuts, keeps the 120 fps geometry when not converted; a raw DNG with an odd row count comes
// back in its stacked layout; files that hold no usable frame give no offset.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "OffsetUtils.h"
#include "calibration_expect.h"
#include "dng_fixture.h"
#include "media_clips.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace {

using namespace ksv;
using namespace ksv::test;

// The video export's recalibration of a 120 fps video: the offset describes the frame it saw.
TEST(VideoFrameOffset, OneHundredTwentyFpsWithoutConversionKeepsTheCutGeometry) {
  const CameraModel camera = parseOffset(
      "2_730.000_762.000_60.000_0_0_90_733.000_2276.000_70.000_0.600_-0.500_90.400_3040_760_1293");
  TempDir dir;
  const std::string video = dir.file("cut.mp4");
  ASSERT_EQ("", makeVideoOfFrames({renderDualFisheye(Scene::procedural(), camera)}, {0}, video));
  OffsetUtils utils;
  utils.setRandomSeed(5);
  expectNearTruth(utils.computeVideoOffset(0.0, video, 13, 5, 120, false), camera.offset());
}

TEST(DngOffset, OddRowCountDropsTheLastRowAndAnswersInTheStackedLayout) {
  const CameraModel camera = parseOffset(
      "2_364.000_381.000_378.500_0.000_0.000_90.000_364.500_1141.000_379.000_0.700_-0.500_90.600_1520_760_"
      "1284");
  cv::Mat mosaic = renderRawMosaic(Scene::procedural(), camera);
  // A bright extra row below lens 1: read as part of the picture it would move that lens.
  cv::Mat odd(mosaic.rows + 1, mosaic.cols, CV_16UC1, cv::Scalar(kTestDngWhiteLevel));
  mosaic.copyTo(odd.rowRange(0, mosaic.rows));
  TempDir dir;
  const std::string dng = dir.file("odd.dng");
  std::string log;
  ASSERT_TRUE(writeTestDng(odd, dng, {}, &log)) << log;
  OffsetUtils utils;
  utils.setRandomSeed(5);
  expectNearTruth(utils.computeDNGOffset(QString::fromStdString(dng), 4, 5), camera.stackedOffset());
}

TEST(VideoFrameOffset, FilesWithoutAUsableFrameGiveNoOffset) {
  TempDir dir;
  const std::string text = dir.file("notes.mp4");
  std::ofstream(text) << "not a video\n";
  const std::string video = dir.file("small.mp4");
  ASSERT_EQ("", makeVideoOfFrames({cv::Mat(64, 128, CV_8UC3, cv::Scalar(40, 80, 120))}, {0}, video));
  const struct {
    const char* name;
    std::string path;
    double time;
  } cases[] = {{"missing file", dir.file("missing.mp4"), 0.0},
               {"text file", text, 0.0},
               {"time not a number", video, std::numeric_limits<double>::quiet_NaN()},
               {"time beyond any clock", video, 1e300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OffsetUtils utils;
    EXPECT_EQ("", utils.computeVideoOffset(c.time, c.path, 4, 5, 30, false));
  }
}

}  // namespace
