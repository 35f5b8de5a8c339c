#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "Transform.h"

namespace {

using ksv::MAPTYPE_NORMALIZED;
using ksv::MAPTYPE_PIXEL;
using ksv::PlaneEquation;
using ksv::Transform;

using Dir = cv::Vec3d;

// Equirectangular convention: u = atan2(-y, x) / 2pi in [0, 1), v = acos(z) / pi.
Dir fromEquirect(double u, double v) {
  const double lat = v * M_PI, lon = 2 * M_PI * u;
  return {std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
}

Dir unit(const Dir& d) { return d / cv::norm(d); }

// Directions agree; at the poles any azimuth is the same place.
void expectSameDirection(const Dir& got, const Dir& want, double tol = 2e-5) {
  EXPECT_LT(cv::norm(unit(got) - unit(want)), tol) << got << " vs " << want;
}

struct Rotation {
  const char* name;
  float m[9];
  Dir apply(const Dir& d) const {
    return {m[0] * d[0] + m[1] * d[1] + m[2] * d[2], m[3] * d[0] + m[4] * d[1] + m[5] * d[2],
            m[6] * d[0] + m[7] * d[1] + m[8] * d[2]};
  }
};

// The identity, and a turn of 30 degrees about z followed by 20 about x (a proper rotation).
const Rotation kRotations[] = {
    {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    {"turned",
     {0.8660254f, -0.5f, 0.0f, 0.4698463f, 0.8137977f, -0.3420201f, 0.1710101f, 0.2961981f, 0.9396926f}},
};

// --- Cube layout: faces +Y, -Y, +Z over -Z, -X, +X; s runs left to right, t top to bottom, both
// over [-1, 1] across a face ---
Dir cubeFaceDirection(int faceRow, int faceColumn, double s, double t) {
  const int face = faceRow * 3 + faceColumn;
  switch (face) {
    case 0:
      return {s, 1, t};
    case 1:
      return {-s, -1, t};
    case 2:
      return {t, s, 1};
    case 3:
      return {-t, s, -1};
    case 4:
      return {-1, s, t};
    default:
      return {1, -s, t};
  }
}

TEST(SphereToCube, EveryFacePixelSamplesItsOwnDirection) {
  const int sw = 64, sh = 32;
  for (int n : {1, 2, 5, 16}) {
    for (int extraW : {0, 1, 2}) {
      for (int extraH : {-1, 0, 1}) {
        for (const Rotation& R : kRotations) {
          const int cw = 3 * n + extraW, ch = 2 * n + extraH;
          if (ch < 1) continue;
          SCOPED_TRACE(testing::Message() << "n " << n << " cube " << cw << "x" << ch << " " << R.name);
          std::vector<float> norm(2 * cw * ch, -7.0f), pix(2 * cw * ch, -7.0f);
          Transform::sphere2Cube(norm.data(), sw, sh, cw, ch, const_cast<float*>(R.m), MAPTYPE_NORMALIZED);
          Transform::sphere2Cube(pix.data(), sw, sh, cw, ch, const_cast<float*>(R.m), MAPTYPE_PIXEL);
          for (int r = 0; r < ch; ++r) {
            for (int c = 0; c < cw; ++c) {
              const size_t k = 2 * (static_cast<size_t>(r) * cw + c);
              if (r >= 2 * n || c >= 3 * n) {
                ASSERT_EQ(norm[k], -7.0f) << r << "," << c;
                ASSERT_EQ(pix[k + 1], -7.0f) << r << "," << c;
                continue;
              }
              const double s = (2.0 * (c % n) - n) / n, t = (n - 2.0 * (r % n)) / n;
              const Dir want = R.apply(cubeFaceDirection(r / n, c / n, s, t));
              ASSERT_GE(norm[k], 0.0f);
              ASSERT_LT(norm[k], 1.0f);
              expectSameDirection(fromEquirect(norm[k], norm[k + 1]), want);
              EXPECT_NEAR(pix[k], norm[k] * (sw - 1), 1e-4);
              EXPECT_NEAR(pix[k + 1], norm[k + 1] * (sh - 1), 1e-4);
            }
          }
        }
      }
    }
  }
}

TEST(SphereToCube, HandWorkedPlacesAndSizes) {
  // Row 50, column 50 of a 300-wide cube is the centre of face +Y: the direction +Y is at
  // longitude -90 degrees on the equator.
  std::unique_ptr<float[]> t(Transform::sphere2Cube(2048, 1024, 300, 200, nullptr, MAPTYPE_NORMALIZED));
  EXPECT_FLOAT_EQ(t[2 * (50 * 300 + 50)], 0.75f);
  EXPECT_FLOAT_EQ(t[2 * (50 * 300 + 50) + 1], 0.5f);
  // Width 301 leaves the last column alone; width 2 has no face at all.
  std::unique_ptr<float[]> wide(Transform::sphere2Cube(2048, 1024, 301, 200, nullptr, MAPTYPE_NORMALIZED));
  for (int r = 0; r < 200; ++r) EXPECT_EQ(wide[2 * (r * 301 + 300)], 0.0f) << r;
  std::unique_ptr<float[]> none(Transform::sphere2Cube(2048, 1024, 2, 2, nullptr, MAPTYPE_NORMALIZED));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(none[k], 0.0f);
  EXPECT_THROW(Transform::sphere2Cube(64, 32, -3, 2, nullptr, MAPTYPE_PIXEL), std::bad_alloc);
}

// Where the cube layout puts a normalised (u, v): the face under it, or either face when it lies
// on the border between two.
bool cubePlaceHasDirection(double u, double v, const Dir& want) {
  for (double du : {-1e-5, 0.0, 1e-5}) {
    for (double dv : {-1e-5, 0.0, 1e-5}) {
      const int col = std::min(2, std::max(0, static_cast<int>(std::floor((u + du) * 3))));
      const int row = std::min(1, std::max(0, static_cast<int>(std::floor((v + dv) * 2))));
      const double s = 2 * (u * 3 - col) - 1, t = 1 - 2 * (v * 2 - row);
      if (std::fabs(s) > 1 + 1e-4 || std::fabs(t) > 1 + 1e-4) continue;
      if (cv::norm(unit(cubeFaceDirection(row, col, s, t)) - unit(want)) < 2e-5) return true;
    }
  }
  return false;
}

TEST(CubeToSphere, EverySphereSampleLandsOnTheFaceOfItsDirection) {
  const struct { int w, h; } sizes[] = {{7, 4}, {2, 2}, {33, 17}, {96, 48}};
  const int cw = 300, ch = 200;
  for (const auto& size : sizes) {
    for (const Rotation& R : kRotations) {
      SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " " << R.name);
      std::unique_ptr<float[]> norm(
          Transform::cube2Sphere(cw, ch, size.w, size.h, const_cast<float*>(R.m), MAPTYPE_NORMALIZED));
      std::unique_ptr<float[]> pix(
          Transform::cube2Sphere(cw, ch, size.w, size.h, const_cast<float*>(R.m), MAPTYPE_PIXEL));
      for (int i = 0; i < size.h; ++i) {
        for (int j = 0; j < size.w; ++j) {
          // Samples are taken at pixel centres, in steps of pi / (h - 1) and 2pi / (w - 1).
          const double theta = (i + 0.5) * M_PI / (size.h - 1);
          const double phi = 2 * M_PI - (j + 0.5) * 2 * M_PI / (size.w - 1);
          const Dir d =
              R.apply({std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
          const size_t k = 2 * (static_cast<size_t>(i) * size.w + j);
          EXPECT_TRUE(cubePlaceHasDirection(norm[k], norm[k + 1], d))
              << i << "," << j << " -> " << norm[k] << "," << norm[k + 1];
          EXPECT_NEAR(pix[k], norm[k] * (cw - 1), 1e-3);
          EXPECT_NEAR(pix[k + 1], norm[k + 1] * (ch - 1), 1e-3);
        }
      }
    }
  }
}

TEST(CubeToSphere, HandWorkedPlacesTiesAndDegenerateSizes) {
  // Width 7, height 4: row 1, column 4 is at theta = pi / 2 and phi = 2pi - 4.5 * 2pi / 6 = pi / 2,
  // the direction +Y, whose face centre is (1/6, 1/4).
  std::unique_ptr<float[]> t(Transform::cube2Sphere(300, 200, 7, 4, nullptr, MAPTYPE_NORMALIZED));
  EXPECT_NEAR(t[2 * (1 * 7 + 4)], 1.0 / 6, 1e-6);
  EXPECT_NEAR(t[2 * (1 * 7 + 4) + 1], 0.25, 1e-6);

  // A map that makes y and z equal: the tie goes to the Y face (+Y with z = y gives (1/6, 0)).
  float tie[9] = {0, 0, 0, 0, 0, 1, 0, 0, 1};
  std::unique_ptr<float[]> y(Transform::cube2Sphere(300, 200, 7, 4, tie, MAPTYPE_NORMALIZED));
  EXPECT_NEAR(y[0], 1.0 / 6, 1e-6);
  EXPECT_NEAR(y[1], 0.0, 1e-6);

  // A sphere of one row or one column has no sample step and is left as it was.
  for (const auto& size : {std::make_pair(1, 4), std::make_pair(4, 1), std::make_pair(1, 1)}) {
    std::vector<float> table(2 * size.first * size.second, -3.0f);
    Transform::cube2Sphere(table.data(), 300, 200, size.first, size.second, nullptr, MAPTYPE_NORMALIZED);
    for (float v : table) EXPECT_EQ(v, -3.0f);
  }
}

// --- Pyramid layout ---

// The point of the pyramid that normalised layout position (u, v) shows (u = c / (N - 1),
// v = r / (N - 1)), worked from the geometry: the base diamond |y| + |z| <= 1 at x = -1, the apex
// (0.5, 0, 0), and each side face folded outwards over its base edge into a picture corner.
Dir pyramidPoint(double u, double v) {
  double y, z;
  const Dir* a = nullptr;
  const Dir* b = nullptr;
  static const Dir A(-1, 0, 1), B(-1, -1, 0), C(-1, 1, 0), D(-1, 0, -1), P(0.5, 0, 0);
  if (u < 0.5 && v < 0.5 && u + v < 0.5) {
    y = -2 * v, z = 2 * u, a = &A, b = &B;
  } else if (u >= 0.5 && v < 0.5 && v < u - 0.5) {
    y = 2 * v, z = 2 - 2 * u, a = &A, b = &C;
  } else if (u < 0.5 && v >= 0.5 && v > 0.5 + u) {
    y = 2 * v - 2, z = -2 * u, a = &B, b = &D;
  } else if (u >= 0.5 && v >= 0.5 && v > 1.5 - u) {
    y = 2 - 2 * v, z = 2 * u - 2, a = &C, b = &D;
  } else {
    return {-1, 2 * u - 1, 1 - 2 * v};
  }
  // x on the face's plane through a, b and the apex.
  const Dir normal = (*b - *a).cross(P - *a);
  const double x = a->dot(normal) / normal[0] - (y * normal[1] + z * normal[2]) / normal[0];
  return {x, y, z};
}

TEST(SphereToPyramid, EveryPixelSamplesTheDirectionOfItsPyramidPoint) {
  const int sw = 64, sh = 32;
  for (int N : {2, 3, 4, 5, 8, 33}) {
    for (int extraH : {-1, 0, 1}) {
      for (const Rotation& R : kRotations) {
        const int ph = N + extraH;
        SCOPED_TRACE(testing::Message() << "N " << N << " height " << ph << " " << R.name);
        std::vector<float> norm(2 * N * ph, -7.0f);
        Transform::sphere2Pyramid(norm.data(), sw, sh, N, ph, const_cast<float*>(R.m), MAPTYPE_NORMALIZED);
        std::unique_ptr<float[]> pix(
            Transform::sphere2Pyramid(sw, sh, N, ph, const_cast<float*>(R.m), MAPTYPE_PIXEL));
        for (int r = 0; r < ph; ++r) {
          for (int c = 0; c < N; ++c) {
            const size_t k = 2 * (static_cast<size_t>(r) * N + c);
            if (r >= N) {
              ASSERT_EQ(norm[k], -7.0f);
              ASSERT_EQ(pix[k], 0.0f);
              continue;
            }
            const Dir want = R.apply(pyramidPoint(c / (N - 1.0), r / (N - 1.0)));
            expectSameDirection(fromEquirect(norm[k], norm[k + 1]), want);
            EXPECT_NEAR(pix[k], norm[k] * (sw - 1), 1e-4);
            EXPECT_NEAR(pix[k + 1], norm[k + 1] * (sh - 1), 1e-4);
          }
        }
      }
    }
  }
}

TEST(SphereToPyramid, HandWorkedApexAndTooSmallPictures) {
  // N = 4: pixel (0, 0) is the apex, the direction +X: u = 0, v = 1/2.
  std::unique_ptr<float[]> t(Transform::sphere2Pyramid(64, 32, 4, 4, nullptr, MAPTYPE_NORMALIZED));
  EXPECT_FLOAT_EQ(t[0], 0.0f);
  EXPECT_FLOAT_EQ(t[1], 0.5f);
  std::unique_ptr<float[]> one(Transform::sphere2Pyramid(64, 32, 1, 1, nullptr, MAPTYPE_NORMALIZED));
  EXPECT_EQ(one[0], 0.0f);
  EXPECT_EQ(one[1], 0.0f);
}

TEST(PyramidToSphere, EverySphereSampleLandsOnThePyramidPointOfItsDirection) {
  const struct { int w, h; } sizes[] = {{8, 4}, {1, 1}, {31, 17}, {96, 48}};
  const int N = 101;
  for (const auto& size : sizes) {
    for (const Rotation& R : kRotations) {
      SCOPED_TRACE(testing::Message() << size.w << "x" << size.h << " " << R.name);
      std::unique_ptr<float[]> norm(
          Transform::pyramid2Sphere(N, N, size.w, size.h, const_cast<float*>(R.m), MAPTYPE_NORMALIZED));
      std::unique_ptr<float[]> pix(
          Transform::pyramid2Sphere(N, N + 10, size.w, size.h, const_cast<float*>(R.m), MAPTYPE_PIXEL));
      for (int i = 0; i < size.h; ++i) {
        for (int j = 0; j < size.w; ++j) {
          const double theta = i * M_PI / size.h;
          const double phi = 2 * M_PI - j * 2 * M_PI / size.w;
          const Dir d =
              R.apply({std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)});
          const size_t k = 2 * (static_cast<size_t>(i) * size.w + j);
          ASSERT_GE(norm[k], -1e-6f);
          ASSERT_LE(norm[k], 1 + 1e-6f);
          ASSERT_GE(norm[k + 1], -1e-6f);
          ASSERT_LE(norm[k + 1], 1 + 1e-6f);
          expectSameDirection(pyramidPoint(norm[k], norm[k + 1]), d, 1e-4);
          EXPECT_NEAR(pix[k], norm[k] * (N - 1), 1e-3);
          EXPECT_NEAR(pix[k + 1], norm[k + 1] * (N + 9), 1e-3);
        }
      }
    }
  }
}

TEST(PyramidToSphere, AxesAndPairsWithoutAFace) {
  // Row 2 of 4 is the equator; column 4 of 8 looks along -X (the diamond's centre), column 0
  // along +X (the apex, folded into the corners).
  std::unique_ptr<float[]> t(Transform::pyramid2Sphere(101, 101, 8, 4, nullptr, MAPTYPE_NORMALIZED));
  EXPECT_NEAR(t[2 * (2 * 8 + 4)], 0.5, 1e-6);
  EXPECT_NEAR(t[2 * (2 * 8 + 4) + 1], 0.5, 1e-6);
  // Every picture corner is the apex; single-precision pi / 2 and 2pi put this sample a hair
  // towards +Y and -Z, onto the corner of face CDP.
  EXPECT_NEAR(t[2 * (2 * 8 + 0)], 1.0, 1e-6);
  EXPECT_NEAR(t[2 * (2 * 8 + 0) + 1], 1.0, 1e-6);

  // A map that sends every direction to nothing finds no face: the table keeps what it held, in
  // both coordinate forms.
  float nothing[9] = {};
  for (auto type : {MAPTYPE_PIXEL, MAPTYPE_NORMALIZED}) {
    std::vector<float> table(2 * 8 * 4);
    for (size_t k = 0; k < table.size(); ++k) table[k] = 0.25f * k;
    const std::vector<float> before = table;
    Transform::pyramid2Sphere(table.data(), 101, 101, 8, 4, nothing, type);
    EXPECT_EQ(table, before);
  }
}

// --- Planes ---

TEST(PlaneEquation, HandWorkedPlanes) {
  float o[3] = {0, 0, 0}, x[3] = {1, 0, 0}, y[3] = {0, 1, 0};
  float eq[4];
  PlaneEquation::getEquation(o, x, y, eq);
  EXPECT_EQ(eq[0], 0.0f);
  EXPECT_EQ(eq[1], 0.0f);
  EXPECT_EQ(eq[2], 1.0f);
  EXPECT_EQ(eq[3], 0.0f);
  EXPECT_EQ(PlaneEquation::getValue(0, 0, 2, eq), 2.0f);
  // The point order sets the sign.
  PlaneEquation::getEquation(o, y, x, eq);
  EXPECT_EQ(PlaneEquation::getValue(0, 0, 2, eq), -2.0f);

  // x + 2y + 4z = 8 through (8, 0, 0), (0, 4, 0), (0, 0, 2).
  float p1[3] = {8, 0, 0}, p2[3] = {0, 4, 0}, p3[3] = {0, 0, 2};
  PlaneEquation::getEquation(p1, p2, p3, eq);
  EXPECT_FLOAT_EQ(eq[1] / eq[0], 2.0f);
  EXPECT_FLOAT_EQ(eq[2] / eq[0], 4.0f);
  EXPECT_FLOAT_EQ(eq[3] / eq[0], -8.0f);
  float vx = 0, vy = 0, vz = 0;
  EXPECT_TRUE(PlaneEquation::getX(vx, 1, 1, eq));
  EXPECT_FLOAT_EQ(vx, 2.0f);
  EXPECT_TRUE(PlaneEquation::getY(2, vy, 1, eq));
  EXPECT_FLOAT_EQ(vy, 1.0f);
  EXPECT_TRUE(PlaneEquation::getZ(2, 1, vz, eq));
  EXPECT_FLOAT_EQ(vz, 1.0f);

  float z2[4] = {0, 0, 1, -2};
  float a = 1, b = 1, c = 1;
  EXPECT_TRUE(PlaneEquation::getXYZFromVector(a, b, c, z2));
  EXPECT_EQ(a, 2.0f);
  EXPECT_EQ(b, 2.0f);
  EXPECT_EQ(c, 2.0f);
}

TEST(PlaneEquation, UndeterminedValuesAreRefusedAndLeftAlone) {
  float z2[4] = {0, 0, 1, -2};  // z = 2 fixes neither x nor y
  float x = 5, y = 6, z = 7;
  EXPECT_FALSE(PlaneEquation::getX(x, 1, 1, z2));
  EXPECT_FALSE(PlaneEquation::getY(1, y, 1, z2));
  EXPECT_EQ(x, 5.0f);
  EXPECT_EQ(y, 6.0f);
  float x2[4] = {1, 0, 0, -2};
  EXPECT_FALSE(PlaneEquation::getZ(1, 1, z, x2));
  EXPECT_EQ(z, 7.0f);
  // A direction parallel to the plane never meets it.
  float a = 1, b = 1, c = 0;
  EXPECT_FALSE(PlaneEquation::getXYZFromVector(a, b, c, z2));
  EXPECT_EQ(a, 1.0f);
  EXPECT_EQ(c, 0.0f);
}

}  // namespace
