/*
 * Refines each lens's centre, radius and roll, pitch and yaw from matched point pairs with a Ceres
 * least-squares solve. getMinDistance copies the pairs, thins every view's list with a seeded
 * random draw and passes the rest to getDistance. getDistance checks the layout, builds double
 * blocks per lens from the records, adds a two-value residual for each finite pair, solves, and
 * writes the values back. The seedless overload takes its seed from the steady clock through
 * seedOrFixed. Only mode 2 solves; any other mode, or a layout solvable rejects, leaves the
 * records as they were.
 */
#include "CeresCalculateParams.h"

#include <ceres/ceres.h>

#include <chrono>
#include <cmath>
#include <random>

#include "AutoStitcherCostFunction.h"
#include "RandomSeed.h"
#include "llog.h"

namespace ksv {
namespace {

bool finitePoint(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

std::uint32_t clockSeed() {
  return seedOrFixed(static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

// Checks the records and views the solve will index; the matcher's layout always passes.
bool solvable(const std::vector<std::vector<cv::Point2f>>& a, const std::vector<std::vector<cv::Point2f>>& b,
              const std::vector<_LenParam>& lenses, const std::vector<_Euler>& eulers,
              const std::vector<_MatchCamera>& views) {
  const int n = static_cast<int>(lenses.size());
  // The solve keeps its blocks in fixed arrays of kMaxLenses rows indexed by lens, and reads one
  // Euler record per lens.
  if (n > CCeresCalculateParams::kMaxLenses || eulers.size() < lenses.size()) return false;
  // Every view index of a is also used to index b and views.
  if (b.size() < a.size() || views.size() < a.size()) return false;
  std::vector<bool> isLensA(static_cast<size_t>(n), false);
  for (size_t v = 0; v < a.size(); ++v) {
    const _MatchCamera& view = views[v];
    // Lens indices index those arrays, and a lens paired with itself gives no constraint.
    if (view.lensA < 0 || view.lensA >= n || view.lensB < 0 || view.lensB >= n) return false;
    if (view.lensA == view.lensB) return false;
    isLensA[static_cast<size_t>(view.lensA)] = true;
  }
  // A lens seen only as lens B would start from blocks never filled from its records.
  for (size_t v = 0; v < a.size(); ++v)
    if (!isLensA[static_cast<size_t>(views[v].lensB)]) return false;
  return true;
}

}  // namespace

void CCeresCalculateParams::getMinDistance(std::vector<std::vector<cv::Point2f>>& matchPointsA,
                                           std::vector<std::vector<cv::Point2f>>& matchPointsB,
                                           int unusedWidth, int unusedHeight,
                                           std::vector<_LenParam>& lensParams,
                                           std::vector<_Euler>& lensEulers, std::vector<_MatchCamera>& views,
                                           int mode) {
  getMinDistance(matchPointsA, matchPointsB, unusedWidth, unusedHeight, lensParams, lensEulers, views, mode,
                 clockSeed());
}

void CCeresCalculateParams::getMinDistance(std::vector<std::vector<cv::Point2f>>& matchPointsA,
                                           std::vector<std::vector<cv::Point2f>>& matchPointsB,
                                           int unusedWidth, int unusedHeight,
                                           std::vector<_LenParam>& lensParams,
                                           std::vector<_Euler>& lensEulers, std::vector<_MatchCamera>& views,
                                           int mode, std::uint32_t seed) {
  // The caller's lists stay whole; only the copies are thinned.
  std::vector<std::vector<cv::Point2f>> a = matchPointsA;
  std::vector<std::vector<cv::Point2f>> b = matchPointsB;
  thinPairs(a, b, seed);
  getDistance(a, b, unusedWidth, unusedHeight, lensParams, lensEulers, views, mode);
}

void CCeresCalculateParams::thinPairs(std::vector<std::vector<cv::Point2f>>& a,
                                      std::vector<std::vector<cv::Point2f>>& b, std::uint32_t seed) {
  // A local engine: thinning must not disturb (or be disturbed by) any other user of a generator.
  std::mt19937 engine(seed);
  for (size_t v = 0; v < a.size(); ++v) {
    std::vector<cv::Point2f>& la = a[v];
    std::vector<cv::Point2f>* lb = v < b.size() ? &b[v] : nullptr;
    const size_t n = la.size();
    // Up to kMaxPairsPerView, not 30: see there. The tenth always dropped still keeps two solves
    // of one picture from using exactly the same pairs.
    const size_t keep = std::min<size_t>(kMaxPairsPerView, static_cast<size_t>(std::trunc(0.9 * double(n))));
    // Removes n - keep pairs. For example, n = 25 gives trunc(22.5) = 22 kept if the cap allows,
    // so 3 are drawn out. With n = 1 the one pair goes, and an empty list removes nothing.
    for (size_t removed = 0; removed < n - keep; ++removed) {
      const size_t m = la.size();
      // Swap-with-last removal does not keep the order. Removing the same index from b keeps the
      // pairs aligned.
      const size_t r = engine() % m;
      std::swap(la[r], la.back());
      la.pop_back();
      if (lb && r < lb->size()) {
        std::swap((*lb)[r], lb->back());
        lb->pop_back();
      }
    }
  }
}

void CCeresCalculateParams::getDistance(std::vector<std::vector<cv::Point2f>>& matchPointsA,
                                        std::vector<std::vector<cv::Point2f>>& matchPointsB, int, int,
                                        std::vector<_LenParam>& lensParams, std::vector<_Euler>& lensEulers,
                                        std::vector<_MatchCamera>& views, int mode) {
  if (mode != 2) return;
  if (!solvable(matchPointsA, matchPointsB, lensParams, lensEulers, views)) {
    LLOG(LOG_ERROR) << "calibration solve: " << lensParams.size()
                    << " lenses or a view layout the solve cannot hold; records kept";
    return;
  }
  try {
    double centre[kMaxLenses][2] = {};
    double rotation[kMaxLenses][3] = {};
    double radius[kMaxLenses] = {};
    // Blocks are filled from lens-A records only. solvable has made sure every lens B is also some
    // view's lens A, so every block a residual uses starts from its record, and unused lenses stay
    // zero.
    for (size_t v = 0; v < matchPointsA.size(); ++v) {
      const int a = views[v].lensA;
      if (a < 0 || a >= static_cast<int>(lensParams.size())) continue;
      centre[a][0] = lensParams[a].cx;
      centre[a][1] = lensParams[a].cy;
      rotation[a][0] = lensEulers[a].roll;
      rotation[a][1] = lensEulers[a].pitch;
      rotation[a][2] = lensEulers[a].yaw;
      radius[a] = lensParams[a].radius;
    }

    // With this Huber threshold of 4, a pair whose residual is longer than 4 pixels adds cost that
    // grows linearly rather than quadratically. The one loss object is shared by all blocks. The
    // problem takes ownership once a block uses it, so it is deleted here only when no block was
    // added.
    ceres::LossFunction* loss = new ceres::HuberLoss(4.0);
    ceres::Problem problem;
    bool lossOwned = false;
    const int lenses = static_cast<int>(lensParams.size());
    for (int i = 0; i < lenses; ++i) {
      problem.AddParameterBlock(centre[i], 2);
      problem.AddParameterBlock(rotation[i], 3);
    }
    // Turning the whole rig changes no residual, so lens 0's rotation is held fixed to pin that
    // freedom.
    if (lenses > 0) problem.SetParameterBlockConstant(rotation[0]);

    for (size_t v = 0; v < matchPointsA.size(); ++v) {
      const _MatchCamera& view = views[v];
      const int a = view.lensA, b = view.lensB;
      const auto& la = matchPointsA[v];
      const auto& lb = matchPointsB[v];
      for (size_t k = 0; k < la.size() && k < lb.size(); ++k) {
        // A point with no direction (mapped from outside a lens) would turn every sum into NaN.
        if (!finitePoint(la[k]) || !finitePoint(lb[k])) continue;
        // Yaw offsets are index × 180 degrees, so lens 2 gets 360, which reducedRadians removes as
        // a whole turn. Both points use lens A's type and field of view. The flag 1 makes lens B
        // use its own radius block.
        auto* functor = new AutoStitcherCostFunction(
            la[k].x, la[k].y, lb[k].x, lb[k].y, view.rotation, lensParams[a].type,
            static_cast<double>(lensParams[a].fov), 1, view.width, view.height, static_cast<double>(view.fov),
            static_cast<double>(static_cast<float>(a) * 180.0f),
            static_cast<double>(static_cast<float>(b) * 180.0f));
        // Two residuals, then block sizes in operator() order: rotA 3, rotB 3, centreA 2, centreB
        // 2, radiusA 1, radiusB 1.
        auto* cost = new ceres::AutoDiffCostFunction<AutoStitcherCostFunction, 2, 3, 3, 2, 2, 1, 1>(functor);
        problem.AddResidualBlock(cost, loss, rotation[a], rotation[b], centre[a], centre[b], &radius[a],
                                 &radius[b]);
        lossOwned = true;
      }
    }
    if (!lossOwned) delete loss;

    ceres::Solver::Options options;
    options.max_num_iterations = 100;
    options.linear_solver_type = ceres::DENSE_QR;
    options.preconditioner_type = ceres::JACOBI;
    options.minimizer_progress_to_stdout = true;
    ceres::Solver::Summary summary;
    // Ceres is not called when no finite pair was added.
    if (problem.NumResidualBlocks() > 0) ceres::Solve(options, &problem, &summary);

    // Writes back, narrowed to float, every lens a view names. Without a solve these are the
    // starting values.
    for (size_t v = 0; v < matchPointsA.size(); ++v) {
      for (const int x : {views[v].lensA, views[v].lensB}) {
        lensEulers[x].roll = static_cast<float>(rotation[x][0]);
        lensEulers[x].pitch = static_cast<float>(rotation[x][1]);
        lensEulers[x].yaw = static_cast<float>(rotation[x][2]);
        lensParams[x].cx = static_cast<float>(centre[x][0]);
        lensParams[x].cy = static_cast<float>(centre[x][1]);
        lensParams[x].radius = static_cast<float>(radius[x]);
      }
    }
  } catch (const std::exception&) {
    // Memory exhaustion while building the problem: the records keep their values.
  }
}

}  // namespace ksv
