// The scene generator is the yardstick of the stitcher and calibration tests, so its own checks use
// positions worked out by hand from the camera description: lens polynomials copied from the lens
// table, lens rotations multiplied out on paper for the chosen angles.
#include "scene_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace ksv::test {
namespace {

constexpr double kPi = 3.14159265358979323846;
double rad(double deg) { return deg * kPi / 180.0; }

// poly(t) * R / poly(F / 2) with a row of the lens table typed in again here.
struct HandLens {
  double c0, c1, c2, c3, c4, fov;
  double poly(double t) const { return c0 + c1 * t + c2 * t * t + c3 * t * t * t + c4 * t * t * t * t; }
  double rho(double t, double radius) const { return poly(t) * radius / poly(fov / 2); }
};
const HandLens kType4 = {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09, 236};
const HandLens kType1 = {-0.0004, 0.0192, -7.897e-06, -1.045e-07, -2.494e-09, 220};
const HandLens kType9 = {0.0026, 0.0171, 1.219e-05, -2.7019e-07, -9.5596e-10, 210};

struct Landing {
  const char* what;
  cv::Vec3d direction;
  int lens;
  cv::Point2d expected;
  double axisOffset = 0;  // for a lens axis: the signed distance at which the axis itself lands
};

struct DotCase {
  const char* name;
  std::string offset;
  std::vector<Landing> landings;
};

// Camera A: version 5 (lens 0 mirrored: picture x = 1920/2 - 1 - model x), type 4, both rolls 90.
// Lens 1 = Ry(90)·Rx(90) takes (x, y, z) to (y, -z, -x)... applied to (-cos t, 0, sin t) it gives
// (0, -sin t, cos t): angle t, straight up in the picture; (-cos t, sin t, 0) gives (sin t, 0, cos t):
// to the right. Lens 0 adds Rz(-180) first, which turns +x into -x and +y into -y, so the same
// sketches hold for the directions mirrored through the yz-plane, except that +y lands on the left
// of the lens model and so on the right of the mirrored picture.
DotCase cameraA() {
  const double R = 460, c0x = 480, c0y = 480, c1x = 1440, c1y = 480, mirror = 959;
  auto r = [&](double t) { return kType4.rho(t, R); };
  const double t40 = rad(40), t75 = rad(75), t80 = rad(80);
  return {"version5_type4_roll90",
          "2_460.000_480.000_480.000_0.000_0.000_90.000_460.000_1440.000_480.000_0.000_0.000_90.000_1920_960_1284",
          {
              {"lens 1 axis", {-1, 0, 0}, 1, {c1x, c1y}, r(0)},
              {"lens 1, 40 deg up", {-std::cos(t40), 0, std::sin(t40)}, 1, {c1x, c1y - r(40)}},
              {"lens 1, 75 deg toward +y", {-std::cos(t75), std::sin(t75), 0}, 1, {c1x + r(75), c1y}},
              {"lens 1, 100 deg up", {std::cos(t80), 0, std::sin(t80)}, 1, {c1x, c1y - r(100)}},
              {"lens 0 axis", {1, 0, 0}, 0, {mirror - c0x, c0y}, r(0)},
              {"lens 0, 40 deg up", {std::cos(t40), 0, std::sin(t40)}, 0, {mirror - c0x, c0y - r(40)}},
              {"lens 0, 75 deg toward +y", {std::cos(t75), std::sin(t75), 0}, 0, {mirror - (c0x - r(75)), c0y}},
              {"lens 0, 80 deg up", {std::cos(t80), 0, std::sin(t80)}, 0, {mirror - c0x, c0y - r(80)}},
          }};
}

// Camera B: version 3 (no mirror), type 1, roll 0 for lens 0 and 180 for lens 1, different circles.
// Lens 0 = Ry(90)·Rz(-180): (x, y, z) -> (z, -y, x). Lens 1 = Ry(90)·Rx(180): (x, y, z) -> (-z, -y, -x).
DotCase cameraB() {
  const double R0 = 455, c0x = 478, c0y = 483, R1 = 452, c1x = 1445, c1y = 476;
  const double t40 = rad(40), t75 = rad(75), t85 = rad(85);
  return {"version3_type1_roll0_180",
          "2_455.000_478.000_483.000_0.000_0.000_0.000_452.000_1445.000_476.000_0.000_0.000_180.000_1920_960_769",
          {
              {"lens 0 axis", {1, 0, 0}, 0, {c0x, c0y}, kType1.rho(0, R0)},
              {"lens 0, 40 deg up", {std::cos(t40), 0, std::sin(t40)}, 0, {c0x + kType1.rho(40, R0), c0y}},
              {"lens 0, 75 deg toward +y", {std::cos(t75), std::sin(t75), 0}, 0, {c0x, c0y - kType1.rho(75, R0)}},
              {"lens 0, 85 deg up", {std::cos(t85), 0, std::sin(t85)}, 0, {c0x + kType1.rho(85, R0), c0y}},
              {"lens 1 axis", {-1, 0, 0}, 1, {c1x, c1y}, kType1.rho(0, R1)},
              {"lens 1, 40 deg up", {-std::cos(t40), 0, std::sin(t40)}, 1, {c1x - kType1.rho(40, R1), c1y}},
              {"lens 1, 75 deg toward +y", {-std::cos(t75), std::sin(t75), 0}, 1, {c1x, c1y - kType1.rho(75, R1)}},
              {"lens 1, 95 deg up", {std::cos(t85), 0, std::sin(t85)}, 1, {c1x - kType1.rho(95, R1), c1y}},
          }};
}

// Camera C: version 4, type 9, lens 0 yaw 20 and roll 90, lens 1 pitch 10 and roll 90.
// Lens 0 = Ry(90)·Rz(20)·Rx(90)·Rz(-180): its axis is (cos 20, 0, -sin 20), and -z becomes
// (0, cos 20, sin 20): 70 deg from the axis, straight down in the picture.
// Lens 1 = Ry(100)·Rx(90): its axis is (-cos 10, -sin 10, 0), and +z becomes (0, -1, 0): 90 deg, up.
DotCase cameraC() {
  const double R = 450, c0x = 470, c0y = 485, c1x = 1450, c1y = 475;
  return {"version4_type9_yaw_pitch",
          "2_450.000_470.000_485.000_20.000_0.000_90.000_450.000_1450.000_475.000_0.000_10.000_90.000_1920_960_1033",
          {
              {"lens 0 axis", {std::cos(rad(20)), 0, -std::sin(rad(20))}, 0, {c0x, c0y}, kType9.rho(0, R)},
              {"lens 0, nadir", {0, 0, -1}, 0, {c0x, c0y + kType9.rho(70, R)}},
              {"lens 1 axis", {-std::cos(rad(10)), -std::sin(rad(10)), 0}, 1, {c1x, c1y}, kType9.rho(0, R)},
              {"lens 1, zenith", {0, 0, 1}, 1, {c1x, c1y - kType9.rho(90, R)}},
          }};
}

void PrintTo(const DotCase& c, std::ostream* os) { *os << c.name; }

class DotLanding : public ::testing::TestWithParam<DotCase> {};

TEST_P(DotLanding, RenderedDotsLandWhereTheLensFormulaSays) {
  const DotCase& c = GetParam();
  const CameraModel camera = parseOffset(c.offset);
  std::vector<Dot> dots;
  for (const Landing& l : c.landings) dots.push_back(Dot{l.direction, 0.8, 9.0});
  const cv::Mat picture = renderDualFisheye(Scene::procedural(dots), camera);
  ASSERT_EQ(picture.size(), cv::Size(1920, 960));
  for (const Landing& l : c.landings) {
    SCOPED_TRACE(l.what);
    cv::Point2d projected;
    ASSERT_TRUE(projectToFisheye(camera, l.lens, l.direction, &projected));
    if (l.axisOffset == 0) {
      EXPECT_NEAR(projected.x, l.expected.x, 1e-6);
      EXPECT_NEAR(projected.y, l.expected.y, 1e-6);
    } else {
      // The axis itself lands poly(0) * R / poly(F/2) from the centre, in no particular direction;
      // the image of a dot around it is still centred on the circle centre.
      EXPECT_NEAR(cv::norm(projected - l.expected), std::abs(l.axisOffset), 1e-6);
    }

    cv::Point2d found;
    ASSERT_TRUE(locateDot(picture, l.expected, 10.0, &found));
    EXPECT_NEAR(found.x, l.expected.x, 0.5);
    EXPECT_NEAR(found.y, l.expected.y, 0.5);

    // Off the axis the lens mapping is one to one, so the pixel sees the direction back.
    if (l.axisOffset == 0) {
      cv::Vec3d back;
      ASSERT_TRUE(fisheyeToDirection(camera, l.lens, projected, &back));
      EXPECT_LT(cv::norm(back - cv::normalize(l.direction)), 1e-6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cameras, DotLanding, ::testing::Values(cameraA(), cameraB(), cameraC()),
                         [](const ::testing::TestParamInfo<DotCase>& i) { return std::string(i.param.name); });

TEST(FieldOfView, EdgeOfTheFieldLandsOnTheCircleAndBeyondIsBlack) {
  const CameraModel camera = parseOffset(cameraA().offset);
  // 117.9 deg from lens 1's axis (-x), toward +y: just inside the 236-degree lens.
  const double t = rad(117.9);
  cv::Point2d p;
  ASSERT_TRUE(projectToFisheye(camera, 1, {-std::cos(t), std::sin(t), 0}, &p));
  EXPECT_NEAR(p.x, 1440 + kType4.rho(117.9, 460), 1e-6);
  EXPECT_NEAR(p.x, 1440 + 460, 1.0);
  const double beyond = rad(118.5);
  EXPECT_FALSE(projectToFisheye(camera, 1, {-std::cos(beyond), std::sin(beyond), 0}, &p));

  const cv::Mat picture = renderDualFisheye(Scene::procedural(), camera);
  for (cv::Point corner : {cv::Point(0, 0), cv::Point(959, 0), cv::Point(960, 959), cv::Point(1919, 959),
                           cv::Point(1440 + 462, 480), cv::Point(1440, 480 - 462)}) {
    SCOPED_TRACE(corner);
    EXPECT_EQ(picture.at<cv::Vec3b>(corner), cv::Vec3b(0, 0, 0));
  }
  EXPECT_NE(picture.at<cv::Vec3b>(480, 1440 + 455), cv::Vec3b(0, 0, 0));
}

TEST(TruthLayout, PixelsAndDirectionsFollowTheStitcherLayout) {
  const int W = 721, H = 361;  // two pixels per degree
  struct Case {
    double x, y;
    cv::Vec3d dir;
  } cases[] = {
      {0, 180, {1, 0, 0}},   {720, 180, {1, 0, 0}},  {360, 180, {-1, 0, 0}}, {540, 180, {0, 1, 0}},
      {180, 180, {0, -1, 0}}, {100, 0, {0, 0, 1}},   {100, 360, {0, 0, -1}},
      {630, 120, {std::cos(rad(45)) * std::sin(rad(60)), std::sin(rad(45)) * std::sin(rad(60)), std::cos(rad(60))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cv::Point2d(c.x, c.y));
    EXPECT_LT(cv::norm(truthDirection(c.x, c.y, W, H) - c.dir), 1e-9);
    EXPECT_LT(cv::norm(directionFromAngles(360 - c.x / 2, c.y / 2) - c.dir), 1e-9);
  }
  // Azimuth 0 is the last column, not the first.
  EXPECT_NEAR(truthPixel({1, 0, 0}, W, H).x, 720, 1e-9);
  EXPECT_NEAR(truthPixel({0, 1, 0}, W, H).x, 540, 1e-9);
  EXPECT_NEAR(truthPixel({0, 0.5, -0.5}, W, H).y, 270, 1e-9);
}

TEST(TruthLayout, RenderedDotsSitAtTheirAzimuthAndPolarAngle) {
  const int W = 1441, H = 721;  // four pixels per degree
  struct Case {
    double azimuth, polar;
  } cases[] = {{90, 90}, {45, 60}, {200, 135}, {300, 100}, {180, 30}};
  std::vector<Dot> dots;
  for (const Case& c : cases) dots.push_back(Dot{directionFromAngles(c.azimuth, c.polar)});
  const cv::Mat truth = renderTruth(Scene::procedural(dots), W, H);
  ASSERT_EQ(truth.size(), cv::Size(W, H));
  for (const Case& c : cases) {
    const cv::Point2d expected((360 - c.azimuth) * 4, c.polar * 4);
    SCOPED_TRACE(expected);
    cv::Point2d found;
    ASSERT_TRUE(locateDot(truth, expected, 10.0, &found));
    EXPECT_NEAR(found.x, expected.x, 0.5);
    EXPECT_NEAR(found.y, expected.y, 0.5);
  }
}

TEST(TruthLayout, RotatedTruthShowsEachDotWhereTheRotationTakesIt) {
  const int W = 1441, H = 721;  // four pixels per degree
  // The pixel of direction d shows the scene at R d, so a dot at s appears at R^T s.
  const cv::Matx33d yaw90(0, -1, 0, 1, 0, 0, 0, 0, 1);   // about the polar axis
  const cv::Matx33d tilt90(1, 0, 0, 0, 0, -1, 0, 1, 0);  // about x
  struct Case {
    const char* name;
    cv::Matx33d rotation;
    double azimuth, polar;     // the dot in the scene
    double seenAz, seenPolar;  // where the rotated truth shows it, worked by hand
  } cases[] = {
      {"yaw 90 at the equator", yaw90, 180, 90, 90, 90},
      {"yaw 90 below the equator", yaw90, 300, 100, 210, 100},
      {"tilt 90 brings the north pole to azimuth 90", tilt90, 0, 0, 90, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene = Scene::procedural({Dot{directionFromAngles(c.azimuth, c.polar)}});
    const cv::Mat truth = renderTruth(scene, W, H, c.rotation);
    const cv::Point2d expected((360 - c.seenAz) * 4, c.seenPolar * 4);
    cv::Point2d found;
    ASSERT_TRUE(locateDot(truth, expected, 10.0, &found));
    EXPECT_NEAR(found.x, expected.x, 0.5);
    EXPECT_NEAR(found.y, expected.y, 0.5);
  }
}

TEST(PanoramaScene, TruthAtThePictureSizeIsThePictureItself) {
  const cv::Mat pano = renderTruth(Scene::procedural(), 401, 201);
  const cv::Mat again = renderTruth(Scene::panorama(pano), 401, 201);
  EXPECT_EQ(cv::norm(pano, again, cv::NORM_INF), 0.0);
}

TEST(PanoramaScene, HemispheresLandInTheRightHalvesOfEachLens) {
  // Columns left of the middle have azimuth above 180 degrees (the -y half of the sphere): red there,
  // blue on the +y half. Camera A shows +y to the right of both circle centres.
  const int W = 361, H = 181;
  cv::Mat pano(H, W, CV_8UC3);
  for (int x = 0; x < W; ++x) pano.col(x).setTo(x < 180 ? cv::Scalar(0, 0, 200) : cv::Scalar(200, 0, 0));
  const cv::Mat picture = renderDualFisheye(Scene::panorama(pano), parseOffset(cameraA().offset));
  const cv::Vec3b red(0, 0, 200), blue(200, 0, 0);
  for (double cx : {479.5, 1440.0}) {
    SCOPED_TRACE(cx);
    EXPECT_EQ(picture.at<cv::Vec3b>(480, int(cx - 100)), red);
    EXPECT_EQ(picture.at<cv::Vec3b>(480, int(cx + 100)), blue);
    EXPECT_EQ(picture.at<cv::Vec3b>(300, int(cx + 100)), blue);
  }
}

TEST(Picture, ScaledPictureScalesTheCalibration) {
  const CameraModel camera = parseOffset(cameraB().offset);
  const cv::Size half(960, 480);
  cv::Point2d p;
  const cv::Vec3d dir(-std::cos(rad(40)), 0, std::sin(rad(40)));
  ASSERT_TRUE(projectToFisheye(camera, 1, dir, &p, half));
  EXPECT_NEAR(p.x, (1445 - kType1.rho(40, 452)) * 0.5, 1e-9);
  EXPECT_NEAR(p.y, 476 * 0.5, 1e-9);
  const cv::Mat small = renderDualFisheye(Scene::procedural({Dot{dir, 1.5, 7.0}}), camera, half);
  ASSERT_EQ(small.size(), half);
  cv::Point2d found;
  ASSERT_TRUE(locateDot(small, p, 6.0, &found));
  EXPECT_NEAR(found.x, p.x, 0.5);
  EXPECT_NEAR(found.y, p.y, 0.5);
}

TEST(RawMosaic, StacksTheLensesAndKeepsTheBayerPattern) {
  const CameraModel camera = parseOffset(cameraA().offset);
  EXPECT_EQ(camera.stackedOffset(),
            "2_460.000_480.000_480.000_0.000_0.000_90.000_460.000_480.000_1440.000_0.000_0.000_90.000_960_1920_1284");

  // A flat colour: B 10, G 20, R 30 gives red sites 480, green 640, blue 160 inside the circles.
  const cv::Mat flat(91, 181, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat raw = renderRawMosaic(Scene::panorama(flat), camera);
  ASSERT_EQ(raw.type(), CV_16UC1);
  ASSERT_EQ(raw.size(), cv::Size(960, 1920));
  for (int lensTop : {480, 480 + 960}) {  // circle centre rows of lens 0 and lens 1
    SCOPED_TRACE(lensTop);
    const int y = lensTop - 100, x = 380;  // even row, even column
    EXPECT_EQ(raw.at<uint16_t>(y, x), 480);
    EXPECT_EQ(raw.at<uint16_t>(y, x + 1), 640);
    EXPECT_EQ(raw.at<uint16_t>(y + 1, x), 640);
    EXPECT_EQ(raw.at<uint16_t>(y + 1, x + 1), 160);
  }
  EXPECT_EQ(raw.at<uint16_t>(0, 0), 0);
  EXPECT_EQ(raw.at<uint16_t>(959, 0), 0);     // between the circles
  EXPECT_EQ(raw.at<uint16_t>(1919, 959), 0);

  // The procedural scene: every site is the colour picture's value at the matching side-by-side pixel.
  const Scene scene = Scene::procedural();
  const cv::Mat rawScene = renderRawMosaic(scene, camera);
  const cv::Mat picture = renderDualFisheye(scene, camera);
  for (int y = 0; y < 1920; y += 37) {
    for (int x = 0; x < 960; x += 23) {
      const cv::Vec3b c = y < 960 ? picture.at<cv::Vec3b>(y, x) : picture.at<cv::Vec3b>(y - 960, x + 960);
      const bool evenRow = y % 2 == 0, evenCol = x % 2 == 0;
      const double expected = evenRow && evenCol ? 16.0 * c[2] : (!evenRow && !evenCol ? 16.0 * c[0] : 32.0 * c[1]);
      const double step = evenRow != evenCol ? 16.0 : 8.0;  // half an 8-bit step
      ASSERT_NEAR(rawScene.at<uint16_t>(y, x), expected, step) << "site " << x << ", " << y;
    }
  }
}

TEST(GeneratorOffset, FieldsInOrderAndCanonicalText) {
  const CameraModel m = parseOffset(kDefaultOffset);
  EXPECT_EQ(m.lens[0].radius, 728.5);
  EXPECT_EQ(m.lens[0].cx, 760);
  EXPECT_EQ(m.lens[0].cy, 760);
  EXPECT_EQ(m.lens[0].roll, 90);
  EXPECT_EQ(m.lens[1].cx, 2280);
  EXPECT_EQ(m.width, 3040);
  EXPECT_EQ(m.height, 1520);
  EXPECT_EQ(m.version(), 5);
  EXPECT_EQ(m.lensType(), 4);
  EXPECT_TRUE(m.leftLensMirrored());
  EXPECT_EQ(m.offset(), kDefaultOffset);

  const CameraModel odd = parseOffset("2_1_2_3_4_5_6_7_8_9_10_11_12_640_320_1293");
  EXPECT_EQ(odd.lens[0].yaw, 4);
  EXPECT_EQ(odd.lens[0].pitch, 5);
  EXPECT_EQ(odd.lens[1].radius, 7);
  EXPECT_EQ(odd.lens[1].roll, 12);
  EXPECT_EQ(odd.lensType(), 13);
  EXPECT_EQ(odd.version(), 5);
  EXPECT_EQ(odd.offset(), "2_1.000_2.000_3.000_4.000_5.000_6.000_7.000_8.000_9.000_10.000_11.000_12.000_640_320_1293");
}

TEST(Offset, RejectsWhatIsNotATwoLensOffset) {
  const char* bad[] = {
      "",
      "2_728.5_760_760_0_0_90_728.5_2280_760_0_0_90_3040_1520",         // 15 tokens
      "2_728.5_760_760_0_0_90_728.5_2280_760_0_0_90_3040_1520_1284_1",  // 17 tokens
      "3_728.5_760_760_0_0_90_728.5_2280_760_0_0_90_3040_1520_1284",    // lens count
      "2_728.5_760_abc_0_0_90_728.5_2280_760_0_0_90_3040_1520_1284",    // not a number
      "2_728.5_760_760__0_90_728.5_2280_760_0_0_90_3040_1520_1284",     // empty token
      "2_0_760_760_0_0_90_728.5_2280_760_0_0_90_3040_1520_1284",        // zero radius
      "2_728.5_760_760_0_0_90_728.5_2280_760_0_0_90_-3040_1520_1284",   // negative width
      "2_728.5_760_760_0_0_90_728.5_2280_760_0_0_90_3040_1520_12.5",    // type word not an integer
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseOffset(text), std::invalid_argument);
  }
}

}  // namespace
}  // namespace ksv::test
