// The colour seam blender against the scene generator's ground truth: a dual-fisheye picture of a
// known scene, rendered through a known calibration, must stitch into the panorama a perfect
// stitcher would make of the same scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dewarp.h"
#include "AimAngles.h"
#include "SeamlessBlender.h"
#include "SeamlessBlenderImpl.h"
#include "Transform.h"
#include "scene_generator.h"

namespace {

using ksv::test::CameraModel;
using ksv::test::Scene;

constexpr double kPi = 3.14159265358979323846;
constexpr int kSrcW = 1920, kSrcH = 960;
constexpr int kOutW = 2048, kOutH = 1024;

// A camera that is not the ideal one: both circles off centre, every angle a few degrees away from
// the layout's starting angles. Calibrated on the camera's full 3040 x 1520 frame; the pictures
// are rendered smaller, so the blender has to scale the calibration too.
CameraModel calibratedCamera(int typeWord, double roll) {
  CameraModel camera;
  camera.width = 3040;
  camera.height = 1520;
  camera.typeWord = typeWord;
  camera.lens[0] = {728.5, 752.0, 771.0, 1.5, -2.0, roll + 2.5};
  camera.lens[1] = {731.0, 2291.0, 748.5, -2.0, 1.5, roll - 3.0};
  return camera;
}

// The procedural scene, its true panorama and its pictures are rendered once for the whole suite.
const Scene& scene() {
  static const Scene s = Scene::procedural();
  return s;
}

const cv::Mat& truth() {
  static const cv::Mat t = ksv::test::renderTruth(scene(), kOutW, kOutH);
  return t;
}

const cv::Mat& pictureOf(const CameraModel& camera) {
  static std::map<std::string, cv::Mat> cache;
  const std::string key = camera.offset();
  auto it = cache.find(key);
  if (it == cache.end())
    it = cache.emplace(key, ksv::test::renderDualFisheye(scene(), camera, cv::Size(kSrcW, kSrcH))).first;
  return it->second;
}

double polarDeg(int row, int height) { return row * 180.0 / (height - 1); }

// Squared error summed over the pixels (all three channels) that keep(x, y) selects.
struct ErrorSum {
  double sum = 0;
  long long count = 0;
  double mse() const { return count ? sum / count : 0.0; }
  double psnr() const { return 10.0 * std::log10(255.0 * 255.0 / mse()); }
};

template <typename Keep>
ErrorSum squaredError(const cv::Mat& a, const cv::Mat& b, Keep keep) {
  ErrorSum e;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      if (!keep(x, y)) continue;
      const cv::Vec3b p = a.at<cv::Vec3b>(y, x), q = b.at<cv::Vec3b>(y, x);
      for (int k = 0; k < 3; ++k) {
        const double d = double(p[k]) - double(q[k]);
        e.sum += d * d;
        ++e.count;
      }
    }
  }
  return e;
}

bool awayFromPoles(int y, int height) {
  const double polar = polarDeg(y, height);
  return polar >= 5.0 && polar <= 175.0;
}

