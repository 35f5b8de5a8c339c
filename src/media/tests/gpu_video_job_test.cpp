// Video jobs without optical flow, end to end: camera clips made with the test-scene generator,
// rendered by meridex on the GPU through job files, and read back with the ffmpeg tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QColor>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "chartlet_fixture.h"
#include "smooth_world.h"
#include "video_clip_fixture.h"

using namespace ksv::test;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;

// decodeVideoFrame, a frame that cannot be decoded failing the test.
cv::Mat decodeFrame(const TempDir& dir, const std::string& video, int index) {
  std::string error;
  const cv::Mat frame = decodeVideoFrame(dir, video, index, &error);
  EXPECT_EQ("", error);
  return frame;
}

std::string keyState(const char* id, double time, double pan, double tilt, double distance, double fov) {
  return std::string("<state id=\"") + id + "\" time=\"" + std::to_string(time) + "\"><camera><pos pan=\"" +
         std::to_string(pan) + "\" tilt=\"" + std::to_string(tilt) + "\" roll=\"0\" distance=\"" +
         std::to_string(distance) + "\"/><fov value=\"" + std::to_string(fov) + "\"/></camera></state>";
}

struct ViewState {
  double pan, tilt, distance, fov;
};

// World direction that sphere output pixel (c, r) shows, rows first row first: a perspective camera
// at pan 360 - pan and tilt - tilt around the centre at the state's distance, looking at the
// centre with up +y; the sphere's point p shows the direction (-p.x, p.z, -p.y). The decoded
// picture's first row is the read-back's first row, the bottom of the view.
cv::Vec3d sphereWorld(const ViewState& s, double radius, int c, int r, int w, int h) {
  const double p = (360 - s.pan) * kDeg, t = std::clamp(-s.tilt, -89.99, 89.99) * kDeg;
  const double d = std::max(s.distance, 0.1);
  const cv::Vec3d eye(d * std::sin(p) * std::cos(t), d * std::sin(t), d * std::cos(p) * std::cos(t));
  const cv::Vec3d forward = cv::normalize(-eye);
  const cv::Vec3d side = cv::normalize(forward.cross(cv::Vec3d(0, 1, 0)));
  const cv::Vec3d up = side.cross(forward);
  const double k = std::tan(s.fov * kDeg / 2);
  const double x = ((c + 0.5) / w * 2 - 1) * k * w / h, y = ((r + 0.5) / h * 2 - 1) * k;
  const cv::Vec3d ray = cv::normalize(x * side + y * up + forward);
  const double b = eye.dot(ray), q = eye.dot(eye) - radius * radius;
  const cv::Vec3d hit = eye + (-b + std::sqrt(b * b - q)) * ray;
  return cv::normalize(cv::Vec3d(-hit[0], hit[2], -hit[1]));
}

double fromNadirDeg(const cv::Vec3d& d) { return std::acos(std::clamp(-d[2], -1.0, 1.0)) / kDeg; }

// A sphere view whose camera moves from one key state to the next over the clip, with a logo that
// follows the camera: at three times every pixel away from the logo shows the world through that
// time's camera, and the logo covers the world's nadir.
TEST(GpuVideoJob, SphereViewFollowsTheTransitionAndAFollowChartlet) {
  TempDir dir;
  const Scene world = smoothWorld();  // the codec keeps it nearly as it is
  ClipSpec clip;
  clip.width = 960;
  clip.height = 480;
  clip.seconds = 2;
  const CameraModel camera = cameraForSize(clip.width, clip.height);
  const cv::Mat still = renderDualFisheye(world, camera);
  clip.frame = [&](int) { return still; };
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, input));
  const std::string logo = dir.file("logo.png");
  const QColor logoColour(200, 60, 30);
  ASSERT_TRUE(writeSolidPng(logo, 64, 64, logoColour));

  VideoJob job;
  job.input = input;
  job.output = dir.file("out.mp4");
  job.outWidth = 640;
  job.outHeight = 320;
  job.offset = camera.offset();
  job.cutTo = 10;
  job.useOpticalFlow = false;
  job.type = "sphere";
  const ViewState from{0, 60, 0, 100}, to{120, 70, 0, 80};
  job.states = keyState("a", 0, from.pan, from.tilt, from.distance, from.fov) +
               keyState("b", 2, to.pan, to.tilt, to.distance, to.fov);
  job.transitions = "<transition fromState=\"a\" toState=\"b\" func=\"linear\"/>";
  const float angle = 30;
  // Frames of 1 x 1 on a 2048 x 2048 screen decode to the whole screen each: skipped, and said so.
  const std::string screen = dir.file("screen.gif");
  const QColor palette[4] = {logoColour, logoColour, logoColour, logoColour};
  ASSERT_TRUE(writeSolidGif(screen, 2048, 2048, palette, std::vector<GifFrame>(40, GifFrame{0, 10, 1, 1})));
  job.chartlets = "<chartlet source=\"" + screen + "\" angle=\"30\" tileType=\"follow\"/>" +
                  "<chartlet source=\"" + logo + "\" angle=\"30\" tileType=\"follow\"/>";
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_FALSE(hasErrorLine(run.output)) << run.output;
  std::string log;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("data")))
    if (e.is_regular_file()) log += readFile(e.path().string());
  const size_t skipped = log.find("chartlet skipped");
  ASSERT_NE(skipped, std::string::npos) << log;
  EXPECT_NE(log.find("screen.gif", skipped), std::string::npos) << log;
  EXPECT_NE(log.find("larger than", skipped), std::string::npos) << log;
  EXPECT_EQ("60", probeStream(job.output, "v:0", "nb_read_frames"));

  for (int index : {0, 30, 59}) {
    SCOPED_TRACE(testing::Message() << "frame " << index);
    const double f = index / 30.0 / 2;
    const ViewState s{from.pan + f * (to.pan - from.pan), from.tilt + f * (to.tilt - from.tilt), 0,
                      from.fov + f * (to.fov - from.fov)};
    const cv::Mat frame = decodeFrame(dir, job.output, index);
    ASSERT_EQ(frame.cols, job.outWidth);
    ASSERT_EQ(frame.rows, job.outHeight);
    double sum = 0;
    long n = 0, logoInside = 0, inside = 0;
    for (int r = 0; r < frame.rows; ++r)
      for (int c = 0; c < frame.cols; ++c) {
        const cv::Vec3d d = sphereWorld(s, 1000, c, r, frame.cols, frame.rows);
        const cv::Vec3b p = frame.at<cv::Vec3b>(r, c);
        const double a = fromNadirDeg(d);
        if (a < angle / 2 - 1) {
          ++inside;
          if (std::abs(p[2] - logoColour.red()) <= 16 && std::abs(p[1] - logoColour.green()) <= 16 &&
              std::abs(p[0] - logoColour.blue()) <= 16)
            ++logoInside;
        } else if (a > angle + 2 && a < 165 && std::asin(std::abs(d[0])) / kDeg > 5) {
          const cv::Vec3f want = world.colour(d);
          for (int k = 0; k < 3; ++k) sum += (p[k] - want[k]) * (p[k] - want[k]);
          n += 3;
        }
      }
    ASSERT_GT(n, 0);
    const double psnr = 10 * std::log10(255.0 * 255.0 / (sum / n));
    std::printf("frame %d: %.2f dB against the world, logo on %ld of %ld nadir pixels\n", index, psnr,
                logoInside, inside);
    EXPECT_GE(psnr, 30.0);
    EXPECT_GT(inside, 500);
    EXPECT_GE(logoInside, inside * 98 / 100);
  }
}

