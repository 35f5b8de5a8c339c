// Calibration solve: refines every lens's image-circle centre, radius and roll, pitch and yaw from
// the matched pairs of the virtual views, as one robust least-squares problem (one residual per
// pair, Huber loss). Lens 0's rotation fixes the frame and stays as it is.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "Lens.h"

namespace ksv {

class CCeresCalculateParams {
 public:
  // Lens blocks of one solve; a rig with more lenses is refused.
  static constexpr int kMaxLenses = 6;
  // Pairs kept per view: min(kMaxPairsPerView, trunc(0.9 n)). We keep far more than the thirty a
  // view that the solve was first written with: thirty random pairs left lens 1's angles a tenth
  // of a degree off, which shows as a step along the seam, while 500 cost the solve only about a
  // tenth of a second more.
  static constexpr int kMaxPairsPerView = 500;

  // Caller's thread. Every view's pairs thinned in place to a random subset of that size, the two
  // lists kept aligned pair by pair; the subset is drawn from an engine seeded with `seed`.
  static void thinPairs(std::vector<std::vector<cv::Point2f>>& a, std::vector<std::vector<cv::Point2f>>& b,
                        std::uint32_t seed);

  // Thins a copy of every view's pairs to a random subset, then solves with getDistance. The
  // subset is drawn from an engine seeded with `seed`; without one, from the clock.
  static void getMinDistance(std::vector<std::vector<cv::Point2f>>& matchPointsA,
                             std::vector<std::vector<cv::Point2f>>& matchPointsB, int unusedWidth,
                             int unusedHeight, std::vector<_LenParam>& lensParams,
                             std::vector<_Euler>& lensEulers, std::vector<_MatchCamera>& views, int mode);
  static void getMinDistance(std::vector<std::vector<cv::Point2f>>& matchPointsA,
                             std::vector<std::vector<cv::Point2f>>& matchPointsB, int unusedWidth,
                             int unusedHeight, std::vector<_LenParam>& lensParams,
                             std::vector<_Euler>& lensEulers, std::vector<_MatchCamera>& views, int mode,
                             std::uint32_t seed);

  // Mode 2 solves and writes the centres, radii and angles back; any other mode does nothing.
  // Inputs the blocks cannot hold (more than kMaxLenses lenses, a lens number outside the
  // records, fewer views than lists) leave the records unchanged. Pairs with a non-finite
  // coordinate take no part.
  static void getDistance(std::vector<std::vector<cv::Point2f>>& matchPointsA,
                          std::vector<std::vector<cv::Point2f>>& matchPointsB, int unusedWidth,
                          int unusedHeight, std::vector<_LenParam>& lensParams,
                          std::vector<_Euler>& lensEulers, std::vector<_MatchCamera>& views, int mode);
};

}  // namespace ksv
