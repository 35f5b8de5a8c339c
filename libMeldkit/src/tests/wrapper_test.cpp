// The exported wrapper: parameter checks and their log lines, the calling order, device kinds, and
// when the maps are built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BlenderWrapper.h"
#include "meldkit_test_support.h"

namespace {

const char* const kOffset = "2_150_160_160_0_0_0_150_480_160_0_0_0_640_320_260";

struct Frame : meldkit_test::BlendFrame {
  // The output buffer is 64 bytes longer than the image itself, for example 64*32*3 = 6144 plus
  // 64. A test can therefore check that nothing is written past the image.
  Frame(unsigned inW, unsigned inH, unsigned outW, unsigned outH, int inChannels, int outChannels)
      : BlendFrame(inW, inH, inW * inH * inChannels, outW, outH, outW * outH * outChannels + 64, kOffset) {}
};

// The device kind as the class layout places it: after the text member.
int& deviceKind(CBlenderWrapper& w) {
  // Reads the int found immediately after a std::string at the start of the object, which is where
  // the comment above says the kind lies.
  return *reinterpret_cast<int*>(reinterpret_cast<char*>(&w) + sizeof(std::string));
}

TEST(BlenderWrapper, RefusedFramesLogWhyAndLeaveTheOutput) {
  struct Case {
    const char* name;
    void (*spoil)(_BlenderParams&);
    const char* line;
  } cases[] = {
      {"input height 0", [](_BlenderParams& p) { p.inHeight = 0; },
       "Invalid input parameters, please check again carefully!"},
      {"no input", [](_BlenderParams& p) { p.input = nullptr; },
       "Invalid input parameters, please check again carefully!"},
      {"no output", [](_BlenderParams& p) { p.output = nullptr; },
       "Invalid output parameters, please check again carefully!"},
      {"output width 0", [](_BlenderParams& p) { p.outWidth = 0; },
       "Invalid output parameters, please check again carefully!"},
      {"empty offset", [](_BlenderParams& p) { p.offset.clear(); },
       "Offset is empty, please check again carefully!"},
      {"offset starting with a letter", [](_BlenderParams& p) { p.offset = "x" + p.offset; },
       "Invalid offset format, please check again carefully!"},
      {"lens count beyond int", [](_BlenderParams& p) { p.offset = "99999999999" + p.offset.substr(1); },
       "Invalid offset format, please check again carefully!"},
      {"a width no device takes", [](_BlenderParams& p) { p.outWidth = 40000; },
       "Invalid resolution parameters, please check again carefully!"},
      {"an input height no device takes", [](_BlenderParams& p) { p.inHeight = 4000000000u; },
       "Invalid resolution parameters, please check again carefully!"},
  };
  // Every case runs under both device kinds. A refusal must look the same whichever blender was
  // prepared.
  for (bool openCL : {false, true}) {
    CBlenderWrapper w;
    ASSERT_TRUE(meldkit_test::prepareWrapper(w, openCL, CBlenderWrapper::RGB));
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (openCL ? " (OpenCL)" : " (CPU)"));
      Frame f(640, 320, 64, 32, 3, 3);
      c.spoil(f.params);
      // The log is shared across the whole run. Marking its size first lets the test read only the
      // lines written by this one call.
      const size_t mark = meldkit_test::logSize();
      EXPECT_FALSE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
      // Each refusal must be logged at ERROR level with the exact message for its case.
      EXPECT_NE(meldkit_test::logSince(mark).find(std::string("ERROR ") + c.line), std::string::npos);
      EXPECT_TRUE(f.untouched());
    }
  }
}

