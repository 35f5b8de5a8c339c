#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "CalculateParams.h"
#include "impl/match_thinning.h"

namespace {

using ksv::CalculateParams;
using Matches = std::vector<std::vector<cv::Point2f>>;

// --- A two-lens rig seen through seam views, modelled in double precision from the geometry ---

cv::Matx33d rotX(double deg) {
  const double a = deg * M_PI / 180, c = std::cos(a), s = std::sin(a);
  return {1, 0, 0, 0, c, -s, 0, s, c};
}
cv::Matx33d rotY(double deg) {
  const double a = deg * M_PI / 180, c = std::cos(a), s = std::sin(a);
  return {c, 0, s, 0, 1, 0, -s, 0, c};
}
cv::Matx33d rotZ(double deg) {
  const double a = deg * M_PI / 180, c = std::cos(a), s = std::sin(a);
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}

// Lens type 4 of layout version 5: its published polynomial and 236-degree field of view.
const int kType = 0x504;
const float kFov = 236.0f;
double lensPoly(double deg) {
  const double c[5] = {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09};
  return c[0] + c[1] * deg + c[2] * deg * deg + c[3] * deg * deg * deg + c[4] * deg * deg * deg * deg;
}

cv::Point2f fisheyePixel(const ksv::_LenParam& l, const cv::Vec3d& d) {
  const double theta = std::acos(d[2] / cv::norm(d)) * 180 / M_PI;
  const double phi = std::atan2(d[1], d[0]);
  const double rho = l.radius * lensPoly(theta) / lensPoly(kFov / 2);
  return {static_cast<float>(l.cx + rho * std::cos(phi)), static_cast<float>(l.cy + rho * std::sin(phi))};
}

cv::Matx33d lensRotation(const ksv::_Euler& e) { return rotY(e.pitch + 90.0) * rotZ(e.yaw) * rotX(e.roll); }

ksv::_LenParam lensRecord(float cx, float cy, float radius) {
  ksv::_LenParam p{};
  p.fov = kFov;
  p.cx = cx;
  p.cy = cy;
  p.radius = radius;
  p.width = p.height = 3040;
  p.type = kType;
  p.panoWidth = 2048;
  p.panoHeight = 1024;
  p.layout = 1;
  return p;
}

struct Rig {
  std::vector<ksv::_LenParam> lenses;
  std::vector<ksv::_Euler> angles;
  std::vector<ksv::_MatchCamera> cams;
  Matches A, B;
};

// Lens 1 faces away from lens 0. The distance of kind 2 adds that half turn itself (yaw offset
// 180 for lens 1), so lens 1's angles stay near 0; kind 3 does not, so its yaw carries the 180.
// Four 240 x 320 views of 30 degrees look at the seam, each with a grid of matched pixels that
// the model puts in both lenses.
Rig seamRig(int kind) {
  Rig rig;
  rig.lenses = {lensRecord(1520.0f, 1500.0f, 1440.0f), lensRecord(1515.0f, 1530.0f, 1450.0f)};
  rig.angles = {{0.0f, 0.0f, 0.0f, 0}, {0.4f, -0.6f, kind == 2 ? 0.8f : 180.8f, 1}};
  const cv::Matx33d halfTurn = kind == 2 ? rotZ(180) : cv::Matx33d::eye();
  const cv::Matx33d looks[] = {rotZ(90), rotZ(-90), rotY(90) * rotZ(20), rotY(-90) * rotZ(-20)};
  for (const cv::Matx33d& P : looks) {
    ksv::_MatchCamera cam;
    cam.index = static_cast<int>(rig.cams.size());
    cam.lensA = 0;
    cam.lensB = 1;
    for (int k = 0; k < 9; ++k) cam.rotation[k] = static_cast<float>(P.val[k]);
    const double f = cam.width * 90.0 / cam.fov;
    std::vector<cv::Point2f> a, b;
    for (double y = 20.5; y < cam.height; y += 40)
      for (double x = 15.25; x < cam.width; x += 35) {
        const cv::Vec3d w = P * cv::Vec3d(-1, (2 * x - cam.width) / f, (cam.height - 2 * y) / f);
        a.push_back(fisheyePixel(rig.lenses[0], lensRotation(rig.angles[0]) * w));
        b.push_back(fisheyePixel(rig.lenses[1], lensRotation(rig.angles[1]) * halfTurn * w));
      }
    rig.cams.push_back(cam);
    rig.A.push_back(a);
    rig.B.push_back(b);
  }
  return rig;
}

double distance(Rig& rig, int kind) {
  return CalculateParams::getDistance(rig.A, rig.B, 0, 0, rig.lenses, rig.angles, rig.cams, kind);
}

// --- Distances ---

TEST(ParameterSearchDistance, TheTrueCalibrationBringsEveryMatchTogether) {
  for (int kind : {2, 3}) {
    SCOPED_TRACE(kind);
    Rig rig = seamRig(kind);
    ASSERT_EQ(rig.A[0].size(), 56u);
    const double atTruth = distance(rig, kind);
    // A hundredth of a pixel per match in single precision; directions agree to about 1e-6.
    EXPECT_LT(atTruth, kind == 2 ? 0.05 : 1e-8);
    // A third of a degree of yaw on lens 1 parts the matches by about two view pixels each.
    rig.angles[1].yaw += 0.3f;
    const double off = distance(rig, kind);
    EXPECT_GT(off, kind == 2 ? 224 * 1.0 : 224 * 1e-5);
  }
}

TEST(ParameterSearchDistance, OneLensFormSelectsViewsAndDropsTheHalfTurn) {
  Rig two = seamRig(2);
  // Kind 2 looks only at views whose first lens is the given one, and sees lens 1 without the
  // half turn, so its matches land on the far side of the view.
  EXPECT_EQ(CalculateParams::getDistance(two.A, two.B, 0, 0, two.lenses, two.angles, two.cams, 1, 2), 0.0);
  EXPECT_TRUE(
      std::isnan(CalculateParams::getDistance(two.A, two.B, 0, 0, two.lenses, two.angles, two.cams, 0, 2)));

  // Kind 3 takes views through either lens, and every view involves both here.
  Rig three = seamRig(3);
  const double all = distance(three, 3);
  for (int lens : {0, 1})
    EXPECT_EQ(
        CalculateParams::getDistance(three.A, three.B, 0, 0, three.lenses, three.angles, three.cams, lens, 3),
        all);
  EXPECT_EQ(
      CalculateParams::getDistance(three.A, three.B, 0, 0, three.lenses, three.angles, three.cams, 2, 3),
      0.0);
}

// Kind 3 with lens 0 at pitch 0 and lens 1 at pitch 90, both with the same circle: a lens-frame
// direction (x, y, z) comes out as (-z, y, x) through lens 0 and (-x, y, -z) through lens 1, whose
// squared distance is 2 - 2y^2; a pixel on the centre's row has y = 0 and contributes exactly 2.
struct HandCase {
  const char* name;
  Matches A, B;
  int views;  // entries in the view list
  int lensB;
  int kind;
  double want;
};

TEST(ParameterSearchDistance, HandWorkedSums) {
  const cv::Point2f c(1800, 1500), far(1500, 2000);
  const double inf = std::numeric_limits<double>::infinity();
  const HandCase cases[] = {
      {"one pair", {{c}}, {{c}}, 1, 1, 3, 2.0},
      {"second list longer", {{c}}, {{c, far}}, 1, 1, 3, 2.0},
      {"first list longer", {{c, far}}, {{c}}, 1, 1, 3, 2.0},
      {"more views than lists", {{c}}, {{c}}, 3, 1, 3, 2.0},
      {"more lists than views", {{c}, {c}}, {{c}, {c}}, 1, 1, 3, 2.0},
      {"two views", {{c}, {c, c}}, {{c}, {c, c}}, 2, 1, 3, 6.0},
      {"unknown kind", {{c}}, {{c}}, 1, 1, 4, 0.0},
      {"no views", {}, {}, 1, 1, 3, 0.0},
      {"lens without a record", {{c}}, {{c}}, 1, 5, 3, inf},
      {"lens without a record, kind 2", {{c}}, {{c}}, 1, 5, 2, inf},
  };
  ksv::_LenParam lens{};
  lens.fov = 210;
  lens.cx = 1500;
  lens.cy = 1500;
  lens.radius = 1400;
  lens.width = lens.height = 3000;
  lens.type = 3;
  for (const HandCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    Matches A = hc.A, B = hc.B;
    std::vector<ksv::_LenParam> lenses{lens, lens};
    std::vector<ksv::_Euler> angles{{0, 0, 0, 0}, {0, 90, 0, 1}};
    std::vector<ksv::_MatchCamera> cams(hc.views);
    for (auto& cam : cams) cam.lensB = hc.lensB;
    const double got = CalculateParams::getDistance(A, B, 0, 0, lenses, angles, cams, hc.kind);
    if (std::isinf(hc.want))
      EXPECT_EQ(got, hc.want);
    else
      EXPECT_NEAR(got, hc.want, 1e-6);
    EXPECT_EQ(A, hc.A);
    EXPECT_EQ(B, hc.B);
  }
}

// --- Thinning ---

TEST(ParameterSearchThinning, KeepsTwoThirdsUpToThirtyAndKeepsPairsTogether) {
  const struct {
    size_t a, b, keep;
  } cases[] = {{45, 45, 30}, {100, 100, 30}, {30, 30, 20}, {2, 2, 1},
               {1, 1, 0},    {0, 0, 0},      {10, 7, 4},   {7, 10, 4}};
  std::mt19937 rng(7);
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.a << "/" << tc.b);
    Matches a(1), b(1);
    // Pair k is (k, 0) in the first list and (0, k) in the second.
    for (size_t k = 0; k < tc.a; ++k) a[0].emplace_back(static_cast<float>(k), 0.0f);
    for (size_t k = 0; k < tc.b; ++k) b[0].emplace_back(0.0f, static_cast<float>(k));
    ksv::detail::thinMatches(a, b, rng);
    ASSERT_EQ(a[0].size(), tc.keep);
    ASSERT_EQ(b[0].size(), tc.keep);
    std::vector<bool> seen(std::max(tc.a, tc.b), false);
    for (size_t k = 0; k < tc.keep; ++k) {
      EXPECT_EQ(a[0][k].x, b[0][k].y);
      const size_t id = static_cast<size_t>(a[0][k].x);
      ASSERT_LT(id, std::min(tc.a, tc.b));
      EXPECT_FALSE(seen[id]);
      seen[id] = true;
    }
  }
  Matches a(3, std::vector<cv::Point2f>(9)), b(2, std::vector<cv::Point2f>(9));
  ksv::detail::thinMatches(a, b, rng);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].size(), 6u);
}

