// The suites run with the library's log in a temporary folder, PoCL's kernel cache in the build
// folder, and with OpenCL allowed on any device (PoCL offers a CPU device only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "meldkit_test_support.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  meldkit_test::TempFolder home;
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  // One kernel cache for all test processes of this build, so that PoCL compiles the kernel once.
  setenv("POCL_CACHE_DIR", MELDKIT_POCL_CACHE, 0);
  setenv("MELDKIT_OPENCL_DEVICE", "all", 0);
  return RUN_ALL_TESTS();
}
