// Known camera motion, written into a video's trailer by the independent writer, must come back out
// of the wrapper as the true rotation at each frame time.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "GyroStabilizerWrapper.h"
#include "capturemodel.h"
#include "temp_dir.h"
#include "trailer_writer.h"

using ksv::GyroStabilizerWrapper;

namespace {

// The trace of m times truth transposed is the sum of elementwise products; it equals 1 + 2 cos of
// the angle, and the clamp keeps acos defined when float rounding pushes past 1. Equal matrices
// give trace 3, hence 0 degrees.
double angleBetweenDeg(const cv::Mat& m, const std::array<double, 9>& truth) {
  // Angle of m * truth^T.
  double trace = 0;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) trace += m.at<float>(r, k) * truth[3 * r + k];
  return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / M_PI;
}

// Cases pair gyroType 0 with "Kestrova Kite", 2 with "wisp" and 1 with "brio", the conventions
// gyroTypeOf chooses for those camera words, so the reader undoes the axes the writer applied.
struct Motion {
  const char* name;
  std::array<double, 3> rate;  // aligned axes, rad/s
  int gyroType;
  const char* camera;
  double gyroNoise, accNoise, toleranceDeg;
};

void PrintTo(const Motion& c, std::ostream* os) { *os << c.name; }

class KnownMotion : public testing::TestWithParam<Motion> {};

TEST_P(KnownMotion, SmoothedRotationFollowsTheTruth) {
  const Motion m = GetParam();
  ksv::test::TempDir dir;
  const std::string clip = dir.file("clip.mp4");
  // 10000 filler bytes come before the trailer, so the reader has to find the trailer at the
  // file's end and not at its start.
  ASSERT_TRUE(ksv::test::appendToFile(clip, std::string(10000, 'v')));
  const auto samples =
      ksv::test::constantRotationSamples(m.rate, 4.0, 500, m.gyroType, 77000, m.gyroNoise, m.accNoise);
  ASSERT_TRUE(ksv::test::appendToFile(clip, ksv::test::trailerV3({{1, ksv::test::metadataMessage(m.camera)},
                                                                  {3, ksv::test::encodeSamples(samples)}})));

  CaptureModel model;
  model.input.path = QString::fromStdString(clip);
  GyroStabilizerWrapper w;
  w.getGyroData(model);
  // No generated sample exceeds the reader's bounds, so every one must survive.
  ASSERT_EQ(w.samples.size(), samples.size());
  double worst = 0;
  // Frames 1 to 119 at 30 fps reach t = 3.97 s, inside the 4 s of samples.
  for (int frame = 1; frame < 120; ++frame) {
    const double t = frame / 30.0;
    worst = std::max(worst,
                     angleBetweenDeg(w.getPredictDataMat3x3(t), ksv::test::constantRotationTruth(m.rate, t)));
  }
  EXPECT_LT(worst, m.toleranceDeg);
}

