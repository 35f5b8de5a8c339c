// The cost of one matched pair: hand-worked values of its steps, its zero at the generator's
// known calibration, and automatic derivatives against numerical differences.
#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <cmath>

#include "AutoStitcherCostFunction.h"
#include "calibration_truth.h"

namespace {

using namespace ksv;
using namespace ksv::test;

// Each case inverts the lens curve for one type word: radius2Fov_t returns the angle in degrees
// whose polynomial value equals the given value. The cases expect type words 516, 260, 0 and 18 to
// give type 4's 59.008 at value 1.0, so they read the same curve, and a value with no root in the
// window gives 0.
TEST(CostFunction, LensPolynomialInverseMatchesHandWorkedAngles) {
  struct Case {
    int typeWord;
    double value;
    double degrees;
  };
  // Roots of c0 + c1 t + ... + c4 t^4 = value from the lens table, worked out separately; 1.6 lies
  // beyond type 1's value at 110 degrees, so it has no root in the window.
  const Case cases[] = {{1, 0.3, 15.778},   {1, 1.0, 55.542}, {1, 1.5, 103.452}, {1, 1.6, 0.0},
                        {3, 1.0, 46.872},   {4, 1.0, 59.008}, {13, 2.0, 89.707}, {516, 1.0, 59.008},
                        {260, 1.0, 59.008}, {0, 1.0, 59.008}, {18, 1.0, 59.008}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type word " << c.typeWord << ", value " << c.value);
    EXPECT_NEAR(radius2Fov_t(c.value, c.typeWord), c.degrees, 5e-4);
  }
}

// Each rotate call multiplies the given matrix in place by one turn given in degrees. The expected
// row-major matrices show roll turning about x, pitch about y and yaw about z, and angles beyond a
// full turn reduced first.
TEST(CostFunction, RotationsAndAngleReductionMatchHandWorkedMatrices) {
  // Extra slack on top of 1e-12, so entries that are exactly zero in theory but come from cos 90°
  // in double (about 6e-17) still pass.
  const double s = 1e-12;
  struct Case {
    const char* name;
    void (*rotate)(const double&, double*);
    double angle;
    double expected[9];
  };
  const Case cases[] = {
      {"pitch 90", rotPitch_t<double>, 90, {0, 0, 1, 0, 1, 0, -1, 0, 0}},
      {"yaw 90", rotYaw_t<double>, 90, {0, -1, 0, 1, 0, 0, 0, 0, 1}},
      {"roll 90", rotRoll_t<double>, 90, {1, 0, 0, 0, 0, -1, 0, 1, 0}},
      {"yaw 450 is yaw 90", rotYaw_t<double>, 450, {0, -1, 0, 1, 0, 0, 0, 0, 1}},
      {"yaw -450 is yaw -90", rotYaw_t<double>, -450, {0, 1, 0, -1, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the identity, m ends as the bare turn, so it can be compared entry by entry.
    double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    c.rotate(c.angle, m);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(m[k], c.expected[k], 1e-12 + s) << k;
  }
  // reducedRadians takes degrees modulo 360 before converting: 720.5 becomes 0.5° in radians,
  // while 359.5 is already in range and is only converted.
  EXPECT_NEAR(reducedRadians(720.5), 0.5 * M_PI / 180, 1e-15);
  EXPECT_NEAR(reducedRadians(359.5), 359.5 * M_PI / 180, 1e-15);

  // All angles 0 and an identity view: the lens axis +z becomes the view's -x... i.e. Ry(-90).
  const double zero[3] = {0, 0, 0};
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double lens[9];
  lensMatrix_t(zero, 0.0, identity, lens);
  const double expected[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(lens[k], expected[k], 1e-12) << k;
}

// Parameter blocks laid out as the cost's operator() takes them (roll, pitch, yaw; centre x, y;
// radius), indexed by lens number so that each view picks its own lens A and lens B rows.
struct Blocks {
  double rot[2][3];
  double centre[2][2];
  double radius[2];
};

Blocks blocksOf(const CameraModel& camera) {
  Blocks b{};
  for (int i = 0; i < 2; ++i) {
    b.rot[i][0] = camera.lens[i].roll, b.rot[i][1] = camera.lens[i].pitch, b.rot[i][2] = camera.lens[i].yaw;
    b.centre[i][0] = camera.lens[i].cx, b.centre[i][1] = camera.lens[i].cy;
    b.radius[i] = camera.lens[i].radius;
  }
  return b;
}

// The base turn of each lens is its index times 180 degrees, as truthPools passes it to the
// geometry core, so residuals here are measured in the same view geometry the pairs were made in.
AutoStitcherCostFunction costOf(const CameraModel& camera, const _MatchCamera& view, cv::Point2f a,
                                cv::Point2f b) {
  return AutoStitcherCostFunction(a.x, a.y, b.x, b.y, view.rotation, camera.typeWord,
                                  lensFov(camera.typeWord), 1, view.width, view.height, view.fov,
                                  view.lensA * 180.0, view.lensB * 180.0);
}

// Calls operator() with plain doubles, without Ceres. Swapping a view's lensA and lensB swaps
// which lens's rows fill each slot.
void evaluate(const AutoStitcherCostFunction& f, const _MatchCamera& view, const Blocks& k, double* r) {
  const int a = view.lensA, b = view.lensB;
  f(k.rot[a], k.rot[b], k.centre[a], k.centre[b], &k.radius[a], &k.radius[b], r);
}

// Pairs the generator's camera sees in each view land on one view pixel at the true calibration,
// and that pixel is where the geometry core put lens A's point, so the residual is measured in the
// view that was matched; a wrong calibration moves them apart.
TEST(CostFunction, VanishesAtTheKnownCalibrationInEveryView) {
  const CameraModel camera = truthCamera();
  const std::vector<_MatchCamera> views = matcherViews(camera);
  std::vector<std::vector<cv::Point2f>> a, b, grid;
  truthPools(camera, views, a, b, 5, 7, &grid);
  Blocks truth = blocksOf(camera);
  Blocks wrong = truth;
  // Yaw is moved by half a degree and centre x by 3 px, both on lens 1; the test expects this to
  // push some pair in every view by more than 1 px.
  wrong.rot[1][2] += 0.5;
  wrong.centre[1][0] += 3;
  for (size_t v = 0; v < views.size(); ++v) {
    SCOPED_TRACE(::testing::Message() << "view " << v);
    // At least 20 of the 35 grid points must survive both projections, or the view holds too few
    // pairs to judge.
    ASSERT_GE(a[v].size(), 20u);
    double worst = 0, moved = 0;
    for (size_t k = 0; k < a[v].size(); ++k) {
      const AutoStitcherCostFunction f = costOf(camera, views[v], a[v][k], b[v][k]);
      double r[2];
      evaluate(f, views[v], truth, r);
      worst = std::max(worst, std::hypot(r[0], r[1]));
      const int la = views[v].lensA;
      double lens[9], pa[2];
      const double in[2] = {a[v][k].x, a[v][k].y};
      // Projects lens A's point forward with the geometry core at the true calibration; it must
      // land on the grid pixel truthPools started from.
      lensMatrix_t(truth.rot[la], la * 180.0, views[v].rotation, lens);
      eyePoint2RectPoint_t(pa, in, views[v].width, views[v].height, views[v].fov, truth.centre[la][0],
                           truth.centre[la][1], truth.radius[la], lens, LensCurveTable(camera.typeWord));
      EXPECT_NEAR(pa[0], grid[v][k].x, 0.02);
      EXPECT_NEAR(pa[1], grid[v][k].y, 0.02);
      evaluate(f, views[v], wrong, r);
      moved = std::max(moved, std::hypot(r[0], r[1]));
    }
    EXPECT_LT(worst, 0.02);
    EXPECT_GT(moved, 1.0);
  }
}

TEST(CostFunction, AutomaticDerivativesEqualNumericalDifferences) {
  const CameraModel camera = truthCamera();
  const std::vector<_MatchCamera> views = matcherViews(camera);
  std::vector<std::vector<cv::Point2f>> a, b;
  truthPools(camera, views, a, b, 3, 3);
  Blocks k = blocksOf(camera);
  // The blocks are moved off the true calibration so the residual is nonzero, and the derivatives
  // are compared away from the optimum.
  k.rot[1][0] += 0.7, k.centre[0][1] -= 2.5, k.radius[1] += 4;  // away from the minimum
  for (size_t v : {size_t(1), size_t(4), size_t(8)}) {
    SCOPED_TRACE(::testing::Message() << "view " << v);
    const _MatchCamera& view = views[v];
    const int la = view.lensA, lb = view.lensB;
    // Template sizes are 2 residuals, then blocks of 3, 3, 2, 2, 1 and 1 in the order operator()
    // takes them.
    ceres::AutoDiffCostFunction<AutoStitcherCostFunction, 2, 3, 3, 2, 2, 1, 1> cost(
        new AutoStitcherCostFunction(costOf(camera, view, a[v][2], b[v][2])));
    double* params[6] = {k.rot[la], k.rot[lb], k.centre[la], k.centre[lb], &k.radius[la], &k.radius[lb]};
    const int sizes[6] = {3, 3, 2, 2, 1, 1};
    // Ceres writes each block's Jacobian row-major as 2 × size, so residual r and parameter p sit
    // at r*size+p. Six entries per block fit the largest block, 2 × 3.
    double jac[6][6] = {};
    double* jacobians[6] = {jac[0], jac[1], jac[2], jac[3], jac[4], jac[5]};
    double residual[2];
    ASSERT_TRUE(cost.Evaluate(params, residual, jacobians));
    for (int blk = 0; blk < 6; ++blk) {
      for (int p = 0; p < sizes[blk]; ++p) {
        // Central difference with h = 1e-5. params points into k, so each value must be restored
        // before the next parameter is moved.
        const double h = 1e-5, keep = params[blk][p];
        double up[2], down[2];
        params[blk][p] = keep + h;
        cost.Evaluate(params, up, nullptr);
        params[blk][p] = keep - h;
        cost.Evaluate(params, down, nullptr);
        params[blk][p] = keep;
        for (int r = 0; r < 2; ++r) {
          const double numeric = (up[r] - down[r]) / (2 * h);
          // The tolerance is relative for large derivatives and absolute (1e-4) for small ones.
          EXPECT_NEAR(jac[blk][r * sizes[blk] + p], numeric, 1e-4 * std::max(1.0, std::fabs(numeric)))
              << "block " << blk << " parameter " << p << " residual " << r;
        }
      }
    }
  }
}

// With useRadiusB at 0, a 50 px change to lens B's radius must leave the residual bit-identical,
// hence EXPECT_EQ rather than EXPECT_NEAR.
TEST(CostFunction, SharedRadiusIgnoresLensBRadius) {
  const CameraModel camera = truthCamera();
  const std::vector<_MatchCamera> views = matcherViews(camera);
  std::vector<std::vector<cv::Point2f>> a, b;
  truthPools(camera, views, a, b, 3, 3);
  AutoStitcherCostFunction f = costOf(camera, views[2], a[2][4], b[2][4]);
  f.useRadiusB = 0;
  Blocks k = blocksOf(camera);
  double r1[2], r2[2];
  evaluate(f, views[2], k, r1);
  k.radius[1] += 50;
  evaluate(f, views[2], k, r2);
  EXPECT_EQ(r1[0], r2[0]);
  EXPECT_EQ(r1[1], r2[1]);
}

}  // namespace
