// 120 fps slow-motion video jobs end to end: a camera's 120 fps recording made with the test-scene
// generator and the ffmpeg tool, run through the meridex program at each play rate, and read back
// with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "video_clip_fixture.h"

using namespace ksv::test;

namespace {

constexpr int kWidth = 1536;  // the recording is kWidth x kWidth / 4, the panorama kWidth x kWidth / 2
// Half a second: every play rate's grid, a refilled gap and a cut show in 60 frames as in 120.
constexpr int kFrames = 60;
constexpr double kShiftPerFrame = 2.0;  // panorama pixels the scene turns per recorded frame

// The camera in its normal sensor mode, as a job's offset describes it.
CameraModel normalCamera() { return cameraForSize(kWidth, kWidth / 2); }

CameraModel camera120fps() { return ksv::test::camera120fps(kWidth, kWidth / 2); }

// The scene the camera sees at recorded frame time k (a fraction for times between frames).
cv::Mat sceneAt(const cv::Mat& pano, double k) {
  cv::Mat moved;
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, kShiftPerFrame * k, 0, 1, 0);
  cv::warpAffine(pano, moved, shift, pano.size(), cv::INTER_LINEAR, cv::BORDER_WRAP);
  return moved;
}

const cv::Mat& basePanorama() {
  static const cv::Mat p = renderTruth(Scene::procedural(), kWidth, kWidth / 2);
  return p;
}

// The recording: kFrames frames at 120 fps of a scene turning by kShiftPerFrame per frame.
std::string makeRecording(const std::string& path, const std::string& extraArgs = "") {
  ClipSpec clip;
  clip.width = kWidth;
  clip.height = kWidth / 4;
  clip.fps = 120;
  clip.seconds = double(kFrames) / 120;
  clip.gop = 30;
  clip.extraArgs = extraArgs;
  const CameraModel camera = camera120fps();
  clip.frame = [camera](int k) {
    return renderDualFisheye(Scene::panorama(sceneAt(basePanorama(), k)), camera);
  };
  return makeCameraClip(clip, path);
}

// Presentation times of the video packets in seconds, in presentation order.
std::vector<double> videoPacketTimes(const std::string& path) {
  std::vector<double> times;
  for (const std::string& line :
       splitLines(ffprobe("-select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" + path + "'"))) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  std::sort(times.begin(), times.end());
  return times;
}

// The rows of the panorama that the cut-off circles of the 120 fps sensor still see well: from the
// horizon down to 45 degrees below it, where both lenses' pictures are whole.
double psnrInView(const cv::Mat& a, const cv::Mat& b) {
  const cv::Range rows(a.rows / 2 + a.rows / 36, a.rows * 3 / 4);
  return cv::PSNR(a.rowRange(rows), b.rowRange(rows));
}

VideoJob slowMotionJob(const TempDir& dir, const std::string& input, const std::string& rate) {
  VideoJob job;
  job.input = input;
  job.output = dir.file("out-" + rate + ".mp4");
  job.outWidth = kWidth;
  job.outHeight = kWidth / 2;
  job.offset = normalCamera().offset();
  job.subType = "120fps";
  job.playRate = rate;
  job.cutTo = 10;
  return job;
}

struct RateCase {
  const char* rate;
  int frames;
  double stepMs;     // the output's frame spacing
  bool extraFrames;  // every recorded frame after the first is preceded by an interpolated one
};

// Mbit/s in the job file, the same at every play rate: what the pictures need at 120 fps (8 gives
// about 28 dB there). A rate scaled by the play rate on top of the encoder's own budgeting would be
// 2 to 8 times this.
constexpr double kJobBitrate = 24;

