// Motion samples a camera's sensors cannot have measured (finite but huge) must not reach the
// orientation filter, and a filter whose state overflowed anyway must not hand out non-finite
// rotations for the rest of the video.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "GyroStabilizerWrapper.h"
#include "trailer_writer.h"

using ksv::GyroStabilizerWrapper;

namespace {

bool allFinite(const cv::Mat& m) { return cv::checkRange(m); }

struct Damage {
  const char* name;
  int index;  // of the sample damaged
  int field;  // 0-2 acceleration, 3-5 rotation rate
  double value;
  bool kept;  // whether the sample is within the sensors' bounds
};

void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class OutOfBoundsSample : public testing::TestWithParam<Damage> {};

// A camera turning about its vertical axis for two seconds, with one damaged sample in the middle:
// the reader drops it like a lost one, and every later frame still gets the turn the camera made.
TEST_P(OutOfBoundsSample, IsDroppedAndTheRotationStaysTrue) {
  const Damage d = GetParam();
  const std::array<double, 3> rate{0, 0, 0.8};
  auto samples = ksv::test::constantRotationSamples(rate, 2.0, 200, 0, 5000);
  const size_t n = samples.size();
  if (d.field < 3) {
    samples[d.index].acc[d.field] = d.value;
  } else {
    samples[d.index].gyro[d.field - 3] = d.value;
  }
  std::istringstream in(ksv::test::trailerV3(
      {{1, ksv::test::metadataMessage("Kestrova Kite")}, {3, ksv::test::encodeSamples(samples)}}));
  GyroStabilizerWrapper w;
  w.getGyroData(in);
  EXPECT_EQ(w.samples.size(), d.kept ? n : n - 1);
  for (int frame = 1; frame < 60; ++frame) {
    const double t = frame / 30.0;
    const cv::Mat m = w.getPredictDataMat3x3(t);
    ASSERT_TRUE(allFinite(m)) << "frame " << frame << "\n" << m;
    // A kept sample is a real turn the truth here does not know of.
    if (d.kept) continue;
    const std::array<double, 9> truth = ksv::test::constantRotationTruth(rate, t);
    double trace = 0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) trace += m.at<float>(r, c) * truth[3 * r + c];
    const double deg = std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / M_PI;
    EXPECT_LT(deg, 0.5) << "frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Gyro, OutOfBoundsSample,
                         testing::Values(Damage{"rate_1e300", 150, 5, 1e300, false},
                                         Damage{"rate_minus_1e300", 150, 3, -1e300, false},
                                         Damage{"acceleration_1e300", 150, 1, 1e300, false},
                                         Damage{"rate_500_rad_per_s", 150, 4, 500, false},
                                         Damage{"acceleration_5000_g", 150, 2, 5000, false},
                                         // A hard knock: fast, yet something a sensor reports.
                                         Damage{"rate_30_rad_per_s_kept", 150, 5, 30, true}),
                         [](const testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

// A sample that got past the reader (the samples are the wrapper's public data) and overflows the
// filter: the wrapper restarts the filter instead of handing out non-finite rotations, and a camera
// at rest is seen at rest again.
TEST(FilterState, NonFiniteStateRestartsTheFilter) {
  const auto rest = ksv::test::constantRotationSamples({0, 0, 0}, 2.0, 200, 0, 0);
  std::istringstream in(ksv::test::trailerV3(
      {{1, ksv::test::metadataMessage("Kestrova Kite")}, {3, ksv::test::encodeSamples(rest)}}));
  GyroStabilizerWrapper w;
  w.getGyroData(in);
  ASSERT_FALSE(w.samples.empty());
  w.samples[100].rotationRate.set(1e300, -1e300, 1e300);
  for (int frame = 1; frame < 60; ++frame) {
    const cv::Mat m = w.getPredictDataMat3x3(frame / 30.0);
    ASSERT_TRUE(allFinite(m)) << "frame " << frame << "\n" << m;
    if (frame > 30) {
      EXPECT_LT(cv::norm(m, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF), 0.05) << "frame " << frame;
    }
  }
}

}  // namespace
