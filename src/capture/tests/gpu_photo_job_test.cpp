// Photo jobs without optical flow, end to end: meridex renders a generated dual-fisheye photo on
// the GPU through a job file, for every output model, with chartlets and a camera timeline, and
// refuses to save a picture it could not render.
#include <gtest/gtest.h>

#include <QColor>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "chartlet_fixture.h"
#include "photo_exiftool_util.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace ksv::test;

namespace {

constexpr int kInWidth = 1920;
constexpr int kInHeight = 960;
constexpr int kOutWidth = 2048;
constexpr int kOutHeight = 1024;
constexpr double kPi = 3.14159265358979323846;

struct SharedInput {
  TempDir dir;
  CameraModel camera = cameraForSize(kInWidth, kInHeight);
  Scene scene = Scene::procedural();
  std::string png = dir.file("dualfisheye.png");
  std::string equirect = dir.file("equirect.png");

  SharedInput() {
    const cv::Size size(kInWidth, kInHeight);
    if (!cv::imwrite(png, renderDualFisheye(scene, camera, size)) ||
        !cv::imwrite(equirect, renderTruth(scene, kOutWidth, kOutHeight)))
      throw std::runtime_error("cannot write the input pictures");
  }
};

SharedInput& sharedInput() {
  static SharedInput input;
  return input;
}

PhotoJob gpuJob(const TempDir& dir, const std::string& name, const std::string& type = "plane") {
  PhotoJob job;
  job.input = sharedInput().png;
  job.output = dir.file(name);
  job.outWidth = kOutWidth;
  job.outHeight = kOutHeight;
  job.offset = sharedInput().camera.offset();
  job.useOpticalFlow = false;
  job.type = type;
  return job;
}

// Direction of pixel (c, r) of a rendered W x H plane: the centre of the pixel.
cv::Vec3d renderedDirection(int c, int r, int w, int h) {
  const double az = 2 * kPi - 2 * kPi * (c + 0.5) / w, polar = kPi * (r + 0.5) / h;
  return {std::sin(polar) * std::cos(az), std::sin(polar) * std::sin(az), std::cos(polar)};
}

// The world as a rendered plane shows it, each pixel at rotation x its direction (BGR).
cv::Mat renderedTruth(const cv::Matx33d& rotation = cv::Matx33d::eye()) {
  cv::Mat out(kOutHeight, kOutWidth, CV_8UC3);
  for (int r = 0; r < kOutHeight; ++r)
    for (int c = 0; c < kOutWidth; ++c) {
      const cv::Vec3f v =
          sharedInput().scene.colour(rotation * renderedDirection(c, r, kOutWidth, kOutHeight));
      out.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<uchar>(v[0]), cv::saturate_cast<uchar>(v[1]),
                                          cv::saturate_cast<uchar>(v[2]));
    }
  return out;
}

// PSNR over the pixels farther than 15 degrees from the poles and than `seamDeg` from the seam
// plane (x = 0 of the world the pixel shows).
double psnrAwayFromPolesAndSeams(const cv::Mat& a, const cv::Mat& b, double seamDeg,
                                 const cv::Matx33d& rotation = cv::Matx33d::eye()) {
  double sum = 0;
  long n = 0;
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.cols; ++c) {
      const cv::Vec3d d = renderedDirection(c, r, a.cols, a.rows);
      const double polar = std::acos(d[2]) * 180 / kPi;
      if (polar < 15 || polar > 165) continue;
      if (std::asin(std::abs((rotation * d)[0])) * 180 / kPi < seamDeg) continue;
      const cv::Vec3b p = a.at<cv::Vec3b>(r, c), q = b.at<cv::Vec3b>(r, c);
      for (int k = 0; k < 3; ++k) sum += (p[k] - q[k]) * (p[k] - q[k]);
      n += 3;
    }
  return 10 * std::log10(255.0 * 255.0 / std::max(sum / std::max(n, 1L), 1e-9));
}

bool noPartialFiles(const TempDir& dir) {
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().find(".partial-") != std::string::npos) return false;
  return true;
}

std::string logOf(const TempDir& dir) {
  std::string all;
  const fs::path data = dir.file("data");
  if (!fs::exists(data)) return all;
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (e.is_regular_file()) all += readFile(e.path());
  return all;
}

