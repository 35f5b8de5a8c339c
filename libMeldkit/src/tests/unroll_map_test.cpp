// Maps checked against the lens geometry worked out here again in double precision: every entry with
// a source is sent back through the lens model (the polynomial inverted by Newton's method) and must
// see the output pixel's own direction; every entry without one must be outside the field of view
// or the input.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "UnrollMapImpl.h"
#include "meldkit_test_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// Published lens rows (coefficients c0..c4 of the radius polynomial in degrees, field of view).
struct LensRow {
  double c[5];
  double fov;
};
const LensRow kDefaultLens = {{0.0007, 0.0183, 8.474e-6, -5.955e-7, 1.014e-9}, 236};
const LensRow kType13 = {{-0.0028074, 0.024317, -5.045e-5, 1.1095e-6, -8.8568e-9}, 210};
const LensRow kType15 = {{-0.0036277, 0.01631, -7.3634e-5, 1.7033e-6, -1.1775e-8}, 210};

double poly(const LensRow& l, double t) {
  return l.c[0] + l.c[1] * t + l.c[2] * t * t + l.c[3] * t * t * t + l.c[4] * t * t * t * t;
}
double dpoly(const LensRow& l, double t) {
  return l.c[1] + 2 * l.c[2] * t + 3 * l.c[3] * t * t + 4 * l.c[4] * t * t * t;
}

