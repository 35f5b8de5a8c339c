#include "Transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

namespace {

using ksv::Transform;

constexpr double kPi = 3.14159265358979323846;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Row-major 3x3 products in double, written out independently of the class.
struct M3 {
  double a[9];
};

M3 product(const M3& x, const M3& y) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r.a[3 * i + j] += x.a[3 * i + k] * y.a[3 * k + j];
  return r;
}

M3 rx(double deg) {
  const double t = deg * kPi / 180, c = std::cos(t), s = std::sin(t);
  return {{1, 0, 0, 0, c, -s, 0, s, c}};
}
M3 ry(double deg) {
  const double t = deg * kPi / 180, c = std::cos(t), s = std::sin(t);
  return {{c, 0, s, 0, 1, 0, -s, 0, c}};
}
M3 rz(double deg) {
  const double t = deg * kPi / 180, c = std::cos(t), s = std::sin(t);
  return {{c, -s, 0, s, c, 0, 0, 0, 1}};
}

void expectNear(const float* m, const M3& want, double tol) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], want.a[i], tol) << "element " << i;
}

void identity(float* m) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::copy(id, id + 9, m);
}

TEST(TransformRotation, AxisRotationsMultiplyOnTheRight) {
  // pitch, yaw, roll on the identity is Ry * Rz * Rx.
  const float cases[][3] = {{10, 20, 30}, {-75, 130, -200}, {90, 0, 0}, {400, -30, 725}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c[0] << " " << c[1] << " " << c[2]);
    float m[9];
    identity(m);
    Transform::rotPitch(c[0], m);
    Transform::rotYaw(c[1], m);
    Transform::rotRoll(c[2], m);
    expectNear(m, product(product(ry(c[0]), rz(c[1])), rx(c[2])), 2e-6);
  }
}

TEST(TransformRotation, AngleReductionAndKnownMatrices) {
  float a[9], b[9];
  identity(a);
  identity(b);
  Transform::rotYaw(400, a);
  Transform::rotYaw(40, b);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], b[i]);

  float m[9];
  identity(m);
  Transform::rotPitch(90, m);
  expectNear(m, M3{{0, 0, 1, 0, 1, 0, -1, 0, 0}}, 1e-7);

  // -30 is used as -30, not reduced to 330 or 30.
  identity(m);
  Transform::rotRoll(-30, m);
  const double h = std::sqrt(3.0) / 2;
  expectNear(m, M3{{1, 0, 0, 0, h, 0.5, 0, -0.5, h}}, 1e-7);
}