// The output render written out directly from its definition, one call of the geometry core's
// samplers per sample: the weight, and both lenses through the given lens maps, at the output
// position (re-aimed by the rotation when there is one).
cv::Mat renderByDefinition(const ksv::SeamlessBlenderImpl& b, const cv::Mat& picture, const cv::Mat& alpha,
                           const cv::Mat& leftMap, const cv::Mat& rightMap, const cv::Mat& rotation) {
  const float tau = 6.2831855f;
  cv::Mat out(b.outHeight, b.outWidth, CV_8UC3);
  const float sx = float(b.mapWidth - 1) / float(b.outWidth - 1);
  const float sy = float(b.mapHeight - 1) / float(b.outHeight - 1);
  for (int y = 0; y < b.outHeight; ++y) {
    for (int x = 0; x < b.outWidth; ++x) {
      float e = x * sx, f = y * sy;
      if (!rotation.empty()) {
        float d[3];
        ksv::Transform::slerpFloat(b.sphereMap.ptr<float>(), e, f, d, b.mapWidth, b.mapHeight, 3);
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (float& v : d) v = v / len;
        float r[3];
        for (int i = 0; i < 3; ++i)
          r[i] = rotation.at<float>(i, 0) * d[0] + rotation.at<float>(i, 1) * d[1] +
                 rotation.at<float>(i, 2) * d[2];
        // The angle functions are the render's own; their accuracy is checked apart (AimAngles).
        float azimuth, polar;
        ksv::blender_detail::aimAngles(r[1], r[0], r[2], azimuth, polar);
        const float u = fmodf(azimuth + tau, tau);
        e = float(b.mapWidth - 1) * (tau - u) / tau;
        f = float(double(float(b.mapHeight - 1) * polar) / kPi);
      }
      float a;
      ksv::Transform::slerpFloat(alpha.ptr<float>(), e, f, &a, b.mapWidth, b.mapHeight, 1);
      float sum[3] = {0, 0, 0}, c[3];
      if (a > 0) {
        ksv::Transform::slerpColor(picture.data, leftMap.ptr<float>(), e, f, c, picture.cols, picture.rows,
                                   b.mapWidth, b.mapHeight, 3, 3, ksv::MAPTYPE_NORMALIZED);
        for (int k = 0; k < 3; ++k) sum[k] = a * c[k];
      }
      if (1 - a > 0) {
        ksv::Transform::slerpColor(picture.data, rightMap.ptr<float>(), e, f, c, picture.cols, picture.rows,
                                   b.mapWidth, b.mapHeight, 3, 3, ksv::MAPTYPE_NORMALIZED);
        for (int k = 0; k < 3; ++k) sum[k] = sum[k] + (1 - a) * c[k];
      }
      for (int k = 0; k < 3; ++k) out.at<cv::Vec3b>(y, x)[k] = static_cast<unsigned char>(int(sum[k] + 0.5f));
    }
  }
  return out;
}

cv::Mat yawRotation(float degrees) {
  const float c = std::cos(degrees * float(kPi) / 180.f), s = std::sin(degrees * float(kPi) / 180.f);
  return (cv::Mat_<float>(3, 3) << c, -s, 0, s, c, 0, 0, 0, 1);
}

// ------------------------------------------------------------------------------------------------
// Ground truth

struct StitchCase {
  const char* name;
  int typeWord;
  double roll;
  std::vector<float> blendAngles;  // as the callers set them, in order
};

void PrintTo(const StitchCase& c, std::ostream* os) { *os << c.name; }

class GroundTruth : public ::testing::TestWithParam<StitchCase> {};

TEST_P(GroundTruth, MatchesThePerfectPanorama) {
  const StitchCase& c = GetParam();
  const CameraModel camera = calibratedCamera(c.typeWord, c.roll);
  const cv::Mat& picture = pictureOf(camera);

  ksv::SeamlessBlender blender(0);
  for (float a : c.blendAngles) blender.setBlendAngle(a);
  blender.init(camera.offset(), kSrcW, kSrcH, kOutW, kOutH);
  const cv::Mat out = blender.blendImage(picture);
  ASSERT_EQ(out.type(), CV_8UC3);
  ASSERT_EQ(out.cols, kOutW);
  ASSERT_EQ(out.rows, kOutH);

  const ErrorSum err = squaredError(out, truth(), [](int, int y) { return awayFromPoles(y, kOutH); });
  EXPECT_GE(err.psnr(), 32.0) << "PSNR outside 5 degrees of the poles";

  // Columns 0 and W - 1 are the same azimuth: the same panorama turned by half a period puts the
  // dots on its edge in the middle, where the locator sees all of them.
  const int period = kOutW - 1, half = period / 2;
  cv::Mat turned(out.size(), out.type());
  for (int j = 0; j < kOutW; ++j) out.col((j + period - half) % period).copyTo(turned.col(j));
  const double pxPerDeg = (kOutH - 1) / 180.0;
  for (const ksv::test::Dot& dot : scene().dots()) {
    const cv::Point2d want = ksv::test::truthPixel(dot.direction, kOutW, kOutH);
    SCOPED_TRACE(::testing::Message() << "dot at pixel " << want);
    const double window = std::min(2.0 * dot.radiusDeg, 0.9 * dot.haloDeg) * pxPerDeg;
    const bool nearEdge = want.x < 4 * window || want.x > kOutW - 1 - 4 * window;
    const cv::Point2d guess = nearEdge ? cv::Point2d(std::fmod(want.x + half, period), want.y) : want;
    cv::Point2d got;
    ASSERT_TRUE(ksv::test::locateDot(nearEdge ? turned : out, guess, window, &got));
    EXPECT_LE(std::hypot(got.x - guess.x, got.y - guess.y), 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(LensVersions, GroundTruth,
                         ::testing::Values(StitchCase{"version5_mirrored_photo", 0x504, 90.0, {6.f, 8.f}},
                                           StitchCase{"version1_video", 0x104, 0.0, {12.f}},
                                           StitchCase{"version4_default_angle", 0x404, 90.0, {}}),
                         [](const ::testing::TestParamInfo<StitchCase>& i) {
                           return std::string(i.param.name);
                         });

// For every pixel that keep(x, y) selects, the smallest squared colour difference (mean over the
// channels) between a's pixel and b's pixels within radius r of it: how far a pixel is from showing
// something the scene really has nearby.
template <typename Keep>
ErrorSum nearestError(const cv::Mat& a, const cv::Mat& b, int r, Keep keep) {
  ErrorSum e;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      if (!keep(x, y)) continue;
      const cv::Vec3b p = a.at<cv::Vec3b>(y, x);
      double best = 1e30;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          const int yy = y + dy, xx = x + dx;
          if (dx * dx + dy * dy > r * r || yy < 0 || yy >= b.rows || xx < 0 || xx >= b.cols) continue;
          const cv::Vec3b q = b.at<cv::Vec3b>(yy, xx);
          double d = 0;
          for (int k = 0; k < 3; ++k) d += (double(p[k]) - q[k]) * (double(p[k]) - q[k]);
          best = std::min(best, d / 3);
        }
      }
      e.sum += best;
      ++e.count;
    }
  }
  return e;
}