TEST(BlenderWrapper, NoBlenderMeansNoFrame) {
  {
    SCOPED_TRACE("before getSingleInstance");
    CBlenderWrapper w;
    Frame f(640, 320, 64, 32, 3, 3);
    EXPECT_FALSE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
    EXPECT_TRUE(f.untouched());
  }
  {
    SCOPED_TRACE("CUDA device kind");
    CBlenderWrapper w;
    // A fresh wrapper holds kind 2. Writing 0 selects the CUDA branch of getSingleInstance, which
    // makes no blender.
    ASSERT_EQ(deviceKind(w), 2);
    deviceKind(w) = 0;
    const size_t mark = meldkit_test::logSize();
    w.getSingleInstance(CBlenderWrapper::RGB);
    EXPECT_NE(meldkit_test::logSince(mark).find("INFO  CUDA is NOT available currently."), std::string::npos);
    Frame f(640, 320, 64, 32, 3, 3);
    EXPECT_FALSE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
    EXPECT_TRUE(f.untouched());
    // A later call with the CPU kind still makes a blender.
    deviceKind(w) = 2;
    w.getSingleInstance(CBlenderWrapper::RGB);
    EXPECT_TRUE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
  }
  {
    SCOPED_TRACE("OpenCL device that could not be initialised");
    CBlenderWrapper w;
    // Expects the test machine's default setting to choose OpenCL, so getSingleInstance makes an
    // OpenCL blender that has not been initialised yet.
    ASSERT_EQ(w.capabilityAssessment(), 1);
    w.getSingleInstance(CBlenderWrapper::RGB);
    // PoCL offers no GPU, the default device kind.
    const std::string saved = std::getenv("MELDKIT_OPENCL_DEVICE");
    // Only initializeDevice runs under "gpu"; the old value is restored straight after, before any
    // assertion can return early.
    setenv("MELDKIT_OPENCL_DEVICE", "gpu", 1);
    const size_t mark = meldkit_test::logSize();
    const bool initialised = w.initializeDevice();
    setenv("MELDKIT_OPENCL_DEVICE", saved.c_str(), 1);
    EXPECT_FALSE(initialised);
    const std::string log = meldkit_test::logSince(mark);
    EXPECT_NE(log.find("ERROR No platform can be used to create OpenCL context!"), std::string::npos);
    EXPECT_NE(log.find("ERROR No OpenCL platform offers a GPU device; MELDKIT_OPENCL_DEVICE=cpu (or all)"),
              std::string::npos)
        << log;
    Frame f(640, 320, 64, 32, 3, 3);
    // An OpenCL blender whose device set-up failed must refuse frames and leave the output as it
    // was.
    EXPECT_FALSE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
    EXPECT_TRUE(f.untouched());
  }
}

