// Automatic calibration end to end: meridex's offset mode and photo jobs with automatic
// calibration on photos the scene generator took with known, perturbed calibrations.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>

#include "calibration_expect.h"
#include "dng_fixture.h"
#include "held_run.h"
#include "media_clips.h"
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

// The data folder of the runs that name none: this test process's own, since the user's one is
// shared by every program that runs at the same time (each keeping and pruning its log there).
const std::string& ownDataDir() {
  static const TempDir dir;
  static const std::string data = dir.file("data");
  return data;
}

// `extraEnv`: variables the run gets besides its data folder, as env(1) takes them.
RunResult runOffsetMode(const std::string& args, const std::string& dataDir = "",
                        const std::string& extraEnv = "") {
  RunResult r;
  const std::string env = extraEnv + " XDG_DATA_HOME='" + (dataDir.empty() ? ownDataDir() : dataDir) + "' ";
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

// How far below the truth's panorama the calibrated one may come. The calibration samples the
// picture at random, so each seed finds a slightly different offset: on these photos its
// panorama came 0.0 to 1.3 dB below the truth's over many seeds, while an offset
// as wrong as the configured default one costs more than 2 dB (checked below).
constexpr double kCalibrationSpreadDb = 2.0;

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
  EXPECT_GE(withCalibration, withTruth - kCalibrationSpreadDb);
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

// A run is repeated exactly with the seed fixed in the environment, as the tests run it; a seed
// that is not a number is named in a warning, and the calibration still runs.
TEST(OffsetModeOptions, AFixedSeedRepeatsTheOffsetExactly) {
  const auto withSeed = [](const std::string& seed) {
    return runOffsetMode("-path='" + photos().path(1) + "' -type=4 -version=5", "",
                         "MERIDEX_CALIBRATION_SEED='" + seed + "' ");
  };
  const RunResult first = withSeed("4294967295"), second = withSeed("4294967295");
  ASSERT_EQ(0, first.status) << first.output;
  EXPECT_EQ(lineAfter(first.output, "new offset: "), lineAfter(second.output, "new offset: "));
  const RunResult refused = withSeed("-1");
  EXPECT_EQ(0, refused.status) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("MERIDEX_CALIBRATION_SEED is not a number"))
      << refused.output;
  expectNearTruth(lineAfter(refused.output, "new offset: "), kPerturbed[1]);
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

// The three banner lines, as the program prints them.
std::string banner() {
  std::string out;
  runCommand("'" + buildDir() + "/src/capture/meridex' 2>/dev/null", &out);
  size_t end = 0;
  for (int line = 0; line < 3 && end != std::string::npos; ++line) end = out.find('\n', end) + 1;
  return out.substr(0, end);
}

// An interrupted calibration ends as one that found nothing, for the caller that reads the offset
// line: that line once with nothing after it, status 1, the status line naming the signal, and no
// job's error line. The run is held at its first write to standard output past the given room
// until the signal has been taken: in the calibration, and before the banner, where the caller
// reads it alike. Each line is a write of its own: past the banner and the first log line (the
// media library's start, under 100 bytes) comes the calibration's first, a circle it found.
TEST(OffsetModeOptions, AnInterruptedCalibrationGivesAnEmptyOffsetAndFailure) {
  const struct {
    const char* name;
    size_t room;
    const char* held;  // a text of the write the run is held at
  } cases[] = {{"in the calibration", banner().size() + 100, "circle:("},
               {"before the banner", 0, "Product: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HeldRun run({buildDir() + "/src/capture/meridex", "-path=" + photos().path(0), "-type=4", "-version=5"},
                {"XDG_DATA_HOME=" + dir.file("data")}, dir.path(), c.room);
    const std::string held = run.heldWrite();
    ASSERT_NE(std::string::npos, held.find(c.held)) << held;
    ASSERT_EQ(std::string::npos, held.find("new offset: ")) << held;
    ASSERT_TRUE(run.signalAndWaitUntilTaken(SIGTERM));
    const int status = run.finish();
    EXPECT_EQ(1, status) << run.out() << run.err();
    EXPECT_EQ("", lineAfter(run.out(), "new offset: ")) << run.out();
    EXPECT_EQ(run.out().find("new offset: "), run.out().rfind("new offset: ")) << run.out();
    EXPECT_EQ(std::string::npos, run.out().find("error;")) << run.out();
    EXPECT_TRUE(
        std::regex_search(run.err(), std::regex("(^|\n)meridex: exit status 1: interrupted by signal 15\n$")))
        << run.err();
  }
}

// The offset line is the mode's only result: an offset that cannot be written whole is no offset
// found, status 1, with the reason on standard error. Standard output on a full disk, closed, and
// a pipe whose reader has gone (the run is held at its first line, where the pipe is closed).
TEST(OffsetModeOptions, AnOffsetLineThatCannotBeWrittenIsAFailure) {
  const std::regex reason(
      "(^|\n)meridex: exit status 1: the offset could not be written to standard output: ");
  const std::string meridex = buildDir() + "/src/capture/meridex";
  for (const char* redirect : {">/dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    TempDir dir;
    std::string err;
    const int status = runCommand("{ XDG_DATA_HOME='" + dir.file("data") + "' '" + meridex + "' -path='" +
                                      photos().path(0) + "' -type=4 -version=5 " + redirect + "; }",
                                  &err);
    EXPECT_EQ(1, status) << err;
    EXPECT_TRUE(std::regex_search(err, reason)) << err;
  }
  TempDir dir;
  HeldRun run({meridex, "-path=" + photos().path(0), "-type=4", "-version=5"},
              {"XDG_DATA_HOME=" + dir.file("data")}, dir.path(), 0);
  ASSERT_NE(std::string::npos, run.heldWrite().find("Product: "));
  run.closeOutput();
  EXPECT_EQ(1, run.finish()) << run.err();
  EXPECT_TRUE(std::regex_search(run.err(), reason)) << run.err();
}

// The lens type and version are the bytes of a type word: a value that fits no byte names no lens
// and gives no offset, before the photo is looked at.
TEST(OffsetModeOptions, LensTypeOrVersionOutsideAByteGivesAnEmptyOffsetAndFailure) {
  for (const char* options :
       {"-type=4 -version=-1", "-type=4 -version=2147483648", "-type=4 -version=-2147483648",
        "-type=-1 -version=5", "-type=256 -version=5", "-type=4 -version=256"}) {
    SCOPED_TRACE(options);
    const RunResult r = runOffsetMode("-path='" + photos().path(0) + "' " + options);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("\nnew offset: \n")) << r.output;
  }
}

// A photo cut short still decodes, its missing rows grey, and its lens circles can still be found:
// the offset would be calibrated on damaged data. It is refused as the photo job refuses it.
TEST(OffsetModeOptions, TruncatedPhotoGivesAnEmptyOffsetAndFailure) {
  TempDir dir;
  std::ifstream in(photos().path(0), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = dir.file("cut.jpg");
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 4 / 5);
  const RunResult r = runOffsetMode("-path='" + cut + "' -type=4 -version=5", dir.file("data"));
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_EQ("", lineAfter(r.output, "new offset: ")) << r.output;
}

// Pictures in which no camera can be found: the calibration has nothing to say, and says so
// rather than printing a nominal offset (radius h/2, angles 0) with success.
TEST(OffsetModeOptions, PicturesWithoutACameraGiveNoOffset) {
  TempDir dir;
  cv::Mat noise(1520, 3040, CV_8UC3);
  cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
  const struct {
    const char* name;
    cv::Mat picture;
  } cases[] = {
      {"black", cv::Mat(1520, 3040, CV_8UC3, cv::Scalar(0, 0, 0))},
      {"flat grey", cv::Mat(1520, 3040, CV_8UC3, cv::Scalar(128, 128, 128))},
      {"noise", noise},
      {"1 x 1", cv::Mat(1, 1, CV_8UC3, cv::Scalar(90, 90, 90))},
      {"5000 x 1", cv::Mat(1, 5000, CV_8UC3, cv::Scalar(90, 90, 90))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".png");
    ASSERT_TRUE(cv::imwrite(path, c.picture));
    const RunResult r = runOffsetMode("-path='" + path + "' -type=4 -version=5", dir.file("data"));
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ("", lineAfter(r.output, "new offset: ")) << r.output;
  }
  // A raw photo whose samples are all black develops to a black picture.
  const std::string dark = dir.file("dark.dng");
  std::string log;
  ASSERT_TRUE(writeTestDng(cv::Mat(1520, 760, CV_16UC1, cv::Scalar(0)), dark, {}, &log)) << log;
  const RunResult r = runOffsetMode("-path='" + dark + "' -format=dng -type=4 -version=5", dir.file("data"));
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_EQ("", lineAfter(r.output, "new offset: ")) << r.output;
}

// A raw photo of a 1520 x 760 (side by side) camera: the DNG holds the lenses stacked, and so must
// the offset.
const char* const kRawCamera =
    "2_364.000_381.500_377.500_0.000_0.000_90.000_365.500_1142.000_381.000_-0.600_0.700_89.400_1520_760_1284";

struct RawPhoto {
  TempDir dir;
  std::string dng = dir.file("raw.dng");
  std::string tiledDng = dir.file("tiled.dng");  // the same mosaic in 256 x 256 tiles
  RawPhoto() {
    std::string log;
    const cv::Mat mosaic = renderRawMosaic(photos().scene, parseOffset(kRawCamera));
    TestDngOptions tiles;
    tiles.tile = cv::Size(256, 256);
    if (!writeTestDng(mosaic, dng, {}, &log) || !writeTestDng(mosaic, tiledDng, tiles, &log))
      throw std::runtime_error(log);
  }
};

const RawPhoto& rawPhoto() {
  static const RawPhoto photo;
  return photo;
}

bool noFileLog(const std::string& dataDir) {
  if (!std::filesystem::exists(dataDir)) return true;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir))
    if (entry.path().filename() == "meridex.log") return false;
  return true;
}

