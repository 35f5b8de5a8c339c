// Automatic calibration end to end: meridex's offset mode and photo jobs with automatic
// calibration on photos the scene generator took with known, perturbed calibrations.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>

#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"

using namespace ksv::test;

namespace {

constexpr int kOutWidth = 2048;
constexpr int kOutHeight = 1024;

// Photos of a version-5 camera (lens type 4, 3040 x 1520) whose lenses sit off their nominal
// place; lens 0's angles are the frame and stay nominal.
const char* const kPerturbed[] = {
    "2_726.000_763.000_758.000_0.000_0.000_90.000_731.000_2285.000_757.000_0.800_-0.600_90.700_3040_1520_"
    "1284",
    "2_731.500_755.000_764.500_0.000_0.000_90.000_725.500_2276.000_765.000_-1.100_0.900_89.300_3040_1520_"
    "1284",
};

// Each test runs in a process of its own: only the photos it asks for are made.
struct Photos {
  TempDir dir;
  Scene scene = Scene::procedural();
  std::map<size_t, std::string> made;
  cv::Mat truthPanorama;

  const std::string& path(size_t k) {
    auto it = made.find(k);
    if (it != made.end()) return it->second;
    const std::string file = dir.file("photo" + std::to_string(k) + ".jpg");
    const cv::Mat picture = renderDualFisheye(scene, parseOffset(kPerturbed[k]));
    if (!cv::imwrite(file, picture, {cv::IMWRITE_JPEG_QUALITY, 97}))
      throw std::runtime_error("cannot write a generated photo");
    return made[k] = file;
  }
  const cv::Mat& truth() {
    if (truthPanorama.empty()) truthPanorama = renderTruth(scene, kOutWidth, kOutHeight);
    return truthPanorama;
  }
};

Photos& photos() {
  static Photos p;
  return p;
}

RunResult runOffsetMode(const std::string& args, const std::string& dataDir = "") {
  RunResult r;
  const std::string env = dataDir.empty() ? "" : "XDG_DATA_HOME='" + dataDir + "' ";
  r.status = runCommand(env + "'" + buildDir() + "/src/capture/meridex' " + args, &r.output);
  return r;
}

// The text after the last "prefix" line of the output; "-" when there is none.
std::string lineAfter(const std::string& output, const std::string& prefix) {
  std::smatch m;
  std::string found = "-";
  const std::regex line("(^|\n)" + prefix + "([^\n]*)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    found = (*it)[2];
  return found;
}

void expectNearTruth(const std::string& offset, const std::string& truthText) {
  const CameraModel got = parseOffset(offset);
  const CameraModel truth = parseOffset(truthText);
  EXPECT_EQ(truth.width, got.width);
  EXPECT_EQ(truth.height, got.height);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "lens " << i);
    EXPECT_NEAR(got.lens[i].cx, truth.lens[i].cx, 2.0);
    EXPECT_NEAR(got.lens[i].cy, truth.lens[i].cy, 2.0);
    EXPECT_NEAR(got.lens[i].radius, truth.lens[i].radius, 2.0);
    EXPECT_NEAR(got.lens[i].yaw, truth.lens[i].yaw, 0.3);
    EXPECT_NEAR(got.lens[i].pitch, truth.lens[i].pitch, 0.3);
    EXPECT_NEAR(got.lens[i].roll, truth.lens[i].roll, 0.3);
  }
}

// Stitches a photo with an offset by a photo job; PSNR of the panorama against the truth.
double stitchPsnr(const TempDir& dir, const std::string& photo, const std::string& offset,
                  const std::string& name, bool autoCalibration = false, std::string* output = nullptr,
                  bool waterproof = false) {
  PhotoJob job;
  job.input = photo;
  job.output = dir.file(name + ".jpg");
  job.outWidth = kOutWidth;
  job.outHeight = kOutHeight;
  job.offset = offset;
  job.useAutoCalibration = autoCalibration;
  job.useWaterproof = waterproof;
  const std::string jobFile = dir.file(name + ".xml");
  writeJobFile(jobFile, job);
  const RunResult r = runMeridex(jobFile, dir.file("data"));
  if (output) *output = r.output;
  EXPECT_EQ(0, r.status) << r.output;
  const cv::Mat panorama = cv::imread(job.output, cv::IMREAD_COLOR);
  if (panorama.empty()) return 0;
  return psnrAwayFromPoles(panorama, photos().truth(), 5.0);
}

class OffsetMode : public ::testing::TestWithParam<int> {};