TEST(TransformRotation, MulIsRowMajorProductFromOldValues) {
  float a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  float b[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  const float bCopy[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  Transform::mul(a, b);
  const float want[9] = {30, 24, 18, 84, 69, 54, 138, 114, 90};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(a[i], want[i]);
    EXPECT_EQ(b[i], bCopy[i]);
  }
}

// An image placed between NaN guard bands: a read outside it turns the result into NaN.
template <typename T>
struct Guarded {
  Guarded(std::vector<T> pixels, T guard) : storage(pixels.size() + 2 * kPad, guard) {
    std::copy(pixels.begin(), pixels.end(), storage.begin() + kPad);
  }
  const T* data() const { return storage.data() + kPad; }
  static constexpr size_t kPad = 64;
  std::vector<T> storage;
};

TEST(TransformSampler, WrapAroundOnTinyImage) {
  // One channel, 4 x 2.
  const Guarded<float> img({1, 2, 3, 4, 10, 20, 30, 40}, kNaN);
  struct Case {
    float x, y, want;
  };
  const Case cases[] = {
      {3.5f, 0, (4 + 1) / 2.0f},           // last column blends with the first
      {-0.25f, 0, 0.25f * 4 + 0.75f * 1},  // -0.25 wraps to 3.75
      {4, 0, 1},                           // width wraps to column 0
      {9, 0, 2},                           // two periods and one column
      {0, 1.5f, (10 + 1) / 2.0f},          // last row blends with the first
      {2, 1, 30},                          // integer position is the element itself
      {1.25f, 0.5f, 0.75f * 0.5f * 2 + 0.25f * 0.5f * 3 + 0.75f * 0.5f * 20 + 0.25f * 0.5f * 30},
      {-4, -2, 1},     // exact negative periods land on 0
      {-1e-8f, 0, 1},  // rounds onto the width: taken as column 0
      {0, -1e-8f, 1},
      {1e9f, 0, 1},  // 1e9 is a multiple of 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    float out = -1;
    Transform::slerpFloat(img.data(), c.x, c.y, &out, 4, 2, 1);
    EXPECT_NEAR(out, c.want, 1e-5);
  }
}

TEST(TransformSampler, NonFiniteCoordinatesSampleAsZero) {
  const Guarded<float> img({5, 6, 7, 8, 9, 10, 11, 12}, kNaN);
  const Guarded<unsigned char> bytes({5, 6, 7, 8, 9, 10, 11, 12}, 0);
  const float bad[] = {kNaN, kInf, -kInf};
  for (float v : bad) {
    for (int axis = 0; axis < 2; ++axis) {
      SCOPED_TRACE(testing::Message() << v << " on axis " << axis);
      const float x = axis == 0 ? v : 1.0f, y = axis == 1 ? v : 0.0f;
      float out[2] = {-1, -1};
      Transform::slerpFloat(img.data(), x, y, out, 2, 2, 2);
      EXPECT_EQ(out[0], 0);
      EXPECT_EQ(out[1], 0);
      unsigned char b[2] = {99, 99};
      Transform::slerpColor(bytes.data(), x, y, b, 2, 2, 2, 2);
      EXPECT_EQ(b[0], 0);
      EXPECT_EQ(b[1], 0);
    }
  }
}

TEST(TransformSampler, NoReadLeavesTheImageForExtremeCoordinates) {
  std::vector<float> px(512 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(i % 251);
  const Guarded<float> img(px, kNaN);
  const float xs[] = {-1e-8f,
                      -1e-30f,
                      -512.0f,
                      512.0f,
                      std::nextafter(512.0f, 0.0f),
                      -3e38f,
                      3e38f,
                      -std::numeric_limits<float>::denorm_min()};
  for (float x : xs)
    for (float y : xs) {
      SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
      float out = kNaN;
      Transform::slerpFloat(img.data(), x, y, &out, 512, 3, 1);
      EXPECT_TRUE(std::isfinite(out));
    }
}

TEST(TransformSampler, ColourFormsChannelCountsAndRounding) {
  // 2 x 1 picture, 3 channels.
  const Guarded<unsigned char> img({255, 10, 0, 254, 20, 100}, 0);
  // At x = 0.25 the weights 0.75 and 0.25 are exact, so the sums are known to the last bit.
  float f[4] = {-1, -1, -1, -1};
  Transform::slerpColor(img.data(), 0.25f, 0, f, 2, 1, 3);
  EXPECT_EQ(f[0], 254.75f);
  EXPECT_EQ(f[1], 12.5f);
  EXPECT_EQ(f[2], 25.0f);
  EXPECT_EQ(f[3], -1);

  // Byte output truncates (254.75 becomes 254, 12.5 becomes 12) and writes min(3, 4) channels.
  unsigned char b[4] = {7, 7, 7, 7};
  Transform::slerpColor(img.data(), 0.25f, 0, b, 2, 1, 3, 4);
  EXPECT_EQ(b[0], 254);
  EXPECT_EQ(b[1], 12);
  EXPECT_EQ(b[2], 25);
  EXPECT_EQ(b[3], 7);
  // 254.9 (up to float noise) also stays 254.
  Transform::slerpColor(img.data(), 0.1f, 0, b, 2, 1, 3, 1);
  EXPECT_EQ(b[0], 254);

  // Two counts, float out: pixel stride 3, two channels wanted.
  float g[3] = {-1, -1, -1};
  Transform::slerpColor(img.data(), 1, 0, g, 2, 1, 3, 2);
  EXPECT_EQ(g[0], 254);
  EXPECT_EQ(g[1], 20);
  EXPECT_EQ(g[2], -1);

  // No channels: nothing written.
  float z = -1;
  unsigned char zb = 7;
  const float fimg[2] = {1, 2};
  Transform::slerpFloat(fimg, 0, 0, &z, 2, 1, 0);
  Transform::slerpColor(img.data(), 0, 0, &z, 2, 1, 0);
  Transform::slerpColor(img.data(), 0, 0, &z, 2, 1, 3, 0);
  Transform::slerpColor(img.data(), 0, 0, &zb, 2, 1, 0, 3);
  EXPECT_EQ(z, -1);
  EXPECT_EQ(zb, 7);
}

TEST(TransformSampler, TableDrivenFormsAndMapTypes) {
  // 3 x 2 picture, 2 channels: value of pixel (x, y) is 10 * (y * 3 + x) + channel.
  std::vector<unsigned char> px;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 2; ++k) px.push_back(static_cast<unsigned char>(10 * (y * 3 + x) + k));
  const Guarded<unsigned char> img(px, 0);
  // 2 x 1 table; entry 0 is (1, 1), entry 1 is (0.5, 0).
  const Guarded<float> table({1, 1, 0.5f, 0}, kNaN);

  float f[2];
  Transform::slerpColor(img.data(), table.data(), 0, 0, f, 3, 2, 2, 1, 2, ksv::MAPTYPE(1));
  EXPECT_FLOAT_EQ(f[0], 50);  // normalised (1, 1) is the last pixel (2, 1)
  EXPECT_FLOAT_EQ(f[1], 51);
  Transform::slerpColor(img.data(), table.data(), 0, 0, f, 3, 2, 2, 1, 2, ksv::MAPTYPE(0));
  EXPECT_FLOAT_EQ(f[0], 40);  // pixel (1, 1)

  // Halfway between the two table entries, then normalised: ((1 + 0.5) / 2 * 2, 0.5 * 1) = (1.5, 0.5).
  unsigned char b[3] = {1, 1, 1};
  Transform::slerpColor(img.data(), table.data(), 0.5f, 0, b, 3, 2, 2, 1, 2, 3, ksv::MAPTYPE(1));
  EXPECT_EQ(b[0], 30);  // equal weights on 10, 20, 40, 50
  EXPECT_EQ(b[1], 31);
  EXPECT_EQ(b[2], 1);

  float g[3] = {-1, -1, -1};
  Transform::slerpColor(img.data(), table.data(), 1, 0, g, 3, 2, 2, 1, 2, 1, ksv::MAPTYPE(0));
  EXPECT_FLOAT_EQ(g[0], 5);  // (0.5, 0) in pixels: between 0 and 10
  EXPECT_EQ(g[1], -1);

  // A table entry that is not finite samples as 0.
  const Guarded<float> badTable({kNaN, 1, 0, kInf}, kNaN);
  for (float x : {0.0f, 1.0f}) {
    float h[2] = {-1, -1};
    Transform::slerpColor(img.data(), badTable.data(), x, 0, h, 3, 2, 2, 1, 2, ksv::MAPTYPE(0));
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(h[1], 0);
  }
}

TEST(TransformMapMerge, EqualsDirectComposition) {
  // second is an affine table over a 40 x 30 grid, so its bilinear sample is exact anywhere inside;
  // first points at random places inside second's grid.
  const int w = 23, h = 17, w2 = 40, h2 = 30;
  auto f = [](double x, double y) { return 3.0 + 0.75 * x - 0.2 * y; };
  auto g = [](double x, double y) { return -1.0 + 0.1 * x + 1.25 * y; };
  std::vector<float> second(2 * w2 * h2);
  for (int y = 0; y < h2; ++y)
    for (int x = 0; x < w2; ++x) {
      second[2 * (y * w2 + x)] = static_cast<float>(f(x, y));
      second[2 * (y * w2 + x) + 1] = static_cast<float>(g(x, y));
    }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> ux(0, w2 - 1), uy(0, h2 - 1);
  std::vector<float> first(2 * w * h);
  for (size_t i = 0; i < first.size(); i += 2) {
    first[i] = ux(rng);
    first[i + 1] = uy(rng);
  }
  std::unique_ptr<float[]> merged(
      Transform::mapMerge(first.data(), second.data(), w, h, w2, h2, ksv::MAPTYPE(0)));
  std::vector<float> filled(2 * w * h, -99);
  Transform::mapMerge(first.data(), second.data(), filled.data(), w, h, w2, h2, ksv::MAPTYPE(1));
  for (int i = 0; i < w * h; ++i) {
    const double u = first[2 * i], v = first[2 * i + 1];
    ASSERT_NEAR(merged[2 * i], f(u, v), 1e-4) << i;
    ASSERT_NEAR(merged[2 * i + 1], g(u, v), 1e-4) << i;
    ASSERT_EQ(merged[2 * i], filled[2 * i]);  // the type is not read
    ASSERT_EQ(merged[2 * i + 1], filled[2 * i + 1]);
  }
}

TEST(TransformMapMerge, ComposedTableRemapsLikeTwoRemaps) {
  // Remapping through second then through first equals one remap through the merged table, for a
  // smooth picture and tables whose points stay inside the grid.
  const int sw = 64, sh = 48, w2 = 50, h2 = 40, w = 37, h = 29;
  cv::Mat src(sh, sw, CV_8UC1);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x)
      src.at<uchar>(y, x) = cv::saturate_cast<uchar>(128 + 90 * std::sin(x * 0.11) * std::cos(y * 0.13));
  std::mt19937 rng(3);
  std::vector<float> second(2 * w2 * h2), first(2 * w * h);
  for (int y = 0; y < h2; ++y)
    for (int x = 0; x < w2; ++x) {
      second[2 * (y * w2 + x)] = 5 + 1.1f * x + 2 * std::sin(y * 0.2f);
      second[2 * (y * w2 + x) + 1] = 3 + 0.9f * y + 2 * std::cos(x * 0.3f);
    }
  std::uniform_real_distribution<float> ux(0, w2 - 1.01f), uy(0, h2 - 1.01f);
  for (size_t i = 0; i < first.size(); i += 2) {
    first[i] = ux(rng);
    first[i + 1] = uy(rng);
  }
  std::vector<float> merged(2 * w * h);
  Transform::mapMerge(first.data(), second.data(), merged.data(), w, h, w2, h2, ksv::MAPTYPE(0));
  std::unique_ptr<unsigned char[]> once(
      Transform::getImage(src.data, merged.data(), sw, sh, w, h, 1, ksv::MAPTYPE(0)));
  for (int i = 0; i < w * h; ++i) {
    // Direct: bilinear interpolation of second at first's point, then the picture there.
    const float u = first[2 * i], v = first[2 * i + 1];
    const int x0 = static_cast<int>(u), y0 = static_cast<int>(v);
    const float fx = u - x0, fy = v - y0;
    auto s = [&](int x, int y, int k) { return second[2 * (y * w2 + x) + k]; };
    float p[2];
    for (int k = 0; k < 2; ++k)
      p[k] = (1 - fx) * (1 - fy) * s(x0, y0, k) + fx * (1 - fy) * s(x0 + 1, y0, k) +
             (1 - fx) * fy * s(x0, y0 + 1, k) + fx * fy * s(x0 + 1, y0 + 1, k);
    const int px = static_cast<int>(p[0]), py = static_cast<int>(p[1]);
    const float gx = p[0] - px, gy = p[1] - py;
    const double direct = (1 - gx) * (1 - gy) * src.at<uchar>(py, px) +
                          gx * (1 - gy) * src.at<uchar>(py, px + 1) +
                          (1 - gx) * gy * src.at<uchar>(py + 1, px) + gx * gy * src.at<uchar>(py + 1, px + 1);
    ASSERT_NEAR(once[i], direct, 0.51) << i;
  }
}