// Under water, as the photo road: the type word becomes 1297 and the geometry stays the camera's.
TEST(OffsetModeDng, PrintsTheStackedCalibrationOfTheRawPhoto) {
  for (const std::string& dng : {rawPhoto().dng, rawPhoto().tiledDng}) {
    SCOPED_TRACE(dng);
    const RunResult r = runOffsetMode("-path='" + dng + "' -format=dng -type=4 -version=5 -waterproof");
    ASSERT_EQ(0, r.status) << r.output;
    const std::string offset = lineAfter(r.output, "new offset: ");
    EXPECT_EQ(1297, parseOffset(offset).typeWord) << offset;
    const std::string truth = parseOffset(kRawCamera).stackedOffset();
    expectNearTruth(offset.substr(0, offset.rfind('_')) + "_1284", truth);
  }
}

TEST(OffsetModeDng, FilesThatAreNoDngSayItAndFail) {
  TempDir dir;
  const std::string jpeg = dir.file("photo.dng");
  ASSERT_TRUE(cv::imwrite(dir.file("photo.jpg"), cv::Mat(64, 128, CV_8UC3, cv::Scalar(0, 128, 255))));
  std::filesystem::rename(dir.file("photo.jpg"), jpeg);
  const std::string whole = readFile(rawPhoto().dng);
  const std::string truncated = dir.file("cut.dng");
  std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 2);
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"a JPEG", jpeg}, {"a truncated DNG", truncated}, {"no file", dir.file("none.dng")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = runOffsetMode("-path='" + c.path + "' -format=dng -type=4 -version=5");
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("\nFailed to load dng image.\nnew offset: \n")) << r.output;
  }
}