INSTANTIATE_TEST_SUITE_P(
    Gyro, KnownMotion,
    testing::Values(Motion{"rest", {0, 0, 0}, 0, "Kestrova Kite", 0, 0, 0.01},
                    Motion{"yaw", {0, 0, 0.8}, 0, "Kestrova Kite", 0, 0, 0.1},
                    Motion{"tilt", {0.5, 0, 0}, 0, "Kestrova Kite", 0, 0, 0.1},
                    Motion{"tilted axis, wisp axes", {0.3, -0.2, 0.4}, 2, "wisp", 0, 0, 0.1},
                    Motion{"yaw with noise", {0, 0, 0.8}, 0, "Kestrova Kite", 0.01, 0.01, 0.3},
                    Motion{"tilt with noise, brio axes", {0.5, 0, 0}, 1, "brio", 0.01, 0.01, 0.3}),
    [](const testing::TestParamInfo<Motion>& info) {
      std::string n = info.param.name;
      // Non-alphanumerics become underscores, so "tilted axis, wisp axes" yields the valid test
      // name tilted_axis__wisp_axes.
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Wrapper, FeedsSamplesUpToTheFrameAndOneAhead) {
  std::vector<ksv::test::TrailerSample> s(4);
  for (int i = 0; i < 4; ++i) {
    // The first stamp, 100 ms, is the time base, so the samples lie at 0, 0.001, 0.002 and 0.003
    // s.
    s[i].stampMs = 100 + i;
    s[i].acc = {0, -1, 0};
  }
  std::istringstream in(ksv::test::trailerV3({{3, ksv::test::encodeSamples(s)}}));
  GyroStabilizerWrapper w;
  w.getGyroData(in);
  ASSERT_EQ(w.samples.size(), 4u);
  // Samples 0 and 1 are at or before t, and one more is fed ahead, so nextIndex becomes 3.
  w.getPredictDataMat3x3(0.0015);
  EXPECT_EQ(w.nextIndex, 3u);
  // Sample 3 at 0.003 s is after t, so only the one-ahead feed runs, which makes 4.
  w.getPredictDataMat3x3(0.0015);
  EXPECT_EQ(w.nextIndex, 4u);

  GyroStabilizerWrapper early;
  std::istringstream again(ksv::test::trailerV3({{3, ksv::test::encodeSamples(s)}}));
  early.getGyroData(again);
  // No sample is at or before -1, yet one is still fed ahead.
  early.getPredictDataMat3x3(-1);
  EXPECT_EQ(early.nextIndex, 1u);
}

TEST(Wrapper, MatrixForms) {
  // At rest and level the filter reports the identity, and the renderer's form is the identity
  // too: a camera at rest is drawn as it was recorded.
  std::istringstream in(ksv::test::trailerV3(
      {{1, ksv::test::metadataMessage("Kestrova Kite")},
       {3, ksv::test::encodeSamples(ksv::test::constantRotationSamples({0, 0, 0}, 0.1, 500, 0, 0))}}));
  GyroStabilizerWrapper w;
  w.getGyroData(in);
  const QMatrix4x4 m = w.getPredictDataMat4x4(0.05);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(m(i, j), i == j ? 1 : 0, 1e-6) << i << "," << j;

  // Turned a quarter round about x (0.5 rad/s for pi s): the filter's rotation is the trailer's
  // truth exp(-pi/2 [x]) = [[1,0,0],[0,0,1],[0,-1,0]], and the renderer's form takes it with a
  // half turn about z on both sides, which changes the sign of the elements that couple z with y.
  std::istringstream turning(ksv::test::trailerV3(
      {{1, ksv::test::metadataMessage("Kestrova Kite")},
       {3, ksv::test::encodeSamples(ksv::test::constantRotationSamples({0.5, 0, 0}, 4.0, 500, 0, 0))}}));
  GyroStabilizerWrapper tilted;
  tilted.getGyroData(turning);
  const QMatrix4x4 t = tilted.getPredictDataMat4x4(M_PI);
  const float quarter[4][4] = {{1, 0, 0, 0}, {0, 0, -1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(t(i, j), quarter[i][j], 0.005) << i << "," << j;

  CaptureModel model;
  cv::Mat R = GyroStabilizerWrapper::calcRotationMat3x3(model);
  // A default model carries no pre-rotation, so the result is exactly the identity.
  EXPECT_EQ(cv::norm(R, cv::Mat::eye(3, 3, CV_32F)), 0);
  model.model.preRotation = QQuaternion(std::sqrt(0.5f), 0, 0, std::sqrt(0.5f));  // 90 degrees about z
  R = GyroStabilizerWrapper::calcRotationMat3x3(model);
  // The expected matrix is the transpose of the active quarter turn about z, whose rows are
  // (0,-1,0), (1,0,0), (0,0,1).
  const float turn[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(R.at<float>(i / 3, i % 3), turn[i], 1e-6) << i;
}

TEST(Wrapper, TheTrailerToolAppendsToAFile) {
  ksv::test::TempDir dir;
  const std::string clip = dir.file("clip.mp4");
  ASSERT_TRUE(ksv::test::appendToFile(clip, "not really a video"));
  ASSERT_EQ(ksv::test::runCommand(ksv::test::buildDir() + "/tools/gyro-trailer " + clip +
                                  " --version 2 --camera wisp --rate 0,0,1 --seconds 1 --hz 100"),
            0);
  CaptureModel model;
  model.input.path = QString::fromStdString(clip);
  GyroStabilizerWrapper w;
  w.getGyroData(model);
  // 101 is 1 s times 100 Hz, plus one; the version-2 path must also pick out the camera word after
  // the second marker.
  EXPECT_EQ(w.samples.size(), 101u);
  EXPECT_EQ(w.cameraWord, "wisp");
}

TEST(Wrapper, TheTrailerToolRefusesWhatItCannotWrite) {
  ksv::test::TempDir dir;
  const std::string clip = dir.file("clip.mp4");
  const std::string video = "not really a video";
  ASSERT_TRUE(ksv::test::appendToFile(clip, video));
  // An unsupported version, a missing value, a zero rate and an unknown option must each end with
  // status 2 and leave the file's size unchanged.
  for (const char* args : {" --version 4", " --seconds 1 --hz", " --hz 0", " --bogus 1"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(ksv::test::runCommand(ksv::test::buildDir() + "/tools/gyro-trailer " + clip + args), 2);
    EXPECT_EQ(std::filesystem::file_size(clip), video.size()) << "nothing is appended";
  }
}

}  // namespace
