// A stabilised export whose trailer holds one impossible motion sample (finite, far beyond any
// gyro's range): the sample is dropped and every frame still shows the scene.
#include <gtest/gtest.h>

#include "trailer_writer.h"
#include "video_clip_fixture.h"

using namespace ksv::test;

namespace {

TEST(MotionBoundsJob, OneHugeSampleLeavesTheStabilisedPictureWhole) {
  const int width = 480, height = 240;
  TempDir dir;
  ClipSpec clip;
  clip.width = width;
  clip.height = height;
  clip.seconds = 0.3;
  clip.audio.clear();
  VideoJob job;
  job.input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, job.input));
  // A camera at rest, and in the middle of the frames one sample of 1e300 rad/s.
  auto samples = constantRotationSamples({0, 0, 0}, 1.0, 200, 0, 0);
  samples[20].gyro[2] = 1e300;
  ASSERT_TRUE(appendToFile(job.input,
                           trailerV3({{1, metadataMessage("Kestrova Kite")}, {3, encodeSamples(samples)}})));
  job.output = dir.file("out.mp4");
  job.outWidth = width;
  job.outHeight = height;
  job.offset = cameraForSize(width, height).offset();
  job.cutTo = 10;
  job.applyStabilizer = true;
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  const cv::Mat truth = renderTruth(Scene::procedural(), width, height);
  for (int index : {1, 8}) {
    SCOPED_TRACE("frame " + std::to_string(index));
    std::string error;
    const cv::Mat frame = decodeVideoFrame(dir, job.output, index, &error);
    ASSERT_EQ("", error);
    ASSERT_FALSE(frame.empty());
    EXPECT_GE(psnrAwayFromPoles(frame, truth, 30), 20.0);
  }
}

}  // namespace
