// One offset text, one verdict, whichever road a job takes: the optical-flow and GPU photo roads,
// the raw road and both video roads read an offset's tokens alike. A text they take is stitched on
// every road; a text they refuse is refused on every road with the stitcher's line (status 24 on a
// photo; on a video that line, then the write failure and status 10), never as a shader failure
// or a silent write failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "dng_fixture.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"
#include "video_clip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace ksv::test;

// Side by side 640 x 320 (the clip's size): the raw road's DNG holds the stacked 320 x 640 mosaic.
constexpr int kFrameW = 640, kFrameH = 320;

struct Inputs {
  TempDir dir;
  CameraModel camera = cameraForSize(kFrameW, kFrameH);
  std::string photo = dir.file("photo.png");
  std::string dng = dir.file("photo.dng");
  std::string clip = dir.file("clip.mp4");
  Inputs() {
    const Scene scene = Scene::procedural();
    if (!cv::imwrite(photo, renderDualFisheye(scene, camera))) throw std::runtime_error("cannot write photo");
    std::string log;
    if (!writeTestDng(renderRawMosaic(scene, camera), dng, {}, &log)) throw std::runtime_error(log);
    ClipSpec spec;
    spec.width = kFrameW;
    spec.height = kFrameH;
    spec.seconds = 1;
    const std::string why = makeCameraClip(spec, clip);
    if (!why.empty()) throw std::runtime_error(why);
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

std::vector<std::string> tokensOf(const std::string& offset) {
  std::vector<std::string> t;
  size_t start = 0;
  for (size_t pos; (pos = offset.find('_', start)) != std::string::npos; start = pos + 1)
    t.push_back(offset.substr(start, pos - start));
  t.push_back(offset.substr(start));
  return t;
}

std::string joined(const std::vector<std::string>& t) {
  std::string text = t[0];
  for (size_t i = 1; i < t.size(); ++i) text += "_" + t[i];
  return text;
}

struct Road {
  const char* name;
  bool video;
  // Writes the job for this road with `offset` made from the road's own offset; returns its result
  // and the output path.
  std::function<RunResult(const TempDir&, const std::string& offset, std::string* output)> run;
};

PhotoJob photoJob(const TempDir& dir, const std::string& offset, std::string* output) {
  PhotoJob job;
  job.input = inputs().photo;
  job.output = *output = dir.file("pano.jpg");
  job.outWidth = 256;
  job.outHeight = 128;
  job.offset = offset;
  return job;
}

VideoJob videoJob(const TempDir& dir, const std::string& offset, std::string* output) {
  VideoJob job;
  job.input = inputs().clip;
  job.output = *output = dir.file("pano.mp4");
  job.outWidth = 256;
  job.outHeight = 128;
  job.cutTo = 0.3;
  job.offset = offset;
  return job;
}

const Road kRoads[] = {
    {"optical-flow photo", false,
     [](const TempDir& dir, const std::string& offset, std::string* output) {
       return runJob(dir, photoJob(dir, offset, output));
     }},
    {"GPU photo", false,
     [](const TempDir& dir, const std::string& offset, std::string* output) {
       PhotoJob job = photoJob(dir, offset, output);
       job.useOpticalFlow = false;
       return runJob(dir, job);
     }},
    {"raw photo", false,
     [](const TempDir& dir, const std::string& offset, std::string* output) {
       PhotoJob job = photoJob(dir, offset, output);
       job.input = inputs().dng;
       job.subType = "dng";
       job.output = *output = dir.file("pano.dng");
       return runJob(dir, job);
     }},
    {"optical-flow video", true,
     [](const TempDir& dir, const std::string& offset, std::string* output) {
       return runVideoJob(dir, videoJob(dir, offset, output));
     }},
    {"GPU video", true,
     [](const TempDir& dir, const std::string& offset, std::string* output) {
       VideoJob job = videoJob(dir, offset, output);
       job.useOpticalFlow = false;
       return runVideoJob(dir, job);
     }},
};

std::vector<std::string> errorLines(const std::string& output) {
  std::vector<std::string> found;
  for (const std::string& line : splitLines(output))
    if (line.rfind("error;", 0) == 0) found.push_back(line);
  return found;
}

TEST(OffsetRoads, OneTextHasOneVerdictOnEveryRoad) {
  const struct {
    const char* name;
    // The road's own offset (side by side, or stacked for the raw road) as tokens, changed.
    std::function<void(std::vector<std::string>&)> change;
    bool taken;
  } texts[] = {
      // Numbers the grammar reads as the integers written, and lens values too small for a float.
      {"a lens count of 2.0 and a frame width written with a fraction",
       [](std::vector<std::string>& t) {
         t[0] = "2.0";
         t[13] += ".0";
       },
       true},
      {"a lens count of 2e0", [](std::vector<std::string>& t) { t[0] = "2e0"; }, true},
      {"lens values of 1e-50 and 1e-320 (both 0)",
       [](std::vector<std::string>& t) {
         t[5] = "1e-50";
         t[11] = "1e-320";
       },
       true},
      // 640 written 6.4e2 (320 as 3.2e2): the grammar's integer reading is 6 (or 3), not the
      // number written.
      {"a frame width with an exponent",
       [](std::vector<std::string>& t) { t[13] = t[13].substr(0, 1) + "." + t[13].substr(1, 1) + "e2"; },
       false},
      {"a lens value beyond a float", [](std::vector<std::string>& t) { t[4] = "1e39"; }, false},
      {"an empty last token", [](std::vector<std::string>& t) { t.push_back(""); }, false},
  };
  for (const auto& text : texts) {
    for (const Road& road : kRoads) {
      const std::string base =
          std::string(road.name) == "raw photo" ? inputs().camera.stackedOffset() : inputs().camera.offset();
      std::vector<std::string> tokens = tokensOf(base);
      text.change(tokens);
      const std::string offset = joined(tokens);
      SCOPED_TRACE(std::string(text.name) + " on the " + road.name + " road: " + offset);
      TempDir dir;
      std::string output;
      const RunResult result = road.run(dir, offset, &output);
      const std::vector<std::string> errors = errorLines(result.output);
      if (text.taken) {
        EXPECT_EQ(0, result.status) << result.output.substr(0, 3000);
        EXPECT_TRUE(errors.empty()) << result.output.substr(0, 3000);
        EXPECT_TRUE(fs::is_regular_file(output));
        continue;
      }
      EXPECT_EQ(road.video ? 10 : 24, result.status) << result.output.substr(0, 3000);
      EXPECT_EQ(errors.size(), road.video ? 2u : 1u) << result.output.substr(0, 3000);
      EXPECT_FALSE(fs::exists(output));
      if (errors.size() != (road.video ? 2u : 1u)) continue;
      EXPECT_EQ(0u, errors[0].rfind("error;24;the stitcher refused offset \"", 0)) << errors[0];
      if (road.video) {
        EXPECT_EQ(errors[1], "error;1006;encode or write file failed");
      }
    }
  }
}

}  // namespace