// The printed offset is the camera's, and stitching with it is as good as with the truth.
TEST_P(OffsetMode, PrintsTheCalibrationOfTheCameraThatTookThePhoto) {
  const int k = GetParam();
  const RunResult r = runOffsetMode("-path='" + photos().path(k) + "' -type=4 -version=5");
  ASSERT_EQ(0, r.status) << r.output;
  const std::string offset = lineAfter(r.output, "new offset: ");
  expectNearTruth(offset, kPerturbed[k]);

  TempDir dir;
  const double withTruth = stitchPsnr(dir, photos().path(k), kPerturbed[k], "truth");
  const double withCalibration = stitchPsnr(dir, photos().path(k), offset, "calibrated");
  RecordProperty("psnr_truth_db", std::to_string(withTruth));
  RecordProperty("psnr_calibrated_db", std::to_string(withCalibration));
  EXPECT_GE(withTruth, 28.0);
  EXPECT_GE(withCalibration, withTruth - 1.0);
}

INSTANTIATE_TEST_SUITE_P(Photos, OffsetMode, ::testing::Values(0, 1));

TEST(OffsetModeOptions, WaterproofTurnsTheFoundOffsetIntoLensType17) {
  const RunResult r = runOffsetMode("-path='" + photos().path(0) + "' -type=4 -version=5 -waterproof");
  ASSERT_EQ(0, r.status) << r.output;
  const std::string offset = lineAfter(r.output, "new offset: ");
  EXPECT_EQ(1297, parseOffset(offset).typeWord) << offset;
  std::string asType4 = offset.substr(0, offset.rfind('_')) + "_1284";
  expectNearTruth(asType4, kPerturbed[0]);
}

// No offset found is said as such: the line is still printed, and the status is not success.
TEST(OffsetModeOptions, NoPictureGivesAnEmptyOffsetAndFailure) {
  TempDir dir;
  const RunResult r =
      runOffsetMode("-path='" + dir.file("missing.jpg") + "' -type=4 -version=5", dir.file("data"));
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("\nnew offset: \n")) << r.output;
  if (std::filesystem::exists(dir.file("data"))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("data"))) {
      EXPECT_NE("meridex.log", entry.path().filename()) << "no file log in offset mode";
    }
  }
}

// A photo job asked to calibrate replaces a wrong configured offset with the camera's.
TEST(PhotoJobAutoCalibration, StitchesWithTheRecomputedOffset) {
  TempDir dir;
  const std::string configured = parseOffset(kDefaultOffset).offset();
  std::string output;
  const double calibrated = stitchPsnr(dir, photos().path(1), configured, "auto", true, &output);
  EXPECT_EQ(configured, lineAfter(output, "The original offset: "));
  const std::string used = lineAfter(output, "use new offset: ");
  expectNearTruth(used, kPerturbed[1]);
  const double withTruth = stitchPsnr(dir, photos().path(1), kPerturbed[1], "truth");
  const double uncalibrated = stitchPsnr(dir, photos().path(1), configured, "configured");
  EXPECT_GE(calibrated, withTruth - 1.0);
  // The configured offset is wrong enough that using it would show.
  EXPECT_LT(uncalibrated, withTruth - 2.0);
}

// The decoded picture is read at its own row step: 1522 pixels of 3 bytes leave rows padded to 4.
TEST(PhotoJobAutoCalibration, ReadsPicturesWhoseRowsArePadded) {
  TempDir dir;
  CameraModel camera = parseOffset(kPerturbed[1]);
  for (auto& lens : camera.lens) lens.cx *= 0.5, lens.cy *= 0.5, lens.radius *= 0.5;
  camera.width = 1522;  // the frame grows by two columns on the right
  camera.height = 760;
  const std::string photo = dir.file("padded.png");
  ASSERT_TRUE(cv::imwrite(photo, renderDualFisheye(photos().scene, camera)));
  CameraModel configured = camera;
  configured.lens[1].cx -= 6, configured.lens[1].yaw = 0;
  std::string output;
  stitchPsnr(dir, photo, configured.offset(), "padded", true, &output);
  expectNearTruth(lineAfter(output, "use new offset: "), camera.offset());
}

// Under water the version-5 lenses see as lens type 17: a job asked for it stitches with that
// lens model, silently, and lines up with a camera whose lenses are of that type.
TEST(PhotoJobWaterproof, StitchesWithLensType17) {
  TempDir dir;
  CameraModel camera = parseOffset(kPerturbed[0]);
  camera.typeWord = 5 << 8 | 17;
  const std::string photo = dir.file("underwater.png");
  ASSERT_TRUE(cv::imwrite(photo, renderDualFisheye(photos().scene, camera)));
  CameraModel configured = camera;
  configured.typeWord = 5 << 8 | 4;
  std::string output;
  const double adjusted = stitchPsnr(dir, photo, configured.offset(), "adjusted", false, &output, true);
  EXPECT_EQ(std::string::npos, output.find("use new offset: ")) << output;
  const double unadjusted = stitchPsnr(dir, photo, configured.offset(), "unadjusted");
  EXPECT_GE(adjusted, 28.0);
  EXPECT_LT(unadjusted, adjusted - 5.0);
}

}  // namespace
