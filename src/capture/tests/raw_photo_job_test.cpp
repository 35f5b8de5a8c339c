// The raw road end to end: meridex on a job whose input is a raw DNG of the scene generator's
// stacked mosaic (wrapped by an independent writer) must write a DNG panorama that dcraw reads and
// that, demosaiced, shows the generator's truth; inputs it cannot use and outputs it cannot write
// end with their status, their "error;" line and no file.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "dng_fixture.h"
#include "dngfile.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace ksv::test;

namespace {

// Side by side 800 x 400: the DNG holds a 400 x 800 mosaic, the panorama is 800 x 400.
constexpr int kFrameW = 800, kFrameH = 400;

struct RawInput {
  TempDir dir;
  CameraModel camera = cameraForSize(kFrameW, kFrameH);
  Scene scene = Scene::procedural();
  std::string dng = dir.file("raw.dng");
  RawInput() {
    std::string log;
    if (!writeTestDng(renderRawMosaic(scene, camera), dng, {}, &log)) throw std::runtime_error(log);
  }
};

const RawInput& rawInput() {
  static const RawInput input;
  return input;
}

PhotoJob rawJob(const TempDir& dir, const std::string& input) {
  PhotoJob job;
  job.input = input;
  job.output = dir.file("pano.dng");
  job.subType = "dng";
  job.offset = rawInput().camera.stackedOffset();
  return job;
}

// Everything in the folder besides the job's own files.
std::vector<std::string> strayFiles(const TempDir& dir, const std::string& keep) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name != "job.xml" && name != "data" && e.path() != keep) found.push_back(name);
  }
  return found;
}

// The panorama demosaiced and smoothed, against the truth smoothed the same way: both then hold
// the detail a mosaic can keep.
double smoothedPsnr(const cv::Mat& mosaic, const cv::Mat& truth) {
  cv::Mat a, b;
  cv::GaussianBlur(developRawPanorama(mosaic), a, cv::Size(5, 5), 1.0);
  cv::GaussianBlur(truth, b, cv::Size(5, 5), 1.0);
  return psnrAwayFromPoles(a, b, 20.0);
}

