// Limited- and full-range YUV input: a camera clip encoded both ways through the whole export (the
// conversion stage alone is in colour_conversion_test.cpp).
#include <gtest/gtest.h>

#include "video_clip_fixture.h"

using namespace ksv::test;

namespace {

// The same camera frames encoded limited range and full range (this FFmpeg's H.264 decoder gives
// a full-range stream as yuvj420p; a frame that only states the range is covered by the conversion
// test): the two exports come equally close to the scene, at the same levels.
TEST(ColourRangeJob, FullRangeInputComesOutLikeLimitedRange) {
  TempDir dir;
  const int width = 480, height = 240;
  const cv::Mat truth = renderTruth(Scene::procedural(), width, height);
  double psnr[2] = {0, 0};
  cv::Scalar level[2];
  for (int full = 0; full < 2; ++full) {
    SCOPED_TRACE(full ? "full range" : "limited range");
    ClipSpec clip;
    clip.width = width;
    clip.height = height;
    clip.seconds = 0.1;
    clip.audio.clear();
    if (full) clip.extraArgs = "-vf scale=out_range=full -color_range pc";
    const std::string input = dir.file(full ? "full.mp4" : "limited.mp4");
    ASSERT_EQ("", makeCameraClip(clip, input));
    if (full) {
      ASSERT_EQ("pc", probeStream(input, "v:0", "color_range"));
    }
    VideoJob job;
    job.input = input;
    job.output = dir.file(full ? "out-full.mp4" : "out-limited.mp4");
    job.outWidth = width;
    job.outHeight = height;
    job.offset = cameraForSize(width, height).offset();
    job.cutTo = 10;
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    std::string error;
    const cv::Mat frame = decodeVideoFrame(dir, job.output, 1, &error);
    ASSERT_EQ("", error);
    ASSERT_FALSE(frame.empty());
    psnr[full] = psnrAwayFromPoles(frame, truth, 30);
    level[full] = cv::mean(frame);
  }
  EXPECT_GE(psnr[0], 20.0);
  EXPECT_NEAR(psnr[0], psnr[1], 0.5);
  // Read as limited range, full-range samples come out with 1.16 times the contrast: some 15 levels
  // apart at these means. The two encodings themselves differ by up to about 1.5 (more with the
  // encoder's threads on fewer cores).
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(level[0][ch], level[1][ch], 3.0) << "channel " << ch;
}

}  // namespace
