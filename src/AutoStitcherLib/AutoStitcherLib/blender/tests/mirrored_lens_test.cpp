// The stitchers read a version-5 offset as the calibration writes it: lens 0 measured in its half
// of the frame flipped column by column. Each stitcher's lens tables must point, for a direction
// that only one lens sees, at the pixel where the scene generator's camera records it; lens 1,
// never mirrored, is the control.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/core.hpp>
#include <string>

#include "RawSeamlessBlenderImpl.h"
#include "SeamlessBlenderImpl.h"
#include "scene_generator.h"

namespace {

using namespace ksv::test;

constexpr int kFrameW = 1600, kFrameH = 800;

CameraModel camera() {
  CameraModel c;
  c.width = kFrameW;
  c.height = kFrameH;
  c.typeWord = 0x504;
  c.lens[0] = {383.0, 396.0, 405.0, 1.5, -2.0, 92.5};
  c.lens[1] = {385.0, 1205.0, 394.0, -2.0, 1.5, 87.0};
  return c;
}

struct Table {
  const char* name;
  // The lens table of one lens as the stitcher built it from the offset.
  std::function<cv::Mat(int lens)> map;
  int mapWidth, mapHeight;
  // Table entry expected where the generator records a side-by-side pixel of a lens.
  std::function<cv::Point2d(int lens, const cv::Point2d& pixel)> entry;
};

// Largest distance, in source pixels, between a lens's table and the generator's camera over the
// table cells within 60 degrees of that lens's axis (well inside the lens, away from the seam).
double worstError(const Table& t, int lens, double unitsPerPixelX, double unitsPerPixelY) {
  const CameraModel cam = camera();
  const cv::Matx33d toWorld = worldToLens(cam, lens).t();
  const cv::Vec3d axis = toWorld * cv::Vec3d(0, 0, 1);
  const cv::Mat map = t.map(lens);
  double worst = 0;
  int cells = 0;
  for (int y = 0; y < t.mapHeight; y += 3) {
    for (int x = 0; x < t.mapWidth; x += 3) {
      const cv::Vec3d d = truthDirection(x, y, t.mapWidth, t.mapHeight);
      if (d.dot(axis) < std::cos(60.0 * CV_PI / 180.0)) continue;
      cv::Point2d pixel;
      if (!projectToFisheye(cam, lens, d, &pixel)) continue;
      const cv::Point2d want = t.entry(lens, pixel);
      const cv::Vec2f got = map.at<cv::Vec2f>(y, x);
      worst =
          std::max(worst, std::hypot((got[0] - want.x) / unitsPerPixelX, (got[1] - want.y) / unitsPerPixelY));
      ++cells;
    }
  }
  EXPECT_GT(cells, 100);
  return worst;
}

TEST(MirroredLens, TablesPointWhereTheCameraRecords) {
  const CameraModel cam = camera();

  ksv::SeamlessBlenderImpl colour;
  colour.init(cam.offset(), kFrameW, kFrameH, 1024, 512, ksv::MAPTYPE_NORMALIZED);
  ASSERT_TRUE(colour.ready());
  const double cw = kFrameW - 1, ch = kFrameH - 1;

  const int mw = kFrameW / 2, mh = 2 * kFrameH;
  ksv::raw::SeamlessBlenderImpl bayer;
  bayer.init(cam.stackedOffset(), mw, mh, 1024, 512, ksv::MAPTYPE_PIXEL);
  ASSERT_TRUE(bayer.ready());
  // The Bayer tables hold mosaic pixels stretched by size / (size - 1), the same for both lenses.
  const double bx = double(mw) / (mw - 1), by = double(mh) / (mh - 1);

  const Table tables[] = {
      {"colour stitcher", [&](int lens) { return lens == 0 ? colour.leftMap : colour.rightMap; },
       colour.mapWidth, colour.mapHeight,
       [&](int, const cv::Point2d& p) { return cv::Point2d(p.x / cw, p.y / ch); }},
      {"Bayer blender", [&](int lens) { return lens == 0 ? bayer.leftMap : bayer.rightMap; }, bayer.mapWidth,
       bayer.mapHeight,
       [&](int lens, const cv::Point2d& p) {
         // Stacked: lens 1's half moves below lens 0's.
         const cv::Point2d q = lens == 0 ? p : cv::Point2d(p.x - kFrameW / 2, p.y + kFrameH);
         return cv::Point2d(q.x * bx, q.y * by);
       }},
  };
  const double unitX[] = {1.0 / cw, bx}, unitY[] = {1.0 / ch, by};
  for (size_t k = 0; k < std::size(tables); ++k) {
    SCOPED_TRACE(tables[k].name);
    const double control = worstError(tables[k], 1, unitX[k], unitY[k]);
    const double mirrored = worstError(tables[k], 0, unitX[k], unitY[k]);
    // Both agree with the generator to float rounding; half a pixel is the mistake to catch.
    EXPECT_LT(control, 0.05);
    EXPECT_LT(mirrored, 0.05);
  }
}

}  // namespace