// --- The search ---

TEST(ParameterSearch, MovesAPerturbedLensTowardTheTruth) {
  for (int kind : {2, 3}) {
    SCOPED_TRACE(kind);
    Rig rig = seamRig(kind);
    const std::vector<ksv::_LenParam> trueLenses = rig.lenses;
    const std::vector<ksv::_Euler> trueAngles = rig.angles;
    // Off by whole numbers of steps: centre and radius by 0.5 pixels, angles by 0.2 degrees.
    rig.lenses[1].cx += 2.0f;
    rig.lenses[1].cy -= 1.5f;
    rig.lenses[1].radius += 1.5f;
    rig.angles[1].yaw -= 0.4f;
    rig.angles[1].pitch += 0.6f;
    rig.angles[1].roll -= 0.4f;
    auto stepsOff = [&] {
      double s = 0;
      for (size_t i = 0; i < 2; ++i) {
        s += std::fabs(rig.lenses[i].cx - trueLenses[i].cx) / 0.5;
        s += std::fabs(rig.lenses[i].cy - trueLenses[i].cy) / 0.5;
        s += std::fabs(rig.lenses[i].radius - trueLenses[i].radius) / 0.5;
        s += std::fabs(rig.angles[i].yaw - trueAngles[i].yaw) / 0.2;
        s += std::fabs(rig.angles[i].pitch - trueAngles[i].pitch) / 0.2;
        s += std::fabs(rig.angles[i].roll - trueAngles[i].roll) / 0.2;
      }
      return s;
    };
    const double startOff = stepsOff();
    const double startDistance = distance(rig, kind);
    const Matches A = rig.A, B = rig.B;

    CalculateParams::getMinDistance(rig.A, rig.B, 0, 0, rig.lenses, rig.angles, rig.cams, kind);

    EXPECT_EQ(rig.A, A);
    EXPECT_EQ(rig.B, B);
    const double endDistance = distance(rig, kind);
    EXPECT_LT(endDistance, startDistance / 20);
    // Centre shifts and small turns of the two lenses nearly stand in for one another at the seam,
    // so a greedy search stops in that valley short of the truth; the radius and the roll have no
    // such stand-in and come back.
    EXPECT_LT(stepsOff(), startOff * 0.6);
    EXPECT_NEAR(rig.lenses[1].radius, trueLenses[1].radius, 0.5f);
    EXPECT_NEAR(rig.angles[1].roll, trueAngles[1].roll, 0.2f);
    // Lens 0 is the reference: its angles never move.
    EXPECT_EQ(rig.angles[0].roll, 0.0f);
    EXPECT_EQ(rig.angles[0].pitch, 0.0f);
    EXPECT_EQ(rig.angles[0].yaw, 0.0f);
  }
}

