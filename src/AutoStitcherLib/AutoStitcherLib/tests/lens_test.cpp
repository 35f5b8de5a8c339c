#include "Lens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Row {
  int type;
  double c[5];
  double fov;
};

// The lens table as the camera maker published it, one row per lens type.
const Row kRows[] = {
    {1, {-0.0004, 0.0192, -7.897e-06, -1.045e-07, -2.494e-09}, 220},
    {2, {-0.0004, 0.0192, -7.897e-06, -1.045e-07, -2.494e-09}, 210},
    {3, {0, 0.022315, -9.9467e-05, 2.3136e-06, -1.3607e-08}, 210},
    {4, {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
    {5, {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
    {6, {-0.0008, 0.018, -1.252e-05, -6.696e-08, -1.437e-09}, 211},
    {7, {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
    {8, {-0.0025, 0.0169, -3.679e-05, 6.7575e-07, -4.1093e-09}, 220},
    {9, {0.0026, 0.0171, 1.219e-05, -2.7019e-07, -9.5596e-10}, 210},
    {10, {0, 0.0166, -1.1297e-05, 1.3325e-07, -2.015e-09}, 200.3},
    {11, {0, 0.0169, -1.8189e-05, 2.4828e-07, -2.6403e-09}, 214},
    {12, {-0.001, 0.0331, -1.6306e-05, 1.3047e-07, -3.2436e-09}, 200},
    {13, {-0.0028074, 0.024317, -5.045e-05, 1.1095e-06, -8.8568e-09}, 210},
    {14, {-0.00087373, 0.015051, -1.3445e-05, 2.2256e-07, -2.0802e-09}, 210},
    {15, {0, 0.018777, 1.3379e-05, -1.7029e-07, -3.38e-09}, 203},
    {16, {0, 0.018393, -2.1462e-05, 4.0165e-07, -3.7618e-09}, 210},
    {17, {-0.0028074, 0.024317, -5.045e-05, 1.1095e-06, -8.8568e-09}, 210},
    // Types without a row of their own use the type-4 polynomial and 236 degrees.
    {0, {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
    {18, {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
    {255, {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09}, 236},
};

double poly(const double* c, double t) {
  return c[0] + c[1] * t + c[2] * t * t + c[3] * t * t * t + c[4] * t * t * t * t;
}

// Root of poly(t) = r on [0, hi] by bisection; every polynomial rises over its whole range.
double bisect(const double* c, double r, double hi) {
  double lo = 0.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (poly(c, mid) < r ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

TEST(Lens, CoefficientsAndFieldOfViewFollowTheLowByte) {
  for (const Row& row : kRows) {
    for (int version : {0, 1, 5}) {
      const int word = version * 256 + row.type;
      SCOPED_TRACE(word);
      std::vector<double> coeff(9, 42.0);  // stale content must go
      ksv::Lens::getCoeff(coeff, word);
      ASSERT_EQ(coeff.size(), 5u);
      for (int k = 0; k < 5; ++k) EXPECT_EQ(coeff[k], row.c[k]) << "c" << k;
      EXPECT_EQ(ksv::lensFov(word), static_cast<float>(row.fov));
      EXPECT_EQ(ksv::Lens::lensFov(word), static_cast<float>(row.fov));
    }
  }
  EXPECT_EQ(ksv::lensFov(10), 200.3f);
  EXPECT_EQ(ksv::lensFov(-1), 236.0f);  // low byte 255
}

TEST(Lens, Radius2FovInvertsThePolynomial) {
  for (const Row& row : kRows) {
    const double hi = row.fov / 2;
    for (double t : {0.5, 10.0, 45.0, 90.0, hi - 0.5, hi - 0.01}) {
      for (int version : {0, 1, 5}) {
        const int word = version * 256 + row.type;
        SCOPED_TRACE(testing::Message() << "type word " << word << " angle " << t);
        const float r = static_cast<float>(poly(row.c, t));
        const double got = ksv::Lens::radius2Fov(r, word);
        EXPECT_NEAR(got, bisect(row.c, r, hi), 1e-4);
        EXPECT_NEAR(got, t, 1e-3);  // only the float rounding of r separates the two
      }
    }
  }
}

TEST(Lens, Radius2FovKnownValues) {
  // Values worked out independently, in degrees to three decimals.
  const struct {
    int word;
    float r;
    double angle;
  } cases[] = {{1, 0.3f, 15.778}, {1, 1.0f, 55.542},  {1, 1.5f, 103.452},  {3, 1.0f, 46.872},
               {4, 1.0f, 59.008}, {13, 2.0f, 89.707}, {516, 1.0f, 59.008}, {260, 1.0f, 59.008},
               {0, 1.0f, 59.008}, {18, 1.0f, 59.008}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.word << " " << c.r);
    EXPECT_NEAR(ksv::Lens::radius2Fov(c.r, c.word), c.angle, 5e-4);
  }
}

TEST(Lens, Radius2FovAnswersMinusOneWhenNoAngleReachesTheRadius) {
  // Radii the lens never produces inside its field of view. Several of them have a complex
  // root whose real part falls inside the search range; that is not an answer.
  const struct {
    int word;
    double angle;  // poly at this angle gives the radius
  } cases[] = {{3, 200}, {3, 300}, {8, 300}, {11, 300}, {13, 300}, {16, 300}, {17, 300}, {1, 200}, {4, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.word << " poly(" << c.angle << ")");
    const Row& row = kRows[c.word - 1];  // rows 1 to 17 are in type order
    ASSERT_EQ(row.type, c.word);
    EXPECT_EQ(ksv::Lens::radius2Fov(static_cast<float>(poly(row.c, c.angle)), c.word), -1.0);
  }
  EXPECT_EQ(ksv::Lens::radius2Fov(1.6f, 1), -1.0);   // above poly(110) = 1.59
  EXPECT_EQ(ksv::Lens::radius2Fov(-0.5f, 4), -1.0);  // only negative angles reach it
}

TEST(Lens, TheCircleCentreIsTheLensAxisForEveryType) {
  // poly(0) is 0 for types 3, 10, 11, 15 and 16 and above 0 for others: a radius up to it is the
  // axis, never "no angle" (-1), which would put NaN at the centre of every fisheye picture.
  for (const Row& row : kRows) {
    SCOPED_TRACE(testing::Message() << "type " << row.type);
    EXPECT_NEAR(ksv::Lens::radius2Fov(0.0f, row.type), row.c[0] < 0 ? bisect(row.c, 0.0, 90.0) : 0.0, 1e-9);
    if (row.c[0] > 0) {
      EXPECT_EQ(ksv::Lens::radius2Fov(static_cast<float>(row.c[0] * 0.5), row.type), 0.0);
    }
    // Just past poly(0) the answer follows the polynomial again.
    const double t = 0.05;
    EXPECT_NEAR(ksv::Lens::radius2Fov(static_cast<float>(poly(row.c, t)), row.type), t, 1e-4);
  }
}

TEST(Lens, InitialAnglesByVersion) {
  const struct {
    int word;
    std::vector<float> roll;
  } cases[] = {{0x20A, {0, 180}}, {0x300, {0, 180}},     {0x404, {90, 90}},
               {0x50D, {90, 90}}, {0x600, {90, 90, 90}}, {0x700, {0, 0}},
               {0x104, {0, 0}},   {0, {0, 0}},           {-256, {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<float> roll(5, 7.0f), pitch(5, 7.0f), yaw(1, 7.0f);
    ksv::Lens::getRollPitchYaw(roll, pitch, yaw, c.word);
    EXPECT_EQ(roll, c.roll);
    EXPECT_EQ(pitch, std::vector<float>(c.roll.size(), 0.0f));
    EXPECT_EQ(yaw, std::vector<float>(c.roll.size(), 0.0f));
  }
}

TEST(Lens, NewMatchCameraHasItsDefaults) {
  ksv::_MatchCamera cam;
  EXPECT_EQ(cam.index, 0);
  EXPECT_EQ(cam.group, 0);
  EXPECT_EQ(cam.lensA, 0);
  EXPECT_EQ(cam.lensB, 0);
  EXPECT_EQ(cam.width, 240);
  EXPECT_EQ(cam.height, 320);
  EXPECT_EQ(cam.fov, 30.0f);
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(cam.rotation[k], id[k]);
  EXPECT_EQ(cam.mapA, nullptr);
  EXPECT_EQ(cam.mapB, nullptr);
}

TEST(Lens, SixLensRingViews) {
  std::vector<ksv::_MatchCamera> cams(3);
  ksv::Lens::getCamera(cams, static_cast<ksv::_CAMTYPE>(5));
  EXPECT_TRUE(cams.empty());

  ksv::Lens::getCamera(cams, static_cast<ksv::_CAMTYPE>(9));
  ASSERT_EQ(cams.size(), 12u);
  for (int v = 0; v < 12; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(cams[v].index, v);
    EXPECT_EQ(cams[v].lensA, v / 2);
    EXPECT_EQ(cams[v].lensB, (v / 2 + 1) % 6);
    EXPECT_EQ(cams[v].group, 0);
    EXPECT_EQ(cams[v].width, 240);
  }
  // First column of Rz(-30)*Ry(45) is Rz(-30) applied to (cos 45, 0, -sin 45); view 11 is
  // Rz(-330)*Ry(-45), whose first column is Rz(30) applied to (cos 45, 0, sin 45).
  const float h = std::sqrt(0.5f), c30 = std::sqrt(3.0f) / 2;
  EXPECT_NEAR(cams[0].rotation[0], h * c30, 1e-6);
  EXPECT_NEAR(cams[0].rotation[3], -h * 0.5f, 1e-6);
  EXPECT_NEAR(cams[0].rotation[6], -h, 1e-6);
  EXPECT_NEAR(cams[11].rotation[0], h * c30, 1e-6);
  EXPECT_NEAR(cams[11].rotation[3], h * 0.5f, 1e-6);
  EXPECT_NEAR(cams[11].rotation[6], h, 1e-6);
}

TEST(Lens, RigAngleTables) {
  std::vector<ksv::_Euler> e(9);
  ksv::Lens::getEuler(e, static_cast<ksv::_CAMTYPE>(9));
  ASSERT_EQ(e.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(e[k].roll, 180.0f);
    EXPECT_EQ(e[k].pitch, 0.0f);
    EXPECT_EQ(e[k].yaw, -60.0f * k);
    EXPECT_EQ(e[k].index, k);
  }

  ksv::Lens::getEuler(e, static_cast<ksv::_CAMTYPE>(7));
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[3].yaw, -270.0f);
  EXPECT_EQ(e[3].index, 3);
  EXPECT_EQ(e[4].roll, 0.0f);
  EXPECT_EQ(e[4].pitch, -90.0f);
  EXPECT_EQ(e[4].yaw, 180.0f);
  EXPECT_EQ(e[4].index, 0);

  for (int type : {0, 6}) {
    SCOPED_TRACE(type);
    ksv::Lens::getEuler(e, static_cast<ksv::_CAMTYPE>(type));
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].roll, -240.0f);
    EXPECT_EQ(e[0].index, 2);
    EXPECT_EQ(e[1].roll, 90.0f);
    EXPECT_EQ(e[1].pitch, -120.0f);
    EXPECT_EQ(e[1].index, 1);
    EXPECT_EQ(e[2].roll, 0.0f);
    EXPECT_EQ(e[2].index, 0);
  }

  ksv::Lens::getEuler(e, static_cast<ksv::_CAMTYPE>(3));
  EXPECT_TRUE(e.empty());
}

TEST(Lens, LenParamFromParallelLists) {
  std::vector<ksv::_LenParam> params(1, ksv::_LenParam{});
  params[0].layout = 2;
  params[0].reserved = 5;
  std::vector<float> cx{10, 20}, cy{11, 21}, radius{100, 200};
  std::vector<int> width{640, 800}, height{480, 600}, type{0x50A, 18};
  ksv::Lens::getLenParam(params, cx, cy, radius, width, height, type, static_cast<ksv::_CAMTYPE>(0));
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].fov, 200.3f);
  EXPECT_EQ(params[1].fov, 236.0f);
  EXPECT_EQ(params[1].cx, 20.0f);
  EXPECT_EQ(params[1].cy, 21.0f);
  EXPECT_EQ(params[1].radius, 200.0f);
  EXPECT_EQ(params[1].width, 800);
  EXPECT_EQ(params[1].height, 600);
  EXPECT_EQ(params[0].type, 0x50A);
  EXPECT_EQ(params[1].panoWidth, 2048);
  EXPECT_EQ(params[1].panoHeight, 1024);
  // The layout fields are not the builder's business: the old element keeps them.
  EXPECT_EQ(params[0].layout, 2);
  EXPECT_EQ(params[0].reserved, 5);
  EXPECT_EQ(params[1].layout, 0);
}

}  // namespace