TEST(BlenderWrapper, DeviceKindsAndTheFirstColourModeHold) {
  CBlenderWrapper cpu;
  // Without an assessment the kind stays CPU, and the CPU needs no device.
  EXPECT_FALSE(cpu.initializeDevice());
  cpu.getSingleInstance(CBlenderWrapper::RGB);
  // The RGBA call is ignored because a blender already exists, so the RGB mode of the first call
  // stays in force.
  cpu.getSingleInstance(CBlenderWrapper::RGBA);
  // Still RGB: an RGB output of exactly its size, nothing written beyond it.
  Frame f(640, 320, 64, 32, 3, 3);
  EXPECT_TRUE(cpu.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
  // Checks every byte from offset 6144 to the end of the buffer, to show that an RGB blender
  // filled exactly 64*32*3 bytes.
  for (size_t i = 64 * 32 * 3; i < f.output.size(); ++i) ASSERT_EQ(f.output[i], meldkit_test::kUntouchedByte);

  CBlenderWrapper gpu;
  const size_t mark = meldkit_test::logSize();
  EXPECT_EQ(gpu.capabilityAssessment(), 1);
  const std::string log = meldkit_test::logSince(mark);
  EXPECT_NE(log.find("INFO  Platform: "), std::string::npos);
  EXPECT_NE(log.find("INFO  OpenCL compute technology is available in this platform."), std::string::npos);
  gpu.getSingleInstance(CBlenderWrapper::RGB);
  EXPECT_NE(meldkit_test::logSince(mark).find("INFO  OpenCL instance address: "), std::string::npos);
  EXPECT_TRUE(gpu.initializeDevice());
  // isSupportCUDA returns true whatever the machine offers.
  EXPECT_TRUE(gpu.isSupportCUDA());
}

// A caller follows the calling order: OpenCL chosen means the device set-up must succeed, and
// the CPU chosen must blend. PoCL's CPU device is taken only when the variable allows it.
TEST(BlenderWrapper, AssessmentChoosesOpenCLOnlyWhenTheDeviceSetUpTakesADevice) {
  const std::string saved = std::getenv("MELDKIT_OPENCL_DEVICE");
  struct Case {
    const char* value;  // nullptr: unset
    bool pocl;          // PoCL's CPU device is of the kind asked for
  } cases[] = {{nullptr, false}, {"gpu", false}, {"cpu", true}, {"all", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      setenv("MELDKIT_OPENCL_DEVICE", c.value, 1);
    else
      unsetenv("MELDKIT_OPENCL_DEVICE");
    CBlenderWrapper w;
    const size_t mark = meldkit_test::logSize();
    const int kind = w.capabilityAssessment();
    w.getSingleInstance(CBlenderWrapper::RGB);
    const bool initialised = w.initializeDevice();
    const std::string log = meldkit_test::logSince(mark);
    if (c.pocl) {
      EXPECT_EQ(kind, 1);
    }
    // A machine may also have a GPU platform, so for unset or "gpu" either outcome is allowed;
    // each outcome has its own checks.
    if (kind == 1) {
      EXPECT_TRUE(initialised) << log;
      EXPECT_NE(log.find("INFO  OpenCL instance address: "), std::string::npos);
    } else {
      EXPECT_EQ(kind, 2);
      EXPECT_FALSE(initialised);
      // The assessment's report that no device of the chosen type exists appears at INFO level on
      // this path.
      EXPECT_NE(log.find("INFO  No OpenCL platform offers a GPU device"), std::string::npos) << log;
      // Choosing the CPU blender is the normal course on such a machine, not an error.
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
      EXPECT_NE(log.find("INFO  Only CPU is available in this platform."), std::string::npos) << log;
      EXPECT_NE(log.find("INFO  CPU instance address: "), std::string::npos);
    }
    Frame f(640, 320, 64, 32, 3, 3);
    // Whichever kind was chosen, the wrapper must blend a frame and write to the output.
    EXPECT_TRUE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
    EXPECT_FALSE(f.untouched());
  }
  setenv("MELDKIT_OPENCL_DEVICE", saved.c_str(), 1);
}

TEST(BlenderWrapper, CompactCallBlendsLikeTheRecord) {
  for (bool openCL : {false, true}) {
    SCOPED_TRACE(openCL ? "OpenCL" : "CPU");
    CBlenderWrapper a, b;
    for (CBlenderWrapper* w : {&a, &b}) {
      ASSERT_TRUE(meldkit_test::prepareWrapper(*w, openCL, CBlenderWrapper::RGB));
    }
    Frame f(640, 320, 64, 32, 3, 3), g(640, 320, 64, 32, 3, 3);
    // Both frames receive the same non-uniform input bytes, for example i = 7 gives 31. The blend
    // then has real data to compare.
    for (size_t i = 0; i < f.input.size(); ++i)
      f.input[i] = g.input[i] = static_cast<unsigned char>(i * 31 / 7);
    ASSERT_TRUE(a.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
    // runImageBlenderComp takes a mutable char*, so the constant is copied into a string first.
    std::string offset = kOffset;
    b.runImageBlenderComp(640, 320, 64, 32, g.input.data(), g.output.data(), offset.data(),
                          CBlenderWrapper::PANORAMA);
    // The whole buffer is compared, including the 64 spare bytes, so both calls must also leave
    // the tail alike.
    EXPECT_EQ(f.output, g.output);
    EXPECT_FALSE(g.untouched());
  }
}

// Maps are built when the offset is read, which logs "lensType:" once per build.
int buildsDuring(const std::function<void()>& step) {
  const size_t mark = meldkit_test::logSize();
  step();
  const std::string log = meldkit_test::logSince(mark);
  int n = 0;
  // Each search starts one character past the last match, so every occurrence is counted once.
  for (size_t p = log.find("INFO  lensType:"); p != std::string::npos; p = log.find("INFO  lensType:", p + 1))
    ++n;
  return n;
}

TEST(BlenderWrapper, MapsAreRebuiltOnlyForNewGeometryOrAnotherKindOfMap) {
  for (bool openCL : {false, true}) {
    CBlenderWrapper w;
    ASSERT_TRUE(meldkit_test::prepareWrapper(w, openCL, CBlenderWrapper::RGB));
    Frame f(640, 320, 64, 32, 3, 3);
    // A type the interface does not have is refused and builds nothing.
    struct Step {
      int type;
      unsigned outW;
      // The number of "lensType:" lines expected during this step.
      int builds;
      bool blended;
    } steps[] = {{1, 64, 1, true}, {1, 64, 0, true}, {3, 64, 1, true}, {7, 64, 0, false}, {3, 64, 0, true},
                 {2, 64, 1, true}, {4, 64, 1, true}, {4, 64, 0, true}, {1, 64, 1, true},  {1, 48, 1, true}};
    // The same wrapper runs every step in order. A repeat of the last type and width builds
    // nothing. Type 7 is refused and leaves the kept maps alone, so type 3 afterwards still builds
    // nothing. Returning to type 1 builds again, because only the last kind of map is kept. Width
    // 48 rebuilds because the geometry changed.
    for (const Step& s : steps) {
      SCOPED_TRACE(testing::Message()
                   << (openCL ? "OpenCL" : "CPU") << " type " << s.type << " width " << s.outW);
      // Only the last step changes the width. Every other step keeps the geometry of the step
      // before it.
      f.params.outWidth = s.outW;
      bool ok = false;
      EXPECT_EQ(buildsDuring([&] {
                  ok = w.runImageBlender(f.params, static_cast<CBlenderWrapper::BLENDER_TYPE>(s.type));
                }),
                s.builds);
      EXPECT_EQ(ok, s.blended);
    }
  }
}

}  // namespace