TEST(ParameterSearch, StaysAtTheTruthWhenEveryStepIsWorse) {
  for (int kind : {2, 3}) {
    SCOPED_TRACE(kind);
    Rig rig = seamRig(kind);
    const Rig truth = rig;
    CalculateParams::getMinDistance(rig.A, rig.B, 0, 0, rig.lenses, rig.angles, rig.cams, kind);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rig.lenses[i].cx, truth.lenses[i].cx);
      EXPECT_EQ(rig.lenses[i].cy, truth.lenses[i].cy);
      EXPECT_EQ(rig.lenses[i].radius, truth.lenses[i].radius);
      EXPECT_EQ(rig.angles[i].yaw, truth.angles[i].yaw);
      EXPECT_EQ(rig.angles[i].pitch, truth.angles[i].pitch);
      EXPECT_EQ(rig.angles[i].roll, truth.angles[i].roll);
    }
  }
}

// One lens seen as both sides of a view measures 0 whatever its values, so every trial ties and
// the last one (radius lowered) wins: written back in the first two iterations, then the third
// stops. The lens's angles are never tried.
TEST(ParameterSearch, TiesMoveTheLastTrialTwiceAndOnlyCentreAndRadiusOfOneLens) {
  Rig rig = seamRig(3);
  rig.lenses.resize(1);
  rig.angles = {{1.0f, 2.0f, 3.0f, 0}};
  for (auto& cam : rig.cams) cam.lensB = 0;
  rig.B = rig.A;
  const ksv::_LenParam before = rig.lenses[0];
  CalculateParams::getMinDistance(rig.A, rig.B, 0, 0, rig.lenses, rig.angles, rig.cams, 3);
  EXPECT_EQ(rig.lenses[0].cx, before.cx);
  EXPECT_EQ(rig.lenses[0].cy, before.cy);
  EXPECT_EQ(rig.lenses[0].radius, before.radius - 1.0f);
  EXPECT_EQ(rig.angles[0].roll, 1.0f);
  EXPECT_EQ(rig.angles[0].pitch, 2.0f);
  EXPECT_EQ(rig.angles[0].yaw, 3.0f);
}