// A name from the command line keeps its bytes, whatever the locale: a DNG whose name is not UTF-8
// is calibrated like any other, as a photo so named already was.
TEST(OffsetModeDng, NamesThatAreNotUtf8AreRead) {
  TempDir dir;
  const std::string dng = dir.file("p\xFF.dng");
  const std::string jpeg = dir.file("p\xE9.jpg");
  std::filesystem::copy_file(rawPhoto().dng, dng);
  std::filesystem::copy_file(photos().path(0), jpeg);
  const struct {
    std::string args;
    const char* locale;
  } cases[] = {{"-path='" + dng + "' -format=dng", "C"},
               {"-path='" + dng + "' -format=dng", "C.UTF-8"},
               {"-path='" + jpeg + "'", "C"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " under LC_ALL=" + c.locale);
    const RunResult r = runOffsetMode(c.args + " -type=4 -version=5", dir.file("data"),
                                      "LANG=" + std::string(c.locale) + " LC_ALL=" + c.locale);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("Failed to load dng image.")) << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex("\nnew offset: 2_[-0-9._]+_1284\n"))) << r.output;
  }
}

// A photo job on a raw DNG asked to calibrate calibrates the DNG itself.
TEST(PhotoJobAutoCalibration, CalibratesARawInputInItsStackedLayout) {
  TempDir dir;
  PhotoJob job;
  job.input = rawPhoto().dng;
  job.output = dir.file("pano.dng");
  job.subType = "dng";
  job.outWidth = 1520;
  job.outHeight = 760;
  job.offset = cameraForSize(1520, 760).stackedOffset();
  job.useAutoCalibration = true;
  writeJobFile(dir.file("job.xml"), job);
  const RunResult r = runMeridex(dir.file("job.xml"), dir.file("data"));
  EXPECT_EQ(0, r.status) << r.output;
  expectNearTruth(lineAfter(r.output, "use new offset: "), parseOffset(kRawCamera).stackedOffset());
  EXPECT_TRUE(std::filesystem::exists(job.output));
}