// The four play rates: the output's frame count and time grid, its pictures against the scene at
// the recorded time each stands for, its bit rate against the job's, and the audio untouched.
TEST(SlowMotionJob, RetimesTheRecordingAtEachPlayRate) {
  const RateCase cases[] = {
      {"1", kFrames, 1000.0 / 120, false},
      {"0.5", kFrames, 1000.0 / 60, false},
      {"0.25", kFrames, 1000.0 / 30, false},
      {"0.125", 2 * kFrames - 1, 1000.0 / 30, true},
  };
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeRecording(input));
  const double audioIn = std::stod(probeStream(input, "a:0", "duration"));
  for (const RateCase& c : cases) {
    SCOPED_TRACE(std::string("play rate ") + c.rate);
    VideoJob job = slowMotionJob(dir, input, c.rate);
    job.bitrate = kJobBitrate;
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;

    EXPECT_EQ(std::to_string(c.frames), probeStream(job.output, "v:0", "nb_read_frames"));
    const std::vector<double> times = videoPacketTimes(job.output);
    ASSERT_EQ(static_cast<size_t>(c.frames), times.size());
    for (size_t i = 1; i < times.size(); ++i) {
      // The grid counts whole milliseconds.
      EXPECT_NEAR(c.stepMs, (times[i] - times[i - 1]) * 1000, 1.01) << "packet " << i;
    }
    EXPECT_NEAR(c.stepMs * (c.frames - 1), (times.back() - times.front()) * 1000, 1.0);
    EXPECT_NEAR(audioIn, std::stod(probeStream(job.output, "a:0", "duration")), 0.03);

    // The file's bit rate over the whole stream is the job's at every play rate.
    const double measured = std::stod(probeStream(job.output, "v:0", "bit_rate")) / 1e6;
    EXPECT_NEAR(kJobBitrate, measured, 0.2 * kJobBitrate);

    const std::vector<cv::Mat> frames = decodeAll(job.output, kWidth, kWidth / 2);
    ASSERT_EQ(static_cast<size_t>(c.frames), frames.size());
    for (int i : {0, 1, 2, 37, c.frames - 2, c.frames - 1}) {
      const double recorded = c.extraFrames ? i / 2.0 : i;
      const double psnr = psnrInView(frames[i], sceneAt(basePanorama(), recorded));
      // A made frame in the middle of two recorded ones is an estimate; it is held to less. (One
      // recorded frame off gives about 23 dB, half a frame about 27.)
      EXPECT_GE(psnr, recorded == std::floor(recorded) ? 30.0 : 25.0) << "output frame " << i;
    }
  }
}

// A recording that lost every 10th frame but kept the others' times: the gaps are refilled with
// interpolated frames, and the output has the frames of the whole recording.
TEST(SlowMotionJob, RefillsFramesMissingFromTheRecording) {
  TempDir dir;
  const std::string input = dir.file("gaps.mp4");
  ASSERT_EQ("", makeRecording(input, "-vf \"select='not(eq(mod(n\\,10)\\,9))'\" -fps_mode passthrough"));
  ASSERT_EQ(std::to_string(kFrames - kFrames / 10), probeStream(input, "v:0", "nb_read_frames"));
  const VideoJob job = slowMotionJob(dir, input, "1");
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  // The last frame of the recording is among the lost ones, so the output may end a frame early.
  EXPECT_NEAR(kFrames, std::stoi(probeStream(job.output, "v:0", "nb_read_frames")), 1);
  const std::vector<cv::Mat> frames = decodeAll(job.output, kWidth, kWidth / 2);
  ASSERT_GE(frames.size(), static_cast<size_t>(kFrames - 1));
  // The stage lets its clock fall up to one frame behind before it makes a frame, so a refilled
  // frame shows the scene within one recorded frame of its place on the grid.
  for (int i : {9, 10, 29, 49, 50}) {
    double best = 0;
    for (double recorded = i - 1; recorded <= i + 1; recorded += 0.5) {
      best = std::max(best, psnrInView(frames[i], sceneAt(basePanorama(), recorded)));
    }
    EXPECT_GE(best, 28.0) << "output frame " << i;
  }
}