TEST(TransformMapMerge, WrapsAcrossTheLastColumnAndIgnoresEmptySizes) {
  // first entry (2.5, 0) on a second table of width 3 blends second's columns 2 and 0.
  const float second[] = {10, 100, 20, 200, 30, 300, 0, 0, 0, 0, 0, 0};
  const float first[] = {2.5f, 0};
  float out[2] = {-1, -1};
  Transform::mapMerge(first, second, out, 1, 1, 3, 2, ksv::MAPTYPE(0));
  EXPECT_FLOAT_EQ(out[0], 20);
  EXPECT_FLOAT_EQ(out[1], 200);

  Transform::mapMerge(first, second, out, 0, 1, 3, 2, ksv::MAPTYPE(0));
  Transform::mapMerge(first, second, out, 1, -2, 3, 2, ksv::MAPTYPE(0));
  EXPECT_FLOAT_EQ(out[0], 20);
  EXPECT_FLOAT_EQ(out[1], 200);
}

TEST(TransformGetFloat, SamplesThroughPixelTable) {
  // One-channel 5 x 4 image holding the plane 2x + 3y; the sample is exact inside the grid.
  std::vector<float> img(20);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) img[y * 5 + x] = 2.0f * x + 3.0f * y;
  const float table[] = {0, 0, 1.5f, 2.25f, 3.75f, 0.5f, 4, 3, 2, 1, 0.5f, 2.5f};
  std::unique_ptr<float[]> out(Transform::getFloat(img.data(), table, 5, 4, 3, 2));
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[i], 2 * table[2 * i] + 3 * table[2 * i + 1], 1e-5) << i;
}

