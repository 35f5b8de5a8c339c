// A stabilised export whose trailer holds one impossible motion sample (finite, far beyond any
// gyro's range): the sample is dropped, and every frame, before and after it, shows the scene
// where it was at the start.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "trailer_writer.h"
#include "video_clip_fixture.h"

using namespace ksv::test;

namespace {

// The camera turns, so that a filter that took the sample and had to start again from the samples
// after it would hold the picture where the camera looked then: a third of a radian off.
TEST(MotionBoundsJob, OneHugeSampleLeavesTheStabilisedPictureWhole) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kRate = 1.0;  // rad/s about the vertical axis
  constexpr int kFps = 30;
  const int width = 480, height = 240;
  TempDir dir;
  ClipSpec clip;
  clip.width = width;
  clip.height = height;
  clip.fps = kFps;
  clip.seconds = 0.8;
  clip.audio.clear();
  // The scene as the turning camera sees it: the panorama moved by the turn so far, with the sign
  // the stabiliser takes back.
  const cv::Mat pano = renderTruth(Scene::procedural(), 1024, 512);
  const CameraModel camera = cameraForSize(width, height);
  clip.frame = [&](int k) {
    const double dx = kRate * k / kFps / (2 * kPi) * (pano.cols - 1);
    cv::Mat moved;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, 0);
    cv::warpAffine(pano, moved, shift, pano.size(), cv::INTER_LINEAR, cv::BORDER_WRAP);
    return renderDualFisheye(Scene::panorama(moved), camera);
  };
  VideoJob job;
  job.input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, job.input));
  // The trailer says so, and at a third of a second one sample says 1e300 rad/s.
  const double hz = 200;
  auto samples = constantRotationSamples({0, 0, kRate}, 1.0, hz, 0, 0);
  const double damagedAt = 1.0 / 3;
  samples[static_cast<size_t>(damagedAt * hz)].gyro[2] = 1e300;
  ASSERT_TRUE(appendToFile(job.input,
                           trailerV3({{1, metadataMessage("Kestrova Kite")}, {3, encodeSamples(samples)}})));
  job.output = dir.file("out.mp4");
  job.outWidth = width;
  job.outHeight = height;
  job.offset = camera.offset();
  job.cutTo = 10;
  job.applyStabilizer = true;
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  const cv::Mat truth = renderTruth(Scene::procedural(), width, height);
  // The turn the camera made by the damaged sample, in output pixels.
  const double turnThen = kRate * damagedAt / (2 * kPi) * width;
  for (int index : {1, 8, 16, 22}) {
    SCOPED_TRACE("frame " + std::to_string(index));
    std::string error;
    const cv::Mat frame = decodeVideoFrame(dir, job.output, index, &error);
    ASSERT_EQ("", error);
    ASSERT_FALSE(frame.empty());
    EXPECT_GE(psnrAwayFromPoles(frame, truth, 30), 20.0);
    EXPECT_LT(std::abs(longitudeShift(truth, frame)), turnThen / 4) << "a turn then is " << turnThen << " px";
  }
}

}  // namespace
