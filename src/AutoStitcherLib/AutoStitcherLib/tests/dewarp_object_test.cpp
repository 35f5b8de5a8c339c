#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "Dewarp.h"
#include "table_compare.h"

namespace {

using ksv::Dewarp;
using ksv::MAPTYPE;
using ksv::MAPTYPE_NORMALIZED;
using ksv::MAPTYPE_PIXEL;

const char* kTwoLens = "2_790.5_760.25_759.75_0.8_-1.0_0.5_770.0_2280.0_758.0_180.5_1.5_179.0_3040_1520_260";

// --- Offset reader ---

TEST(DewarpObjectOffset, TwoLensTextSharesTheFrame) {
  Dewarp d;
  std::string text = kTwoLens;
  ASSERT_TRUE(d.setOffset(text));
  d.init({3040, 3040}, {1520, 1520}, 64, 32, 0);
  // The records are private; what they hold shows in the tables, so compare with the static form
  // fed the values read by hand.
  struct Want {
    float radius, cx, cy, yaw, pitch, roll;
  } want[2] = {{790.5f, 760.25f, 759.75f, 0.8f, -1.0f, 0.5f},
               {770.0f, 2280.0f, 758.0f, 180.5f, 1.5f, 179.0f}};
  for (int lens = 0; lens < 2; ++lens) {
    SCOPED_TRACE(lens);
    ksv::_LenParam p{};
    p.radius = want[lens].radius;
    p.cx = want[lens].cx;
    p.cy = want[lens].cy;
    p.width = 3040;
    p.height = 1520;
    p.type = 260;
    p.layout = 2;
    ksv::_Euler e{want[lens].roll, want[lens].pitch, want[lens].yaw, 0};
    std::unique_ptr<float[]> expected(
        Dewarp::getMap(p, e, 3040, 1520, 64, 32, 0, 0, 0, 0, 0.0f, 236.0f, MAPTYPE_PIXEL));
    const float* got = d.getMap(lens, MAPTYPE_PIXEL, 0);
    ASSERT_NE(got, nullptr);
    for (int k = 0; k < 2 * 64 * 32; ++k) ASSERT_EQ(got[k], expected[k]) << k;
  }
}

// Reads the first record back through a one-pixel table that looks straight down the lens axis:
// with no rotation and type 3 (no constant term) the pair is the circle centre scaled to the source.
struct ReadBack {
  bool ok;
  float cx, cy;
};
ReadBack centreOf(Dewarp& d, int lens) {
  const float* t = d.getMap(lens, MAPTYPE_PIXEL, 0);
  if (!t) return {false, 0, 0};
  return {true, t[0], t[1]};
}

TEST(DewarpObjectOffset, TokenPositionsAndRefusals) {
  const struct {
    const char* name;
    const char* text;
    bool ok;
    int lenses;  // lens 0 .. lenses-1 answer, the next does not
  } cases[] = {
      {"one lens, ten tokens", "1_500_300_200_0_-90_0_600_400_3", true, 1},
      {"three lenses", "3_500_300_200_0_-90_0_600_400_3_1_2_3_0_0_0_600_400_3_1_2_3_0_0_0_600_400_3", true,
       3},
      {"trailing underscore is an empty type token", "1_500_300_200_0_-90_0_600_400_", true, 1},
      {"no lenses", "0", true, 0},
      {"two lenses, one token short", "2_1_2_3_4_5_6_7_8_9_10_11_12_13_14", false, 0},
      {"three lenses, one token short", "3_500_300_200_0_-90_0_600_400_3_1_2_3_0_0_0_600_400_3", false, 0},
      {"negative count", "-1_500_300_200_0_-90_0_600_400_3", false, 0},
      {"count beyond the text", "2147483647_1_2_3", false, 0},
      {"count beyond int", "99999999999999999999_1", false, 0},
      {"not a number", "1_nan_300_200_0_-90_0_600_400_3", false, 0},
      {"infinite", "1_500_inf_200_0_-90_0_600_400_3", false, 0},
      {"beyond float", "1_500_300_1e39_0_-90_0_600_400_3", false, 0},
      {"empty", "", true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Dewarp d;
    std::string before = "1_9_7_5_0_-90_0_20_10_3";
    ASSERT_TRUE(d.setOffset(before));
    std::string text = tc.text;
    EXPECT_EQ(d.setOffset(text), tc.ok);
    EXPECT_EQ(text, tc.text);
    d.init(std::vector<int>(4, 600), std::vector<int>(4, 400), 1, 1, 0);
    if (!tc.ok) {
      // Refused: the earlier lens is still there, unchanged (centre (7, 5) in a 20 x 10 frame,
      // scaled to 600 x 400).
      const ReadBack r = centreOf(d, 0);
      ASSERT_TRUE(r.ok);
      EXPECT_FLOAT_EQ(r.cx, 7 * 30.0f);
      EXPECT_FLOAT_EQ(r.cy, 5 * 40.0f);
      EXPECT_EQ(centreOf(d, 1).ok, false);
      continue;
    }
    for (int lens = 0; lens < tc.lenses; ++lens) EXPECT_TRUE(centreOf(d, lens).ok) << lens;
    EXPECT_FALSE(centreOf(d, tc.lenses).ok);
  }
}

TEST(DewarpObjectOffset, OneLensTextTakesItsOwnFrameAndTypeWord) {
  // Pitch -90 cancels the quarter turn that puts the lens axis on the panorama's equator, so the
  // single-pixel output (the +z pole) looks along the axis: the centre, scaled from 600 x 400 to
  // 1200 x 800.
  Dewarp d;
  std::string text = "1_500_300_200_0_-90_0_600_400_3";
  ASSERT_TRUE(d.setOffset(text));
  d.init({1200}, {800}, 1, 1, 0);
  const ReadBack r = centreOf(d, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_NEAR(r.cx, 600.0f, 1e-3);
  EXPECT_NEAR(r.cy, 400.0f, 1e-3);

  // An empty second token reads radius 0 and shifts nothing: the centre is still token 2 and 3.
  std::string empty = "2__250_200_0_-90_0_770_2280_758_0_0_0_600_400_3";
  ASSERT_TRUE(d.setOffset(empty));
  d.init({600, 600}, {400, 400}, 1, 1, 0);
  const ReadBack e = centreOf(d, 0);
  ASSERT_TRUE(e.ok);
  EXPECT_NEAR(e.cx, 250.0f, 1e-3);
  EXPECT_NEAR(e.cy, 200.0f, 1e-3);
}

// --- Tables ---

struct LensCase {
  const char* name;
  int type;
  float cx, cy, radius, roll, pitch, yaw;
};

const LensCase kLenses[] = {
    {"type 13", 0x50D, 760.0f, 760.0f, 790.0f, 0.5f, -1.0f, 0.8f},
    {"type 4", 0x104, 1510.0f, 1498.0f, 1450.0f, 179.0f, 1.5f, 180.5f},
    {"type 1, turned", 1, 1500.0f, 1520.0f, 1440.0f, 3.0f, 20.0f, 170.0f},
};

// The dewarp object's table of a lens against the double-precision table of the same lens built
// with an explicit rotation: the same pixels have a source, at the same place up to single
// precision, but for the few that sit on a bound or on the edge of the field of view.
TEST(DewarpObjectTable, EqualsTheExplicitLensTable) {
  const int srcW = 1500, srcH = 1500, outW = 256, outH = 128;
  for (const LensCase& l : kLenses) {
    for (MAPTYPE type : {MAPTYPE_PIXEL, MAPTYPE_NORMALIZED}) {
      SCOPED_TRACE(testing::Message() << l.name << " type " << type);
      Dewarp d;
      std::vector<float> cx{l.cx}, cy{l.cy}, radius{l.radius}, roll{l.roll}, pitch{l.pitch}, yaw{l.yaw};
      std::vector<int> w{3040}, h{3040}, t{l.type};
      ASSERT_TRUE(d.initParams(cx, cy, radius, roll, pitch, yaw, w, h, t, 0));
      d.init({srcW}, {srcH}, outW, outH, 0);
      const float* got = d.getMap(0, type, 0);

      float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      Dewarp::rotPitch(l.pitch + 90, m);
      Dewarp::rotYaw(l.yaw, m);
      Dewarp::rotRoll(l.roll, m);
      std::unique_ptr<float[]> want(Dewarp::getMap(l.cx, l.cy, l.radius, 3040, 3040, srcW, srcH, outW, outH,
                                                   l.type, m, 0, 0, 0, 0, 0, 0, type));
      const double tol = type == MAPTYPE_PIXEL ? 0.02 : 0.02 / (srcW - 1);
      const TableComparison cmp = compareTables(got, want.get(), outW * outH, tol);
      EXPECT_GT(cmp.withSource, outW * outH / 3);
      EXPECT_LE(cmp.differ, outW * outH / 1000);
    }
  }
}

TEST(DewarpObjectTable, YawOffsetsOfModeAndSpread) {
  const struct {
    const char* name;
    int lenses, mode, spread, lens;
    float yawOffset;
  } cases[] = {
      {"mode 1, two lenses, lens 0", 2, 1, 0, 0, -180.0f},
      {"mode 1, two lenses, lens 1", 2, 1, 0, 1, 0.0f},
      {"mode 1 beats spread", 2, 1, 1, 0, -180.0f},
      {"spread, four lenses, lens 2", 4, 0, 1, 2, -180.0f},
      {"spread, four lenses, lens 1", 4, 0, 1, 1, -90.0f},
      {"spread, three lenses, lens 1", 3, 0, 1, 1, -120.0f},
      {"no spread", 4, 0, 0, 3, 0.0f},
      {"mode 1, four lenses", 4, 1, 0, 0, 0.0f},
  };
  const LensCase& l = kLenses[2];
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const size_t n = static_cast<size_t>(tc.lenses);
    std::vector<float> cx(n, l.cx), cy(n, l.cy), radius(n, l.radius), roll(n, l.roll), pitch(n, l.pitch),
        yaw(n, l.yaw);
    std::vector<int> w(n, 3040), h(n, 3040), t(n, l.type);
    Dewarp d;
    ASSERT_TRUE(d.initParams(cx, cy, radius, roll, pitch, yaw, w, h, t, 0));
    d.init(std::vector<int>(n, 3040), std::vector<int>(n, 3040), 96, 48, tc.mode);
    const float* got = d.getMap(tc.lens, MAPTYPE_PIXEL, tc.spread);
    ksv::_LenParam p{};
    p.cx = l.cx;
    p.cy = l.cy;
    p.radius = l.radius;
    p.width = p.height = 3040;
    p.type = l.type;
    p.layout = 1;
    ksv::_Euler e{l.roll, l.pitch, l.yaw, 0};
    std::unique_ptr<float[]> want(
        Dewarp::getMap(p, e, 3040, 3040, 96, 48, 0, 0, 0, 0, tc.yawOffset, 0.0f, MAPTYPE_PIXEL));
    for (int k = 0; k < 2 * 96 * 48; ++k) ASSERT_EQ(got[k], want[k]) << k;
  }
}

TEST(DewarpObjectTable, SharedFrameHalvesWindowsAndLayouts) {
  // Two circles side by side in a 3040 x 1520 frame, each overhanging its half.
  ksv::_LenParam left{};
  left.cx = 760;
  left.cy = 760;
  left.radius = 820;
  left.width = 3040;
  left.height = 1520;
  left.type = 0x504;
  left.layout = 2;
  ksv::_LenParam right = left;
  right.cx = 2280;
  ksv::_Euler e{0, 0, 0, 0};
  const int outW = 200, outH = 100;
  for (const auto* lens : {&left, &right}) {
    ksv::_LenParam p = *lens;
    std::unique_ptr<float[]> t(Dewarp::getMap(p, e, 3040, 1520, outW, outH, 0, 0, 0, 0, 0, 0, MAPTYPE_PIXEL));
    int inside = 0;
    for (int k = 0; k < outW * outH; ++k) {
      const float x = t[2 * k], y = t[2 * k + 1];
      if (x == 0 && y == 0) continue;
      ++inside;
      if (p.cx < 1520) {
        EXPECT_LT(x, 1520.0f);
      } else {
        EXPECT_GE(x, 1520.0f);
        EXPECT_LT(x, 3039.0f);
      }
      EXPECT_LT(y, 1519.0f);
    }
    EXPECT_GT(inside, outW * outH / 4);

    // A window is the same rectangle of the full table; the allocating form holds the window
    // even where it is larger than the output.
    std::unique_ptr<float[]> win(
        Dewarp::getMap(p, e, 3040, 1520, outW, outH, 30, 20, 50, 40, 0, 0, MAPTYPE_PIXEL));
    for (int r = 0; r < 40; ++r)
      for (int c = 0; c < 50; ++c) {
        ASSERT_EQ(win[2 * (r * 50 + c)], t[2 * ((r + 20) * outW + c + 30)]);
        ASSERT_EQ(win[2 * (r * 50 + c) + 1], t[2 * ((r + 20) * outW + c + 30) + 1]);
      }
    std::unique_ptr<float[]> big(Dewarp::getMap(p, e, 3040, 1520, 4, 4, 0, 0, 40, 30, 0, 0, MAPTYPE_PIXEL));
    EXPECT_NE(big[2 * (40 * 30) - 1], -1.0f);

    // An unknown layout writes nothing.
    p.layout = 3;
    std::unique_ptr<float[]> none(Dewarp::getMap(p, e, 3040, 1520, 20, 10, 0, 0, 0, 0, 0, 0, MAPTYPE_PIXEL));
    for (int k = 0; k < 2 * 20 * 10; ++k) ASSERT_EQ(none[k], 0.0f);
  }
}

TEST(DewarpObjectTable, LensesTheObjectDoesNotHaveGiveNothing) {
  Dewarp d;
  std::vector<float> one{1500}, r{1400}, z{0};
  std::vector<int> w{3040}, t{260};
  ASSERT_TRUE(d.initParams(one, one, r, z, z, z, w, w, t, 0));
  d.init({3040}, {3040}, 16, 8, 0);
  EXPECT_EQ(d.getMap(1, MAPTYPE_PIXEL, 0), nullptr);
  EXPECT_EQ(d.getMap(-1, MAPTYPE_PIXEL, 0), nullptr);
  EXPECT_EQ(d.getAlpha(1, MAPTYPE_PIXEL, 0), nullptr);
  EXPECT_EQ(d.getAlphaLeft(2, MAPTYPE_PIXEL), nullptr);
  // Without a source size for the lens there is nothing to address either.
  d.init({}, {}, 16, 8, 0);
  EXPECT_EQ(d.getMap(0, MAPTYPE_PIXEL, 0), nullptr);
  // Lists shorter than the centres are refused and change nothing.
  std::vector<float> two{1, 2};
  EXPECT_FALSE(d.initParams(two, two, two, two, two, z, w, w, t, 0));
  d.init({3040}, {3040}, 16, 8, 0);
  EXPECT_NE(d.getMap(0, MAPTYPE_PIXEL, 0), nullptr);
  EXPECT_EQ(d.getMap(1, MAPTYPE_PIXEL, 0), nullptr);
  // Tables made before a clear or a new init are freed by it (the sanitizer build checks).
  d.getMap(0, MAPTYPE_PIXEL, 0);
  d.clear();
  d.getMap(0, MAPTYPE_NORMALIZED, 0);
}

// --- Masks ---

TEST(DewarpObjectMask, MarksPairsWithBothValuesNonNegative) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 3 x 2: (0, 0) counts as valid; a negative or NaN value does not.
  float table[12] = {0, 0, 5, 7, -1, 3, 2, -0.5f, nan, 1, 4, 4};
  const unsigned char want[6] = {1, 1, 0, 0, 0, 1};
  std::unique_ptr<unsigned char[]> mask(Dewarp::getMask(table, 0, 0, 3, 2));
  for (int k = 0; k < 6; ++k) EXPECT_EQ(mask[k], want[k]) << k;

  // A lens table, whose pixels without source are (0, 0), is valid everywhere; 13 rows split
  // unevenly over the bands.
  ksv::_LenParam p{};
  p.cx = p.cy = 1500;
  p.radius = 1400;
  p.width = p.height = 3000;
  p.type = 3;
  p.layout = 1;
  ksv::_Euler e{0, 0, 0, 0};
  std::unique_ptr<float[]> t(Dewarp::getMap(p, e, 3000, 3000, 17, 13, 0, 0, 0, 0, 0, 0, MAPTYPE_PIXEL));
  std::unique_ptr<unsigned char[]> all(Dewarp::getMask(t.get(), 0, 0, 17, 13));
  for (int k = 0; k < 17 * 13; ++k) ASSERT_EQ(all[k], 1) << k;
}

// --- Weight maps ---

double angleBetween(const cv::Vec3d& a, const cv::Vec3d& b) {
  return std::acos(std::max(-1.0, std::min(1.0, a.dot(b) / cv::norm(a) / cv::norm(b)))) * 180 / M_PI;
}

// With two lenses, each seam axis is the lens's own: lens 0 weighs the half around -x, lens 1 the
// half around +x, 1 up to 87 degrees from the axis and 0 from 93 on.
TEST(DewarpObjectAlpha, TwoLensSeamWeightsFollowTheAngleFromTheAxis) {
  const int W = 180, H = 90;
  Dewarp d;
  std::vector<float> c{1500, 1500}, r{1400, 1400}, z{0, 0};
  std::vector<int> w{3000, 3000}, t{260, 260};
  ASSERT_TRUE(d.initParams(c, c, r, z, z, z, w, w, t, 0));
  d.init({3000, 3000}, {3000, 3000}, W, H, 0);
  const cv::Vec3d axes[2] = {{-1, 0, 0}, {1, 0, 0}};
  for (int lens = 0; lens < 2; ++lens) {
    SCOPED_TRACE(lens);
    const float* a = d.getAlpha(lens, MAPTYPE_PIXEL, 0);
    ASSERT_NE(a, nullptr);
    int ramp = 0;
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        const double lat = i * M_PI / H, lon = 2 * M_PI - j * 2 * M_PI / W;
        const double alpha = angleBetween(
            {std::sin(lat) * std::cos(lon), std::sin(lat) * std::sin(lon), std::cos(lat)}, axes[lens]);
        const double want = alpha <= 87 ? 1.0 : alpha >= 93 ? 0.0 : 1 - (alpha - 87) / 6;
        ramp += alpha > 87 && alpha < 93;
        EXPECT_NEAR(a[i * W + j], want, 2e-3) << i << "," << j << " at " << alpha;
      }
    EXPECT_GT(ramp, 0);
  }
}

