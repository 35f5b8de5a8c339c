#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "Dewarp.h"
#include "table_compare.h"

namespace {

using ksv::CUBETYPE;
using ksv::Dewarp;
using ksv::MAPTYPE_NORMALIZED;
using ksv::MAPTYPE_PIXEL;

using Dir = cv::Vec3d;

// Face directions: row i and column k of an n-pixel face have s = (n - 2i) / n (top +1) and
// t = (2k - n) / n (left -1); each face looks along its axis.
Dir faceDirection(int face, int i, int k, int n) {
  // Face -Z's x is (2i - n) / n rather than -s: at the face centre that is +0, whose azimuth on
  // the pole is 0 degrees, not 180.
  const double s = (n - 2.0 * i) / n, t = (2.0 * k - n) / n;
  const Dir d[6] = {{t, 1, s}, {-t, -1, s}, {s, t, 1}, {(2.0 * i - n) / n, t, -1}, {-1, t, s}, {1, -t, s}};
  return d[face];
}

// The view rotation that turns a view's ray (-1, t, s) into the face's direction.
cv::Matx33f faceView(int face) {
  const cv::Matx33f r[6] = {
      {0, 1, 0, -1, 0, 0, 0, 0, 1}, {0, -1, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 1, 0, 1, 0, -1, 0, 0},
      {0, 0, -1, 0, 1, 0, 1, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1},  {-1, 0, 0, 0, -1, 0, 0, 0, 1},
  };
  return r[face];
}

// Panorama column x has longitude 2pi - x * 2pi / W, row y polar angle y * pi / H.
Dir fromPanorama(double x, double y, int W, int H) {
  const double lat = y * M_PI / H, lon = 2 * M_PI - x * 2 * M_PI / W;
  return {std::sin(lat) * std::cos(lon), std::sin(lat) * std::sin(lon), std::cos(lat)};
}

double angleDeg(const Dir& a, const Dir& b) {
  return std::acos(std::max(-1.0, std::min(1.0, a.dot(b) / cv::norm(a) / cv::norm(b)))) * 180 / M_PI;
}

// A turn of 30 degrees about z followed by 20 about x.
float kTurned[9] = {0.8660254f,  -0.5f,      0.0f,       0.4698463f, 0.8137977f,
                    -0.3420201f, 0.1710101f, 0.2961981f, 0.9396926f};

Dir turned(const Dir& d) {
  const float* m = kTurned;
  return {m[0] * d[0] + m[1] * d[1] + m[2] * d[2], m[3] * d[0] + m[4] * d[1] + m[5] * d[2],
          m[6] * d[0] + m[7] * d[1] + m[8] * d[2]};
}

// --- Faces on the panorama ---

TEST(CubeFacePanorama, EveryPixelLandsOnItsDirection) {
  const int W = 720, H = 360;
  for (int face = 0; face < 6; ++face) {
    for (int n : {1, 4, 7}) {
      for (bool turn : {false, true}) {
        SCOPED_TRACE(testing::Message() << "face " << face << " n " << n << (turn ? " turned" : ""));
        std::unique_ptr<float[]> t(Dewarp::getMapCube(W, H, n, static_cast<CUBETYPE>(face), MAPTYPE_PIXEL,
                                                      turn ? kTurned : nullptr));
        for (int i = 0; i < n; ++i)
          for (int k = 0; k < n; ++k) {
            const float* p = &t[2 * (i * n + k)];
            ASSERT_GE(p[0], 0.0f);
            ASSERT_LT(p[0], W);
            ASSERT_GE(p[1], 0.0f);
            ASSERT_LT(p[1], H);
            const Dir want = turn ? turned(faceDirection(face, i, k, n)) : faceDirection(face, i, k, n);
            // A row of H (the bottom pole) wraps to 0.
            const Dir got = fromPanorama(p[0], p[1], W, H);
            const Dir gotBottom = fromPanorama(p[0], p[1] + H, W, H);
            EXPECT_LT(std::min(angleDeg(got, want), angleDeg(gotBottom, want)), 1e-3) << i << "," << k;
          }
      }
    }
  }
}

TEST(CubeFacePanorama, HandWorkedPlaces) {
  const int W = 720, H = 360, n = 8;
  // Face +Z looks up: every pixel in the upper half, the centre at row 0.
  std::unique_ptr<float[]> up(Dewarp::getMapCube(W, H, n, ksv::CUBETYPE_POS_Z, MAPTYPE_PIXEL, nullptr));
  for (int k = 0; k < n * n; ++k) EXPECT_LT(up[2 * k + 1], H / 2.0f) << k;
  EXPECT_NEAR(up[2 * (4 * n + 4) + 1], 0.0f, 1e-4);
  // Face -Z: the centre's polar angle pi gives row H, which wraps to 0.
  std::unique_ptr<float[]> down(Dewarp::getMapCube(W, H, n, ksv::CUBETYPE_NEG_Z, MAPTYPE_PIXEL, nullptr));
  EXPECT_NEAR(down[2 * (4 * n + 4) + 1], 0.0f, 1e-3);
  // A face the cube does not have writes nothing.
  std::unique_ptr<float[]> none(
      Dewarp::getMapCube(W, H, n, static_cast<CUBETYPE>(6), MAPTYPE_PIXEL, nullptr));
  for (int k = 0; k < 2 * n * n; ++k) EXPECT_EQ(none[k], 0.0f);

  // The view face looks along -x: its centre is the middle of the panorama. With MAPTYPE 1 its
  // corners reach the plane's corners exactly: the top-left is (-1, -1, 1).
  float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::unique_ptr<float[]> view(Dewarp::getMapCube(W, H, n, identity, MAPTYPE_PIXEL));
  EXPECT_NEAR(view[2 * (4 * n + 4)], W / 2.0, 1e-3);
  EXPECT_NEAR(view[2 * (4 * n + 4) + 1], H / 2.0, 1e-3);
  std::unique_ptr<float[]> corners(Dewarp::getMapCube(W, H, n, identity, MAPTYPE_NORMALIZED));
  EXPECT_LT(angleDeg(fromPanorama(corners[0], corners[1], W, H), {-1, -1, 1}), 1e-3);
  const int last = 2 * (n * n - 1);
  EXPECT_LT(angleDeg(fromPanorama(corners[last], corners[last + 1], W, H), {-1, 1, -1}), 1e-3);
  // A view face turned by a quarter about y looks up at the pole.
  float up90[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
  std::unique_ptr<float[]> pole(Dewarp::getMapCube(W, H, n, up90, MAPTYPE_PIXEL));
  EXPECT_NEAR(pole[2 * (4 * n + 4) + 1], 0.0f, 1e-3);
}

// --- Faces in a lens, against the lens's rectilinear view tables ---

struct LensCase {
  const char* name;
  int type;
  float fov;
  float cx, cy, radius;
  int layout;
  float roll, pitch, yaw;
};

// A 3040 x 1520 side-by-side frame (layout 2) and a 3040 x 3040 frame of one lens (layout 1).
const LensCase kLenses[] = {
    {"left half", 0x504, 236, 760, 760, 790, 2, 0.5f, -1.0f, 0.8f},
    {"right half", 0x50D, 210, 2280, 758, 770, 2, 179.0f, 1.5f, 180.5f},
    {"own frame", 1, 220, 1500, 1520, 1440, 1, 3.0f, 20.0f, 170.0f},
};

ksv::_LenParam record(const LensCase& l) {
  ksv::_LenParam p{};
  p.fov = l.fov;
  p.cx = l.cx;
  p.cy = l.cy;
  p.radius = l.radius;
  p.width = 3040;
  p.height = l.layout == 2 ? 1520 : 3040;
  p.type = l.type;
  p.layout = l.layout;
  return p;
}

// Two tables of the same directions: the same pixels have a source, at the same place.
void expectSameTable(const float* got, const float* want, int count, double tol) {
  EXPECT_LE(compareTables(got, want, count, tol).differ, count / 500 + 1);
}

TEST(CubeFaceLens, FacesMatchTheLensViewOfTheSameDirections) {
  const int n = 48;
  int facesSeen = 0;
  for (const LensCase& l : kLenses) {
    ksv::_LenParam lens = record(l);
    ksv::_Euler e{l.roll, l.pitch, l.yaw, 0};
    const int srcW = lens.width, srcH = lens.height;
    for (int face = 0; face < 6; ++face) {
      for (bool turn : {false, true}) {
        SCOPED_TRACE(testing::Message() << l.name << " face " << face << (turn ? " turned" : ""));
        std::unique_ptr<float[]> cube(Dewarp::getCubeMap(lens, e, srcW, srcH, n, static_cast<CUBETYPE>(face),
                                                         turn ? kTurned : nullptr, MAPTYPE_PIXEL));
        // The same face as a 90-degree view: the extra rotation, then the face's own turn.
        cv::Matx33f view = faceView(face);
        if (turn) view = cv::Matx33f(kTurned) * view;
        std::unique_ptr<float[]> rect(
            Dewarp::getMapRect(lens, e, srcW, srcH, n, n, 90.0f, view.val, 0.0f, MAPTYPE_PIXEL));
        expectSameTable(cube.get(), rect.get(), n * n, 0.01);
        int withSource = 0;
        for (int k = 0; k < n * n; ++k) withSource += cube[2 * k] != 0;
        facesSeen += withSource > 0;

        // MAPTYPE 1 divides by the source size itself.
        std::unique_ptr<float[]> norm(Dewarp::getCubeMap(lens, e, srcW, srcH, n, static_cast<CUBETYPE>(face),
                                                         turn ? kTurned : nullptr, MAPTYPE_NORMALIZED));
        for (int k = 0; k < n * n; ++k) {
          ASSERT_FLOAT_EQ(norm[2 * k], cube[2 * k] / srcW) << k;
          ASSERT_FLOAT_EQ(norm[2 * k + 1], cube[2 * k + 1] / srcH) << k;
        }
      }
    }
    // A face the cube does not have leaves the table zero.
    std::unique_ptr<float[]> none(
        Dewarp::getCubeMap(lens, e, srcW, srcH, n, static_cast<CUBETYPE>(6), MAPTYPE_PIXEL));
    for (int k = 0; k < 2 * n * n; ++k) ASSERT_EQ(none[k], 0.0f);
  }
  EXPECT_GE(facesSeen, 3 * 2 * 4);  // most faces show part of each lens
}

TEST(CubeFaceLens, ViewFaceIsTheLensViewOfNinetyDegrees) {
  const int n = 40;
  for (const LensCase& l : kLenses) {
    if (l.layout != 2) continue;  // the view face always keeps to a half frame
    SCOPED_TRACE(l.name);
    ksv::_LenParam lens = record(l);
    ksv::_Euler e{l.roll, l.pitch, l.yaw, 0};
    for (float yawOffset : {0.0f, 180.0f}) {
      for (int face : {4, 0, 2}) {
        cv::Matx33f view = faceView(face);
        std::unique_ptr<float[]> cube(
            Dewarp::getMapCube(lens, e, 3040, 1520, n, view.val, yawOffset, MAPTYPE_PIXEL));
        std::unique_ptr<float[]> rect(
            Dewarp::getMapRect(lens, e, 3040, 1520, n, n, 90.0f, view.val, yawOffset, MAPTYPE_PIXEL));
        expectSameTable(cube.get(), rect.get(), n * n, 1e-3);
      }
    }
  }
}

TEST(CubeFaceLens, ObjectFormsUseTheLensAndTheOutputWidth) {
  const LensCase& l = kLenses[2];
  Dewarp d;
  std::vector<float> cx{l.cx}, cy{l.cy}, radius{l.radius}, roll{l.roll}, pitch{l.pitch}, yaw{l.yaw};
  std::vector<int> w{3040}, h{3040}, t{l.type};
  ASSERT_TRUE(d.initParams(cx, cy, radius, roll, pitch, yaw, w, h, t, 0));
  d.init({1520}, {1520}, 32, 16, 0);
  ksv::_LenParam lens = record(l);
  lens.fov = ksv::lensFov(l.type);
  ksv::_Euler e{l.roll, l.pitch, l.yaw, 0};
  for (int face = 0; face < 6; ++face) {
    const float* got = d.getCubeMap(0, static_cast<CUBETYPE>(face), kTurned, MAPTYPE_PIXEL);
    std::unique_ptr<float[]> want(
        Dewarp::getCubeMap(lens, e, 1520, 1520, 32, static_cast<CUBETYPE>(face), kTurned, MAPTYPE_PIXEL));
    for (int k = 0; k < 2 * 32 * 32; ++k) ASSERT_EQ(got[k], want[k]) << face << " " << k;
  }
  EXPECT_EQ(d.getCubeMap(1, ksv::CUBETYPE_POS_X, MAPTYPE_PIXEL), nullptr);
  EXPECT_EQ(d.getCubeAlpha(1, ksv::CUBETYPE_POS_X, 0, MAPTYPE_PIXEL), nullptr);
}

// --- Weights ---

double trapezoid(double a, double low, double high) {
  if (a > low && a <= low + 10) return (a - low) / 10;
  if (a > low + 10 && a <= high - 10) return 1;
  if (a > high - 10 && a < high) return 1 - (a - (high - 10)) / 10;
  return 0;
}

TEST(CubeFaceWeights, TrapezoidsOfTheAzimuthForEachLensOfTheRing) {
  const int n = 40;
  enum Kind { kAlpha0, kAlpha1, kAlpha2, kLeft, kRight };
  const struct {
    Kind kind;
    double low, high;  // high <= low: all zero
  } kinds[] = {
      {kAlpha0, 145, 215}, {kAlpha1, 115, 245}, {kAlpha2, 0, 0}, {kLeft, 175, 245}, {kRight, 115, 185}};
  // Taller than wide: rows past the width still get their weights, inside the image.
  for (int height : {n, n + 9}) {
    Dewarp d;
    std::vector<float> c(6, 1500), r(6, 1400), z(6, 0);
    std::vector<int> w(6, 3000), t(6, 260);
    ASSERT_TRUE(d.initParams(c, c, r, z, z, z, w, w, t, 0));
    d.init(std::vector<int>(6, 3000), std::vector<int>(6, 3000), n, height, 0);
    int nonZero = 0;
    for (int face = 0; face < 6; ++face) {
      for (int lens : {0, 1, 4}) {
        for (const auto& kind : kinds) {
          SCOPED_TRACE(testing::Message() << "height " << height << " face " << face << " lens " << lens
                                          << " kind " << kind.kind);
          const CUBETYPE f = static_cast<CUBETYPE>(face);
          const float* a = kind.kind == kLeft    ? d.getCubeAlphaLeft(lens, f, MAPTYPE_PIXEL)
                           : kind.kind == kRight ? d.getCubeAlphaRight(lens, f, MAPTYPE_PIXEL)
                                                 : d.getCubeAlpha(lens, f, kind.kind, MAPTYPE_PIXEL);
          ASSERT_NE(a, nullptr);
          // Kind 1 weighs only the even lenses of the ring.
          const bool zero = kind.high <= kind.low || (kind.kind == kAlpha1 && lens % 2 == 1);
          for (int i = 0; i < height; ++i)
            for (int k = 0; k < n; ++k) {
              const Dir dir = faceDirection(face, i, k, n);
              const double az =
                  std::fmod(std::atan2(dir[1], dir[0]) * 180 / M_PI + 60.0 * lens + 360.0, 360.0);
              const double want = zero ? 0.0 : trapezoid(az, kind.low, kind.high);
              EXPECT_NEAR(a[i * n + k], want, 1e-3) << i << "," << k << " azimuth " << az;
              nonZero += a[i * n + k] > 0;
            }
        }
      }
    }
    EXPECT_GT(nonZero, 0);
  }
}

TEST(CubeFaceWeights, HandWorkedFaceOfLensZero) {
  const int n = 20;
  Dewarp d;
  std::vector<float> c{1500}, r{1400}, z{0};
  std::vector<int> w{3000}, t{260};
  ASSERT_TRUE(d.initParams(c, c, r, z, z, z, w, w, t, 0));
  d.init({3000}, {3000}, n, n, 0);
  // Face +Y spans azimuths 45 to 135 degrees: nothing for kind 0 (145 to 215), while the right
  // weight (115 to 185) covers the face's left part, where the azimuth is largest.
  const float* a0 = d.getCubeAlpha(0, ksv::CUBETYPE_POS_Y, 0, MAPTYPE_PIXEL);
  const float* right = d.getCubeAlphaRight(0, ksv::CUBETYPE_POS_Y, MAPTYPE_PIXEL);
  for (int k = 0; k < n * n; ++k) EXPECT_EQ(a0[k], 0.0f);
  EXPECT_GT(right[10 * n + 0], 0.0f);
  EXPECT_EQ(right[10 * n + n - 1], 0.0f);
}

}  // namespace
