// Image circles of generated dual-fisheye pictures whose circles are known, the vote over
// pictures, and the finder's behaviour without pictures, circles or room to work.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "CircleFinder.h"
#include "CircleFinderImpl.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace {

using namespace ksv;
using namespace ksv::test;

struct CircleCase {
  const char* name;
  const char* offset;
  CIRCLEMODE mode;
};

void PrintTo(const CircleCase& c, std::ostream* os) { *os << c.name; }

// Where the picture shows a lens's circle: the mirrored left lens of version 5 is drawn at
// W/2 - 1 - x, its half flipped column by column.
cv::Point2d pictureCentre(const CameraModel& camera, int lens) {
  const LensCalibration& l = camera.lens[lens];
  if (lens == 0 && camera.leftLensMirrored()) return {camera.width / 2 - 1 - l.cx, l.cy};
  return {l.cx, l.cy};
}

class CircleFit : public ::testing::TestWithParam<CircleCase> {};

TEST_P(CircleFit, FindsTheKnownCirclesWithinTwoPixels) {
  const CircleCase& c = GetParam();
  const CameraModel camera = parseOffset(c.offset);
  const cv::Mat picture = renderDualFisheye(Scene::procedural(), camera);
  std::vector<float> x, y, r;
  {
    CircleFinder finder;
    finder.setRandomSeed(12);
    finder.setCirlceMode(c.mode);
    finder.setRadius(picture.cols, picture.rows, camera.lensType(), camera.version());
    finder.addROI(0, 0, 0.5f, 1);
    finder.addROI(0.5f, 0, 0.5f, 1);
    finder.addImage(picture);
    ASSERT_EQ(0, finder.getResult(x, y, r));
  }
  ASSERT_EQ(2u, x.size());
  for (int lens = 0; lens < 2; ++lens) {
    SCOPED_TRACE(::testing::Message() << "lens " << lens);
    const cv::Point2d centre = pictureCentre(camera, lens);
    EXPECT_NEAR(x[lens], centre.x, 2.0);
    EXPECT_NEAR(y[lens], centre.y, 2.0);
    EXPECT_NEAR(r[lens], camera.lens[lens].radius, 2.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, CircleFit,
    ::testing::Values(
        // Version 5 (left lens mirrored), lens type 4, circles off the nominal place.
        CircleCase{"Version5",
                   "2_735.000_752.000_766.000_0_0_90_741.500_2291.000_755.000_0_0_90_3040_1520_1284",
                   CIRCLEMODE_NORMAL},
        // Version 3, lens type 3.
        CircleCase{"Version3",
                   "2_745.000_768.000_757.000_0_0_0_751.000_2274.000_764.000_0_0_180_3040_1520_771",
                   CIRCLEMODE_NORMAL},
        // The 120 fps cut: half the rows, circles centred near the top edge and cut off by it.
        CircleCase{"Cut120fps",
                   "2_730.000_762.000_60.000_0_0_90_733.000_2276.000_70.000_0_0_90_3040_760_1293",
                   CIRCLEMODE_CUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CircleFinder, FlatPictureGivesTheRegionCentreAndTheMiddleOfTheRadiusWindow) {
  const cv::Mat flat(1520, 3040, CV_8UC3, cv::Scalar(90, 90, 90));
  std::vector<float> x, y, r;
  CircleFinder finder;
  finder.setRadius(3040, 1520, 4, 5);  // window 722 to 798
  finder.addROI(0, 0, 0.5f, 1);
  finder.addROI(0.5f, 0, 0.5f, 1);
  finder.addImage(flat);
  ASSERT_EQ(0, finder.getResult(x, y, r));
  const float expectedX[2] = {760, 2280};
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(x[k], expectedX[k], 1e-3);
    EXPECT_NEAR(y[k], 760, 1e-3);
    EXPECT_NEAR(r[k], 760, 1e-3);
  }
}

// The strict edge filter looks ten columns inwards; pictures narrower than that, and regions
// that cannot be taken, end without reading outside the work picture.
TEST(CircleFinder, TinyPicturesAndRegionsOutsideThePictureAreHandled) {
  struct Case {
    const char* name;
    cv::Size size;
    int lensType;
    float roiX;
  };
  const Case cases[] = {{"type 15, 30 x 20", {30, 20}, 15, 0.0f},
                        {"type 15, 12 x 40", {12, 40}, 15, 0.5f},
                        {"type 4, 4 x 4", {4, 4}, 4, 0.0f},
                        {"region outside", {64, 32}, 4, 0.9f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat picture(c.size, CV_8UC1);
    cv::randu(picture, 0, 255);
    std::vector<float> x, y, r;
    CircleFinder finder;
    finder.setRadius(c.size.width, c.size.height, c.lensType, 5);
    finder.addROI(c.roiX, 0, 0.5f, 1);
    finder.addImage(picture);
    EXPECT_EQ(0, finder.getResult(x, y, r));
    ASSERT_EQ(1u, r.size());
    if (std::string(c.name) == "region outside") {
      EXPECT_EQ(0.0f, r[0]);
    }
  }
}

TEST(CircleFinder, VoteTakesTheLongestRunBeforeTheFirstZeroElseTheUpperMedian) {
  struct Case {
    std::vector<float> values;
    float expected;
  };
  const Case cases[] = {{{740, 740, 738, 738}, 740},
                        {{740, 738, 738, 0}, 738},
                        {{740, 738}, 740},
                        {{0, 0}, 0},
                        {{5, 0, 0, 0}, 0},
                        {{}, 0},
                        {{731}, 731},
                        {{3, 9, 5, 7, 1}, 5},
                        {{735, 736, 736, 737, 737, 737}, 737}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(c.expected, CircleFinderImpl::vote(c.values));
  }
}

TEST(CircleFinder, ResultsWithoutPicturesAndAfterTheCandidatesAreConsumed) {
  std::vector<float> x{1}, y{1}, r{1};
  {
    CircleFinder none;
    EXPECT_EQ(0, none.getResult(x, y, r));
    EXPECT_TRUE(x.empty() && y.empty() && r.empty());
  }
  TempDir dir;
  const CameraModel camera = parseOffset(kDefaultOffset);
  const cv::Mat picture = renderDualFisheye(Scene::procedural(), camera);
  CircleFinder finder;
  finder.setRadius(picture.cols, picture.rows, camera.lensType(), camera.version());
  finder.addROI(0, 0, 0.5f, 1);
  finder.addROI(0.5f, 0, 0.5f, 1);
  EXPECT_EQ(0, finder.getResult(x, y, r));
  EXPECT_EQ(std::vector<float>({0, 0}), r);

  // An unreadable path and a 2-channel picture add nothing; the one real picture decides.
  finder.addImagePath(dir.file("missing.png"));
  finder.addImage(cv::Mat(8, 8, CV_8UC2, cv::Scalar(1, 2)));
  const std::string path = dir.file("picture.png");
  ASSERT_TRUE(cv::imwrite(path, picture));
  finder.addImagePath(path);
  EXPECT_EQ(0, finder.getResult(x, y, r));
  EXPECT_NEAR(r[1], camera.lens[1].radius, 2.0);
  EXPECT_EQ(0, finder.getResult(x, y, r));
  EXPECT_EQ(std::vector<float>({0, 0}), x);
}

}  // namespace