TEST(GpuPhotoJob, PlaneStitchMatchesTheWorldAndTheOpticalFlowRoad) {
  TempDir dir;
  PhotoJob job = gpuJob(dir, "gpu.png");
  RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;
  const cv::Mat gpu = cv::imread(job.output, cv::IMREAD_COLOR);
  ASSERT_EQ(gpu.cols, kOutWidth);
  ASSERT_EQ(gpu.rows, kOutHeight);
  EXPECT_TRUE(noPartialFiles(dir));
  const double vsWorld = psnrAwayFromPolesAndSeams(gpu, renderedTruth(), 10);
  std::printf("GPU plane against the world: %.2f dB\n", vsWorld);
  EXPECT_GE(vsWorld, 36.0);
  // A stitched plane is tagged as a panorama, like the optical-flow road's.
  const auto xmp = readXmpProperties(job.output);
  for (const auto& [key, value] : expectedGPano(kOutWidth, kOutHeight)) {
    const auto it = xmp.find(key);
    ASSERT_NE(it, xmp.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }

  // Both roads on the same textured input read the circles on the same pixel grid: half a pixel
  // between them would show in the texture's detail.
  PhotoJob flow = job;
  flow.useOpticalFlow = true;
  flow.output = dir.file("flow.png");
  result = runJob(dir, flow);
  ASSERT_EQ(0, result.status) << result.output;
  const double vsFlow = psnrAwayFromPolesAndSeams(gpu, cv::imread(flow.output, cv::IMREAD_COLOR), 10);
  std::printf("GPU plane against the optical-flow road: %.2f dB\n", vsFlow);
  EXPECT_GE(vsFlow, 35.0);
}

// The view of a job with a transition, at t = 0: the transition's first state.
TEST(GpuPhotoJob, TakesTheCameraStateAtTimeZero) {
  TempDir dir;
  PhotoJob job = gpuJob(dir, "turned.png");
  job.states =
      "<state id=\"a\" time=\"0\"><camera><pos pan=\"40\" tilt=\"0\" roll=\"0\" distance=\"417\"/>"
      "<fov value=\"90\"/></camera></state>"
      "<state id=\"b\" time=\"3\"><camera><pos pan=\"100\" tilt=\"0\" roll=\"0\" distance=\"417\"/>"
      "<fov value=\"90\"/></camera></state>";
  job.transitions = "<transition fromState=\"a\" toState=\"b\" func=\"linear\"/>";
  const RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;
  const cv::Mat out = cv::imread(job.output, cv::IMREAD_COLOR);
  ASSERT_FALSE(out.empty());
  const double a = 40 * kPi / 180;
  const cv::Matx33d pan40(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
  const double turned = psnrAwayFromPolesAndSeams(out, renderedTruth(pan40), 10, pan40);
  const double unturned = psnrAwayFromPolesAndSeams(out, renderedTruth(), 10, pan40);
  std::printf("state at t = 0: %.2f dB turned by 40 degrees, %.2f dB unturned\n", turned, unturned);
  EXPECT_GE(turned, 35.0);
  EXPECT_LT(unturned, 20.0);
}

// Every output model through a job file: the picture of the output size, and where the model has a
// known answer, that answer.
TEST(GpuPhotoJob, EveryOutputModel) {
  const struct {
    const char* type;
    bool needStitch;
    bool equirectInput;
  } cases[] = {{"plane", false, true},
               {"sphere", true, false},
               {"sphere", false, true},
               {"stereo_tb", true, false},
               {"stereo_sbs", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.needStitch ? " stitched" : " equirectangular"));
    TempDir dir;
    PhotoJob job = gpuJob(dir, "out.png", c.type);
    job.needStitch = c.needStitch;
    if (c.equirectInput) {
      job.input = sharedInput().equirect;
      job.offset = "";
    }
    const RunResult result = runJob(dir, job);
    ASSERT_EQ(0, result.status) << result.output;
    const cv::Mat out = cv::imread(job.output, cv::IMREAD_COLOR);
    ASSERT_EQ(out.cols, kOutWidth);
    ASSERT_EQ(out.rows, kOutHeight);
    EXPECT_GT(cv::mean(out)[1], 40.0);
    EXPECT_TRUE(noPartialFiles(dir));
    // Only a stitched plane is tagged.
    EXPECT_EQ(readXmpProperties(job.output).count("XMP-GPano:ProjectionType"), 0u);
    if (std::string(c.type) == "plane") {
      // Re-projected unturned, the equirectangular input comes back as it was.
      const cv::Mat in = cv::imread(sharedInput().equirect, cv::IMREAD_COLOR);
      EXPECT_GE(psnrAwayFromPolesAndSeams(out, in, 0), 30.0);
    }
  }
}

// R_Y(90) R_Y(pitch) R_Z(yaw) R_X(roll): the frame in which the offset's lens looks along +z.
cv::Matx33d lensFrame(const LensCalibration& lens) {
  auto about = [](int axis, double degrees) {
    const double a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a);
    if (axis == 0) return cv::Matx33d(1, 0, 0, 0, c, -s, 0, s, c);
    if (axis == 1) return cv::Matx33d(c, 0, s, 0, 1, 0, -s, 0, c);
    return cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1);
  };
  return about(1, 90) * about(1, lens.pitch) * about(2, lens.yaw) * about(0, lens.roll);
}

