#include "Dewarp.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "CalculateParams.h"
#include "Dewarp.h"
#include "scene_generator.h"

namespace {

using Mat = std::array<float, 9>;

constexpr Mat kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

void expectNear(const Mat& got, const Mat& want, float tol = 1e-6f) {
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(got[k], want[k], tol) << "element " << k;
}

std::array<float, 3> apply(const Mat& m, std::array<float, 3> v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

TEST(DewarpRotation, AxisRotationsOnIdentity) {
  const float c = std::sqrt(3.0f) / 2.0f, s = 0.5f;  // 30 degrees
  struct Case {
    const char* name;
    void (*fn)(float, float*);
    float angle;
    Mat want;
  } cases[] = {
      {"yaw 30", ksv::Dewarp::rotYaw, 30, {c, -s, 0, s, c, 0, 0, 0, 1}},
      {"pitch 30", ksv::Dewarp::rotPitch, 30, {c, 0, s, 0, 1, 0, -s, 0, c}},
      {"roll 30", ksv::Dewarp::rotRoll, 30, {1, 0, 0, 0, c, -s, 0, s, c}},
      // The remainder keeps the sign: -30 is a rotation the other way, not 330 re-read.
      {"roll -30", ksv::Dewarp::rotRoll, -30, {1, 0, 0, 0, c, s, 0, -s, c}},
      {"yaw 390", ksv::Dewarp::rotYaw, 390, {c, -s, 0, s, c, 0, 0, 0, 1}},
      {"yaw -330", ksv::Dewarp::rotYaw, -330, {c, -s, 0, s, c, 0, 0, 0, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Mat m = kIdentity;
    tc.fn(tc.angle, m.data());
    expectNear(m, tc.want);
  }
}

TEST(DewarpRotation, AngleIsReducedBy360BeforeConversion) {
  Mat a = kIdentity, b = kIdentity;
  ksv::Dewarp::rotYaw(400, a.data());
  ksv::Dewarp::rotYaw(40, b.data());
  EXPECT_EQ(a, b);  // the remainder 40 is exact, so the matrices are bit for bit the same
}

TEST(DewarpRotation, LensRotationWithZeroAnglesTurnsAxisOntoX) {
  Mat m = kIdentity;
  ksv::Dewarp::rotPitch(90, m.data());
  ksv::Dewarp::rotYaw(0, m.data());
  ksv::Dewarp::rotRoll(0, m.data());
  expectNear(m, {0, 0, 1, 0, 1, 0, -1, 0, 0});
}

TEST(DewarpRotation, CallsMultiplyOnTheRight) {
  // Ry(90)*Rz(90) sends +x to +y; the opposite order Rz(90)*Ry(90) would send it to -z.
  Mat m = kIdentity;
  ksv::Dewarp::rotPitch(90, m.data());
  ksv::Dewarp::rotYaw(90, m.data());
  auto v = apply(m, {1, 0, 0});
  EXPECT_NEAR(v[0], 0, 1e-6);
  EXPECT_NEAR(v[1], 1, 1e-6);
  EXPECT_NEAR(v[2], 0, 1e-6);

  // Rz(90)*Rx(90) sends +y to +z: Rx first turns y into z, which Rz keeps.
  Mat n = kIdentity;
  ksv::Dewarp::rotYaw(90, n.data());
  ksv::Dewarp::rotRoll(90, n.data());
  auto w = apply(n, {0, 1, 0});
  EXPECT_NEAR(w[0], 0, 1e-6);
  EXPECT_NEAR(w[1], 0, 1e-6);
  EXPECT_NEAR(w[2], 1, 1e-6);
}

TEST(DewarpRotation, MulIsRowMajorProductAndKeepsSecondOperand) {
  Mat a = {1, 2, 3, 4, 5, 6, 7, 8, 10};
  Mat b = {2, 0, 1, -1, 3, 0, 0, 1, -2};
  const Mat bBefore = b;
  ksv::Dewarp::mul(a.data(), b.data());
  // Worked by hand: row i of a times column j of b.
  EXPECT_EQ(a, (Mat{0, 9, -5, 3, 21, -8, 6, 34, -13}));
  EXPECT_EQ(b, bBefore);

  // Multiplying a matrix by itself reads only the old values.
  Mat c = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  ksv::Dewarp::mul(c.data(), c.data());
  EXPECT_EQ(c, (Mat{-1, 0, 0, 0, -1, 0, 0, 0, 1}));
}

// ---------------------------------------------------------------------------------------------
// Lens tables

struct LensSetup {
  const char* name;
  int typeWord;
  float cx, cy, radius;  // calibration pixels
  float roll, pitch, yaw;
  bool leftLens;  // the left lens of a side-by-side frame is also turned by -180 in yaw
};

// A 3040 x 1520 side-by-side camera; the circles overhang the frame so that the bounds matter.
const LensSetup kSetups[] = {
    {"left, type 13", 0x50D, 760.0f, 760.0f, 790.0f, 0.5f, -1.0f, 0.8f, true},
    {"right, type 4", 0x104, 2280.0f, 758.0f, 770.0f, 179.0f, 1.5f, 180.5f, false},
    {"right, type 1, turned", 1, 2300.0f, 770.0f, 740.0f, 3.0f, 20.0f, 170.0f, false},
};

Mat lensRotation(const LensSetup& s) {
  Mat m = kIdentity;
  ksv::Dewarp::rotPitch(s.pitch + 90, m.data());
  ksv::Dewarp::rotYaw(s.yaw, m.data());
  ksv::Dewarp::rotRoll(s.roll, m.data());
  if (s.leftLens) ksv::Dewarp::rotYaw(-180, m.data());
  return m;
}

std::unique_ptr<float[]> lensTable(const LensSetup& s, int srcW, int srcH, int outW, int outH,
                                   ksv::MAPTYPE type, float fov = 0) {
  const Mat m = lensRotation(s);
  return std::unique_ptr<float[]>(ksv::Dewarp::getMap(s.cx, s.cy, s.radius, 3040, 1520, srcW, srcH, outW,
                                                      outH, s.typeWord, m.data(), 0, 0, 0, 0, 0, fov, type));
}

TEST(DewarpLensTable, EntriesLandWhereThePointTransformSendsTheirDirection) {
  const int outW = 512, outH = 256;
  for (const LensSetup& s : kSetups) {
    for (auto type : {ksv::MAPTYPE_PIXEL, ksv::MAPTYPE_NORMALIZED}) {
      for (auto src : {std::array<int, 2>{3040, 1520}, std::array<int, 2>{1920, 960}}) {
        SCOPED_TRACE(testing::Message() << s.name << " maptype " << type << " source " << src[0]);
        const int srcW = src[0], srcH = src[1];
        auto table = lensTable(s, srcW, srcH, outW, outH, type);
        const Mat m = lensRotation(s);
        const cv::Mat M(3, 3, CV_32F, const_cast<float*>(m.data()));
        const float fov = ksv::lensFov(s.typeWord);
        const bool norm = type == ksv::MAPTYPE_NORMALIZED;
        const int wDen = norm ? outW - 1 : outW, hDen = norm ? outH - 1 : outH;
        const float sx = srcW / 3040.0f, sy = srcH / 1520.0f;
        int written = 0, checked = 0;
        for (int r = 0; r < outH; r += 3) {
          for (int c = 0; c < outW; c += 3) {
            const float* e = &table[2 * (r * outW + c)];
            float x = e[0], y = e[1];
            if (norm) {
              x *= srcW - 1;
              y *= srcH - 1;
            }
            // The point transform on a panorama of the table's denominators gives the same angles.
            std::vector<cv::Point2f> p{{float(c), float(r)}};
            const cv::Point2f want = ksv::CalculateParams::points2d2EyePoints2d(
                p, wDen, hDen, s.cx, s.cy, s.radius, M, fov, s.typeWord)[0];
            const cv::Point2f wantSrc(want.x * sx, want.y * sy);
            // Angle from the lens axis, worked out in double.
            const double lat = r * M_PI / hDen, lon = 2 * M_PI - c * 2 * M_PI / wDen;
            const double vz = m[6] * std::sin(lat) * std::cos(lon) + m[7] * std::sin(lat) * std::sin(lon) +
                              m[8] * std::cos(lat);
            const double theta = std::acos(vz) * 180 / M_PI;
            ++checked;
            if (e[0] != 0.0f || e[1] != 0.0f) {
              ++written;
              EXPECT_LE(theta, fov / 2 + 1e-3);
              EXPECT_NEAR(x, wantSrc.x, 0.05) << r << "," << c;
              EXPECT_NEAR(y, wantSrc.y, 0.05) << r << "," << c;
              // Room for the bilinear neighbours of every entry.
              EXPECT_LT(x, srcW - 1);
              EXPECT_LT(y, srcH - 1);
              if (norm) {
                EXPECT_LT(srcW * e[0], srcW - 1.0f);
                EXPECT_LT(srcH * e[1], srcH - 1.0f);
              }
            } else {
              // No source: beyond the field of view or off the frame (within a rounding margin;
              // MAPTYPE 1 trims about one more pixel).
              const float margin = norm ? 1.1f : 0.05f;
              const bool outside = theta > fov / 2 - 1e-3 || wantSrc.x < 0.05f || wantSrc.y < 0.05f ||
                                   wantSrc.x > srcW - 1 - margin || wantSrc.y > srcH - 1 - margin;
              EXPECT_TRUE(outside) << r << "," << c << " theta " << theta << " want " << wantSrc;
            }
          }
        }
        EXPECT_GT(written, checked / 4);  // the lens covers well over a quarter of the sphere
      }
    }
  }
}

TEST(DewarpLensTable, MatchesTheIndependentCameraModel) {
  // Built as the seam blender builds its tables: lens rotation, lens 0 also turned by -180 in yaw,
  // normalised 512 x 256 tables into a picture smaller than the calibration frame.
  const std::string offset =
      "2_770.000_760.000_760.000_0.500_-1.000_0.800_765.000_2280.000_758.000_179.000_1.500_180.500_3040_1520_"
      "260";
  const ksv::test::CameraModel camera = ksv::test::parseOffset(offset);
  const int srcW = 1920, srcH = 960, W = 512, H = 256;
  for (int lens = 0; lens < 2; ++lens) {
    SCOPED_TRACE(lens);
    const auto& l = camera.lens[lens];
    Mat m = kIdentity;
    ksv::Dewarp::rotPitch(static_cast<float>(l.pitch + 90), m.data());
    ksv::Dewarp::rotYaw(static_cast<float>(l.yaw), m.data());
    ksv::Dewarp::rotRoll(static_cast<float>(l.roll), m.data());
    if (lens == 0) ksv::Dewarp::rotYaw(-180, m.data());
    std::unique_ptr<float[]> table(ksv::Dewarp::getMap(static_cast<float>(l.cx), static_cast<float>(l.cy),
                                                       static_cast<float>(l.radius), camera.width,
                                                       camera.height, srcW, srcH, W, H, camera.typeWord,
                                                       m.data(), 0, 0, 0, 0, 0, 0, ksv::MAPTYPE_NORMALIZED));
    int written = 0;
    for (int r = 0; r < H; ++r) {
      for (int c = 0; c < W; ++c) {
        const float* e = &table[2 * (r * W + c)];
        cv::Point2d want;
        const bool seen = ksv::test::projectToFisheye(camera, lens, ksv::test::truthDirection(c, r, W, H),
                                                      &want, cv::Size(srcW, srcH));
        if (e[0] == 0 && e[1] == 0) {
          // Not seen, or too close to the picture's right or lower edge for a bilinear sample.
          if (seen) {
            EXPECT_TRUE(want.x < 0.01 || want.y < 0.01 || want.x > srcW - 2.1 || want.y > srcH - 2.1)
                << r << "," << c << " " << want;
          }
          continue;
        }
        ++written;
        ASSERT_TRUE(seen) << r << "," << c;
        ASSERT_NEAR(e[0] * (srcW - 1), want.x, 0.05) << r << "," << c;
        ASSERT_NEAR(e[1] * (srcH - 1), want.y, 0.05) << r << "," << c;
      }
    }
    EXPECT_GT(written, W * H / 3);
  }
}

TEST(DewarpLensTable, PolesAndSeam) {
  // All angles 0: the lens axis is +x, so both poles are 90 degrees off it and inside the lens.
  const LensSetup s{"axis +x", 0x104, 1520.0f, 760.0f, 740.0f, 0, 0, 0, false};
  const int W = 64, H = 32;
  auto t0 = lensTable(s, 3040, 1520, W, H, ksv::MAPTYPE_PIXEL);
  for (int c = 1; c < W; ++c) {
    EXPECT_EQ(t0[2 * c], t0[0]);
    EXPECT_EQ(t0[2 * c + 1], t0[1]);
  }
  EXPECT_NE(t0[0], 0.0f);
  // The last row of MAPTYPE 0 stops one row short of the other pole; MAPTYPE 1 reaches it.
  const float* last0 = &t0[2 * (H - 1) * W];
  EXPECT_NE(last0[0], last0[2 * (W / 4)]);

  auto t1 = lensTable(s, 3040, 1520, W, H, ksv::MAPTYPE_NORMALIZED);
  const float* last1 = &t1[2 * (H - 1) * W];
  for (int c = 1; c < W; ++c) {
    EXPECT_NEAR(last1[2 * c], last1[0], 1e-6);
    EXPECT_NEAR(last1[2 * c + 1], last1[1], 1e-6);
  }
  // Ry(90) turns +z onto the lens's +x: the north pole lies right of the centre, the south pole left.
  EXPECT_GT(t1[0] * 3039, 1520 + 600);
  EXPECT_LT(last1[0] * 3039, 1520 - 600);
  EXPECT_NEAR(t1[1] * 1519, 760, 0.01);
  // The first and last columns of MAPTYPE 1 look the same way.
  for (int r = 0; r < H; ++r) {
    EXPECT_NEAR(t1[2 * r * W], t1[2 * (r * W + W - 1)], 1e-6) << r;
    EXPECT_NEAR(t1[2 * r * W + 1], t1[2 * (r * W + W - 1) + 1], 1e-6) << r;
  }
}

TEST(DewarpLensTable, ZeroFieldOfViewTakesTheLensTypes) {
  const int W = 128, H = 64;
  const size_t n = 2 * W * H;
  auto same = [&](const float* a, const float* b) { return std::memcmp(a, b, n * sizeof(float)) == 0; };
  for (int word : {260, 0x100, 18, 0x50A}) {
    SCOPED_TRACE(word);
    LensSetup s = kSetups[1];
    s.typeWord = word;
    auto fromType = lensTable(s, 3040, 1520, W, H, ksv::MAPTYPE_PIXEL, 0);
    auto explicitFov = lensTable(s, 3040, 1520, W, H, ksv::MAPTYPE_PIXEL, ksv::lensFov(word));
    auto narrower = lensTable(s, 3040, 1520, W, H, ksv::MAPTYPE_PIXEL, 180);
    EXPECT_TRUE(same(fromType.get(), explicitFov.get()));
    EXPECT_FALSE(same(fromType.get(), narrower.get()));
  }
  EXPECT_EQ(ksv::lensFov(260), 236.0f);
}

TEST(DewarpLensTable, WindowsEqualTheMatchingSubTable) {
  const int W = 512, H = 256;
  for (auto type : {ksv::MAPTYPE_PIXEL, ksv::MAPTYPE_NORMALIZED}) {
    const LensSetup& s = kSetups[0];
    auto full = lensTable(s, 1920, 960, W, H, type);
    const Mat m = lensRotation(s);
    const struct {
      int x, y, w, h;
    } windows[] = {{3, 2, 10, 5}, {100, 37, 300, 150}, {0, 250, 512, 6}, {511, 0, 1, 256}};
    for (const auto& win : windows) {
      SCOPED_TRACE(testing::Message() << "maptype " << type << " window " << win.x << "," << win.y << " "
                                      << win.w << "x" << win.h);
      std::unique_ptr<float[]> part(ksv::Dewarp::getMap(s.cx, s.cy, s.radius, 3040, 1520, 1920, 960, W, H,
                                                        s.typeWord, m.data(), win.x, win.y, win.w, win.h, 0,
                                                        0, type));
      for (int r = 0; r < win.h; ++r)
        for (int c = 0; c < win.w; ++c)
          for (int k = 0; k < 2; ++k)
            ASSERT_EQ(part[2 * (r * win.w + c) + k], full[2 * ((r + win.y) * W + c + win.x) + k])
                << r << "," << c;
    }
  }
}

TEST(DewarpLensTable, AllocatingFormsRefuseImpossibleSizes) {
  const Mat m = kIdentity;
  EXPECT_THROW(
      ksv::Dewarp::getMap(0, 0, 1, 1, 1, 1, 1, -4, 4, 4, m.data(), 0, 0, 0, 0, 0, 0, ksv::MAPTYPE_PIXEL),
      std::bad_alloc);
  EXPECT_THROW(ksv::Dewarp::getMap(0, 0, 1, 1, 1, 1, 1, 1 << 30, 1 << 30, 4, m.data(), 0, 0, 0, 0, 0, 0,
                                   ksv::MAPTYPE_PIXEL),
               std::bad_alloc);
}

// ---------------------------------------------------------------------------------------------
// Rectilinear views

ksv::_LenParam rectLens(const LensSetup& s, int layout) {
  ksv::_LenParam p{};
  p.fov = ksv::lensFov(s.typeWord);
  p.cx = s.cx;
  p.cy = s.cy;
  p.radius = s.radius;
  p.width = 3040;
  p.height = 1520;
  p.type = s.typeWord;
  p.layout = layout;
  return p;
}

TEST(DewarpViewTable, EntriesMatchTheViewToFisheyeTransform) {
  const int vw = 240, vh = 320;
  const float vfov = 60;
  Mat P = kIdentity;
  ksv::Dewarp::rotYaw(25, P.data());
  ksv::Dewarp::rotPitch(-40, P.data());
  for (const LensSetup& s : {kSetups[0], kSetups[1]}) {
    const float yawOffset = s.leftLens ? 0.0f : 180.0f;
    for (auto type : {ksv::MAPTYPE_PIXEL, ksv::MAPTYPE_NORMALIZED}) {
      for (int layout : {1, 2}) {
        SCOPED_TRACE(testing::Message() << s.name << " maptype " << type << " layout " << layout);
        ksv::_LenParam lens = rectLens(s, layout);
        ksv::_Euler e{s.roll, s.pitch, s.yaw, 0};
        std::unique_ptr<float[]> t(
            ksv::Dewarp::getMapRect(lens, e, 3040, 1520, vw, vh, vfov, P.data(), yawOffset, type));
        const bool norm = type == ksv::MAPTYPE_NORMALIZED;
        std::vector<cv::Point2f> pts;
        for (int r = 0; r < vh; ++r)
          for (int c = 0; c < vw; ++c) pts.emplace_back(c, r);
        auto want = ksv::CalculateParams::rectPoints2EyePoints(pts, lens, e, P.data(), norm ? vw - 1 : vw,
                                                               norm ? vh - 1 : vh, vfov, yawOffset);
        int written = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
          float x = t[2 * i], y = t[2 * i + 1];
          if (x == 0 && y == 0) continue;
          ++written;
          if (norm) {
            x *= 3039;
            y *= 1519;
          }
          ASSERT_NEAR(x, want[i].x, 0.05) << pts[i];
          ASSERT_NEAR(y, want[i].y, 0.05) << pts[i];
          if (layout == 2) {
            // Each lens keeps to its own half of the side-by-side frame.
            if (s.leftLens) {
              EXPECT_LT(x, 1520);
            } else {
              EXPECT_GE(x, 1520);
            }
          }
        }
        EXPECT_GT(written, static_cast<int>(pts.size()) / 2);
      }
    }
  }
}

TEST(DewarpViewTable, UnknownLayoutWritesNothing) {
  ksv::_LenParam lens = rectLens(kSetups[0], 0);
  ksv::_Euler e{0, 0, 0, 0};
  Mat P = kIdentity;
  std::unique_ptr<float[]> t(
      ksv::Dewarp::getMapRect(lens, e, 3040, 1520, 40, 30, 60, P.data(), 0, ksv::MAPTYPE_PIXEL));
  for (int i = 0; i < 2 * 40 * 30; ++i) ASSERT_EQ(t[i], 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Remaps

cv::Mat randomImage(int w, int h, int type, unsigned seed) {
  cv::Mat img(h, w, type);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

// A table whose every position has both bilinear neighbours inside the source. Positions are
// multiples of 1/32, the grid on which cv::remap interpolates, so that its fixed-point rounding
// is the only difference left.
cv::Mat randomTable(int w, int h, int srcW, int srcH, unsigned seed) {
  cv::Mat t(h, w, CV_32FC2);
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> ux(0, (srcW - 1) * 32 - 1), uy(0, (srcH - 1) * 32 - 1);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) t.at<cv::Vec2f>(r, c) = {ux(gen) / 32.0f, uy(gen) / 32.0f};
  return t;
}

void expectWithinOneLevel(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double maxDiff = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff);
  EXPECT_LE(maxDiff, 1.0);
}

TEST(DewarpRemap, EightBandsMatchOpenCvRemap) {
  const int srcW = 97, srcH = 61;
  const cv::Mat src = randomImage(srcW, srcH, CV_8UC3, 1);
  for (int outH : {7, 8, 50}) {
    SCOPED_TRACE(outH);
    const int outW = 33;
    const cv::Mat table = randomTable(outW, outH, srcW, srcH, 2 + outH);
    cv::Mat want;
    cv::remap(src, want, table, cv::noArray(), cv::INTER_LINEAR);

    cv::Mat got(outH, outW, CV_8UC3, cv::Scalar::all(99));  // stale content is cleared
    ksv::Dewarp::getImage(src.data, got.data, table.ptr<float>(), srcW, srcH, outW, outH, 3,
                          ksv::MAPTYPE_PIXEL);
    expectWithinOneLevel(got, want);

    std::unique_ptr<unsigned char[]> alloc(
        ksv::Dewarp::getImage(src.data, table.ptr<float>(), srcW, srcH, outW, outH, 3));
    EXPECT_EQ(std::memcmp(alloc.get(), got.data, outW * outH * 3), 0);

    // Normalised tables are scaled by the source size itself, not by the size minus one.
    cv::Mat normalised = table.clone();
    normalised.forEach<cv::Vec2f>([&](cv::Vec2f& p, const int*) { p = {p[0] / srcW, p[1] / srcH}; });
    cv::Mat gotNorm(outH, outW, CV_8UC3);
    ksv::Dewarp::getImage(src.data, gotNorm.data, normalised.ptr<float>(), srcW, srcH, outW, outH, 3,
                          ksv::MAPTYPE_NORMALIZED);
    expectWithinOneLevel(gotNorm, want);
  }
}

TEST(DewarpRemap, EightBandsEdgesAndPositionsWithoutSource) {
  const int srcW = 5, srcH = 4;
  cv::Mat src(srcH, srcW, CV_8UC1);
  for (int i = 0; i < srcW * srcH; ++i) src.data[i] = static_cast<unsigned char>(10 + 10 * i);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float x, y;
    int want;
  } cases[] = {
      {0, 0, 10},      // (0, 0) copies the first pixel
      {1.5f, 0, 25},   // halfway between 20 and 30
      {0, 0.25f, 23},  // a quarter of the way down to 60: 22.5 rounds up
      {-0.01f, 1, 0},  // negative: no source
      {1, -1, 0},     {nan, 1, 0}, {1, nan, 0}, {4, 3, 200},  // exactly the last pixel
      {4.5f, 1, 0},                                           // beyond the last column
      {1, 3.2f, 0},                                           // beyond the last row
      {1e9f, 1, 0},
  };
  const int n = sizeof(cases) / sizeof(cases[0]);
  std::vector<float> table;
  for (const auto& c : cases) {
    table.push_back(c.x);
    table.push_back(c.y);
  }
  std::vector<unsigned char> out(n, 7);
  ksv::Dewarp::getImage(src.data, out.data(), table.data(), srcW, srcH, n, 1, 1, ksv::MAPTYPE_PIXEL);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(testing::Message() << cases[i].x << "," << cases[i].y);
    EXPECT_EQ(out[i], cases[i].want);
  }
}

TEST(DewarpRemap, SixBandsWriteTheCommonChannelsOnly) {
  const int srcW = 64, srcH = 48;
  const cv::Mat src = randomImage(srcW, srcH, CV_8UC3, 5);
  for (int outH : {7, 13}) {
    SCOPED_TRACE(outH);
    const int outW = 20;
    const cv::Mat table = randomTable(outW, outH, srcW, srcH, 6 + outH);
    cv::Mat want;
    cv::remap(src, want, table, cv::noArray(), cv::INTER_LINEAR);

    cv::Mat got(outH, outW, CV_8UC4, cv::Scalar::all(77));
    ksv::Dewarp::getImage(src.data, got.data, table.ptr<float>(), srcW, srcH, outW, outH, 3, 4,
                          ksv::MAPTYPE_PIXEL);
    cv::Mat bgr, alpha;
    cv::extractChannel(got, alpha, 3);
    cv::cvtColor(got, bgr, cv::COLOR_BGRA2BGR);
    expectWithinOneLevel(bgr, want);
    EXPECT_EQ(cv::countNonZero(alpha != 77), 0);  // the fourth byte is never touched

    // Normalised by (size - 1) in this form.
    cv::Mat normalised = table.clone();
    normalised.forEach<cv::Vec2f>([&](cv::Vec2f& p, const int*) {
      p = {p[0] / (srcW - 1), p[1] / (srcH - 1)};
    });
    std::unique_ptr<unsigned char[]> alloc(ksv::Dewarp::getImage(
        src.data, normalised.ptr<float>(), srcW, srcH, outW, outH, 3, 3, ksv::MAPTYPE_NORMALIZED));
    expectWithinOneLevel(cv::Mat(outH, outW, CV_8UC3, alloc.get()), want);
  }
}

}  // namespace
