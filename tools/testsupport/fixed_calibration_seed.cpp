// Linked into every test program: the calibration's random choices follow a fixed seed in the
// program itself and in every meridex it runs, so that no verdict depends on the clock. A seed
// set in the environment already (to measure the spread over many seeds) is kept.
#include <cstdlib>

namespace {

// Before main, so before any thread of the test reads the environment.
const int kFixedCalibrationSeed = ::setenv("MERIDEX_CALIBRATION_SEED", "1", 0);

}  // namespace
