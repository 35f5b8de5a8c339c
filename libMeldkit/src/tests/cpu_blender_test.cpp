// The CPU blender's sampling, seam bands and handling of entries without a source, with maps laid
// down by hand, and its seam bands on real maps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "CPUBlender.h"

namespace {

// A CPU blender whose maps and geometry the test sets directly.
class HandMapBlender : public CCPUBlender {
 public:
  HandMapBlender(int mode, unsigned inW, unsigned inH, unsigned outW, unsigned outH, int type)
      : CCPUBlender(mode) {
    m_inWidth = inW;
    m_inHeight = inH;
    m_outWidth = outW;
    m_outHeight = outH;
    m_type = type;
  }
  void setMaps(float* left, float* right) {
    m_leftMap = left;
    m_rightMap = right;
  }
};

constexpr unsigned kInW = 12, kInH = 24;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Channel c of input pixel (x, y): distinct, and never 0 so that "no source" stands out.
unsigned char inputByte(unsigned x, unsigned y, int c) {
  return static_cast<unsigned char>(1 + (x * 7 + y * 11 + c * 50) % 250);
}

std::vector<unsigned char> makeInput(int channels) {
  std::vector<unsigned char> in(kInW * kInH * channels);
  for (unsigned y = 0; y < kInH; ++y)
    for (unsigned x = 0; x < kInW; ++x)
      for (int c = 0; c < channels; ++c) in[(y * kInW + x) * channels + c] = inputByte(x, y, c);
  return in;
}

struct Entry {
  float x, y;
};

TEST(CpuBlender, SeamTypesTakeTheTruncatedPixelAndFadeAcrossTheBands) {
  // Width 144: band width 2, bands [35, 37) and [107, 109).
  constexpr unsigned kW = 144;
  struct Case {
    unsigned column;
    Entry left, right;
    int expectedX, expectedY;  // input pixel shown, or -1 for black
    int otherX, otherY;        // the second pixel of a half-and-half fade, else -1
  } cases[] = {
      {0, {10.7f, 20.2f}, {-1, -1}, 10, 20, -1, -1},
      {1, {-1, -1}, {3, 3}, -1, -1, -1, -1},      // no source outside a band: black
      {2, {12.5f, 3}, {3, 3}, -1, -1, -1, -1},    // beyond the last column
      {3, {-300, 2}, {3, 3}, -1, -1, -1, -1},     // a mirrored entry left of the picture
      {4, {kNaN, 1}, {3, 3}, -1, -1, -1, -1},     // not a number
      {5, {3, 24.f}, {3, 3}, -1, -1, -1, -1},     // below the last row
      {35, {2, 2}, {9, 9}, 2, 2, -1, -1},         // band start: all lens 0
      {36, {2, 2}, {9.5f, 9.5f}, 2, 2, 9, 9},     // half way
      {36, {-1, -1}, {9, 9}, 9, 9, -1, -1},       // lens 0 has no source: lens 1 alone
      {36, {2, 2}, {-1, 31}, 2, 2, -1, -1},       // lens 1 has no source: lens 0 alone
      {40, {2, 2}, {3.9f, 5.99f}, 3, 5, -1, -1},  // between the bands: lens 1
      {107, {2, 2}, {9, 9}, 9, 9, -1, -1},        // second band starts all lens 1
      {108, {2, 2}, {9, 9}, 2, 2, 9, 9},
      {110, {7, 1}, {9, 9}, 7, 1, -1, -1},  // after the second band: lens 0
  };
  for (int mode : {1, 2, 3, 4}) {
    const int inChannels = mode == 2 || mode == 4 ? 4 : 3, outChannels = mode == 2 || mode == 3 ? 4 : 3;
    const std::vector<unsigned char> input = makeInput(inChannels);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " column " << c.column);
      std::vector<float> left(kW * 2, -1.f), right(kW * 2, -1.f);
      left[2 * c.column] = c.left.x;
      left[2 * c.column + 1] = c.left.y;
      right[2 * c.column] = c.right.x;
      right[2 * c.column + 1] = c.right.y;
      HandMapBlender blender(mode, kInW, kInH, kW, 1, 1);
      blender.setMaps(left.data(), right.data());
      std::vector<unsigned char> out(kW * outChannels, 99);
      ASSERT_TRUE(blender.runBlender(const_cast<unsigned char*>(input.data()), out.data()));
      const unsigned char* p = &out[c.column * outChannels];
      for (int ch = 0; ch < 3; ++ch) {
        int expected = 0;
        if (c.otherX >= 0) {
          expected = static_cast<int>((inputByte(c.expectedX, c.expectedY, ch) + 0.5) * 0.5 +
                                      (inputByte(c.otherX, c.otherY, ch) + 0.5) * 0.5);
        } else if (c.expectedX >= 0) {
          expected = inputByte(c.expectedX, c.expectedY, ch);
        }
        EXPECT_EQ(p[ch], expected) << "channel " << ch;
      }
      if (outChannels == 4) {
        EXPECT_EQ(p[3], 255);
      }
    }
  }
}