TEST(RawPhotoJob, StitchesTheDngIntoADngPanorama) {
  // The same mosaic stored in 256 x 256 tiles, cut at the mosaic's right edge.
  TempDir inputs;
  const std::string tiled = inputs.file("tiled.dng");
  TestDngOptions tiles;
  tiles.tile = cv::Size(256, 256);
  ASSERT_TRUE(writeTestDng(renderRawMosaic(rawInput().scene, rawInput().camera), tiled, tiles));
  const struct {
    const char* name;
    std::string input;
    bool upsidedown;
    cv::Matx33d truthRotation;
  } cases[] = {{"as shot", rawInput().dng, false, cv::Matx33d::eye()},
               {"upside down", rawInput().dng, true, cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1)},
               {"tiled input", tiled, false, cv::Matx33d::eye()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PhotoJob job = rawJob(dir, c.input);
    job.upsidedown = c.upsidedown;
    const RunResult result = runJob(dir, job);
    ASSERT_EQ(result.status, 0) << result.output;

    cv::Mat panorama;
    std::string error;
    ASSERT_TRUE(ksv::dng::readMosaic(job.output, &panorama, &error)) << error;
    ASSERT_EQ(panorama.size(), cv::Size(kFrameW, kFrameH));  // the input transposed in size
    const cv::Mat truth = renderTruth(rawInput().scene, kFrameW, kFrameH, c.truthRotation);
    EXPECT_GT(smoothedPsnr(panorama, truth), 26.0);

    std::string info;
    ASSERT_EQ(runCommand("dcraw -i -v '" + job.output + "'", &info), 0) << info;
    EXPECT_NE(info.find("DNG Version: 1.4.0.0"), std::string::npos) << info;
    EXPECT_NE(info.find("Filter pattern: RG/GB"), std::string::npos) << info;
    // No panorama tags on this road: the DNG carries the input's own.
    std::string tags;
    runCommand("exiftool -s -XMP-GPano:all -Make '" + job.output + "'", &tags);
    EXPECT_EQ(tags.find("GPano"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Make                            : Kestrova"), std::string::npos) << tags;
    EXPECT_TRUE(strayFiles(dir, job.output).empty()) << strayFiles(dir, job.output)[0];
  }
}

TEST(RawPhotoJob, RefusedInputsAndFailedWritesLeaveNoFile) {
  TempDir inputs;
  const std::string jpeg = inputs.file("photo.dng");
  ASSERT_TRUE(cv::imwrite(inputs.file("photo.jpg"), cv::Mat(64, 128, CV_8UC3, cv::Scalar(0, 128, 255))));
  fs::rename(inputs.file("photo.jpg"), jpeg);
  const std::string whole = readFile(rawInput().dng);
  const std::string truncated = inputs.file("cut.dng");
  std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);
  const cv::Mat mosaic = renderRawMosaic(rawInput().scene, rawInput().camera);
  auto damaged = [&](const std::string& name, auto change) {
    TestDngOptions options;
    change(options);
    EXPECT_TRUE(writeTestDng(mosaic, inputs.file(name), options));
    return inputs.file(name);
  };

  const struct {
    const char* name;
    std::string input;
    const char* shellPrefix;
    int status;
    const char* line;
  } cases[] = {
      {"a JPEG given as DNG", jpeg, "", 2, "error;2;the input picture cannot be decoded: not a DNG"},
      {"a truncated DNG", truncated, "", 2, "error;2;the input picture cannot be decoded"},
      {"lossless JPEG claimed over plain samples", damaged("c7.dng", [](auto& o) { o.compressionTag = 7; }),
       "", 2, "error;2;the input picture cannot be decoded: the DNG is damaged"},
      {"a one-entry linearisation table", damaged("flat.dng", [](auto& o) { o.flatLinearization = true; }),
       "", 2, "error;2;the input picture cannot be decoded: the raw image's linearisation table"},
      {"an active area outside the image",
       damaged("area.dng",
               [&](auto& o) {
                 o.activeArea = {mosaic.rows, 0, mosaic.rows + 2, mosaic.cols};
               }),
       "", 2, "error;2;the input picture cannot be decoded: the raw image's active area"},
      {"a write cut off by the file-size limit", rawInput().dng, "trap '' XFSZ; ulimit -f 200;", 10,
       "error;1006;encode or write file failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const PhotoJob job = rawJob(dir, c.input);
    const RunResult result = runJob(dir, job, c.shellPrefix);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(job.output));
    EXPECT_TRUE(strayFiles(dir, "").empty()) << strayFiles(dir, "")[0];
  }
}

// A DNG the job replaces keeps its mode: a private one stays private.
TEST(RawPhotoJob, AReplacedDngKeepsItsMode) {
  TempDir dir;
  const PhotoJob job = rawJob(dir, rawInput().dng);
  std::ofstream(job.output) << "an earlier panorama";
  fs::permissions(job.output, fs::perms(0600));
  const RunResult result = runJob(dir, job);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(0600, static_cast<int>(fs::status(job.output).permissions()));
  cv::Mat panorama;
  std::string error;
  EXPECT_TRUE(ksv::dng::readMosaic(job.output, &panorama, &error)) << error;
}

// Every file the job makes in the output's folder, watched by the kernel while it runs: besides
// its probe, one temporary file, the one an interruption removes, renamed onto the output. Also
// under the longest name the file system takes.
TEST(RawPhotoJob, OneTemporaryFileBesideTheOutputWhateverItsName) {
  for (const std::string& name : {std::string("pano.dng"), std::string(251, 'r') + ".dng"}) {
    SCOPED_TRACE(std::to_string(name.size()) + "-byte name");
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directory(out);
    PhotoJob job = rawJob(dir, rawInput().dng);
    job.output = out + "/" + name;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    const RunResult result = runJob(dir, job);
    std::vector<std::string> made, probes, renamedTo;
    std::string madeList;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        const std::string file = e->len ? e->name : "";
        if (e->mask & IN_MOVED_TO) {
          renamedTo.push_back(file);
        } else if (file.size() > 4 && file.compare(file.size() - 4, 4, ".tst") == 0) {
          probes.push_back(file);
        } else {
          made.push_back(file);
          madeList += " " + file;
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
    ::close(watch);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(made.size(), 1u) << "files made:" << madeList;
    EXPECT_EQ(probes.size(), 1u);
    EXPECT_EQ(renamedTo, std::vector<std::string>{name});
    cv::Mat panorama;
    std::string error;
    EXPECT_TRUE(ksv::dng::readMosaic(job.output, &panorama, &error)) << error;
    EXPECT_EQ(std::vector<std::string>{name}, [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
      return names;
    }());
  }
}

}  // namespace
