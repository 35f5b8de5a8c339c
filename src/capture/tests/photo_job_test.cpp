// The photo job end to end: meridex on a job file, checked against the scene generator's truth and
// read back with exiftool.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <string>
#include <vector>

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

// One generated dual-fisheye photo shared by every job of the suite.
struct SharedInput {
  TempDir dir;
  CameraModel camera = cameraForSize(kInWidth, kInHeight);
  Scene scene = Scene::procedural();
  std::string png = dir.file("dualfisheye.png");

  SharedInput() {
    const cv::Mat picture = renderDualFisheye(scene, camera, cv::Size(kInWidth, kInHeight));
    if (!cv::imwrite(png, picture)) throw std::runtime_error("cannot write the input picture");
  }
};

SharedInput& sharedInput() {
  static SharedInput input;
  return input;
}

// Rotation of a quaternion (w, x, y, z) of unit length, applied to column vectors.
cv::Matx33d quaternionMatrix(const cv::Vec4d& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

cv::Vec4d axisAngle(cv::Vec3d axis, double degrees) {
  axis = cv::normalize(axis);
  const double h = degrees * CV_PI / 360.0;
  return {std::cos(h), axis[0] * std::sin(h), axis[1] * std::sin(h), axis[2] * std::sin(h)};
}

PhotoJob baseJob(const TempDir& dir, const std::string& outputName) {
  PhotoJob job;
  job.input = sharedInput().png;
  job.output = dir.file(outputName);
  job.outWidth = kOutWidth;
  job.outHeight = kOutHeight;
  job.offset = sharedInput().camera.offset();
  return job;
}

std::string readWholeFolder(const std::string& folder) {
  std::string all;
  if (!fs::exists(folder)) return all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    all += readFile(entry.path());
  }
  return all;
}

// ---------------------------------------------------------------------------------------------
// Pixels against the truth, with the re-orientations the job can ask for.

struct OrientationCase {
  const char* name;
  bool applyStabilizer;
  bool upsidedown;
  cv::Vec4d preRotation;
};

void PrintTo(const OrientationCase& c, std::ostream* os) { *os << c.name; }

class PhotoJobOrientation : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(PhotoJobOrientation, PanoramaMatchesTheRotatedTruth) {
  const OrientationCase& c = GetParam();
  TempDir dir;
  PhotoJob job = baseJob(dir, "pano.jpg");
  job.applyStabilizer = c.applyStabilizer;
  job.upsidedown = c.upsidedown;
  job.preRotation = c.preRotation;

  const RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;
  const cv::Mat panorama = cv::imread(job.output, cv::IMREAD_COLOR);
  ASSERT_EQ(kOutWidth, panorama.cols);
  ASSERT_EQ(kOutHeight, panorama.rows);

  // The pre-rotation's matrix transposed, then a roll of 180 degrees for an upside-down camera.
  cv::Matx33d r = cv::Matx33d::eye();
  if (c.applyStabilizer) r = quaternionMatrix(c.preRotation).t();
  if (c.upsidedown) r = r * cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1);
  const cv::Mat truth = renderTruth(sharedInput().scene, kOutWidth, kOutHeight, r);

  const double psnr = psnrAwayFromPoles(panorama, truth, 5.0);
  RecordProperty("psnr_db", std::to_string(psnr));
  EXPECT_GE(psnr, 30.0);
  // The same picture unrotated must not pass for a rotated job: the check can tell them apart.
  if (c.applyStabilizer || c.upsidedown) {
    const cv::Mat plain = renderTruth(sharedInput().scene, kOutWidth, kOutHeight);
    EXPECT_LT(psnrAwayFromPoles(panorama, plain, 5.0), 25.0);
  }
}

const cv::Vec4d kIdentity{1, 0, 0, 0};
const cv::Vec4d kTilted = axisAngle({0.3, -0.5, 0.8}, 40.0);