// A dual-fisheye video of 1522 x 760 (rows of 4566 bytes, padded by the frame) whose camera
// changes from frame to frame, so that the offset tells which frame was calibrated; frames at 0,
// 1000, 2000 and 2001 ms.
CameraModel videoCamera(int frame) {
  CameraModel camera = parseOffset(
      "2_365.750_365.500_382.500_0.000_0.000_90.000_362.750_1138.000_382.500_-0.550_0.450_89.650_1522_760_"
      "1284");
  camera.lens[1].cx += 6 * frame;
  camera.lens[1].roll += 0.6 * frame;
  return camera;
}

// A 120 fps video: the frame is the middle band of the sensor, its circles cut by the top edge.
const char* const kCutCamera =
    "2_730.000_762.000_60.000_0.000_0.000_90.000_733.000_2276.000_70.000_0.600_-0.500_90.400_3040_760_1293";
// The same camera in the normal sensor mode: the band starts 696.167 rows into the 3040 x 1520 frame.
const char* const kCutCameraNormal =
    "2_730.000_762.000_756.167_0.000_0.000_90.000_733.000_2276.000_766.167_0.600_-0.500_90.400_3040_1520_"
    "1293";

struct Videos {
  TempDir dir;
  std::string changing = dir.file("changing.mp4");
  std::string cut = dir.file("cut.mp4");
  Videos() {
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(renderDualFisheye(photos().scene, videoCamera(k)));
    std::string why = makeVideoOfFrames(frames, {0, 1000, 2000, 2001}, changing);
    if (why.empty())
      why = makeVideoOfFrames({renderDualFisheye(photos().scene, parseOffset(kCutCamera))}, {0}, cut);
    if (!why.empty()) throw std::runtime_error(why);
  }
};

const Videos& videos() {
  static const Videos v;
  return v;
}

TEST(OffsetModeVideo, PrintsTheCalibrationOfTheFrameAtTheTime) {
  const struct {
    const char* name;
    std::string args;
    std::string truth;
  } cases[] = {
      // 2000.9 ms is the frame at 2000 ms, not the one at 2001.
      {"2.0009 s", "-path='" + videos().changing + "' -time=2.0009", videoCamera(2).offset()},
      {"a frame rate other than 120", "-path='" + videos().changing + "' -time=0 -fps=25",
       videoCamera(0).offset()},
      {"120 fps, moved to the normal sensor mode", "-path='" + videos().cut + "' -time=0 -fps=120 -type=13",
       kCutCameraNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string typeArgs = c.args.find("-type") == std::string::npos ? " -type=4" : "";
    const RunResult r = runOffsetMode(c.args + typeArgs + " -version=5");
    EXPECT_EQ(0, r.status) << r.output;
    expectNearTruth(lineAfter(r.output, "new offset: "), c.truth);
  }
}

// The offset mode opens no file log; given with a job, neither runs (the caller would read an
// offset where it asked for a panorama).
TEST(OffsetModeVideo, VideoThatCannotBeOpenedGivesAnEmptyOffsetAndFailure) {
  TempDir dir;
  const std::string missing = "-path='" + dir.file("missing.mp4") + "' -time=1 -type=4 -version=5";
  const struct {
    std::string args;
    int status;
    const char* line;
  } cases[] = {{missing, 1, "\nnew offset: \n"},
               {missing + " -config='" + dir.file("job.xml") + "'", 23,
                "\nerror;23;the command line names both a job file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = runOffsetMode(c.args, dir.file("data"));
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.line)) << r.output;
    EXPECT_TRUE(noFileLog(dir.file("data")));
  }
}