// A cut that starts inside the recording keeps the frame at its start and every later one.
TEST(SlowMotionJob, KeepsTheCutFromItsStart) {
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeRecording(input));
  VideoJob job = slowMotionJob(dir, input, "0.5");
  job.cutFrom = kFrames / 2 / 120.0;
  // The job's rate is now the file's at every play rate: 4 Mbit/s would hold the pictures below 30 dB.
  job.bitrate = kJobBitrate;
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ(std::to_string(kFrames / 2), probeStream(job.output, "v:0", "nb_read_frames"));
  const std::vector<cv::Mat> frames = decodeAll(job.output, kWidth, kWidth / 2);
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(psnrInView(frames[0], sceneAt(basePanorama(), kFrames / 2)), 30.0);
}

// Asked to recalibrate at a time the recording does not reach, a 120 fps job finds no offset and
// keeps the job's own, in the 120 fps layout like any 120 fps job: the panorama is the scene.
TEST(SlowMotionJob, AFailedRecalibrationKeepsTheJobsOffsetIn120fpsLayout) {
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeRecording(input));
  VideoJob job = slowMotionJob(dir, input, "1");
  job.bitrate = kJobBitrate;
  job.cutTo = 10 / 120.0;
  job.useAutoCalibration = true;
  job.calibrationTime = 100;
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("use new offset")) << run.output;
  const std::vector<cv::Mat> frames = decodeAll(job.output, kWidth, kWidth / 2);
  ASSERT_FALSE(frames.empty());
  EXPECT_GE(psnrInView(frames[0], sceneAt(basePanorama(), 0)), 30.0);
}

// The angle in degrees by which the middle of panorama b is turned against the middle of a, about
// the direction at the panorama's centre: the turn of a's central disc that matches b best.
double turnAtCentre(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat ga, gb;
  cv::cvtColor(a, ga, cv::COLOR_BGR2GRAY);
  cv::cvtColor(b, gb, cv::COLOR_BGR2GRAY);
  const cv::Point2f centre(a.cols / 2.f, a.rows / 2.f);
  const int r = a.cols / 10;
  cv::Mat mask = cv::Mat::zeros(a.size(), CV_8U);
  cv::circle(mask, centre, r, 255, -1);
  double bestAngle = 0, bestError = 1e300;
  for (double angle = -60; angle <= 60; angle += 0.25) {
    cv::Mat turned;
    cv::warpAffine(ga, turned, cv::getRotationMatrix2D(centre, angle, 1.0), ga.size());
    const double error = cv::norm(turned, gb, cv::NORM_L2, mask);
    if (error < bestError) {
      bestError = error;
      bestAngle = angle;
    }
  }
  return bestAngle;
}

// A still scene and a trailer that says the camera turns about its vertical axis at a constant rate:
// the 120 fps stage turns each frame by the trailer's angle at the frame's recorded time.
TEST(SlowMotionJob, TrailerRotatesTheFrames) {
  constexpr double kRate = 1.0;  // rad/s
  TempDir dir;
  ClipSpec clip;
  clip.width = kWidth;
  clip.height = kWidth / 4;
  clip.fps = 120;
  clip.seconds = double(kFrames) / 120;
  const cv::Mat still = renderDualFisheye(Scene::procedural(), camera120fps());
  clip.frame = [&still](int) { return still; };
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeYawingClip(clip, input, kRate));
  const VideoJob job = slowMotionJob(dir, input, "0.5");
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  const std::vector<cv::Mat> frames = decodeAll(job.output, kWidth, kWidth / 2);
  ASSERT_EQ(static_cast<size_t>(kFrames), frames.size());
  // The 120 fps form of the camera's motion looks along the vertical axis (the ground straight
  // below is the panorama's centre), so a turn about that axis turns the middle of the picture.
  // Output frames 0 and kFrames - 1 are those recorded frames: the trailer turns by rate * 59/120 s.
  const double expected = kRate * (kFrames - 1) / 120.0 * 180 / M_PI;
  EXPECT_NEAR(expected, std::abs(turnAtCentre(frames[0], frames[kFrames - 1])), 1.5);
}

}  // namespace
