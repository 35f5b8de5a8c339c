// Seeds of the calibration's random choices (the circle search, the subsets of matched pairs, the
// parameter search). They follow the clock, so two calibrations of one picture can differ a
// little. The environment variable MERIDEX_CALIBRATION_SEED, a decimal number from 0 to
// 4294967295, replaces the clock by that number everywhere, so that a run can be repeated exactly
// (tests, and a user who reports an offset). Any other value is ignored, with a warning.
#pragma once

#include <cstdint>

namespace ksv {

// The fixed seed when the environment sets one, else `clockSeed`. Any thread.
std::uint32_t seedOrFixed(std::uint32_t clockSeed);

}  // namespace ksv