// A time outside the clip has no frame (the seek would hand back the nearest key frame), and a
// frame the decoder had to conceal shows the concealment, not the camera.
TEST(OffsetModeVideo, TimesWithoutAFrameAndDamagedFramesGiveNoOffset) {
  TempDir dir;
  const std::string damaged = dir.file("damaged.mp4");
  {
    // The frame at 1000 ms with the middle of its slice data overwritten.
    std::string clip = readFile(videos().changing);
    const std::vector<std::string> packets =
        splitLines(ffprobe("-select_streams v:0 -show_entries packet=pts_time,pos,size -of csv=p=0 '" +
                           videos().changing + "'"));
    bool hit = false;
    for (const std::string& line : packets) {
      double time = 0;
      long long pos = 0, size = 0;
      if (std::sscanf(line.c_str(), "%lf,%lld,%lld", &time, &size, &pos) != 3 || std::fabs(time - 1.0) > 1e-3)
        continue;
      ASSERT_GT(size, 400) << line;
      ASSERT_LE(pos + size, static_cast<long long>(clip.size())) << line;
      for (long long k = pos + size / 3; k < pos + size / 3 + 200; ++k)
        clip[size_t(k)] = char(0x5a ^ (k & 0xff));
      hit = true;
    }
    ASSERT_TRUE(hit) << "no packet at 1 s among\n" << ffprobe("-show_packets '" + videos().changing + "'");
    std::ofstream(damaged, std::ios::binary) << clip;
  }
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"100 s into a 2 s clip", "-path='" + videos().changing + "' -time=100"},
      {"before the start", "-path='" + videos().changing + "' -time=-1"},
      {"a damaged frame", "-path='" + damaged + "' -time=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = runOffsetMode(c.args + " -type=4 -version=5");
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_EQ("", lineAfter(r.output, "new offset: ")) << r.output;
  }
  // The frame after the damaged one is whole and still calibrates.
  const RunResult r = runOffsetMode("-path='" + damaged + "' -time=2 -type=4 -version=5");
  EXPECT_EQ(0, r.status) << r.output;
  expectNearTruth(lineAfter(r.output, "new offset: "), videoCamera(2).offset());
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
  EXPECT_GE(calibrated, withTruth - kCalibrationSpreadDb);
  // The configured offset is wrong enough that using it would show.
  EXPECT_LT(uncalibrated, withTruth - 2.0);
}

// A photo that shows no camera (black) leaves the job's own offset in place, and the log says why;
// before, the nominal offset the calibration made of it silently replaced a good one.
TEST(PhotoJobAutoCalibration, KeepsItsOffsetWhenThePictureShowsNoCamera) {
  TempDir dir;
  const std::string black = dir.file("black.jpg");
  ASSERT_TRUE(cv::imwrite(black, cv::Mat(1520, 3040, CV_8UC3, cv::Scalar(0, 0, 0))));
  PhotoJob job;
  job.input = black;
  job.output = dir.file("out.jpg");
  job.outWidth = kOutWidth;
  job.outHeight = kOutHeight;
  job.offset = kPerturbed[1];
  job.useAutoCalibration = true;
  const RunResult r = runJob(dir, job);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("-", lineAfter(r.output, "use new offset: ")) << r.output;
  EXPECT_TRUE(std::filesystem::exists(job.output));
  std::string log;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("data")))
    if (entry.path().filename() == "meridex.log") log += readFile(entry.path().string());
  EXPECT_NE(std::string::npos, log.find("The calibration found no offset")) << log;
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