// Neither an unknown kind (every distance 0) nor a view that cannot be measured (every distance
// infinite) is a reason to move anything.
TEST(ParameterSearch, NothingMovesWithoutAMeasurableDistance) {
  const struct {
    const char* name;
    int kind;
    int lensB;
  } cases[] = {{"kind 4", 4, 1},
               {"kind 0", 0, 1},
               {"view names a missing lens", 2, 7},
               {"view names a missing lens, kind 3", 3, 7}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig = seamRig(2);
    rig.lenses[1].cx += 3.0f;
    for (auto& cam : rig.cams) cam.lensB = tc.lensB;
    const Rig before = rig;
    CalculateParams::getMinDistance(rig.A, rig.B, 0, 0, rig.lenses, rig.angles, rig.cams, tc.kind);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rig.lenses[i].cx, before.lenses[i].cx);
      EXPECT_EQ(rig.lenses[i].radius, before.lenses[i].radius);
      EXPECT_EQ(rig.angles[i].yaw, before.angles[i].yaw);
    }
  }
}

TEST(ParameterSearch, WithoutAKindMeasuresInTheViews) {
  Rig rig = seamRig(2);
  rig.lenses[1].cy += 1.0f;
  CalculateParams::getMinDistance(rig.A, rig.B, 0, 0, rig.lenses, rig.angles, rig.cams);
  EXPECT_LT(distance(rig, 2), 1.0);
}

}  // namespace
