// Re-aiming a finished panorama: hand-worked rotations of a smooth picture, and refused input.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "BlenderWrapper.h"
#include "meldkit_test_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A smooth panorama in the library's layout (column j at longitude 2 pi - j 2 pi / w, row i at polar
// i pi / h), colour a function of the direction; alpha bytes 17 when there are four channels.
std::vector<unsigned char> smoothPanorama(int w, int h, int channels) {
  // The fill value 17 stays in every fourth byte, because the loop writes only the first three
  // channels of each pixel.
  std::vector<unsigned char> pic(static_cast<size_t>(w) * h * channels, 17);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      // Each pixel's colour is the smooth scene at that pixel's own direction, rounded to the
      // nearest level.
      const cv::Vec3d c = meldkit_test::smoothColour(meldkit_test::panoramaDirection(j, i, w, h));
      for (int k = 0; k < 3; ++k)
        pic[(static_cast<size_t>(i) * w + j) * channels + k] = static_cast<unsigned char>(std::lround(c[k]));
    }
  return pic;
}

// Builds R = Rz(az) Ry(ay) Rx(ax) as nine row-major floats, the form rotateImage takes. For
// example, matrix(0, 0, pi) is close to diag(-1, -1, 1).
std::vector<float> matrix(double ax, double ay, double az) {
  const cv::Matx33d x(1, 0, 0, 0, std::cos(ax), -std::sin(ax), 0, std::sin(ax), std::cos(ax));
  const cv::Matx33d y(std::cos(ay), 0, std::sin(ay), 0, 1, 0, -std::sin(ay), 0, std::cos(ay));
  const cv::Matx33d z(std::cos(az), -std::sin(az), 0, std::sin(az), std::cos(az), 0, 0, 0, 1);
  const cv::Matx33d r = z * y * x;
  std::vector<float> m(9);
  for (int k = 0; k < 9; ++k) m[k] = static_cast<float>(r.val[k]);
  return m;
}

// Largest absolute byte difference; b must be at least as long as a.
int largestDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST(RotateImage, IdentityCopiesAndLeavesAlpha) {
  struct Size {
    int w, h, channels;
  } sizes[] = {{64, 32, 3}, {64, 32, 4}, {16, 5, 3}, {33, 17, 4}};
  std::vector<float> identity = matrix(0, 0, 0);
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.channels);
    // dst starts at 17, the same value as src's alpha, so the equality checks that the identity
    // reproduces every colour byte exactly, odd sizes such as 33 x 17 included.
    std::vector<unsigned char> src = smoothPanorama(s.w, s.h, s.channels), dst(src.size(), 17);
    CBlenderWrapper::rotateImage(src.data(), dst.data(), s.w, s.h, s.channels, identity.data());
    EXPECT_EQ(dst, src);
  }
}

TEST(RotateImage, HandWorkedRotations) {
  const int w = 64, h = 32;
  const std::vector<unsigned char> src = smoothPanorama(w, h, 3);
  // Channel c of pixel (x, y) in a 64-wide, three-channel picture.
  auto at = [&](const std::vector<unsigned char>& p, int x, int y, int c) {
    return p[(static_cast<size_t>(y) * w + x) * 3 + c];
  };
  {
    SCOPED_TRACE("half a turn about the pole moves the picture by half its width");
    // Rz(pi) sends (x, y, z) to (-x, -y, z). That shifts longitude by pi, which is 32 of the 64
    // columns, so dst column x must match src column (x + 32) mod 64 to within one level of
    // rounding.
    std::vector<float> r = matrix(0, 0, kPi);
    std::vector<unsigned char> dst(src.size());
    CBlenderWrapper::rotateImage(const_cast<unsigned char*>(src.data()), dst.data(), w, h, 3, r.data());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(at(dst, x, y, c), at(src, (x + w / 2) % w, y, c), 1) << x << "," << y;
  }
  {
    SCOPED_TRACE("a quarter turn about x brings (0, -1, 0) to the top row");
    // R (0, 0, 1) = (0, -1, 0): longitude -90 degrees (column w / 4), polar 90 degrees (row h / 2).
    std::vector<float> r = matrix(kPi / 2, 0, 0);
    std::vector<unsigned char> dst(src.size());
    CBlenderWrapper::rotateImage(const_cast<unsigned char*>(src.data()), dst.data(), w, h, 3, r.data());
    // Every pixel of the top row is the north pole. Each must show the source at column 16, whose
    // longitude is 2 pi - 16 * 2 pi / 64 = -90 degrees, and row 16, whose polar angle is 90
    // degrees.
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(at(dst, x, 0, c), at(src, w / 4, h / 2, c), 1);
  }
  {
    SCOPED_TRACE("R then its transpose gives the picture back");
    // For a rotation the transpose is the inverse, so rt undoes r.
    std::vector<float> r = matrix(0.3, -0.5, 1.1), rt(9);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) rt[3 * i + j] = r[3 * j + i];
    std::vector<unsigned char> once(src.size()), back(src.size());
    CBlenderWrapper::rotateImage(const_cast<unsigned char*>(src.data()), once.data(), w, h, 3, r.data());
    // The first rotation must change some byte by more than 20 levels, so the round trip cannot
    // pass by leaving the picture as it was.
    EXPECT_GT(largestDifference(once, src), 20);
    CBlenderWrapper::rotateImage(once.data(), back.data(), w, h, 3, rt.data());
    // The last row blends with the first (the wrap-around rule), so directions next to the south
    // pole, in either picture, are left out.
    const cv::Matx33d rm(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
    int worst = 0, compared = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const cv::Vec3d v = meldkit_test::panoramaDirection(x, y, w, h);
        // A z below -0.95 is within about 18 degrees of the south pole. Such a pixel is skipped
        // when either its own direction or its image under the transpose lies there.
        if (v[2] < -0.95 || (rm.t() * v)[2] < -0.95) continue;
        ++compared;
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(at(back, x, y, c) - at(src, x, y, c)));
      }
    // At least three quarters of the pixels must still be compared, so the exclusion cannot hide a
    // general mismatch.
    EXPECT_GT(compared, w * h * 3 / 4);
    EXPECT_LE(worst, 3);
  }
}

