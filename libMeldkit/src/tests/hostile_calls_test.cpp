// What an outside caller can get wrong: colour modes and blender types the interface does not
// have, sizes beyond the library's bound, two threads on one wrapper. And the library keeps its
// messages in its log, off its host's standard output.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BlenderWrapper.h"
#include "CPUBlender.h"
#include "meldkit_test_support.h"

namespace {

const char* const kOffset = "2_150_160_160_0_0_0_150_480_160_0_0_0_640_320_260";
constexpr unsigned kInW = 640, kInH = 320;

// RGB-sized buffers as the caller means them, each followed by room for a 4-byte-per-pixel write so
// that a blender taking them for RGBA shows up as written bytes instead of a corrupted heap.
struct RgbFrame : meldkit_test::BlendFrame {
  RgbFrame(unsigned outW, unsigned outH)
      : BlendFrame(kInW, kInH, kInW * kInH * 4, outW, outH, static_cast<size_t>(outW) * outH * 4, kOffset) {}
  // Bytes written beyond the RGB output the caller asked for.
  bool writtenBeyondRgb() const {
    return writtenFrom(static_cast<size_t>(params.outWidth) * params.outHeight * 3);
  }
};

TEST(HostileCalls, UnknownColourModesMakeNoBlender) {
  for (bool openCL : {false, true}) {
    for (int mode : {0, 5, -1, 255}) {
      SCOPED_TRACE(testing::Message() << "colour mode " << mode << (openCL ? " (OpenCL)" : " (CPU)"));
      CBlenderWrapper w;
      const size_t mark = meldkit_test::logSize();
      ASSERT_TRUE(meldkit_test::prepareWrapper(w, openCL, mode) || openCL);
      EXPECT_NE(meldkit_test::logSince(mark).find("ERROR Invalid colour mode " + std::to_string(mode) +
                                                  ", please check again carefully!"),
                std::string::npos);
      RgbFrame f(64, 32);
      EXPECT_FALSE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
      EXPECT_TRUE(f.untouched());
      // A refused mode does not use up the wrapper's one blender.
      ASSERT_TRUE(meldkit_test::prepareWrapper(w, openCL, CBlenderWrapper::RGB));
      EXPECT_TRUE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
      EXPECT_FALSE(f.writtenBeyondRgb());
    }
  }
  // A blender made directly with such a mode takes no frame.
  CCPUBlender direct(5);
  const size_t mark = meldkit_test::logSize();
  EXPECT_FALSE(direct.setParams(kInW, kInH, 64, 32, kOffset, 1));
  EXPECT_NE(meldkit_test::logSince(mark).find("ERROR Invalid colour mode 5"), std::string::npos);
}

TEST(HostileCalls, UnknownBlenderTypesAreRefused) {
  for (bool openCL : {false, true}) {
    CBlenderWrapper w;
    ASSERT_TRUE(meldkit_test::prepareWrapper(w, openCL, CBlenderWrapper::RGB));
    for (int type : {0, 5, 7, -1, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << "type " << type << (openCL ? " (OpenCL)" : " (CPU)"));
      RgbFrame f(64, 32);
      const size_t mark = meldkit_test::logSize();
      EXPECT_FALSE(w.runImageBlender(f.params, static_cast<CBlenderWrapper::BLENDER_TYPE>(type)));
      EXPECT_NE(meldkit_test::logSince(mark).find("ERROR Invalid blender type " + std::to_string(type) +
                                                  ", please check again carefully!"),
                std::string::npos);
      EXPECT_TRUE(f.untouched());
    }
  }
}

TEST(HostileCalls, SizesBeyondTheBoundAreRefusedBeforeAnyMapIsBuilt) {
  // The bound: each side at most 32768 pixels, input and output at most 2^27 pixels each
  // (16384 x 8192). setParams takes the geometry without building anything.
  struct Case {
    unsigned inW, inH, outW, outH;
    bool accepted;
  } cases[] = {
      {640, 320, 16384, 8192, true},   {16384, 8192, 64, 32, true},       {640, 320, 32768, 4096, true},
      {640, 320, 16385, 8192, false},  {640, 320, 16384, 8193, false},    {640, 320, 32768, 32768, false},
      {640, 320, 32769, 1, false},     {16384, 8193, 64, 32, false},      {32769, 2, 64, 32, false},
      {640, 320, 65536, 65536, false}, {640, 320, 4294967295u, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inW << "x" << c.inH << " -> " << c.outW << "x" << c.outH);
    CCPUBlender blender(CBlenderWrapper::RGB);
    const size_t mark = meldkit_test::logSize();
    EXPECT_EQ(blender.setParams(c.inW, c.inH, c.outW, c.outH, kOffset, 1), c.accepted);
    EXPECT_EQ(meldkit_test::logSince(mark).find("ERROR Invalid resolution parameters") == std::string::npos,
              c.accepted);
  }
}

TEST(HostileCalls, TwoThreadsOnOneWrapperTakeTurns) {
  // Frames alternate between two geometries, so every frame rebuilds the maps the other thread's
  // frame would be reading.
  const unsigned sizes[2][2] = {{64, 32}, {48, 24}};
  for (bool openCL : {false, true}) {
    SCOPED_TRACE(openCL ? "OpenCL" : "CPU");
    std::vector<unsigned char> reference[2];
    {
      CBlenderWrapper alone;
      ASSERT_TRUE(meldkit_test::prepareWrapper(alone, openCL, CBlenderWrapper::RGB));
      for (int s = 0; s < 2; ++s) {
        RgbFrame f(sizes[s][0], sizes[s][1]);
        for (size_t i = 0; i < f.input.size(); ++i) f.input[i] = static_cast<unsigned char>(i * 13 / 5);
        ASSERT_TRUE(alone.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
        reference[s] = f.output;
      }
    }
    CBlenderWrapper shared;
    ASSERT_TRUE(meldkit_test::prepareWrapper(shared, openCL, CBlenderWrapper::RGB));
    std::atomic<int> failures{0};
    auto worker = [&](int first) {
      for (int k = 0; k < (openCL ? 20 : 60); ++k) {
        const int s = (first + k) % 2;
        RgbFrame f(sizes[s][0], sizes[s][1]);
        for (size_t i = 0; i < f.input.size(); ++i) f.input[i] = static_cast<unsigned char>(i * 13 / 5);
        if (!shared.runImageBlender(f.params, CBlenderWrapper::PANORAMA) || f.output != reference[s])
          ++failures;
      }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

// The offset comes from the caller and goes into the log before it is checked: a line break and an
// escape character in it stay escaped inside its own line, and no time-stamped line is forged.
TEST(HostileCalls, ACallersOffsetCannotForgeALogLine) {
  const size_t mark = meldkit_test::logSize();
  CBlenderWrapper w;
  ASSERT_TRUE(meldkit_test::prepareWrapper(w, false, CBlenderWrapper::RGB));
  RgbFrame f(64, 32);
  f.params.offset = std::string(kOffset) + "garbage\n2026-01-01 00:00:00 ERROR forged line\x1b[2J";
  EXPECT_FALSE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
  const std::string log = meldkit_test::logSince(mark);
  EXPECT_EQ(log.find("\n2026-01-01 00:00:00 ERROR forged"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_NE(log.find("garbage\\n2026-01-01 00:00:00 ERROR forged line\\x1b[2J"), std::string::npos) << log;
}

TEST(HostileCalls, NothingOnTheHostsStandardOutput) {
  for (bool openCL : {false, true}) {
    SCOPED_TRACE(openCL ? "OpenCL" : "CPU");
    const size_t mark = meldkit_test::logSize();
    testing::internal::CaptureStdout();
    {
      CBlenderWrapper w;
      ASSERT_TRUE(meldkit_test::prepareWrapper(w, openCL, CBlenderWrapper::RGB));
      RgbFrame f(64, 32);
      EXPECT_TRUE(w.runImageBlender(f.params, CBlenderWrapper::PANORAMA));
      EXPECT_TRUE(w.runImageBlender(f.params, CBlenderWrapper::COMBINED));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The map reader's lines are in the log instead.
    const std::string log = meldkit_test::logSince(mark);
    EXPECT_NE(log.find(std::string("INFO  offset:") + kOffset), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  lensType:260"), std::string::npos) << log;
  }
}

}  // namespace
