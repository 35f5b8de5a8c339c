// 120 fps slow-motion jobs on a small recording: the render road draws the slow-motion panorama
// with the job's output model, the picture stays in step with the sound after a cut, and made
// frames are real in-between pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

#include "video_clip_fixture.h"

using namespace ksv::test;

namespace {

constexpr int kWidth = 480;  // the recording is kWidth x kWidth / 4, the panorama kWidth x kWidth / 2
constexpr double kShiftPerFrame = 4.0;  // panorama pixels the scene turns per recorded frame

const cv::Mat& basePanorama() {
  static const cv::Mat p = renderTruth(Scene::procedural(), kWidth, kWidth / 2);
  return p;
}

// The scene the camera sees at recorded frame time k (a fraction for times between frames).
cv::Mat sceneAt(double k) {
  cv::Mat moved;
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, kShiftPerFrame * k, 0, 1, 0);
  cv::warpAffine(basePanorama(), moved, shift, basePanorama().size(), cv::INTER_LINEAR, cv::BORDER_WRAP);
  return moved;
}

// The rows the cut-off circles of the 120 fps sensor see whole: the horizon to 45 degrees below.
cv::Range rowsInView(int rows) { return cv::Range(rows / 2 + rows / 36, rows * 3 / 4); }

double psnrInView(const cv::Mat& a, const cv::Mat& b) {
  const cv::Range rows = rowsInView(a.rows);
  return cv::PSNR(a.rowRange(rows), b.rowRange(rows));
}

ClipSpec recordingSpec(int frames) {
  ClipSpec clip;
  clip.width = kWidth;
  clip.height = kWidth / 4;
  clip.fps = 120;
  clip.seconds = double(frames) / 120;
  clip.gop = 60;
  return clip;
}

// A recording of a scene turning by kShiftPerFrame per frame.
std::string makeTurningRecording(const std::string& path, int frames) {
  ClipSpec clip = recordingSpec(frames);
  clip.audio.clear();
  const CameraModel camera = camera120fps(kWidth, kWidth / 2);
  clip.frame = [camera](int k) { return renderDualFisheye(Scene::panorama(sceneAt(k)), camera); };
  return makeCameraClip(clip, path);
}

VideoJob slowMotionJob(const TempDir& dir, const std::string& input, const std::string& name) {
  VideoJob job;
  job.input = input;
  job.output = dir.file(name + ".mp4");
  job.outWidth = kWidth;
  job.outHeight = kWidth / 2;
  job.offset = cameraForSize(kWidth, kWidth / 2).offset();
  job.subType = "120fps";
  job.playRate = "1";
  job.cutTo = 10;
  return job;
}

std::string stereoSideData(const std::string& path) {
  const std::string streams = ffprobe("-select_streams v:0 -show_streams '" + path + "'");
  if (streams.find("side_data_type=Stereo 3D") == std::string::npos) return "";
  const size_t at = streams.find("\ntype=", streams.find("side_data_type=Stereo 3D"));
  return at == std::string::npos ? "" : streams.substr(at + 6, streams.find('\n', at + 6) - at - 6);
}

// The render road (no optical flow) draws the slow-motion panorama with the job's output model:
// the plane model shows the scene, the sphere model a view of it, the stereo models the panorama
// for each eye under their own tag.
TEST(SlowMotionRenderRoad, DrawsThePanoramaWithTheOutputModel) {
  constexpr int kFrames = 12;
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeTurningRecording(input, kFrames));

  struct Case {
    const char* name;
    std::string type;
    const char* stereo;  // the Stereo 3D side data's type
  };
  const Case cases[] = {{"plane", "plane", "2D"},
                        {"sphere", "sphere", ""},
                        {"stereo_tb", "stereo_tb", "top and bottom"},
                        {"stereo_sbs", "stereo_sbs", "side by side"}};
  const int last = kFrames - 1;
  const cv::Mat truth = sceneAt(last);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoJob job = slowMotionJob(dir, input, c.name);
    job.type = c.type;
    job.useOpticalFlow = false;
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    EXPECT_EQ(c.stereo, stereoSideData(job.output));
    const std::vector<cv::Mat> frames = decodeAll(job.output, kWidth, kWidth / 2);
    ASSERT_EQ(static_cast<size_t>(kFrames), frames.size());
    const cv::Mat& f = frames[last];
    if (c.type == "plane") {
      EXPECT_GE(psnrInView(f, truth), 26.0);
    } else if (c.type == "sphere") {
      // A perspective view of the scene, not the panorama itself, and not empty.
      EXPECT_LT(psnrInView(f, truth), 18.0);
      EXPECT_GT(cv::mean(f)[1], 20.0);
    } else {
      // Each eye holds the whole panorama at half the output's height (or width).
      const bool tb = c.type == "stereo_tb";
      const cv::Rect first = tb ? cv::Rect(0, 0, kWidth, kWidth / 4) : cv::Rect(0, 0, kWidth / 2, kWidth / 2);
      const cv::Rect second =
          tb ? cv::Rect(0, kWidth / 4, kWidth, kWidth / 4) : cv::Rect(kWidth / 2, 0, kWidth / 2, kWidth / 2);
      EXPECT_GE(cv::PSNR(f(first), f(second)), 35.0);
      cv::Mat eyeTruth;
      cv::resize(truth, eyeTruth, first.size(), 0, 0, cv::INTER_AREA);
      EXPECT_GE(psnrInView(f(first).clone(), eyeTruth), 24.0);
    }
  }
}