using Mat3 = std::array<double, 9>;
Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return r;
}
Mat3 rx(double d) {
  const double c = std::cos(d * kDeg), s = std::sin(d * kDeg);
  return {1, 0, 0, 0, c, -s, 0, s, c};
}
Mat3 ry(double d) {
  const double c = std::cos(d * kDeg), s = std::sin(d * kDeg);
  return {c, 0, s, 0, 1, 0, -s, 0, c};
}
Mat3 rz(double d) {
  const double c = std::cos(d * kDeg), s = std::sin(d * kDeg);
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}
cv::Vec3d mulVec(const Mat3& m, const cv::Vec3d& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
cv::Vec3d mulVecT(const Mat3& m, const cv::Vec3d& v) {
  return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
          m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

struct Lens {
  double radius, cx, cy, yaw, pitch, roll;
};

enum class Kind { Unrolled, Unrolled200, Cylinder, Combined, MiddleHalf };

struct MapCase {
  const char* name;
  Kind kind;
  int lens;  // map of this lens (the combined map holds both)
  int typeWord;
  LensRow row;
  int inW, inH;  // input picture; the offset's frame is 640 x 320
  int outW, outH;
};

std::string offsetText(const Lens (&l)[2], int typeWord) {
  std::string s = "2";
  for (const Lens& x : l)
    for (double v : {x.radius, x.cx, x.cy, x.yaw, x.pitch, x.roll}) s += "_" + std::to_string(v);
  return s + "_640_320_" + std::to_string(typeWord);
}

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class MapGeometry : public testing::TestWithParam<MapCase> {};

TEST_P(MapGeometry, EntriesSeeTheirPixelsDirection) {
  const MapCase& c = GetParam();
  const Lens lenses[2] = {{150, 160, 158, 2, -3, 1.5}, {149, 481, 161, -1, 2.5, -2}};
  UnrollMap map;
  map.setOffset(offsetText(lenses, c.typeWord), c.kind == Kind::Unrolled200 ? 200.f : 0.f);
  const int mode = c.kind == Kind::Combined      ? 4
                   : c.kind == Kind::MiddleHalf  ? 2
                   : c.kind == Kind::Unrolled200 ? 3
                                                 : 1;
  map.init(c.inW, c.inH, c.outW, c.outH, mode);
  const float* m = nullptr;
  if (c.kind == Kind::Combined) {
    m = map.get3DMap();
  } else if (c.kind == Kind::Cylinder) {
    map.getCylinderMap(0);
    m = map.getCylinderMap(c.lens);
  } else {
    map.getMap(0);
    m = map.getMap(c.lens);
  }
  ASSERT_NE(m, nullptr);

  const double cutOff = (c.kind == Kind::Unrolled200 ? 200 : c.row.fov) / 2;
  const double sx = c.inW / 640.0, sy = c.inH / 320.0;
  const bool mirrored = c.typeWord == 1293;
  int valid = 0;
  double widest = 0;
  for (int a = 0; a < c.outH; ++a)
    for (int j = 0; j < c.outW; ++j) {
      int lens = c.lens;
      cv::Vec3d v;
      if (c.kind == Kind::Cylinder) {
        const double rc = c.outW / (2 * kPi), lon = 2 * kPi - j * 2 * kPi / c.outW;
        v = cv::normalize(cv::Vec3d(std::cos(lon), std::sin(lon), (c.outH * 0.5 - a) / rc));
      } else if (c.kind == Kind::Combined) {
        const int upper = c.outH / 2;
        lens = a < upper ? 0 : 1;
        v = lens == 0 ? meldkit_test::panoramaDirection(j, a, c.outW, upper)
                      : meldkit_test::panoramaDirection(j, a - upper, c.outW, c.outH - upper);
      } else if (c.kind == Kind::MiddleHalf) {
        v = meldkit_test::panoramaDirection(c.outW / 2 + j, a, 2 * c.outW, c.outH);
      } else {
        v = meldkit_test::panoramaDirection(j, a, c.outW, c.outH);
      }
      const Lens& l = lenses[lens];
      Mat3 rot = mul(mul(ry(l.pitch + 90), rz(l.yaw)), rx(l.roll));
      if (lens == 0 && mode == 1) rot = mul(rot, rz(180));
      const double scale = l.radius / poly(c.row, c.row.fov / 2);

      const float* e = m + 2 * (static_cast<size_t>(a) * c.outW + j);
      double ex = e[0], ey = e[1];
      if (mirrored && lens == 0) ex = c.inW / 2.0 - 1.0 - ex;
      SCOPED_TRACE(testing::Message()
                   << c.name << " row " << a << " column " << j << " entry " << e[0] << ", " << e[1]);
      // Where the model puts this direction.
      const cv::Vec3d w = mulVec(rot, v);
      const double t = std::acos(w[2] / cv::norm(w)) / kDeg;
      const double psi = std::atan2(w[1], w[0]);
      const double rho = poly(c.row, t) * scale;
      const double px = (l.cx + rho * std::cos(psi)) * sx, py = (l.cy + rho * std::sin(psi)) * sy;
      if (e[1] == -1.f) {
        const bool clearlyInside =
            t < cutOff - 0.01 && px > 0.01 && py > 0.01 && px < c.inW - 1.01 && py < c.inH - 1.01;
        EXPECT_FALSE(clearlyInside) << "no source, but the model sees it at " << px << ", " << py << " (" << t
                                    << " deg)";
        continue;
      }
      ++valid;
      // Back through the lens: radius -> angle by Newton, then into the world.
      const double dx = ex / sx - l.cx, dy = ey / sy - l.cy;
      const double r = std::hypot(dx, dy);
      double ang = r / l.radius * c.row.fov / 2;
      for (int it = 0; it < 50; ++it) ang -= (poly(c.row, ang) * scale - r) / (dpoly(c.row, ang) * scale);
      widest = std::max(widest, ang);
      const double phi = std::atan2(dy, dx);
      const cv::Vec3d inLens(std::sin(ang * kDeg) * std::cos(phi), std::sin(ang * kDeg) * std::sin(phi),
                             std::cos(ang * kDeg));
      const cv::Vec3d world = mulVecT(rot, inLens);
      const double err = std::acos(std::min(1.0, world.dot(v) / cv::norm(world)));
      ASSERT_LT(err, 1e-3);
      ASSERT_LE(ang, cutOff + 0.01);
    }
  EXPECT_GT(valid, c.outW * c.outH / 4);
  // The cut-off is where the field of view in use ends (the 640 x 320 frame holds every lens circle).
  if (c.kind != Kind::Cylinder && c.kind != Kind::MiddleHalf) {
    EXPECT_GT(widest, cutOff - 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, MapGeometry,
    testing::Values(
        MapCase{"lens0 panorama", Kind::Unrolled, 0, 1284, kDefaultLens, 640, 320, 256, 128},
        MapCase{"lens1 panorama", Kind::Unrolled, 1, 1284, kDefaultLens, 640, 320, 256, 128},
        MapCase{"half-size input", Kind::Unrolled, 1, 260, kDefaultLens, 320, 160, 200, 100},
        MapCase{"lens0 at 200 degrees", Kind::Unrolled200, 0, 260, kDefaultLens, 640, 320, 256, 128},
        MapCase{"mirrored lens 0 of type 13", Kind::Unrolled, 0, 1293, kType13, 640, 320, 256, 128},
        MapCase{"type 15", Kind::Unrolled, 1, 271, kType15, 640, 320, 256, 128},
        MapCase{"cylinder lens 0", Kind::Cylinder, 0, 260, kDefaultLens, 640, 320, 256, 122},
        MapCase{"cylinder lens 1", Kind::Cylinder, 1, 260, kDefaultLens, 640, 320, 256, 122},
        MapCase{"combined", Kind::Combined, 0, 260, kDefaultLens, 640, 320, 256, 129},
        MapCase{"middle half", Kind::MiddleHalf, 1, 260, kDefaultLens, 640, 320, 128, 128}));

TEST(UnrollMap, CylinderHeight) {
  // tan(fov / 2) * width / (2 pi) + 0.5, truncated.
  EXPECT_EQ(UnrollMap::getCylinderHeight(3840, 90), 611);
  EXPECT_EQ(UnrollMap::getCylinderHeight(1000, 120), 276);
  EXPECT_EQ(UnrollMap::getCylinderHeight(3840, 0), 0);
}

TEST(UnrollMap, TypeWordOnlyWithExactlyOneTrailingField) {
  const std::string lens = "_150_160_160_0_0_0";
  struct Case {
    std::string offset;
    float fovOverride;
    int typeWord;
    float fov;
  } cases[] = {
      {"2" + lens + lens + "_640_320", 0, 260, 236},                    // 15 fields: the default word
      {"2" + lens + lens + "_640_320_1293", 0, 1293, 210},              // 16 fields: the last is the word
      {"2" + lens + lens + "_640_320_1293_7", 0, 260, 236},             // 17 fields: the default again
      {"2" + lens + lens + "_640_320_266", 0, 266, 200.3f},             // type 10
      {"2" + lens + lens + "_640_320_272", 0, 272, 236},                // type 16: no row of its own
      {"2" + lens + lens + "_640_320_1293", 200, 1293, 200},            // an override is the cut-off
      {"2" + lens + lens + "_640_320_1293", -5, 1293, 210},             // a non-positive one is not
      {"2__150_160_160_0_0_0" + lens + "_640_320_1293", 0, 1293, 210},  // "__" is one separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    UnrollMapImpl impl;
    impl.setOffset(c.offset, c.fovOverride);
    EXPECT_EQ(impl.typeWord(), c.typeWord);
    EXPECT_FLOAT_EQ(impl.fieldOfView(), c.fov);
    EXPECT_EQ(impl.lensCount(), 2);
  }
}

TEST(UnrollMap, MapsAreBuiltOnceAndOwnedUntilInit) {
  UnrollMap map;
  map.setOffset("2_150_160_160_0_0_0_150_480_160_0_0_0_640_320_260", 0);
  map.init(640, 320, 64, 32, 1);
  float* lens0 = map.getMap(0);
  float* lens1 = map.getMap(1);
  ASSERT_NE(lens0, nullptr);
  ASSERT_NE(lens1, nullptr);
  EXPECT_NE(lens0, lens1);
  EXPECT_EQ(map.getMap(1), lens1);
  // A lens the offset does not describe has no map.
  EXPECT_EQ(map.getMap(2), nullptr);
  EXPECT_EQ(map.getMap(-1), nullptr);
}

TEST(UnrollMap, ShortOrDamagedOffsetsBuildNoMapsOrOnlyEmptyOnes) {
  for (const std::string offset :
       {"", "2", "7_1_2", "-3_1_1_1", "2_1_1_1_1_1_1_1_1_1_1_1_1_0_0", "abc_def"}) {
    SCOPED_TRACE(offset);
    UnrollMap map;
    map.setOffset(offset, 0);
    map.init(64, 32, 16, 8, 1);
    for (float* m : {map.getMap(0), map.getMap(1)}) {
      if (!m) continue;
      for (int i = 0; i < 16 * 8 * 2; ++i) EXPECT_EQ(m[i], -1.f);
    }
  }
}

// A field that is no number would read as 0 (as the type word: lens type 0, maps of the wrong
// lens). The reader takes no lens from such a text, so no map is built from it.
TEST(UnrollMap, AFieldThatIsNoNumberBuildsNoMaps) {
  const std::string lens = "_150_160_160_0_0_0";
  const std::string good = "2" + lens + lens + "_640_320_1284";
  for (const std::string& offset : {"2" + lens + lens + "_640_320_abc", good + "_abc", good + "_nan",
                                   "2_150x" + lens.substr(4) + lens + "_640_320_1284"}) {
    SCOPED_TRACE(offset);
    UnrollMap map;
    map.setOffset(offset, 0);
    map.init(640, 320, 64, 32, 1);
    EXPECT_EQ(map.getMap(0), nullptr);
    EXPECT_EQ(map.getMap(1), nullptr);
  }
  // Blanks around a number read as that number, as they always did.
  for (const std::string& offset : {good, "2_ 150_160_160_0_0_0 " + lens + "_640_320_1284 "}) {
    SCOPED_TRACE(offset);
    UnrollMap map;
    map.setOffset(offset, 0);
    map.init(640, 320, 64, 32, 1);
    EXPECT_NE(map.getMap(0), nullptr);
  }
}

TEST(UnrollMap, FlipMirrorsXColumnByColumnWithinTheLeftHalf) {
  // Heights below the band count put every row into the last band.
  for (int rows : {1, 3, 9}) {
    std::vector<float> map(static_cast<size_t>(5) * rows * 2);
    for (size_t i = 0; i < map.size(); i += 2) {
      map[i] = static_cast<float>(i);
      map[i + 1] = -1;
    }
    flipLeftMap(map.data(), 100, 5, rows, 4);
    for (size_t i = 0; i < map.size(); i += 2) {
      EXPECT_EQ(map[i], 49.f - static_cast<float>(i));
      EXPECT_EQ(map[i + 1], -1.f);
    }
  }
}

TEST(UnrollMap, ASecondOffsetReplacesTheLenses) {
  const std::string second = "2_140_170_150_10_5_-3_145_470_165_-8_2_4_640_320_260";
  for (const std::string& first :
       {std::string("2_150_160_160_0_0_0_150_480_160_0_0_0_640_320_260"),
        std::string("3_150_160_160_0_0_0_150_480_160_0_0_0_90_300_200_1_2_3_640_320")}) {
    SCOPED_TRACE(first);
    UnrollMap twice, fresh;
    twice.setOffset(first, 0);
    twice.setOffset(second, 0);
    fresh.setOffset(second, 0);
    for (UnrollMap* m : {&twice, &fresh}) m->init(640, 320, 64, 32, 1);
    for (int lens = 0; lens < 2; ++lens) {
      const float* a = twice.getMap(lens);
      const float* b = fresh.getMap(lens);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(std::vector<float>(a, a + 64 * 32 * 2), std::vector<float>(b, b + 64 * 32 * 2))
          << "lens " << lens;
    }
    // The second offset has two lenses, whatever the first had.
    EXPECT_EQ(twice.getMap(2), nullptr);
  }
}

}  // namespace