// A yaw half a degree off makes the lenses disagree across the seam by up to half a degree (about
// 3 output pixels). A cross-fade of the two lens tables then shows the scene twice, faded: colours
// the true panorama has nowhere near. The flow warps both lenses onto one compromise position inside
// the band, so every pixel shows something the scene has within the calibration error's reach.
TEST(Seam, FlowBeatsCrossFadeWithWrongYaw) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  CameraModel wrong = camera;
  wrong.lens[1].yaw += 0.5;
  const cv::Mat& picture = pictureOf(camera);

  ksv::SeamlessBlenderImpl blender;
  blender.setBlendAngle(12.f);
  blender.init(wrong.offset(), kSrcW, kSrcH, kOutW, kOutH, ksv::MAPTYPE_NORMALIZED);
  const cv::Mat alpha = blender.leftAlpha.clone();
  const cv::Mat leftTable = blender.getLeftMap().clone(), rightTable = blender.getRightMap().clone();
  const cv::Mat crossFade = renderByDefinition(blender, picture, alpha, leftTable, rightTable, cv::Mat());
  const cv::Mat flowed = blender.blendImage(picture);
  ASSERT_FALSE(flowed.empty());

  const float sx = float(blender.mapWidth - 1) / (kOutW - 1), sy = float(blender.mapHeight - 1) / (kOutH - 1);
  auto inBand = [&](int x, int y) {
    if (!awayFromPoles(y, kOutH)) return false;
    float a;
    ksv::Transform::slerpFloat(alpha.ptr<float>(), x * sx, y * sy, &a, blender.mapWidth, blender.mapHeight,
                               1);
    return a > 0.f && a < 1.f;
  };
  const double reachPx = std::ceil(0.5 * (kOutW - 1) / 360.0);
  const ErrorSum withFlow = nearestError(flowed, truth(), int(reachPx), inBand);
  const ErrorSum withoutFlow = nearestError(crossFade, truth(), int(reachPx), inBand);
  ASSERT_GT(withFlow.count, 0);
  EXPECT_LT(withFlow.mse(), withoutFlow.mse())
      << "band error within " << reachPx << " px: with flow " << withFlow.psnr() << " dB, cross-fade "
      << withoutFlow.psnr() << " dB";

  // What the flow is for: inside the band the two warped lenses show the same thing, the two tables
  // do not.
  const cv::Mat one(alpha.size(), CV_32F, cv::Scalar(1)), none(alpha.size(), CV_32F, cv::Scalar(0));
  const cv::Mat tableL = renderByDefinition(blender, picture, one, leftTable, rightTable, cv::Mat());
  const cv::Mat tableR = renderByDefinition(blender, picture, none, leftTable, rightTable, cv::Mat());
  const cv::Mat warpedL =
      renderByDefinition(blender, picture, one, blender.leftMap, blender.rightMap, cv::Mat());
  const cv::Mat warpedR =
      renderByDefinition(blender, picture, none, blender.leftMap, blender.rightMap, cv::Mat());
  const ErrorSum tables = squaredError(tableL, tableR, inBand);
  const ErrorSum warped = squaredError(warpedL, warpedR, inBand);
  EXPECT_LT(warped.mse(), 0.7 * tables.mse())
      << "lens disagreement in the band: tables " << tables.mse() << ", warped " << warped.mse();
}