TEST(TransformAllocation, ImpossibleSizesThrowAndZeroSizesAreEmpty) {
  const float t[2] = {0, 0};
  const unsigned char px[4] = {0, 0, 0, 0};
  EXPECT_THROW(delete[] Transform::mapMerge(t, t, -1, 4, 1, 1, ksv::MAPTYPE(0)), std::bad_alloc);
  EXPECT_THROW(delete[] Transform::mapMerge(t, t, 1 << 30, 1 << 30, 1, 1, ksv::MAPTYPE(0)), std::bad_alloc);
  EXPECT_THROW(delete[] Transform::getFloat(t, t, 1, 1, 4, -3), std::bad_alloc);
  EXPECT_THROW(delete[] Transform::getImage(px, t, 1, 1, 1 << 30, 1 << 30, 4, ksv::MAPTYPE(0)),
               std::bad_alloc);
  EXPECT_THROW(delete[] Transform::getImage(px, t, 1, 1, 2, 2, 3, -1, ksv::MAPTYPE(0)), std::bad_alloc);
  EXPECT_NO_THROW(delete[] Transform::getFloat(t, t, 1, 1, 0, 7));
}

// Smooth, periodic test picture so that cv::remap's 1/32-pixel position grid costs well under a level.
cv::Mat periodicPicture(int w, int h, int channels) {
  cv::Mat m(h, w, CV_8UC(channels));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < channels; ++k)
        m.ptr<uchar>(y)[x * channels + k] =
            cv::saturate_cast<uchar>(128 + 60 * std::sin(2 * kPi * (x * (k + 1) / double(w) + 0.3 * k)) +
                                     50 * std::cos(2 * kPi * (y * (2 - k % 2) / double(h) + 0.1 * k)));
  return m;
}

