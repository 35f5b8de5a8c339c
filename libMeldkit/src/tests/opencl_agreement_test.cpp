// The OpenCL blender (run on PoCL) and the CPU blender agree on smooth input for every blender type
// and colour mode, at a size of whole 16 x 16 groups and at one that is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BlenderWrapper.h"
#include "OpenCLBlender.h"
#include "meldkit_test_support.h"

namespace {

// A two-lens offset of 16 fields: the lens count, six numbers for each lens (both with non-zero
// angles), then a frame size equal to kInW x kInH and one trailing field.
const char* const kOffset = "2_150_160_160_1_-2_0.5_150_480_160_0_1_-1_640_320_260";
constexpr unsigned kInW = 640, kInH = 320;

// Gradients that change by less than one level per pixel: channel 0 rises with x (x = 320 gives 40
// + 150 * 320 / 640 = 115), channel 1 with y, and channel 2 falls along x + y. A fourth channel
// keeps 255 from the fill.
std::vector<unsigned char> smoothFrame(int channels) {
  std::vector<unsigned char> in(kInW * kInH * channels, 255);
  for (unsigned y = 0; y < kInH; ++y)
    for (unsigned x = 0; x < kInW; ++x) {
      unsigned char* p = &in[(y * kInW + x) * channels];
      p[0] = static_cast<unsigned char>(40 + 150 * x / kInW);
      p[1] = static_cast<unsigned char>(40 + 150 * y / kInH);
      p[2] = static_cast<unsigned char>(200 - 100 * (x + y) / (kInW + kInH));
    }
  return in;
}

struct Size {
  unsigned w, h;
};

void PrintTo(const Size& c, std::ostream* os) { *os << c.w << "x" << c.h; }

class CpuAndOpenCL : public testing::TestWithParam<Size> {};

TEST_P(CpuAndOpenCL, AgreeWithinThreeLevels) {
  const Size s = GetParam();
  for (int mode = 1; mode <= 4; ++mode) {
    // Modes 2 and 4 take four-channel input and modes 2 and 3 write four-channel output; mode 3,
    // for example, reads 3 channels and writes 4.
    const int inChannels = mode == 2 || mode == 4 ? 4 : 3, outChannels = mode == 2 || mode == 3 ? 4 : 3;
    std::vector<unsigned char> input = smoothFrame(inChannels);
    // New wrappers for each mode, since prepareWrapper fixes the colour mode before the first
    // frame.
    CBlenderWrapper cpu, gpu;
    ASSERT_TRUE(meldkit_test::prepareWrapper(cpu, false, mode));
    ASSERT_TRUE(meldkit_test::prepareWrapper(gpu, true, mode));
    for (int type = 1; type <= 4; ++type) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " mode " << mode << " type " << type);
      std::vector<unsigned char> out[2];
      CBlenderWrapper* wrappers[2] = {&cpu, &gpu};
      for (int k = 0; k < 2; ++k) {
        // 77 marks bytes that no blender wrote; the last-row check below relies on it.
        out[k].assign(static_cast<size_t>(s.w) * s.h * outChannels, 77);
        _BlenderParams p;
        p.inWidth = kInW;
        p.inHeight = kInH;
        p.outWidth = s.w;
        p.outHeight = s.h;
        p.input = input.data();
        p.output = out[k].data();
        p.offset = kOffset;
        ASSERT_TRUE(wrappers[k]->runImageBlender(p, static_cast<CBlenderWrapper::BLENDER_TYPE>(type)));
      }
      int worst = 0, blackBoth = 0;
      for (size_t i = 0; i < out[0].size(); i += outChannels) {
        const unsigned char* a = &out[0][i];
        const unsigned char* b = &out[1][i];
        // Whether a pixel has a source is judged only from the CPU output being black in its first
        // three channels.
        const bool noSource = a[0] == 0 && a[1] == 0 && a[2] == 0;
        for (int c = 0; c < outChannels; ++c) {
          // Without a source the CPU leaves alpha 0 for the single-map types, OpenCL writes it opaque.
          if (c == 3 && noSource && (type == 2 || type == 4)) continue;
          worst = std::max(worst, std::abs(a[c] - b[c]));
        }
        // Counts pixels that are black in both outputs.
        blackBoth += noSource && b[0] == 0 && b[1] == 0 && b[2] == 0;
      }
      EXPECT_LE(worst, 3);
      // Every output row was computed: some colour in the last row of both.
      const size_t last = static_cast<size_t>(s.h - 1) * s.w * outChannels;
      for (int k = 0; k < 2; ++k) EXPECT_NE(out[k][last + outChannels * (s.w / 2)], 77);
      // For types 1 and 3, no pixel may be black in both outputs.
      if (type == 1 || type == 3) {
        EXPECT_EQ(blackBoth, 0);
      }
    }
  }
}

// 512 x 256 divides into whole 16 x 16 groups, while 500 x 250 leaves partial groups at the right
// and bottom edges (500 / 16 = 31.25).
INSTANTIATE_TEST_SUITE_P(Sizes, CpuAndOpenCL, testing::Values(Size{512, 256}, Size{500, 250}),
                         [](const testing::TestParamInfo<Size>& i) {
                           return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
                         });

TEST(OpenCLBlender, ErrorNamesAndGroupRounding) {
  EXPECT_STREQ(COpenCLBlender::get_error_string(0), "CL_SUCCESS");
  EXPECT_STREQ(COpenCLBlender::get_error_string(-30), "CL_INVALID_VALUE");
  EXPECT_STREQ(COpenCLBlender::get_error_string(-54), "CL_INVALID_WORK_GROUP_SIZE");
  EXPECT_STREQ(COpenCLBlender::get_error_string(-68), "CL_INVALID_DEVICE_PARTITION_COUNT");
  // Codes outside the table get the fallback text: gaps such as -20 to -29, positive values, and
  // codes past -68.
  for (int unknown : {-25, -20, -29, 1, -69, -1000})
    EXPECT_STREQ(COpenCLBlender::get_error_string(unknown), "Unknown OpenCL error");
  // In these cases the result rounds down to a multiple of 32: 33 gives 32 and 15 gives 0.
  EXPECT_EQ(COpenCLBlender::findNearestNumber(32), 32u);
  EXPECT_EQ(COpenCLBlender::findNearestNumber(33), 32u);
  EXPECT_EQ(COpenCLBlender::findNearestNumber(15), 0u);
}

}  // namespace