// ------------------------------------------------------------------------------------------------
// Output render: the row and column halves of every sample are worked out once per row and column;
// the pixels must still be exactly those of the per-sample definition.

TEST(Render, EqualsThePerSampleDefinition) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  const cv::Mat& picture = pictureOf(camera);
  ksv::SeamlessBlenderImpl blender;
  blender.init(camera.offset(), kSrcW, kSrcH, 1001, 517, ksv::MAPTYPE_NORMALIZED);
  const cv::Mat tilted = (cv::Mat_<float>(3, 3) << 0.9362934f, -0.2896295f, 0.1986693f, 0.3129918f,
                          0.9447025f, -0.0978434f, -0.1593451f, 0.1537920f, 0.9751703f);
  for (const cv::Mat& rotation : {cv::Mat(), tilted, yawRotation(180.f)}) {
    SCOPED_TRACE(rotation.empty() ? "no rotation" : "rotation");
    blender.setRotation(rotation);
    const cv::Mat out = blender.blendImage(picture);
    const cv::Mat want =
        renderByDefinition(blender, picture, blender.leftAlpha, blender.leftMap, blender.rightMap, rotation);
    ASSERT_EQ(cv::norm(out, want, cv::NORM_INF), 0.0);
  }
  // The seam strips are the six-band remap of the picture through the strip maps.
  for (int lens = 0; lens < 2; ++lens) {
    const cv::Mat& map = lens == 0 ? blender.leftLineMap : blender.rightLineMap;
    cv::Mat strip(map.size(), CV_8UC3, cv::Scalar::all(0));
    ksv::Dewarp::getImage(picture.data, strip.data, map.ptr<float>(), kSrcW, kSrcH, map.cols, map.rows, 3, 3,
                          ksv::MAPTYPE_NORMALIZED);
    EXPECT_EQ(cv::norm(strip, lens == 0 ? blender.leftLineImage : blender.rightLineImage, cv::NORM_INF), 0.0);
  }
}

// Results belong to the caller: a picture blended later never changes one the caller still holds.
TEST(Render, HeldResultsStayAsTheyWere) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  ksv::SeamlessBlender blender(0);
  blender.init(camera.offset(), kSrcW, kSrcH, 512, 256);
  const cv::Mat first = blender.blendImage(pictureOf(camera));
  const cv::Mat kept = first.clone();
  const cv::Mat grey(kSrcH, kSrcW, CV_8UC3, cv::Scalar::all(128));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(blender.blendFrame(grey).empty());
  const cv::Mat last = blender.blendImage(grey);
  EXPECT_EQ(cv::norm(first, kept, cv::NORM_INF), 0.0);
  EXPECT_NE(first.data, last.data);
}