// The stitched sphere view and the stereo pair of the generator's photo against references made
// from the generator's world alone: the sphere view of the world's exact equirectangular picture
// through the same camera, and for the top-and-bottom pair each pixel's direction worked out from
// the lens it unwarps (all azimuths around the lens axis across, pole to pole down each half).
TEST(GpuPhotoJob, SphereAndStereoMatchTheWorld) {
  TempDir dir;
  PhotoJob sphere = gpuJob(dir, "sphere.png", "sphere");
  RunResult result = runJob(dir, sphere);
  ASSERT_EQ(0, result.status) << result.output;
  PhotoJob reference = gpuJob(dir, "sphere-of-the-world.png", "sphere");
  reference.needStitch = false;
  reference.input = sharedInput().equirect;
  reference.offset = "";
  result = runJob(dir, reference);
  ASSERT_EQ(0, result.status) << result.output;
  const cv::Mat stitched = cv::imread(sphere.output, cv::IMREAD_COLOR);
  const cv::Mat truth = cv::imread(reference.output, cv::IMREAD_COLOR);
  ASSERT_EQ(stitched.size(), truth.size());
  const double vsSphere = cv::PSNR(stitched, truth);
  std::printf("GPU sphere view against the world's: %.2f dB\n", vsSphere);
  EXPECT_GE(vsSphere, 35.0);

  PhotoJob stereo = gpuJob(dir, "stereo.png", "stereo_tb");
  result = runJob(dir, stereo);
  ASSERT_EQ(0, result.status) << result.output;
  const cv::Mat pair = cv::imread(stereo.output, cv::IMREAD_COLOR);
  ASSERT_EQ(pair.cols, kOutWidth);
  ASSERT_EQ(pair.rows, kOutHeight);
  const CameraModel& camera = sharedInput().camera;
  const int half = kOutHeight / 2;
  double sum = 0;
  long n = 0;
  for (int r = 0; r < kOutHeight; ++r)
    for (int c = 0; c < kOutWidth; ++c) {
      const int lens = r < half ? 0 : 1;
      const double az = 2 * kPi * (1 - (c + 0.5) / kOutWidth), polar = kPi * ((r % half) + 0.5) / half;
      const cv::Vec3d grid(std::sin(polar) * std::cos(az), std::sin(polar) * std::sin(az), std::cos(polar));
      const cv::Vec3d inLens = lensFrame(camera.lens[lens]) * grid;
      // Away from the poles of each half, which lie at right angles to the lens axis.
      if (polar < 15 * kPi / 180 || polar > 165 * kPi / 180 || inLens[2] < std::cos(70 * kPi / 180)) continue;
      const cv::Vec3f v = sharedInput().scene.colour(worldToLens(camera, lens).t() * inLens);
      const cv::Vec3b p = pair.at<cv::Vec3b>(r, c);
      for (int k = 0; k < 3; ++k) {
        const double e = p[k] - double(cv::saturate_cast<uchar>(v[k]));
        sum += e * e;
      }
      n += 3;
    }
  ASSERT_GT(n, long(kOutWidth) * kOutHeight / 4);
  const double vsStereo = 10 * std::log10(255.0 * 255.0 / std::max(sum / n, 1e-9));
  std::printf("GPU stereo pair against the world: %.2f dB\n", vsStereo);
  EXPECT_GE(vsStereo, 36.0);
}

