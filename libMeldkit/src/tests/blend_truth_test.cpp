// Frames rendered by the scene generator (run as a program) from a smooth scene blend back to the
// generator's truth panorama, on the CPU and with OpenCL, for every blender type and colour mode.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "BlenderWrapper.h"
#include "meldkit_test_support.h"

namespace {

using meldkit_test::panoramaDirection;

constexpr double kPi = 3.14159265358979323846;
// Lens 0 and lens 1 slightly turned, each circle inside its half of a 640 x 320 frame.
const char* const kOffset =
    "2_150.000_160.000_158.000_2.000_-3.000_1.500_149.000_481.000_161.000_-1.000_2.500_-2.000_640_320_260";
constexpr int kOutW = 512, kOutH = 256;

// The generator's scene at a direction: its truth panorama, sampled where the direction falls.
class SmoothScene {
 public:
  static SmoothScene& get() {
    static SmoothScene scene;
    return scene;
  }
  const cv::Mat& fisheye() const { return scene_.dualFisheye; }
  cv::Vec3d colour(const cv::Vec3d& dir) const { return meldkit_test::truthColour(scene_.truth, dir); }

 private:
  SmoothScene() : scene_(meldkit_test::generateSmoothScene(dir_, kOffset, 1025, 513)) {}
  meldkit_test::TempFolder dir_;
  meldkit_test::GeneratedScene scene_;
};

// The frame in the caller's byte order (the generator's BGR order is kept: the library keeps the
// colour bytes as it finds them), with alpha 255 for the RGBA modes.
std::vector<unsigned char> frameBytes(const cv::Mat& bgr, int channels) {
  std::vector<unsigned char> out(bgr.total() * channels);
  for (size_t i = 0; i < bgr.total(); ++i) {
    const cv::Vec3b p = bgr.at<cv::Vec3b>(static_cast<int>(i));
    for (int k = 0; k < 3; ++k) out[i * channels + k] = p[k];
    if (channels == 4) out[i * channels + 3] = 255;
  }
  return out;
}

// The direction whose scene colour an output pixel should show, or false where the type shows no
// scene (lens 0 at 200 degrees covers only part of the sphere).
bool expectedDirection(int type, int x, int y, cv::Vec3d* dir) {
  switch (type) {
    case 1:
      *dir = panoramaDirection(x, y, kOutW, kOutH);
      return true;
    case 2: {
      // Lens 0 without the half turn: the panorama comes out turned by 180 degrees about the pole.
      const cv::Vec3d v = panoramaDirection(x, y, kOutW, kOutH);
      *dir = cv::Vec3d(-v[0], -v[1], v[2]);
      // Stay clear of the 100-degree edge of the view (lens 0 looks along -x here).
      return std::acos(-v[0]) < 95 * kPi / 180;
    }
    case 3: {
      const double lon = 2 * kPi - x * 2 * kPi / kOutW;
      *dir = cv::normalize(cv::Vec3d(std::cos(lon), std::sin(lon), (kOutH * 0.5 - y) / (kOutW / (2 * kPi))));
      return true;
    }
    default: {
      const int upper = kOutH / 2;
      const cv::Vec3d v =
          y < upper ? panoramaDirection(x, y, kOutW, upper) : panoramaDirection(x, y - upper, kOutW, upper);
      *dir = y < upper ? cv::Vec3d(-v[0], -v[1], v[2]) : v;
      // Each half sees one lens, whose axis is at -x of that half. The lens polynomial is flat near
      // the rim (110 degrees lies 2 pixels inside it here), so keep to 100 degrees about the axis.
      return std::acos(-v[0]) < 100 * kPi / 180;
    }
  }
}

struct BlendCase {
  bool openCL;
  int mode;
};

void PrintTo(const BlendCase& c, std::ostream* os) {
  *os << (c.openCL ? "OpenCL" : "CPU") << ", mode " << c.mode;
}

class BlendToTruth : public testing::TestWithParam<BlendCase> {};

TEST_P(BlendToTruth, EveryTypeMatchesTheTruthPanorama) {
  const BlendCase c = GetParam();
  const SmoothScene& scene = SmoothScene::get();
  const int inChannels = c.mode == 2 || c.mode == 4 ? 4 : 3;
  const int outChannels = c.mode == 2 || c.mode == 3 ? 4 : 3;
  std::vector<unsigned char> input = frameBytes(scene.fisheye(), inChannels);

  // One wrapper for all four types: a type that samples other maps makes the blender rebuild them.
  CBlenderWrapper wrapper;
  ASSERT_TRUE(meldkit_test::prepareWrapper(wrapper, c.openCL, c.mode));
  for (int type : {1, 2, 4, 3, 1}) {
    SCOPED_TRACE(testing::Message() << "type " << type << " mode " << c.mode
                                    << (c.openCL ? " OpenCL" : " CPU"));
    std::vector<unsigned char> output(static_cast<size_t>(kOutW) * kOutH * outChannels, 77);
    _BlenderParams params;
    params.inWidth = scene.fisheye().cols;
    params.inHeight = scene.fisheye().rows;
    params.outWidth = kOutW;
    params.outHeight = kOutH;
    params.input = input.data();
    params.output = output.data();
    params.offset = kOffset;
    ASSERT_TRUE(wrapper.runImageBlender(params, static_cast<CBlenderWrapper::BLENDER_TYPE>(type)));

    double worst = 0, sum = 0;
    int compared = 0;
    for (int y = 0; y < kOutH; ++y)
      for (int x = 0; x < kOutW; ++x) {
        cv::Vec3d dir;
        if (!expectedDirection(type, x, y, &dir)) continue;
        const cv::Vec3d truth = scene.colour(dir);
        const unsigned char* p = &output[(static_cast<size_t>(y) * kOutW + x) * outChannels];
        for (int k = 0; k < 3; ++k) {
          const double d = std::fabs(p[k] - truth[k]);
          worst = std::max(worst, d);
          sum += d;
        }
        if (outChannels == 4) {
          ASSERT_EQ(p[3], 255) << "at " << x << ", " << y;
        }
        ++compared;
      }
    EXPECT_GT(compared, kOutW * kOutH / 3);
    EXPECT_LE(worst, 4.0);
    EXPECT_LT(sum / (3.0 * compared), 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BlendToTruth,
                         testing::Values(BlendCase{false, 1}, BlendCase{false, 2}, BlendCase{false, 3},
                                         BlendCase{false, 4}, BlendCase{true, 1}, BlendCase{true, 2},
                                         BlendCase{true, 3}, BlendCase{true, 4}),
                         [](const testing::TestParamInfo<BlendCase>& i) {
                           return std::string(i.param.openCL ? "OpenCL" : "CPU") + "_mode" +
                                  std::to_string(i.param.mode);
                         });

}  // namespace