// Re-aiming: a half turn about the vertical axis moves the panorama by half its period, a half turn
// about the X axis (a roll of 180) turns it upside down in its plane.
TEST(Render, HalfTurnsMoveThePanorama) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  const cv::Mat& picture = pictureOf(camera);
  // An odd width puts the half period (width - 1) / 2 on a whole column.
  const int w = 2049, h = 1025, half = (w - 1) / 2;
  ksv::SeamlessBlender blender(0);
  blender.init(camera.offset(), kSrcW, kSrcH, w, h);
  const cv::Mat plain = blender.blendImage(picture);

  struct Case {
    const char* name;
    cv::Mat rotation;
    std::function<cv::Point(int, int)> source;  // where the unrotated output holds pixel (x, y)
  } cases[] = {
      {"yaw 180", yawRotation(180.f), [&](int x, int y) { return cv::Point((x + half) % (w - 1), y); }},
      {"roll 180", (cv::Mat_<float>(3, 3) << 1, 0, 0, 0, -1, 0, 0, 0, -1),
       [&](int x, int y) { return cv::Point(w - 1 - x, h - 1 - y); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blender.setRotation(c.rotation);
    const cv::Mat turned = blender.blendImage(picture);
    ASSERT_FALSE(turned.empty());
    double sum = 0;
    long long n = 0, off = 0;
    for (int y = 0; y < h; ++y) {
      if (!awayFromPoles(y, h)) continue;
      for (int x = 0; x < w; ++x) {
        const cv::Point p = c.source(x, y);
        const cv::Vec3b a = turned.at<cv::Vec3b>(y, x), b = plain.at<cv::Vec3b>(p);
        for (int k = 0; k < 3; ++k) {
          const int d = std::abs(int(a[k]) - int(b[k]));
          sum += d;
          off += d > 2;
          ++n;
        }
      }
    }
    // Only float rounding of the re-aimed positions separates the two.
    EXPECT_LT(sum / n, 0.1);
    EXPECT_LT(double(off) / n, 1e-3);
  }
  blender.setRotation(cv::Mat());
  EXPECT_EQ(cv::norm(blender.blendImage(picture), plain, cv::NORM_INF), 0.0)
      << "empty rotation switches it off";
}

// ------------------------------------------------------------------------------------------------
// Video path

TEST(Video, FirstFrameIsAStill) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  const cv::Mat& picture = pictureOf(camera);
  CameraModel moved = camera;
  moved.lens[0].cx += 4.0;  // another frame: the same scene, the picture shifted a little
  const cv::Mat& other = pictureOf(moved);

  ksv::SeamlessBlender still(0);
  still.setBlendAngle(12.f);
  still.init(camera.offset(), kSrcW, kSrcH, kOutW, kOutH);
  const cv::Mat want = still.blendImage(picture);

  ksv::SeamlessBlender video(0);
  video.setBlendAngle(12.f);
  video.init(camera.offset(), kSrcW, kSrcH, kOutW, kOutH);
  EXPECT_EQ(cv::norm(video.blendFrame(picture), want, cv::NORM_INF), 0.0) << "after construction";
  ASSERT_FALSE(video.blendFrame(other).empty());
  video.resetFrame();
  EXPECT_EQ(cv::norm(video.blendFrame(picture), want, cv::NORM_INF), 0.0) << "after resetFrame";
  ASSERT_FALSE(video.blendFrame(other).empty());
  video.init(camera.offset(), kSrcW, kSrcH, kOutW, kOutH);
  EXPECT_EQ(cv::norm(video.blendFrame(picture), want, cv::NORM_INF), 0.0) << "after a new init";
}

// A static scene fed as video. The lens maps are rewritten from the set-up tables for every frame,
// so nothing accumulates; what changes from frame to frame is only the temporal flow, which keeps
// 70 % of the previous frame's flow where the strips did not change and so settles geometrically
// on the still flow's neighbourhood without ever reaching an exact fixed point. The frames must
// therefore agree to rounding: at most one level apart, at a handful of pixels, fewer each frame.
TEST(Video, StaticSceneGivesSteadyFrames) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  const cv::Mat& picture = pictureOf(camera);
  ksv::SeamlessBlender video(0);
  video.setBlendAngle(12.f);
  video.init(camera.offset(), kSrcW, kSrcH, kOutW, kOutH);
  video.setRotation(yawRotation(10.f));
  ASSERT_FALSE(video.blendFrame(picture).empty());
  cv::Mat previous = video.blendFrame(picture);
  int previousChanged = int(previous.total() * 3);
  for (int frame = 3; frame <= 7; ++frame) {
    SCOPED_TRACE(::testing::Message() << "frame " << frame);
    video.setRotation(yawRotation(10.f));
    const cv::Mat out = video.blendFrame(picture);
    ASSERT_FALSE(out.empty());
    EXPECT_LE(cv::norm(out, previous, cv::NORM_INF), 1.0);
    cv::Mat diff;
    cv::absdiff(out, previous, diff);
    const int changed = cv::countNonZero(diff.reshape(1));
    EXPECT_LT(changed, int(out.total() * 3 / 1000)) << "values changed from the previous frame";
    EXPECT_LE(changed, previousChanged);
    previousChanged = changed;
    previous = out;
  }
}

// ------------------------------------------------------------------------------------------------
// Set-up geometry with hand-worked values

TEST(SetUp, BlendAngleSizesTheStrip) {
  struct Case {
    std::vector<float> angles;
    float blend, min;
    int strip;
  } cases[] = {
      {{}, 16.f, 2.f, 60},     {{6.f, 8.f}, 8.f, 2.f, 36}, {{6.f}, 6.f, 2.f, 30},
      {{12.f}, 12.f, 2.f, 48}, {{1.f}, 1.f, 1.f, 15},      {{20.f}, 20.f, 2.f, 72},
  };
  for (const Case& c : cases) {
    ksv::SeamlessBlenderImpl b;
    for (float a : c.angles) b.setBlendAngle(a);
    SCOPED_TRACE(c.strip);
    EXPECT_EQ(b.blendAngle, c.blend);
    EXPECT_EQ(b.minAngle, c.min);
    EXPECT_EQ(b.stripWidth, c.strip);
    EXPECT_EQ(b.stripHeight, 1080);
  }
}