// A logo at the nadir of the output; a chartlet that gives no picture, or decodes to more than its
// header claims (an icon entry of 1 x 1 around a 4096 x 4096 PNG), is skipped with a warning and
// costs nothing else.
TEST(GpuPhotoJob, ChartletsAtTheNadirAndUnreadableOnesSkipped) {
  TempDir dir;
  const std::string logo = dir.file("logo.png");
  ASSERT_TRUE(writeSolidPng(logo, 64, 64, QColor(200, 60, 30)));
  const std::string broken = dir.file("broken.gif");
  std::ofstream(broken) << "GIF89a but nothing after it";
  const std::string icon = dir.file("icon.ico");
  ASSERT_TRUE(writeIcoAroundPng(icon, 1, 1, 4096, 4096));
  PhotoJob job = gpuJob(dir, "logo.png");
  job.chartlets = "<chartlet source=\"" + broken + "\" angle=\"20\" tileType=\"still\"/>" +
                  "<chartlet source=\"" + icon + "\" angle=\"20\" tileType=\"still\"/>" +
                  "<chartlet source=\"" + logo + "\" angle=\"20\" tileType=\"still\"/>";
  const RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;
  const std::string log = logOf(dir);
  EXPECT_NE(log.find("chartlet skipped"), std::string::npos);
  const size_t iconLine = log.find("icon.ico");
  ASSERT_NE(iconLine, std::string::npos) << log;
  EXPECT_NE(log.find("larger than", iconLine), std::string::npos) << log;
  const cv::Mat out = cv::imread(job.output, cv::IMREAD_COLOR);
  ASSERT_FALSE(out.empty());
  long inside = 0, logoPixels = 0;
  for (int r = 0; r < out.rows; ++r)
    for (int c = 0; c < out.cols; ++c) {
      const cv::Vec3d d = renderedDirection(c, r, out.cols, out.rows);
      const double fromNadir = 180 - std::acos(d[2]) * 180 / kPi;
      if (fromNadir > 9) continue;
      ++inside;
      const cv::Vec3b p = out.at<cv::Vec3b>(r, c);
      if (std::abs(p[2] - 200) <= 4 && std::abs(p[1] - 60) <= 4 && std::abs(p[0] - 30) <= 4) ++logoPixels;
    }
  EXPECT_GT(inside, 1000);
  EXPECT_EQ(logoPixels, inside);
}

// Nothing is saved when the picture could not be rendered: an "error;" line, a non-zero status,
// and whatever was at the output path stays as it was.
TEST(GpuPhotoJob, FailuresSaveNothing) {
  const struct {
    const char* name;
    std::function<void(PhotoJob&)> edit;
    std::string prefix;
    int status;
    const char* line;
  } cases[] = {
      // Qt's off-screen platform, which meridex runs on, told not to use the X display's OpenGL.
      {"no OpenGL", [](PhotoJob&) {}, "QT_QPA_OFFSCREEN_NO_GLX=1", 25, "error;25;"},
      {"framebuffer beyond the driver's limits",
       [](PhotoJob& j) {
         j.outWidth = 65536;
         j.outHeight = 8;
       },
       "", 25, "error;25;"},
      // What the optical-flow road refuses, the GPU road refuses alike before drawing.
      {"offset without its lenses' values", [](PhotoJob& j) { j.offset = "2_1_2_3"; }, "", 24, "error;24;"},
      {"circle of radius 0",
       [](PhotoJob& j) {
         CameraModel camera = sharedInput().camera;
         camera.lens[1].radius = 0;
         j.offset = camera.offset();
       },
       "", 24, "error;24;"},
      {"stereo pair with a circle centre far outside its frame",
       [](PhotoJob& j) {
         CameraModel camera = sharedInput().camera;
         camera.lens[0].cy = -3 * camera.height;
         j.offset = camera.offset();
         j.type = "stereo_sbs";
       },
       "", 24, "error;24;"},
      // Textures wider than the driver holds (16384 on the software renderer) would draw black.
      {"input wider than a texture may be",
       [](PhotoJob& j) {
         j.input = j.output + ".wide.png";
         cv::imwrite(j.input, cv::Mat(8, 16400, CV_8UC3, cv::Scalar(40, 90, 160)));
         j.needStitch = false;
         j.offset = "";
       },
       "", 25, "error;25;"},
      {"chartlet wider than a texture may be",
       [](PhotoJob& j) {
         const std::string logo = j.output + ".logo.png";
         writeSolidPng(logo, 16400, 64, QColor(200, 60, 30));
         j.chartlets = "<chartlet source=\"" + logo + "\" angle=\"20\" tileType=\"still\"/>";
       },
       "", 25, "error;25;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PhotoJob job = gpuJob(dir, "kept.jpg");
    c.edit(job);
    std::ofstream(job.output) << "earlier";
    const RunResult result = runJob(dir, job, c.prefix);
    EXPECT_EQ(c.status, result.status) << result.output;
    EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
    EXPECT_EQ(readFile(job.output), "earlier");
    EXPECT_TRUE(noPartialFiles(dir));
  }
}

}  // namespace
