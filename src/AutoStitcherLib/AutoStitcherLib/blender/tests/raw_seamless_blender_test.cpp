// The Bayer seam blender against known truth: flat per-colour mosaics must keep every colour at
// its own sites, and the scene generator's raw mosaic, stitched and then demosaiced by OpenCV,
// must match the colour blender's stitch of the same scene.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "RawSeamlessBlenderImpl.h"
#include "SeamlessBlender.h"
#include "Transform.h"
#include "scene_generator.h"

namespace {

using ksv::test::CameraModel;

// Side by side 1600 x 800; the stacked mosaic is 800 wide and 1600 high, the panorama 1600 x 800.
constexpr int kFrameW = 1600, kFrameH = 800;
constexpr int kMosaicW = kFrameW / 2, kMosaicH = 2 * kFrameH;
constexpr int kOutW = kMosaicH, kOutH = kMosaicW;

CameraModel camera(int typeWord) {
  CameraModel c;
  c.width = kFrameW;
  c.height = kFrameH;
  c.typeWord = typeWord;
  c.lens[0] = {383.0, 396.0, 405.0, 1.5, -2.0, 92.5};
  c.lens[1] = {385.0, 1205.0, 394.0, -2.0, 1.5, 87.0};
  return c;
}

const ksv::test::Scene& scene() {
  static const ksv::test::Scene s = ksv::test::Scene::procedural();
  return s;
}

int colourOf(int row, int column) { return (row & 1) + (column & 1); }  // 0 red, 1 green, 2 blue

cv::Mat flatMosaic(int rows, int cols, const int level[3]) {
  cv::Mat m(rows, cols, CV_16UC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      m.at<unsigned short>(r, c) = static_cast<unsigned short>(level[colourOf(r, c)]);
  return m;
}

bool awayFromPoles(int row, int height, double marginDeg) {
  const double polar = row * 180.0 / (height - 1);
  return polar > marginDeg && polar < 180.0 - marginDeg;
}

TEST(BayerBlender, FlatColoursStayAtTheirOwnSites) {
  // Red above 32767: the samples are read unsigned all the way to the output.
  const int level[3] = {40000, 20000, 3000};
  for (const int typeWord : {0x504, 0x104}) {
    SCOPED_TRACE("type word " + std::to_string(typeWord));
    ksv::raw::SeamlessBlenderImpl blender;
    blender.init(camera(typeWord).stackedOffset(), kMosaicW, kMosaicH, kOutW, kOutH, ksv::MAPTYPE_PIXEL);
    const cv::Mat out = blender.blendImage(flatMosaic(kMosaicH, kMosaicW, level));
    ASSERT_EQ(out.type(), CV_16UC1);
    ASSERT_EQ(out.size(), cv::Size(kOutW, kOutH));
    long long sites = 0, exact = 0, offByOne = 0;
    for (int r = 0; r < out.rows; ++r) {
      if (!awayFromPoles(r, out.rows, 5.0)) continue;
      for (int c = 0; c < out.cols; ++c) {
        const int v = out.at<unsigned short>(r, c), want = level[colourOf(r, c)];
        ++sites;
        if (v == want) ++exact;
        // The cross-fade of two equal samples may land one below in float before truncation.
        else if (v == want - 1)
          ++offByOne;
        else
          ADD_FAILURE() << "site (" << c << ", " << r << ") holds " << v << ", its colour's level is "
                        << want;
        if (HasFailure()) return;
      }
    }
    EXPECT_EQ(exact + offByOne, sites);
    EXPECT_GT(exact, sites * 99 / 100);
  }
}

// An RGGB mosaic (red and blue at 16 x, green at 32 x the 8-bit value) demosaiced by OpenCV.
cv::Mat demosaicTo8Bit(const cv::Mat& mosaic) {
  cv::Mat bgr16;
  cv::cvtColor(mosaic, bgr16, cv::COLOR_BayerBG2BGR);
  cv::Mat channels[3];
  cv::split(bgr16, channels);
  cv::Mat out[3];
  channels[0].convertTo(out[0], CV_8U, 1.0 / 16.0);
  channels[1].convertTo(out[1], CV_8U, 1.0 / 32.0);
  channels[2].convertTo(out[2], CV_8U, 1.0 / 16.0);
  cv::Mat bgr;
  cv::merge(out, 3, bgr);
  return bgr;
}

double psnrAwayFromPoles(const cv::Mat& a, const cv::Mat& b, double marginDeg) {
  double sum = 0;
  long long n = 0;
  for (int r = 0; r < a.rows; ++r) {
    if (!awayFromPoles(r, a.rows, marginDeg)) continue;
    for (int c = 0; c < a.cols; ++c) {
      const cv::Vec3b p = a.at<cv::Vec3b>(r, c), q = b.at<cv::Vec3b>(r, c);
      for (int k = 0; k < 3; ++k) {
        const double d = static_cast<double>(p[k]) - q[k];
        sum += d * d;
        ++n;
      }
    }
  }
  return 10.0 * std::log10(255.0 * 255.0 / std::max(sum / n, 1e-9));
}

TEST(BayerBlender, DemosaicedStitchMatchesTheColourStitch) {
  const CameraModel cam = camera(0x504);
  const cv::Mat mosaic = ksv::test::renderRawMosaic(scene(), cam);
  const cv::Mat picture = ksv::test::renderDualFisheye(scene(), cam);
  ASSERT_EQ(mosaic.size(), cv::Size(kMosaicW, kMosaicH));

  cv::Mat upsideDown = cv::Mat::eye(3, 3, CV_32F);
  ksv::Transform::rotRoll(180.0f, upsideDown.ptr<float>());
  const struct {
    const char* name;
    cv::Mat rotation;
  } cases[] = {{"no rotation", cv::Mat()}, {"upside down", upsideDown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksv::raw::SeamlessBlenderImpl raw;
    raw.init(cam.stackedOffset(), kMosaicW, kMosaicH, kOutW, kOutH, ksv::MAPTYPE_PIXEL);
    ksv::SeamlessBlender colour(0);
    colour.init(cam.offset(), kFrameW, kFrameH, kOutW, kOutH);
    if (!c.rotation.empty()) {
      raw.setRotation(c.rotation);
      colour.setRotation(c.rotation);
    }
    const cv::Mat stitched = raw.blendImage(mosaic);
    ASSERT_EQ(stitched.size(), cv::Size(kOutW, kOutH));
    const cv::Mat reference = colour.blendImage(picture);
    ASSERT_EQ(reference.size(), stitched.size());
    // Compared at the detail both can hold: the mosaic keeps each colour at half resolution and is
    // interpolated twice (the stitch's per-colour sampling, then the demosaicing).
    cv::Mat rawSmooth, colourSmooth;
    cv::GaussianBlur(demosaicTo8Bit(stitched), rawSmooth, cv::Size(5, 5), 1.0);
    cv::GaussianBlur(reference, colourSmooth, cv::Size(5, 5), 1.0);
    EXPECT_GT(psnrAwayFromPoles(rawSmooth, colourSmooth, 20.0), 30.0);
    // Every dot lands where the colour stitch puts it, to within a pixel and a half: the raw lens
    // maps are scaled by the whole mosaic size, not the size minus one.
    const cv::Mat demosaiced = demosaicTo8Bit(stitched);
    int located = 0;
    for (const auto& dot : scene().dots()) {
      cv::Matx33d r = cv::Matx33d::eye();
      if (!c.rotation.empty())
        for (int i = 0; i < 9; ++i) r(i / 3, i % 3) = c.rotation.at<float>(i / 3, i % 3);
      const cv::Point2d guess = ksv::test::truthPixel(r.t() * dot.direction, kOutW, kOutH);
      if (guess.x < 12 || guess.x > kOutW - 13) continue;  // the window would wrap around
      cv::Point2d inRaw, inColour;
      if (!ksv::test::locateDot(reference, guess, 8.0, &inColour)) continue;
      ASSERT_TRUE(ksv::test::locateDot(demosaiced, guess, 8.0, &inRaw)) << guess;
      EXPECT_LT(cv::norm(inRaw - inColour), 1.5) << guess;
      ++located;
    }
    EXPECT_GE(located, 30);
  }
}

TEST(BayerBlender, KeepsTheCallersMosaicAndRefusesWhatItCannotBlend) {
  const CameraModel cam = camera(0x504);
  cv::Mat mosaic = ksv::test::renderRawMosaic(scene(), cam);
  mosaic.at<unsigned short>(kMosaicH / 4, kMosaicW / 2) = 60000;  // a hot red in lens 0
  const cv::Mat before = mosaic.clone();

  ksv::SeamlessBlender facade(1);  // the facade's Bayer form
  facade.init(cam.stackedOffset(), kMosaicW, kMosaicH, kOutW, kOutH);
  const cv::Mat out = facade.blendImage(mosaic);
  ASSERT_EQ(out.type(), CV_16UC1);
  EXPECT_EQ(out.size(), cv::Size(kOutW, kOutH));
  EXPECT_EQ(cv::norm(mosaic, before, cv::NORM_INF), 0.0);
  // The hot sample never reaches the panorama.
  double maxRed = 0;
  for (int r = 0; r < out.rows; r += 2)
    for (int c = 0; c < out.cols; c += 2) maxRed = std::max<double>(maxRed, out.at<unsigned short>(r, c));
  EXPECT_LE(maxRed, 255.0 * 16);

  cv::Mat eightBit;
  mosaic.convertTo(eightBit, CV_8U, 1.0 / 256);
  EXPECT_TRUE(facade.blendImage(eightBit).empty());
  EXPECT_TRUE(facade.blendImage(mosaic(cv::Rect(0, 0, kMosaicW, kMosaicH - 2))).empty());
  ksv::SeamlessBlender odd(1);
  odd.init(cam.stackedOffset(), kMosaicW, kMosaicH, kOutW - 1, kOutH);
  EXPECT_TRUE(odd.blendImage(mosaic).empty());
}

}  // namespace