TEST(CpuBlender, SingleMapTypesInterpolateAndLeavePixelsWithoutASourceAtZero) {
  struct Case {
    Entry e;
    bool hasSource;
  } cases[] = {
      {{10.7f, 20.2f}, true}, {{10.999f, 22.5f}, true},
      {{0, 0}, true},         {{11.2f, 5}, false},  // its right neighbour would lie outside the picture
      {{3, 23.5f}, false},                          // its lower neighbour too
      {{-0.5f, 3.2f}, false}, {{-1, -1}, false},
      {{kNaN, kNaN}, false},  {{1e30f, 2}, false},
  };
  for (int type : {2, 4}) {
    for (int mode : {1, 2}) {
      const int channels = mode == 2 ? 4 : 3;
      const std::vector<unsigned char> input = makeInput(channels);
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << type << " mode " << mode << " entry " << c.e.x << ", " << c.e.y);
        std::vector<float> map = {c.e.x, c.e.y};
        HandMapBlender blender(mode, kInW, kInH, 1, 1, type);
        blender.setMaps(map.data(), nullptr);
        std::vector<unsigned char> out(channels, 99);
        ASSERT_TRUE(blender.runBlender(const_cast<unsigned char*>(input.data()), out.data()));
        for (int ch = 0; ch < channels; ++ch) {
          int expected = 0;
          if (c.hasSource) {
            const unsigned x0 = static_cast<unsigned>(c.e.x), y0 = static_cast<unsigned>(c.e.y);
            const double wx = 1 - (c.e.x - x0), wy = 1 - (c.e.y - y0);
            const double v = inputByte(x0, y0, ch) * wx * wy + inputByte(x0 + 1, y0, ch) * (1 - wx) * wy +
                             inputByte(x0, y0 + 1, ch) * wx * (1 - wy) +
                             inputByte(x0 + 1, y0 + 1, ch) * (1 - wx) * (1 - wy);
            expected = static_cast<int>(v + 0.5);
          }
          EXPECT_NEAR(out[ch], expected, 1) << "channel " << ch;  // float against double rounding
        }
      }
    }
  }
}

TEST(CpuBlender, WeightsOfAnEntryBetweenFourPixels) {
  // (10.7, 20.2): 0.3 x 0.8, 0.7 x 0.8, 0.3 x 0.2 and 0.7 x 0.2 of pixels 100, 200, 40 and 80.
  std::vector<unsigned char> input(kInW * kInH * 3, 0);
  auto set = [&](unsigned x, unsigned y, unsigned char v) {
    for (int c = 0; c < 3; ++c) input[(y * kInW + x) * 3 + c] = v;
  };
  set(10, 20, 100);
  set(11, 20, 200);
  set(10, 21, 40);
  set(11, 21, 80);
  std::vector<float> map = {10.7f, 20.2f};
  HandMapBlender blender(1, kInW, kInH, 1, 1, 2);
  blender.setMaps(map.data(), nullptr);
  unsigned char out[3] = {0, 0, 0};
  ASSERT_TRUE(blender.runBlender(input.data(), out));
  EXPECT_EQ(out[0], 150);  // 24 + 112 + 2.4 + 11.2 = 149.6
}

TEST(CpuBlender, BandsOnRealMapsForSeveralWidths) {
  // Lens 0 sees a black left half, lens 1 a white right half of the frame.
  const std::string offset = "2_150_160_160_0_0_0_150_480_160_0_0_0_640_320_260";
  std::vector<unsigned char> input(640 * 320 * 3, 0);
  for (int y = 0; y < 320; ++y)
    for (int x = 320; x < 640; ++x)
      for (int c = 0; c < 3; ++c) input[(y * 640 + x) * 3 + c] = 255;
  struct Case {
    unsigned width, b1, e1, b2, e2;
  } cases[] = {{3840, 934, 987, 2854, 2907},
               {1000, 244, 257, 744, 757},
               {512, 125, 132, 381, 388},
               {71, 17, 17, 53, 53}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    CCPUBlender blender(3);
    ASSERT_TRUE(blender.setParams(640, 320, c.width, 16, offset, 1));
    ASSERT_TRUE(blender.setupBlender());
    std::vector<unsigned char> out(c.width * 16 * 4, 9);
    ASSERT_TRUE(blender.runBlender(input.data(), out.data()));
    const unsigned bw = c.e1 - c.b1;
    for (unsigned x = 0; x < c.width; ++x) {
      int expected;
      if (x < c.b1 || x >= c.e2) {
        expected = 0;
      } else if (x >= c.e1 && x < c.b2) {
        expected = 255;
      } else {
        const double ratio = static_cast<double>(x < c.e1 ? x - c.b1 : x - c.b2) / bw;
        const float weight = static_cast<float>(x < c.e1 ? ratio : 1 - ratio);
        expected = static_cast<int>(0.5f * (1 - weight) + 255.5f * weight);
      }
      const unsigned char* p = &out[(8 * c.width + x) * 4];
      ASSERT_EQ(p[0], expected) << "column " << x;
      ASSERT_EQ(p[3], 255);
    }
  }
}

TEST(CpuBlender, EveryRowIsWrittenWhateverTheHeight) {
  const std::string offset = "2_150_160_160_0_0_0_150_480_160_0_0_0_640_320_260";
  std::vector<unsigned char> input(640 * 320 * 3, 200);
  for (unsigned height : {1u, 7u, 9u, 17u}) {
    for (int type : {1, 2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << "height " << height << " type " << type);
      CCPUBlender blender(1);
      ASSERT_TRUE(blender.setParams(640, 320, 64, height, offset, type));
      ASSERT_TRUE(blender.setupBlender());
      std::vector<unsigned char> out(64 * height * 3, 7);
      ASSERT_TRUE(blender.runBlender(input.data(), out.data()));
      // Rows through the middle of the view have a source everywhere.
      const unsigned row = height / 2;
      for (unsigned x = 0; x < 64 * 3; ++x) ASSERT_NE(out[row * 64 * 3 + x], 7) << "byte " << x;
    }
  }
}

}  // namespace