// The left weight: 1 towards +X (the panorama's edges), 0 towards -X (its middle), falling linearly
// with the angle from +X across a band of the blend angle centred on the seam circle (90 degrees
// from +X), a band that narrows below the equator to the minimum angle at the bottom pole.
TEST(SetUp, WeightFallsAcrossTheSeamBand) {
  ksv::SeamlessBlenderImpl b;
  b.setMapSize(721, 361);  // half a degree per map pixel
  b.init(ksv::test::kDefaultOffset, 3040, 1520, 1440, 720, ksv::MAPTYPE_NORMALIZED);
  ASSERT_TRUE(b.ready());
  auto alphaAt = [&](double azimuthDeg, double polarDeg) {
    const int col = int(std::lround((360.0 - azimuthDeg) * 2.0)) % 720;
    return b.leftAlpha.at<float>(int(std::lround(polarDeg * 2.0)), col);
  };
  // Hand-worked on the equator, where the angle from +X is the azimuth itself (or 360 minus it).
  struct Equator {
    double azimuth;
    float want;
  } equator[] = {{0, 1.f},    {180, 0.f},  {90, 0.5f},  {94, 0.25f},  {86, 0.75f},
                 {98.5, 0.f}, {81.5, 1.f}, {270, 0.5f}, {274, 0.75f}, {266, 0.25f}};
  for (const Equator& c : equator) {
    SCOPED_TRACE(::testing::Message() << "equator, azimuth " << c.azimuth);
    EXPECT_NEAR(alphaAt(c.azimuth, 90), c.want, 1e-4);
  }
  // Elsewhere: half-width g = 8 degrees above the equator, 8 + (8 - 1) cos(polar) below it.
  auto expected = [](double az, double polar) {
    const double t = polar * kPi / 180, p = az * kPi / 180;
    const double fromX = std::acos(std::sin(t) * std::cos(p)) * 180 / kPi;
    const double g = polar <= 90 ? 8.0 : 8.0 + 7.0 * std::cos(t);
    return std::min(1.0, std::max(0.0, 0.5 - (fromX - 90.0) / (2.0 * g)));
  };
  for (double polar : {10.0, 45.0, 120.0, 150.0, 170.0}) {
    for (double az : {60.0, 80.0, 88.0, 89.5, 90.0, 91.0, 93.5, 100.0, 260.0, 268.0, 272.5, 285.0}) {
      SCOPED_TRACE(::testing::Message() << "azimuth " << az << " polar " << polar);
      EXPECT_NEAR(alphaAt(az, polar), expected(az, polar), 2e-3);
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Refusals

TEST(Refusals, WrongPicturesGiveEmptyResults) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  ksv::SeamlessBlender blender(0);
  blender.init(camera.offset(), kSrcW, kSrcH, 256, 128);
  const struct {
    const char* name;
    cv::Mat picture;
  } cases[] = {
      {"empty", cv::Mat()},
      {"narrower", cv::Mat(kSrcH, kSrcW - 1, CV_8UC3, cv::Scalar::all(9))},
      {"shorter", cv::Mat(kSrcH - 2, kSrcW, CV_8UC3, cv::Scalar::all(9))},
      {"four channels", cv::Mat(kSrcH, kSrcW, CV_8UC4, cv::Scalar::all(9))},
      {"grey", cv::Mat(kSrcH, kSrcW, CV_8UC1, cv::Scalar::all(9))},
      {"16-bit", cv::Mat(kSrcH, kSrcW, CV_16UC3, cv::Scalar::all(9))},
      {"float", cv::Mat(kSrcH, kSrcW, CV_32FC3, cv::Scalar::all(9))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(blender.blendImage(c.picture).empty());
    EXPECT_TRUE(blender.blendFrame(c.picture).empty());
  }
  // A refused frame does not count as the first one of the sequence.
  const cv::Mat good(kSrcH, kSrcW, CV_8UC3, cv::Scalar(10, 80, 200));
  ksv::SeamlessBlender still(0);
  still.init(camera.offset(), kSrcW, kSrcH, 256, 128);
  const cv::Mat out = blender.blendFrame(good);
  ASSERT_EQ(out.size(), cv::Size(256, 128));
  EXPECT_EQ(cv::norm(out, still.blendImage(good), cv::NORM_INF), 0.0);
}

TEST(Refusals, BadRotationRefusesPicturesUntilReplaced) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  const cv::Mat picture(kSrcH, kSrcW, CV_8UC3, cv::Scalar(10, 80, 200));
  ksv::SeamlessBlender blender(0);
  blender.init(camera.offset(), kSrcW, kSrcH, 256, 128);
  const cv::Mat bad[] = {cv::Mat::eye(3, 3, CV_64F), cv::Mat::eye(2, 2, CV_32F), cv::Mat::eye(3, 4, CV_32F),
                         cv::Mat::eye(4, 3, CV_32F), cv::Mat(3, 3, CV_32FC2, cv::Scalar::all(0))};
  for (const cv::Mat& r : bad) {
    SCOPED_TRACE(::testing::Message() << "type " << r.type() << " " << r.cols << "x" << r.rows);
    blender.setRotation(r);
    EXPECT_TRUE(blender.blendImage(picture).empty());
    EXPECT_TRUE(blender.blendFrame(picture).empty());
  }
  blender.setRotation(cv::Mat::eye(3, 3, CV_32F));
  EXPECT_FALSE(blender.blendImage(picture).empty());
  blender.setRotation(cv::Mat(3, 3, CV_64F));
  blender.setRotation(cv::Mat());
  EXPECT_FALSE(blender.blendImage(picture).empty());
}

// The offset text with token `index` replaced.
std::string withLensValue(const std::string& offset, size_t index, const std::string& value) {
  std::vector<std::string> tokens;
  size_t start = 0;
  for (size_t end; (end = offset.find('_', start)) != std::string::npos; start = end + 1)
    tokens.push_back(offset.substr(start, end - start));
  tokens.push_back(offset.substr(start));
  tokens.at(index) = value;
  std::string out;
  for (const std::string& t : tokens) out += (out.empty() ? "" : "_") + t;
  return out;
}

TEST(Refusals, BadInitLeavesTheBlenderUnusable) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  const std::string good = camera.offset();
  const cv::Mat picture(kSrcH, kSrcW, CV_8UC3, cv::Scalar(10, 80, 200));
  struct Case {
    const char* name;
    std::string offset;
    int srcW, srcH, outW, outH;
  } cases[] = {
      {"empty offset", "", kSrcW, kSrcH, 256, 128},
      {"one lens", "1_728.500_760.000_760.000_0.000_0.000_90.000_3040_1520_4_5", kSrcW, kSrcH, 256, 128},
      {"three lenses", "3_1_2_3_4_5_6_3040_1520_4_1_2_3_4_5_6_3040_1520_4_1_2_3_4_5_6_3040_1520_4_5", kSrcW,
       kSrcH, 256, 128},
      {"offset frame of zero width",
       "2_728.500_760.000_760.000_0.000_0.000_90.000_728.500_2280.000_760.000_0.000_0.000_90.000_0_1520_1284",
       kSrcW, kSrcH, 256, 128},
      {"count beyond int", "99999999999_1_2", kSrcW, kSrcH, 256, 128},
      {"count of a hundred million", "100000000_1_2", kSrcW, kSrcH, 256, 128},
      {"NaN radius", withLensValue(good, 1, "nan"), kSrcW, kSrcH, 256, 128},
      {"infinite centre x", withLensValue(good, 8, "inf"), kSrcW, kSrcH, 256, 128},
      {"centre y beyond float", withLensValue(good, 3, "1e40"), kSrcW, kSrcH, 256, 128},
      {"NaN pitch", withLensValue(good, 11, "nan"), kSrcW, kSrcH, 256, 128},
      {"-infinite roll", withLensValue(good, 6, "-inf"), kSrcW, kSrcH, 256, 128},
      {"radius 1e30", withLensValue(good, 7, "1e30"), kSrcW, kSrcH, 256, 128},
      {"radius 0", withLensValue(good, 1, "0"), kSrcW, kSrcH, 256, 128},
      {"negative radius", withLensValue(good, 7, "-700"), kSrcW, kSrcH, 256, 128},
      {"circle off the frame", withLensValue(good, 2, "-800"), kSrcW, kSrcH, 256, 128},
      // A token that is no number reads as 0; after the type word it would become the type word.
      {"a word after the type word", good + "_abc", kSrcW, kSrcH, 256, 128},
      {"nan after the type word", good + "_nan", kSrcW, kSrcH, 256, 128},
      {"a mebibyte of digits after the type word", good + "_" + std::string(1 << 20, '1'), kSrcW, kSrcH, 256,
       128},
      {"a word for the type word", withLensValue(good, 15, "abc"), kSrcW, kSrcH, 256, 128},
      {"a type word with a unit", withLensValue(good, 15, "1284px"), kSrcW, kSrcH, 256, 128},
      {"an empty pitch", withLensValue(good, 5, ""), kSrcW, kSrcH, 256, 128},
      {"zero source width", good, 0, kSrcH, 256, 128},
      {"zero source height", good, kSrcW, 0, 256, 128},
      {"zero output width", good, kSrcW, kSrcH, 0, 128},
      {"zero output height", good, kSrcW, kSrcH, 256, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksv::SeamlessBlenderImpl blender;
    blender.init(c.offset, c.srcW, c.srcH, c.outW, c.outH, ksv::MAPTYPE_NORMALIZED);
    EXPECT_FALSE(blender.ready());
    if (c.srcW > 0 && c.srcH > 0 && c.outW > 0 && c.outH > 0)
      EXPECT_FALSE(ksv::SeamlessBlenderImpl::offsetUsable(c.offset));
    const cv::Mat sized(std::max(c.srcH, 1), std::max(c.srcW, 1), CV_8UC3, cv::Scalar::all(50));
    for (const cv::Mat* p : {&picture, &sized}) {
      EXPECT_TRUE(blender.blendImage(*p).empty());
      EXPECT_TRUE(blender.blendFrame(*p).empty());
    }
    // A later good init makes it usable again.
    blender.init(good, kSrcW, kSrcH, 256, 128, ksv::MAPTYPE_NORMALIZED);
    EXPECT_EQ(blender.blendImage(picture).size(), cv::Size(256, 128));
  }
  // A new map size or blend angle only takes effect at the next init; pictures wait for it.
  ksv::SeamlessBlenderImpl resized;
  resized.init(good, kSrcW, kSrcH, 256, 128, ksv::MAPTYPE_NORMALIZED);
  resized.setMapSize(1024, 512);
  EXPECT_TRUE(resized.blendImage(picture).empty());
  resized.init(good, kSrcW, kSrcH, 256, 128, ksv::MAPTYPE_NORMALIZED);
  resized.setBlendAngle(20.f);
  EXPECT_TRUE(resized.blendFrame(picture).empty());
  resized.init(good, kSrcW, kSrcH, 256, 128, ksv::MAPTYPE_NORMALIZED);
  EXPECT_EQ(resized.blendImage(picture).size(), cv::Size(256, 128));
  ksv::SeamlessBlenderImpl never;
  EXPECT_TRUE(never.blendImage(picture).empty()) << "no init at all";
}

// ------------------------------------------------------------------------------------------------
// Facade

static_assert(!std::is_copy_constructible<ksv::SeamlessBlender>::value, "the facade owns its tables");
static_assert(!std::is_copy_assignable<ksv::SeamlessBlender>::value, "the facade owns its tables");
static_assert(std::is_nothrow_move_constructible<ksv::SeamlessBlender>::value, "held by value, moved");

TEST(Facade, MovesItsImplementationAndItsBayerFormRefusesColourPictures) {
  const CameraModel camera = calibratedCamera(0x504, 90.0);
  const cv::Mat picture(kSrcH, kSrcW, CV_8UC3, cv::Scalar(10, 80, 200));
  ksv::SeamlessBlender first(0);
  first.init(camera.offset(), kSrcW, kSrcH, 256, 128);
  ksv::SeamlessBlender second(std::move(first));
  EXPECT_EQ(second.blendImage(picture).size(), cv::Size(256, 128));
  EXPECT_TRUE(first.blendImage(picture).empty());  // NOLINT(bugprone-use-after-move): moved-from is inert
  ksv::SeamlessBlender third(0);
  third = std::move(second);
  EXPECT_EQ(third.blendImage(picture).size(), cv::Size(256, 128));

  ksv::SeamlessBlender bayer(1);
  bayer.setBlendAngle(8.f);
  bayer.init(camera.offset(), kSrcW, kSrcH, 256, 128);
  EXPECT_TRUE(bayer.blendImage(picture).empty());
  EXPECT_EQ(bayer.getLeftMap().size(), cv::Size(512, 256));

  ksv::SeamlessBlender neverInitialised(0);  // destroyed without init: nothing to free but itself
}

}  // namespace