TEST(RotateImage, RefusedInputAndMatricesWithoutADirection) {
  std::vector<unsigned char> src = smoothPanorama(16, 8, 4);
  std::vector<float> identity = matrix(0, 0, 0);
  struct Case {
    int w, h, channels;
  } refused[] = {{16, 8, 2}, {0, 8, 3}, {16, -1, 3}, {-16, 8, 4}};
  for (const Case& c : refused) {
    std::vector<unsigned char> dst(src.size(), 5);
    CBlenderWrapper::rotateImage(src.data(), dst.data(), c.w, c.h, c.channels, identity.data());
    EXPECT_EQ(dst, std::vector<unsigned char>(src.size(), 5));
  }
  std::vector<unsigned char> dst(src.size(), 5);
  // A null matrix or a null source also leaves dst untouched.
  CBlenderWrapper::rotateImage(src.data(), dst.data(), 16, 8, 4, nullptr);
  CBlenderWrapper::rotateImage(nullptr, dst.data(), 16, 8, 4, identity.data());
  EXPECT_EQ(dst, std::vector<unsigned char>(src.size(), 5));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An all-zero or all-NaN matrix gives no direction: colour bytes come out 0, while each alpha
  // byte (every fourth) keeps its 5.
  for (std::vector<float> m : {std::vector<float>(9, 0.f), std::vector<float>(9, nan)}) {
    std::fill(dst.begin(), dst.end(), 5);
    CBlenderWrapper::rotateImage(src.data(), dst.data(), 16, 8, 4, m.data());
    for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], i % 4 == 3 ? 5 : 0) << i;
  }
}

TEST(RotateImage, HostileMatricesStayInsideTheBuffers) {
  // dst sits between guard bytes; a read or write outside src or dst is what the sanitizer build
  // catches, a write outside dst what the guards catch here.
  const int w = 33, h = 17;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> m;
    bool rotation;  // a positive multiple of the identity: every pixel keeps its own colour
  } cases[] = {
      {"identity times 1e30", {1e30f, 0, 0, 0, 1e30f, 0, 0, 0, 1e30f}, true},
      {"identity times 2147483647", {2147483647.f, 0, 0, 0, 2147483647.f, 0, 0, 0, 2147483647.f}, true},
      {"identity times 1e-30", {1e-30f, 0, 0, 0, 1e-30f, 0, 0, 0, 1e-30f}, true},
      {"every entry the largest float", std::vector<float>(9, FLT_MAX), false},
      {"sums beyond the float range", {3e38f, 3e38f, 3e38f, -3e38f, 3e38f, 0, 1, 1e38f, -3e38f}, false},
      {"infinities", {inf, 0, 0, 0, -inf, 0, 0, 0, inf}, false},
      {"a NaN among rotations", {1, 0, 0, 0, nan, 0, 0, 0, 1}, false},
      {"the smallest subnormal", std::vector<float>(9, 1e-45f), false},
      {"one huge entry", {1, 0, 0, 0, 1, 1e38f, 0, 0, 1}, false},
  };
  for (int channels : {3, 4}) {
    const std::vector<unsigned char> src = smoothPanorama(w, h, channels);
    // 4096 guard bytes sit on each side of dst, inside one buffer.
    const size_t guard = 4096, size = src.size();
    for (Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << channels << " channels");
      std::vector<unsigned char> buffer(guard + size + guard, 5);
      // The source is passed as a copy; comparing the copy with src afterwards shows any write
      // into the source.
      std::vector<unsigned char> input = src;
      CBlenderWrapper::rotateImage(input.data(), buffer.data() + guard, w, h, channels, c.m.data());
      EXPECT_EQ(input, src);
      for (size_t i = 0; i < guard; ++i) {
        ASSERT_EQ(buffer[i], 5) << "before dst at " << i;
        ASSERT_EQ(buffer[guard + size + i], 5) << "after dst at " << i;
      }
      if (channels == 4) {
        // With four channels, every alpha byte of dst must keep its 5.
        for (size_t i = 3; i < size; i += 4) ASSERT_EQ(buffer[guard + i], 5) << "alpha at " << i;
      }
      if (c.rotation) {
        int worst = 0;
        for (size_t i = 0; i < size; ++i)
          if (i % channels < 3) worst = std::max(worst, std::abs(buffer[guard + i] - src[i]));
        EXPECT_LE(worst, 1);
      }
    }
  }
}

}  // namespace