TEST(DewarpObjectAlpha, ColumnWeightsOfASixLensRing) {
  const int W = 360, H = 3;
  Dewarp d;
  std::vector<float> c(6, 1500), r(6, 1400), z(6, 0);
  std::vector<int> w(6, 3000), t(6, 260);
  ASSERT_TRUE(d.initParams(c, c, r, z, z, z, w, w, t, 0));
  d.init(std::vector<int>(6, 3000), std::vector<int>(6, 3000), W, H, 0);
  // Column c of 360 is at longitude 360 - c (0 for c = 0); lens i adds 60 * i.
  auto weight = [](double l, double low) {
    if (l > low && l <= low + 4) return (l - low) / 4;
    if (l > low + 4 && l <= low + 60) return 1.0;
    if (l > low + 60 && l < low + 64) return 1 - (l - low - 60) / 4;
    return 0.0;
  };
  for (int lens : {0, 1, 5}) {
    const float* left = d.getAlphaLeft(lens, MAPTYPE_PIXEL);
    const float* right = d.getAlphaRight(lens, MAPTYPE_PIXEL);
    for (int col = 0; col < W; ++col) {
      const double l = std::fmod(720.0 - col + 60.0 * lens, 360.0);
      for (int row = 0; row < H; ++row) {
        EXPECT_NEAR(left[row * W + col], weight(l, 178), 1e-4) << lens << " " << col;
        EXPECT_NEAR(right[row * W + col], weight(l, 118), 1e-4) << lens << " " << col;
      }
    }
  }
  // Hand-worked for lens 0: columns 125 to 175 fully left, column 180 half, column 0 nothing.
  const float* left = d.getAlphaLeft(0, MAPTYPE_PIXEL);
  for (int col = 125; col <= 175; ++col) EXPECT_EQ(left[col], 1.0f) << col;
  EXPECT_FLOAT_EQ(left[180], 0.5f);
  EXPECT_EQ(left[0], 0.0f);
}

}  // namespace
