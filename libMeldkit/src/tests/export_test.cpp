// The shared library as an outside caller meets it: loaded with dlopen by a program that knows only
// the public header, and exporting nothing beyond the blending classes and their helpers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "meldkit_test_support.h"

namespace {

TEST(SharedLibrary, AnOutsideCallerBlendsOnBothPaths) {
  for (const char* size : {"512x256", "500x250"}) {
    SCOPED_TRACE(size);
    std::string out;
    const int status =
        meldkit_test::run({MELDKIT_CALLER, MELDKIT_LIBRARY,
                           "2_150_160_160_0_0_0_150_480_160_0_0_0_640_320_260", "640x320", size},
                          &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("cpu: blended ") + size), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("opencl: blended ") + size), std::string::npos) << out;
  }
}

TEST(SharedLibrary, ExportsOnlyTheBlendingInterface) {
  std::string symbols;
  ASSERT_EQ(meldkit_test::run({"nm", "-DC", "--defined-only", MELDKIT_LIBRARY}, &symbols), 0) << symbols;
  const char* const allowed[] = {
      "CBlenderWrapper::", "CBaseBlender::", "CCPUBlender::", "COpenCLBlender::", "UnrollMap::",
      "UnrollMapImpl::",   "CMyLog::",       "Timer::",       "ksv::Lens::",      "flipLeftMap(",
      "base64Encode(",     "base64Decode(",  "vtable for C",  "typeinfo for C",   "typeinfo name for C"};
  std::istringstream lines(symbols);
  std::string line;
  int exported = 0;
  while (std::getline(lines, line)) {
    // "<address> <kind> <name>"
    const size_t name = line.find(' ', line.find(' ') + 1);
    if (name == std::string::npos) continue;
    const std::string n = line.substr(name + 1);
    bool ok = false;
    for (const char* a : allowed) ok = ok || n.rfind(a, 0) == 0;
    EXPECT_TRUE(ok) << "exported: " << n;
    ++exported;
  }
  EXPECT_GT(exported, 40);
  for (const char* needed :
       {"CBlenderWrapper::runImageBlender(_BlenderParams&, CBlenderWrapper::BLENDER_TYPE)",
        "CBlenderWrapper::rotateImage(unsigned char*, unsigned char*, int, int, int, float*)",
        "base64Encode(char const*, unsigned int)", "typeinfo for COpenCLBlender"})
    EXPECT_NE(symbols.find(needed), std::string::npos) << needed;
}

}  // namespace
