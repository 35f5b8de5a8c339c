// The suites run with the library's log, the OpenCL kernel cache and the generator's pictures in a
// temporary folder, and with OpenCL allowed on any device (PoCL offers a CPU device only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "meldkit_test_support.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  meldkit_test::TempFolder home;
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  setenv("POCL_CACHE_DIR", (home.path() + "/pocl-cache").c_str(), 1);
  setenv("MELDKIT_OPENCL_DEVICE", "all", 0);
  return RUN_ALL_TESTS();
}