// A camera turning at the trailer's rate over a still scene: on the render path as on the
// optical-flow road, stabilisation holds the picture still, at the heading the camera started at.
TEST(GpuVideoJob, RotatingCameraIsHeldStill) {
  TempDir dir;
  const TurningCameraMotion motion = turningCameraMotion(dir, /*useOpticalFlow=*/false);
  ASSERT_EQ("", motion.error);
  EXPECT_GT(motion.unstabilised, 90.0);
  EXPECT_LT(motion.stabilised, 0.1 * motion.unstabilised) << "unstabilised " << motion.unstabilised;
  EXPECT_LT(motion.stabilisedFromScene, 0.1 * motion.unstabilised) << "unstabilised " << motion.unstabilised;
}

// Every output model through a job file, and the render path's failures: an "error;" line from the
// stitching thread, a non-zero status and no output.
TEST(GpuVideoJob, EveryOutputModelAndItsFailures) {
  TempDir dir;
  ClipSpec clip;
  clip.seconds = 1;
  const std::string input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, input));
  for (const char* type : {"plane", "sphere", "stereo_tb", "stereo_sbs"}) {
    SCOPED_TRACE(type);
    VideoJob job;
    job.input = input;
    job.output = dir.file(std::string(type) + ".mp4");
    job.offset = cameraForSize(clip.width, clip.height).offset();
    job.cutTo = 10;
    job.useOpticalFlow = false;
    job.type = type;
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    EXPECT_EQ("30", probeStream(job.output, "v:0", "nb_read_frames"));
    EXPECT_EQ("640", probeStream(job.output, "v:0", "width"));
    const cv::Mat frame = decodeFrame(dir, job.output, 15);
    EXPECT_GT(cv::mean(frame)[1], 40.0);
  }
  CameraModel noCircle = cameraForSize(clip.width, clip.height);
  noCircle.lens[0].radius = 0;
  // Wider than the driver holds a texture (16384 on the software renderer).
  const std::string wideLogo = dir.file("wide-logo.png");
  ASSERT_TRUE(writeSolidPng(wideLogo, 16400, 64, QColor(200, 60, 30)));
  const struct {
    const char* name;
    std::string offset;
    std::string prefix;
    const char* line;
    std::string chartlets;
  } failures[] = {
      // What the optical-flow road refuses, the render path refuses alike.
      {"offset without its lenses' values", "2_1_2_3", "", "error;24;", ""},
      {"circle of radius 0", noCircle.offset(), "", "error;24;", ""},
      // Qt's off-screen platform, which meridex runs on, told not to use the X display's OpenGL.
      {"no OpenGL", cameraForSize(clip.width, clip.height).offset(), "QT_QPA_OFFSCREEN_NO_GLX=1", "error;25;",
       ""},
      {"chartlet wider than a texture may be", cameraForSize(clip.width, clip.height).offset(), "",
       "error;25;", "<chartlet source=\"" + wideLogo + "\" angle=\"20\" tileType=\"still\"/>"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    VideoJob job;
    job.input = input;
    job.output = dir.file("failed.mp4");
    job.offset = f.offset;
    job.chartlets = f.chartlets;
    job.cutTo = 10;
    job.useOpticalFlow = false;
    const RunResult run = runVideoJob(dir, job, f.prefix);
    EXPECT_NE(0, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(f.line)) << run.output;
    struct stat st;
    EXPECT_NE(0, ::stat(job.output.c_str(), &st));
  }
}

}  // namespace