// A preview keeps the offset of the job file even under water, and says so.
TEST(PhotoJobCalibration, StitchPreviewKeepsTheConfiguredOffsetUnderWaterproof) {
  TempDir dir;
  PhotoJob job = baseJob(dir, "pano.jpg");
  job.useWaterproof = true;
  job.stitchPreview = true;
  const RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("\nuse offset in configure file.\n")) << result.output;
  const cv::Mat truth = renderTruth(sharedInput().scene, kOutWidth, kOutHeight);
  EXPECT_GE(psnrAwayFromPoles(cv::imread(job.output), truth, 5.0), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PhotoJobOrientation,
                         ::testing::Values(OrientationCase{"Plain", false, false, kIdentity},
                                           OrientationCase{"PreRotationIgnoredWithoutStabilizer", false,
                                                           false, kTilted},
                                           OrientationCase{"UpsideDown", false, true, kIdentity},
                                           OrientationCase{"PreRotation", true, false, kTilted},
                                           OrientationCase{"PreRotationAndUpsideDown", true, true, kTilted}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Panorama tags, and which camera model is carried over from the input.

struct ModelCase {
  const char* name;
  const char* inputModel;  // nullptr: the input has no model tag
  bool copied;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class PhotoJobMetadata : public ::testing::TestWithParam<ModelCase> {};

TEST_P(PhotoJobMetadata, WritesTheGPanoSetMakerAndTheCameraModelOnlyWhenItIsOurs) {
  const ModelCase& c = GetParam();
  TempDir dir;
  PhotoJob job = baseJob(dir, "pano.jpg");
  job.input = dir.file("dualfisheye.jpg");
  ASSERT_TRUE(cv::imwrite(job.input, cv::imread(sharedInput().png), {cv::IMWRITE_JPEG_QUALITY, 98}));
  if (c.inputModel) {
    std::string out;
    ASSERT_EQ(0, runCommand(std::string("exiftool -q -overwrite_original -EXIF:Model='") + c.inputModel +
                                "' '" + job.input + "'",
                            &out))
        << out;
  }

  const RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;

  EXPECT_EQ(expectedGPano(kOutWidth, kOutHeight), readXmpProperties(job.output));
  auto exif = readTags(job.output, "-EXIF:Make -EXIF:Model");
  EXPECT_EQ("Kestrova", exif["IFD0:Make"]);
  if (c.copied) {
    EXPECT_EQ(c.inputModel, exif["IFD0:Model"]);
  } else {
    EXPECT_EQ(0u, exif.count("IFD0:Model")) << exif["IFD0:Model"];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PhotoJobMetadata,
                         ::testing::Values(ModelCase{"OurModelUpperCase", "KESTROVA Q2", true},
                                           ModelCase{"OurModelMixedCase", "kEsTrOvA one", true},
                                           ModelCase{"OtherMaker", "Other Cam 2", false},
                                           ModelCase{"NoModel", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PhotoJobMetadata, OutputsThatAreNotStitchedPlanesGetNoTags) {
  TempDir dir;
  PhotoJob job = baseJob(dir, "pano.jpg");
  job.type = "stereo_tb";
  const RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;
  ASSERT_TRUE(fs::is_regular_file(job.output));
  EXPECT_TRUE(readXmpProperties(job.output).empty());
  EXPECT_EQ(0u, readTags(job.output, "-EXIF:Make").size());
}

// An input exiv2 cannot read only costs the camera model: the panorama is still tagged.
TEST(PhotoJobMetadata, InputExiv2CannotReadStillGivesATaggedPanorama) {
  TempDir dir;
  PhotoJob job = baseJob(dir, "pano.jpg");
  job.input = dir.file("dualfisheye.ppm");
  ASSERT_TRUE(cv::imwrite(job.input, cv::imread(sharedInput().png)));
  const RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;
  EXPECT_EQ(expectedGPano(kOutWidth, kOutHeight), readXmpProperties(job.output));
  EXPECT_EQ("Kestrova", readTags(job.output, "-EXIF:Make")["IFD0:Make"]);
  EXPECT_NE(std::string::npos, readWholeFolder(dir.file("data")).find("[CRITICAL] failed to read exif of"));
}

// A file exiv2 cannot tag is kept as written and the job still succeeds.
TEST(PhotoJobMetadata, TaggingFailureKeepsThePicture) {
  TempDir dir;
  PhotoJob job = baseJob(dir, "pano.bmp");
  const RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;
  const cv::Mat panorama = cv::imread(job.output);
  EXPECT_EQ(kOutWidth, panorama.cols);
  EXPECT_EQ(kOutHeight, panorama.rows);
  EXPECT_NE(std::string::npos,
            readWholeFolder(dir.file("data")).find("[CRITICAL] failed to write panorama metadata"));
}

// ---------------------------------------------------------------------------------------------
// Failures: the status, the error line, and no output file left behind.

struct FailureCase {
  const char* name;
  int status;
  const char* line;  // expected on standard output, or nullptr
  // Changes the job (and the files it names) before the run; returns a shell prefix for the run.
  std::string (*arrange)(const TempDir& dir, PhotoJob& job);
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PhotoJobFailure : public ::testing::TestWithParam<FailureCase> {};

// Files a run left in the output's folder under a temporary name.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".partial-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The shared input as a JPEG, cut to `keep` bytes (all of them when 0).
std::string jpegInput(const TempDir& dir, size_t keep) {
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", cv::imread(sharedInput().png), bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
  if (keep > 0) bytes.resize(keep);
  const std::string path = dir.file("input.jpg");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

// The token of the offset at `index` replaced.
std::string offsetWith(size_t index, const std::string& value) {
  std::string offset = sharedInput().camera.offset();
  size_t begin = 0;
  for (size_t i = 0; i < index; ++i) begin = offset.find('_', begin) + 1;
  const size_t end = offset.find('_', begin);
  return offset.replace(begin, end == std::string::npos ? std::string::npos : end - begin, value);
}

TEST_P(PhotoJobFailure, EndsWithItsStatusAndLeavesNoOutput) {
  const FailureCase& c = GetParam();
  TempDir dir;
  PhotoJob job = baseJob(dir, "pano.jpg");
  const std::string prefix = c.arrange(dir, job);
  const RunResult result = runJob(dir, job, prefix);
  EXPECT_EQ(c.status, result.status) << result.output;
  if (c.line) {
    EXPECT_NE(std::string::npos, result.output.find(c.line)) << result.output;
  }
  EXPECT_FALSE(fs::is_regular_file(job.output));
  EXPECT_TRUE(leftovers(dir.path()).empty()) << leftovers(dir.path())[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhotoJobFailure,
    ::testing::Values(
        FailureCase{"UndecodableInput", 2, "error;2;the input picture cannot be decoded",
                    [](const TempDir& dir, PhotoJob& job) {
                      job.input = dir.file("broken.png");
                      std::ofstream(job.input) << "not a picture";
                      return std::string();
                    }},
        FailureCase{"EmptyInputFile", 2, "error;2;the input picture cannot be decoded",
                    [](const TempDir& dir, PhotoJob& job) {
                      job.input = dir.file("empty.jpg");
                      std::ofstream(job.input).flush();
                      return std::string();
                    }},
        // A JPEG the decoder reports damaged still decodes into a grey-ended picture: refused.
        FailureCase{"JpegCutInHalf", 2,
                    "error;2;the input picture cannot be decoded: the JPEG data is damaged",
                    [](const TempDir& dir, PhotoJob& job) {
                      const size_t whole = fs::file_size(jpegInput(dir, 0));
                      job.input = jpegInput(dir, whole / 2);
                      return std::string();
                    }},
        FailureCase{"JpegCutTo1000Bytes", 2, "error;2;the input picture cannot be decoded",
                    [](const TempDir& dir, PhotoJob& job) {
                      job.input = jpegInput(dir, 1000);
                      return std::string();
                    }},
        FailureCase{"EmptyOffset", 1, "error;1;the offset is empty\n",
                    [](const TempDir&, PhotoJob& job) {
                      job.offset.clear();
                      return std::string();
                    }},
        // Offsets and sizes the stitcher refuses: a status of their own, never the empty offset's.
        FailureCase{"UnusableOffset", 24, "error;24;the stitcher refused offset \"garbage_offset\"",
                    [](const TempDir&, PhotoJob& job) {
                      job.offset = "garbage_offset";
                      return std::string();
                    }},
        FailureCase{"OffsetCountBeyondInt", 24, "error;24;the stitcher refused offset \"99999999999_1_2\"",
                    [](const TempDir&, PhotoJob& job) {
                      job.offset = "99999999999_1_2";
                      return std::string();
                    }},
        FailureCase{"OffsetOfOneLens", 24, "error;24;the stitcher refused offset",
                    [](const TempDir&, PhotoJob& job) {
                      job.offset = "1_800_960_961.5_-2_0.5_90_1920_1920_1293_3";
                      return std::string();
                    }},
        FailureCase{"OffsetRadiusNaN", 24, "error;24;the stitcher refused offset",
                    [](const TempDir&, PhotoJob& job) {
                      job.offset = offsetWith(1, "nan");
                      return std::string();
                    }},
        FailureCase{"OffsetCentreInfinite", 24, "error;24;the stitcher refused offset",
                    [](const TempDir&, PhotoJob& job) {
                      job.offset = offsetWith(9, "inf");
                      return std::string();
                    }},
        FailureCase{"OffsetRadius1e30", 24, "error;24;the stitcher refused offset",
                    [](const TempDir&, PhotoJob& job) {
                      job.offset = offsetWith(7, "1e30");
                      return std::string();
                    }},
        // A circle that fits a frame larger than any camera's says nothing about the picture given.
        FailureCase{"OffsetFrameWidth65537", 24, "error;24;the stitcher refused offset",
                    [](const TempDir&, PhotoJob& job) {
                      job.offset = offsetWith(13, "65537");
                      return std::string();
                    }},
        FailureCase{"OffsetFrameHeight2147483647", 24, "error;24;the stitcher refused offset",
                    [](const TempDir&, PhotoJob& job) {
                      job.offset = offsetWith(14, "2147483647");
                      return std::string();
                    }},
        // Refused while the job file is read, before any work.
        FailureCase{"PreRotationOfLength2147483647", 15, "error;1001;parse xml model failed\n",
                    [](const TempDir&, PhotoJob& job) {
                      job.preRotation = {0, 2147483647.0, 0, 0};
                      return std::string();
                    }},
        FailureCase{"PreRotationOfLength0", 15, "error;1001;parse xml model failed\n",
                    [](const TempDir&, PhotoJob& job) {
                      job.preRotation = {0, 0, 0, 0};
                      return std::string();
                    }},
        // The raw road writes a DNG whatever the name says, and the other roads choose the format
        // by the suffix.
        FailureCase{"RawJobOutputNotNamedDng", 14, "error;1001;parse xml model failed\n",
                    [](const TempDir&, PhotoJob& job) {
                      job.subType = "dng";
                      return std::string();
                    }},
        FailureCase{"OutputWithoutSuffix", 14, "error;1001;parse xml model failed\n",
                    [](const TempDir& dir, PhotoJob& job) {
                      job.output = dir.file("pano");
                      return std::string();
                    }},
        FailureCase{"OutputAbove2To28Pixels", 20, "error;1001;parse xml model failed\n",
                    [](const TempDir&, PhotoJob& job) {
                      job.outWidth = 40000;
                      job.outHeight = 20000;
                      return std::string();
                    }},
        FailureCase{"OutputOfOnePixel", 24, "error;24;the stitcher refused offset",
                    [](const TempDir&, PhotoJob& job) {
                      job.outWidth = job.outHeight = 1;
                      return std::string();
                    }},
        FailureCase{"EmptyOutputPath", 8, "error;1005;output path is not writable\n",
                    [](const TempDir&, PhotoJob& job) {
                      job.output.clear();
                      return std::string();
                    }},
        FailureCase{"OutputPathIsAFolder", 8, "error;1005;output path is not writable\n",
                    [](const TempDir&, PhotoJob& job) {
                      fs::create_directories(job.output);
                      return std::string();
                    }},
        FailureCase{"NoEncoderForTheSuffix", 10, "error;1006;encode or write file failed\n",
                    [](const TempDir& dir, PhotoJob& job) {
                      job.output = dir.file("pano.unknownformat");
                      return std::string();
                    }},
        // The encoder starts writing and is cut off at 100 KiB: no partial file may stay, whether
        // the caller ignores the file-size signal or not.
        FailureCase{"WriteCutOffMidway", 10, "error;1006;encode or write file failed\n",
                    [](const TempDir&, PhotoJob&) { return std::string("trap '' XFSZ; ulimit -f 200;"); }},
        FailureCase{"FileSizeLimit", 10, "error;1006;encode or write file failed\n",
                    [](const TempDir&, PhotoJob&) { return std::string("ulimit -f 200;"); }},
        // The same on the GPU road, which saves through Qt's encoders.
        FailureCase{"GpuRoadNoEncoderForTheSuffix", 10, "error;1006;encode or write file failed\n",
                    [](const TempDir& dir, PhotoJob& job) {
                      job.useOpticalFlow = false;
                      job.output = dir.file("pano.unknownformat");
                      return std::string();
                    }},
        FailureCase{"GpuRoadWriteCutOffMidway", 10, "error;1006;encode or write file failed\n",
                    [](const TempDir&, PhotoJob& job) {
                      job.useOpticalFlow = false;
                      return std::string("trap '' XFSZ; ulimit -f 200;");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// An offset token that is not a number would read as 0: after the type word it becomes the type
// word, lens type 0, a panorama far from the right one. Refused on every route that reads the
// offset, before the calibration takes its lens type or a conversion rewrites it as clean numbers.
TEST(PhotoJobOffsetTokens, ATokenThatIsNoNumberIsRefusedOnEveryRoute) {
  const std::string good = sharedInput().camera.offset();
  const struct {
    const char* name;
    std::string offset;
    std::function<void(const TempDir&, PhotoJob&)> route;
  } cases[] = {
      {"optical flow, a word after the type word", good + "_abc", [](const TempDir&, PhotoJob&) {}},
      {"optical flow, nan after the type word", good + "_nan", [](const TempDir&, PhotoJob&) {}},
      {"optical flow, a mebibyte token", good + "_" + std::string(1 << 20, '7'),
       [](const TempDir&, PhotoJob&) {}},
      {"optical flow, a word for the type word", offsetWith(15, "abc"), [](const TempDir&, PhotoJob&) {}},
      {"GPU rendering", good + "_abc", [](const TempDir&, PhotoJob& job) { job.useOpticalFlow = false; }},
      {"raw", good + "_abc",
       [](const TempDir& dir, PhotoJob& job) {
         job.subType = "dng";
         job.output = dir.file("pano.dng");
       }},
      {"waterproof housing", good + "_abc", [](const TempDir&, PhotoJob& job) { job.useWaterproof = true; }},
      {"calibration", good + "_abc", [](const TempDir&, PhotoJob& job) { job.useAutoCalibration = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PhotoJob job = baseJob(dir, "pano.jpg");
    job.offset = c.offset;
    c.route(dir, job);
    const RunResult result = runJob(dir, job);
    EXPECT_EQ(24, result.status) << result.output.substr(0, 2000);
    EXPECT_NE(std::string::npos, result.output.find("error;24;the stitcher refused offset \""))
        << result.output.substr(0, 2000);
    EXPECT_NE(std::string::npos, result.output.find("the offset's token ")) << result.output.substr(0, 2000);
    EXPECT_FALSE(fs::exists(job.output));
  }
  // Extra numeric tokens keep the grammar's reading: the camera's own type word once more runs.
  TempDir dir;
  PhotoJob job = baseJob(dir, "pano.jpg");
  job.offset = good + "_" + good.substr(good.rfind('_') + 1);
  const RunResult result = runJob(dir, job);
  EXPECT_EQ(0, result.status) << result.output.substr(0, 2000);
  EXPECT_TRUE(fs::is_regular_file(job.output));
}

// The output path comes from the job file and may name a file that is already there: a failed
// write leaves it as it was, whether the encoder never opened the output or was cut off midway.
TEST(PhotoJobWriteFailure, AnEarlierFileAtTheOutputSurvives) {
  struct Case {
    const char* name;
    const char* outputName;
    const char* shellPrefix;
  };
  const Case cases[] = {
      {"no encoder for the suffix", "notes.unknownformat", ""},
      {"cut off midway, signal ignored by the caller", "pano.jpg", "trap '' XFSZ; ulimit -f 200;"},
      {"cut off midway by the file-size limit", "pano.jpg", "ulimit -f 200;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const PhotoJob job = baseJob(dir, c.outputName);
    const std::string earlier = "a file that was there before the job";
    std::ofstream(job.output) << earlier;
    const RunResult result = runJob(dir, job, c.shellPrefix);
    EXPECT_EQ(10, result.status) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("error;1006;encode or write file failed\n"))
        << result.output;
    EXPECT_EQ(earlier, readFile(job.output));
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// A panorama the job replaces keeps its mode: a private one stays private.
TEST(PhotoJobOutputMode, AReplacedPanoramaKeepsItsMode) {
  TempDir dir;
  PhotoJob job = baseJob(dir, "pano.jpg");
  job.outWidth = 1024;
  job.outHeight = 512;
  std::ofstream(job.output) << "an earlier panorama";
  fs::permissions(job.output, fs::perms(0600));
  const RunResult result = runJob(dir, job);
  ASSERT_EQ(0, result.status) << result.output;
  EXPECT_EQ(0600, static_cast<int>(fs::status(job.output).permissions()));
  EXPECT_EQ(1024, cv::imread(job.output).cols);
}

// An output path that names the input file, however spelled, is refused before any work and the
// input stays as it was.
TEST(PhotoJobWriteFailure, OutputNamingTheInputIsRefused) {
  const std::function<std::string(const TempDir&, const std::string&)> spellings[] = {
      [](const TempDir&, const std::string& input) { return input; },
      [](const TempDir& dir, const std::string&) { return dir.path() + "/./sub/../input.jpg"; },
      [](const TempDir& dir, const std::string& input) {
        fs::create_hard_link(input, dir.file("linked.jpg"));
        return dir.file("linked.jpg");
      },
  };
  for (const auto& spelling : spellings) {
    TempDir dir;
    fs::create_directories(dir.file("sub"));
    PhotoJob job = baseJob(dir, "unused.jpg");
    job.input = jpegInput(dir, 0);
    const std::string before = readFile(job.input);
    job.output = spelling(dir, job.input);
    SCOPED_TRACE(job.output);
    const RunResult result = runJob(dir, job);
    EXPECT_EQ(8, result.status) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("error;1005;output path is not writable\n"))
        << result.output;
    EXPECT_EQ(before, readFile(job.input));
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// The longest names the file system takes, on both colour roads: the probe, the temporary file
// and the rename take them like any other, and the encoder is still the suffix's.
TEST(PhotoJobOutputName, TheLongestNamesAreWritten) {
  const struct {
    const char* name;
    std::string outputName;
    bool opticalFlow;
    const char* typeAndSize;  // as exiftool reads the written file
  } cases[] = {
      {"255-byte JPEG name, optical flow", std::string(251, 'p') + ".jpg", true, "JPEG\n1024x512\n"},
      {"244-byte PNG name, GPU rendering", std::string(240, 'p') + ".png", false, "PNG\n1024x512\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PhotoJob job = baseJob(dir, c.outputName);
    job.outWidth = 1024;
    job.outHeight = 512;
    job.useOpticalFlow = c.opticalFlow;
    const RunResult result = runJob(dir, job);
    ASSERT_EQ(0, result.status) << result.output;
    std::string read;
    ASSERT_EQ(0, runCommand("exiftool -s -s -s -FileType -ImageSize '" + job.output + "'", &read)) << read;
    EXPECT_EQ(c.typeAndSize, read);
    EXPECT_TRUE(leftovers(dir.path()).empty()) << leftovers(dir.path())[0];
  }
}

// A name the file system cannot take, in any script, is refused before any work, not found out at
// the rename once the panorama is made.
TEST(PhotoJobOutputName, NamesTheFileSystemCannotTakeAreRefusedBeforeAnyWork) {
  std::string utf8;
  for (int i = 0; i < 126; ++i) utf8 += "\xc3\xa9";  // é, two bytes
  for (const std::string& name : {std::string(252, 'p') + ".jpg", utf8 + ".jpg"}) {
    SCOPED_TRACE(std::to_string(name.size()) + "-byte name");
    TempDir dir;
    PhotoJob job = baseJob(dir, name);
    const RunResult result = runJob(dir, job);
    EXPECT_EQ(8, result.status) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("\nerror;1005;output path is not writable\n"))
        << result.output;
    EXPECT_NE(std::string::npos,
              readWholeFolder(dir.file("data")).find("the output name is 256 bytes long, more than the 255"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// A relative output folder is used as written: one that fits a path only so is made and written,
// though made absolute it would be longer than a path may be.
TEST(PhotoJobOutputName, ARelativeFolderThatFitsOnlyAsWrittenIsWritten) {
  TempDir dir;
  const std::string component(200, 'd');
  // The job runs 11 folders deep and writes 10 folders below that: about 4300 bytes from the root,
  // 2010 from where it runs.
  std::string deep, relative;
  for (int i = 0; i < 11; ++i) deep += component + "/";
  for (int i = 0; i < 10; ++i) relative += component + "/";
  ASSERT_EQ(0, runCommand("cd '" + dir.path() + "' && mkdir -p " + deep));
  std::string runIn = "cd '" + dir.path() + "'";
  for (int i = 0; i < 11; ++i) runIn += " && cd " + component;
  PhotoJob job = baseJob(dir, "unused.jpg");
  job.outWidth = 1024;
  job.outHeight = 512;
  job.output = relative + "pano.jpg";
  const RunResult result = runJob(dir, job, runIn + " &&");
  EXPECT_EQ(0, result.status) << result.output;
  std::string written;
  EXPECT_EQ(0, runCommand(runIn + " && ls -A " + relative, &written));
  EXPECT_EQ("pano.jpg\n", written);
  // The temporary folder's own clean-up cannot take paths this long.
  EXPECT_EQ(0, runCommand("rm -rf '" + dir.file(component) + "'"));
}

}  // namespace
