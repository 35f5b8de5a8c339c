// The sanitizer tests run with the runtime's own check of its load order turned off; what keeps that
// sound is check-preloads.sh refusing a build whose preloaded libraries (the GL driver and every
// library the tests list in KSV_TEST_PRELOADS) define a function the runtime intercepts. Each case is
// a build folder holding only the cache entries the script reads, naming the fixture libraries.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace ksv::test {
namespace {

TEST(CheckPreloads, RefusesAPreloadedLibraryThatDefinesAFunctionOfTheRuntime) {
  const std::string runtime = KSV_FIXTURE_RUNTIME, clean = KSV_FIXTURE_CLEAN_PRELOAD,
                    clashing = KSV_FIXTURE_CLASHING_PRELOAD;
  const struct {
    const char* name;
    std::string runtime;
    std::string preloads;  // as CMake lists them
    int status;
  } cases[] = {
      {"no runtime (a plain or clang build)", "", clashing, 0},
      {"nothing preloaded but the driver", runtime, "", 0},
      {"a preload that defines none of its functions", runtime, clean, 0},
      {"a listed preload that this build did not make", runtime, clean + ";" + runtime + ".absent", 0},
      {"a preload that defines one", runtime, clashing, 1},
      {"the one that does, after one that does not", runtime, clean + ";" + clashing, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir build;
    std::ofstream(build.file("CMakeCache.txt")) << "KSV_ASAN_RUNTIME:INTERNAL=" << c.runtime << "\n"
                                                << "KSV_TEST_PRELOADS:INTERNAL=" << c.preloads << "\n";
    std::string out, err;
    EXPECT_EQ(c.status, runCommandIn(build.path(), "bash '" KSV_SOURCE_DIR "/scripts/check-preloads.sh' .",
                                     &out, &err));
    EXPECT_EQ("", out);
    if (c.status == 0) {
      EXPECT_EQ("", err);
    } else {
      EXPECT_EQ("check-preloads.sh: " + clashing +
                    " defines functions the sanitizer intercepts: " + "ksv_fixture_intercepted\n",
                err);
    }
  }
}

}  // namespace
}  // namespace ksv::test