struct RemapCase {
  int sw, sh, ow, oh, channels;
  bool wrap;  // table points anywhere, also outside the picture
  int type;
};

void PrintTo(const RemapCase& c, std::ostream* os) {
  *os << c.sw << "x" << c.sh << "_to_" << c.ow << "x" << c.oh << "_" << c.channels << "ch_type" << c.type
      << (c.wrap ? "_wrapping" : "");
}

class TransformGetImage : public testing::TestWithParam<RemapCase> {};

TEST_P(TransformGetImage, MatchesCvRemapWithinOneLevel) {
  const RemapCase c = GetParam();
  const cv::Mat src = periodicPicture(c.sw, c.sh, c.channels);
  std::mt19937 rng(c.ow * 131 + c.oh);
  std::uniform_real_distribution<float> ux(c.wrap ? -2.0f * c.sw : 0.0f,
                                           c.wrap ? 3.0f * c.sw : c.sw - 1.001f);
  std::uniform_real_distribution<float> uy(c.wrap ? -2.0f * c.sh : 0.0f,
                                           c.wrap ? 3.0f * c.sh : c.sh - 1.001f);
  cv::Mat mapx(c.oh, c.ow, CV_32F), mapy(c.oh, c.ow, CV_32F);
  std::vector<float> table(2 * c.ow * c.oh);
  for (int y = 0; y < c.oh; ++y)
    for (int x = 0; x < c.ow; ++x) {
      const float u = ux(rng), v = uy(rng);
      mapx.at<float>(y, x) = u;
      mapy.at<float>(y, x) = v;
      const size_t i = 2 * (y * c.ow + x);
      table[i] = c.type == 1 ? u / (c.sw - 1) : u;
      table[i + 1] = c.type == 1 ? v / (c.sh - 1) : v;
    }
  cv::Mat want;
  cv::remap(src, want, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_WRAP);

  // One channel count: the destination is cleared and every byte written.
  cv::Mat got(c.oh, c.ow, CV_8UC(c.channels), cv::Scalar::all(0xAB));
  Transform::getImage(src.data, got.data, table.data(), c.sw, c.sh, c.ow, c.oh, c.channels,
                      ksv::MAPTYPE(c.type));
  cv::Mat diff;
  cv::absdiff(got, want, diff);
  double worst;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  EXPECT_LE(worst, 1.0);

  // Two channel counts into a wider destination: the extra channel keeps what it held.
  cv::Mat wide(c.oh, c.ow, CV_8UC(c.channels + 1), cv::Scalar::all(0xAB));
  Transform::getImage(src.data, wide.data, table.data(), c.sw, c.sh, c.ow, c.oh, c.channels, c.channels + 1,
                      ksv::MAPTYPE(c.type));
  std::vector<cv::Mat> planes;
  cv::split(wide, planes);
  cv::Mat extra = planes.back();
  planes.pop_back();
  cv::Mat narrow;
  cv::merge(planes, narrow);
  EXPECT_EQ(cv::countNonZero(extra != 0xAB), 0);
  EXPECT_EQ(cv::norm(narrow, got, cv::NORM_INF), 0);

  // Allocating forms give the same bytes.
  std::unique_ptr<unsigned char[]> alloc(
      Transform::getImage(src.data, table.data(), c.sw, c.sh, c.ow, c.oh, c.channels, ksv::MAPTYPE(c.type)));
  EXPECT_EQ(0, std::memcmp(alloc.get(), got.data, got.total() * got.elemSize()));
  std::unique_ptr<unsigned char[]> alloc2(Transform::getImage(src.data, table.data(), c.sw, c.sh, c.ow, c.oh,
                                                              c.channels, c.channels, ksv::MAPTYPE(c.type)));
  EXPECT_EQ(0, std::memcmp(alloc2.get(), got.data, got.total() * got.elemSize()));
}

// Output heights below, at and just above the band count, and one that leaves a remainder for the
// last band.
INSTANTIATE_TEST_SUITE_P(
    Tables, TransformGetImage,
    testing::Values(RemapCase{64, 32, 40, 1, 3, false, 0}, RemapCase{64, 32, 40, 5, 3, false, 0},
                    RemapCase{64, 32, 40, 6, 1, false, 1}, RemapCase{64, 32, 33, 13, 3, false, 1},
                    RemapCase{96, 48, 120, 77, 3, true, 0}, RemapCase{96, 48, 57, 31, 1, true, 0},
                    RemapCase{128, 64, 101, 59, 3, false, 1}),
    testing::PrintToStringParamName());

TEST(TransformGetImageEdges, RoundingAndMissingSources) {
  // 2 x 1 one-channel picture 254, 255: halfway is 254.5, which rounds up.
  const unsigned char src[] = {254, 255};
  const float table[] = {0.5f, 0, kNaN, 0, 1, kInf};
  unsigned char out[3] = {9, 9, 9};
  Transform::getImage(src, out, table, 2, 1, 3, 1, 1, ksv::MAPTYPE(0));
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 0);  // a table entry with no finite position samples as 0
  EXPECT_EQ(out[2], 0);
}

}  // namespace