// The slow-motion stage stitches a 120 fps clip turned by the camera's motion only: a job's
// pre-rotation (30 degrees about z) turns neither road's panorama.
TEST(SlowMotionRoads, APreRotationTurnsNeitherRoad) {
  constexpr int kFrames = 6;
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeTurningRecording(input, kFrames));
  const cv::Mat truth = sceneAt(kFrames - 1);
  for (bool useOpticalFlow : {true, false}) {
    SCOPED_TRACE(useOpticalFlow ? "optical flow" : "render");
    VideoJob job = slowMotionJob(dir, input, useOpticalFlow ? "flow" : "render");
    job.useOpticalFlow = useOpticalFlow;
    job.preRotation = {0.965926, 0, 0, 0.258819};
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    const std::vector<cv::Mat> frames = decodeAll(job.output, kWidth, kWidth / 2);
    ASSERT_EQ(static_cast<size_t>(kFrames), frames.size());
    EXPECT_GE(psnrInView(frames.back(), truth), 26.0);
  }
}

// A beep and a flash recorded together at 0.45 s, and a cut that starts between key frames (every
// 0.5 s): the copied sound starts at the key frame before the cut, and the picture keeps step with
// it, within one output frame, at the play rate that keeps the sound's time.
TEST(SlowMotionSync, BeepAndFlashStayTogetherAfterACut) {
  constexpr int kFrames = 72;
  TempDir dir;
  ClipSpec clip = recordingSpec(kFrames);
  clip.audio = "aevalsrc=if(between(t\\,0.45\\,0.55)\\,0.8*sin(2*PI*1000*t)\\,0)";
  const cv::Mat still = renderDualFisheye(Scene::procedural(), camera120fps(kWidth, kWidth / 2));
  const cv::Mat white(still.size(), CV_8UC3, cv::Scalar::all(255));
  clip.frame = [&](int k) { return k == 54 ? white : still; };
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, input));
  ASSERT_NEAR(0.45, beepTime(input, 0.02), 0.01);
  ASSERT_NEAR(0.45, flashTime(input), 0.01);
  // Without the cut the two were in step already; from 0.3 s the reading starts 0.3 s early.
  for (double cut : {0.3}) {
    SCOPED_TRACE("cut from " + std::to_string(cut));
    VideoJob job = slowMotionJob(dir, input, "cut" + std::to_string(int(cut * 10)));
    job.cutFrom = cut;
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    expectBeepWithFlash(job.output, 0.02, 1.0 / 120);
  }
}

// Play rate "0.125" makes a frame between every two recorded ones: each made frame is nearer the
// scene at its own time than the recorded frames on either side of it (a copy would tie).
TEST(SlowMotionInterpolation, MadeFramesLieBetweenTheirNeighbours) {
  constexpr int kFrames = 8;
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeTurningRecording(input, kFrames));
  VideoJob job = slowMotionJob(dir, input, "eighth");
  job.playRate = "0.125";
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  const std::vector<cv::Mat> frames = decodeAll(job.output, kWidth, kWidth / 2);
  ASSERT_EQ(static_cast<size_t>(2 * kFrames - 1), frames.size());
  // Output frame 2k is recorded frame k; 2k - 1 is made for recorded time k - 0.5.
  for (int k = 1; k < kFrames; ++k) {
    SCOPED_TRACE("made frame " + std::to_string(2 * k - 1));
    const cv::Mat truth = sceneAt(k - 0.5);
    const double made = psnrInView(frames[2 * k - 1], truth);
    const double before = psnrInView(frames[2 * k - 2], truth);
    const double after = psnrInView(frames[2 * k], truth);
    EXPECT_GT(made, before + 0.5);
    EXPECT_GT(made, after + 0.5);
  }
}

}  // namespace
