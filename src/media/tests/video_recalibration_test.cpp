// The offset branches of the video export end to end (stitch preview, automatic calibration on
// the video, the waterproof housing alone; a failed recalibration of a 120 fps job is with the
// slow-motion jobs) and upside-down mounting on both stitching roads.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "calibration_expect.h"
#include "video_clip_fixture.h"

using namespace ksv::test;

namespace {

// Runs the job with the model and output attributes the shared job writer leaves at 0 set as asked.
RunResult runWith(const TempDir& dir, const VideoJob& job, const std::string& outputAttributes,
                  const std::string& modelAttributes) {
  const std::string file = dir.file("job.xml");
  writeVideoJobFile(file, job);
  std::string text = readFile(file);
  auto replace = [&text](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace(" useAutoCalibration=\"0\"", outputAttributes);
  replace(" upsidedown=\"0\" stitchPreview=\"0\"", modelAttributes);
  std::ofstream(file) << text;
  return runMeridex(file, dir.file("data"));
}

std::string lineAfter(const std::string& output, const std::string& prefix) {
  for (const std::string& line : splitLines(output)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "";
}

struct Branch {
  const char* name;
  bool opticalFlow;
  std::string output;      // output attributes in place of useAutoCalibration="0"
  std::string model;       // model attributes in place of upsidedown="0" stitchPreview="0"
  bool wrongOffset;        // the job's offset is another camera's
  const char* printed;     // a line the offset step prints, or nullptr
  const char* notPrinted;  // one it must not print, or nullptr
  bool hungUpsideDown;      // the clip is of the camera hanging upside down
};

void PrintTo(const Branch& b, std::ostream* os) { *os << b.name; }

class VideoOffsetBranch : public testing::TestWithParam<Branch> {};

// A still scene seen by a known camera: each branch prints what it did with the offset, and the
// exported panorama is the scene, also when the camera hung upside down and the job says so.
TEST_P(VideoOffsetBranch, StitchesWithTheOffsetItChose) {
  const Branch b = GetParam();
  const int width = 960, height = 480;
  TempDir dir;
  const CameraModel camera = cameraForSize(width, height);
  const cv::Mat truth = renderTruth(Scene::procedural(), width, height);
  ClipSpec clip;
  clip.width = width;
  clip.height = height;
  clip.seconds = 0.1;
  clip.audio.clear();
  if (b.hungUpsideDown) {
    // Hung upside down, the camera is rolled half round about its looking direction (the
    // panorama's centre): it sees the world as the upright camera sees it rolled so, which turns
    // the panorama half round about its centre.
    cv::Mat rolled;
    cv::flip(truth, rolled, -1);
    const cv::Mat still = renderDualFisheye(Scene::panorama(rolled), camera);
    clip.frame = [still](int) { return still; };
  }
  VideoJob job;
  job.input = dir.file("in.mp4");
  ASSERT_EQ("", makeCameraClip(clip, job.input));
  job.output = dir.file("out.mp4");
  job.outWidth = width;
  job.outHeight = height;
  CameraModel other = camera;
  for (auto& lens : other.lens) lens.cx += 12;
  job.offset = (b.wrongOffset ? other : camera).offset();
  job.useOpticalFlow = b.opticalFlow;
  job.cutTo = 10;
  const RunResult run = runWith(dir, job, b.output, b.model);
  ASSERT_EQ(0, run.status) << run.output;
  if (b.printed) {
    EXPECT_NE(std::string::npos, run.output.find(b.printed)) << run.output;
  }
  if (b.notPrinted) {
    EXPECT_EQ(std::string::npos, run.output.find(b.notPrinted)) << run.output;
  }
  if (b.wrongOffset) expectNearTruth(lineAfter(run.output, "use new offset: "), camera.offset());

  std::string error;
  const cv::Mat frame = decodeVideoFrame(dir, job.output, 1, &error);
  ASSERT_EQ("", error);
  ASSERT_FALSE(frame.empty());
  EXPECT_GE(psnrAwayFromPoles(frame, truth, 30), b.opticalFlow ? 26.0 : 22.0);
}

// Under water the version-5 lenses see as lens type 17: a video job asked for the housing alone
// stitches with that lens model, silently, and lines up with a camera whose lenses are of that type.
TEST(VideoWaterproof, StitchesWithLensType17) {
  const int width = 960, height = 480;
  TempDir dir;
  CameraModel camera = cameraForSize(width, height);
  camera.typeWord = 5 << 8 | 17;
  ClipSpec clip;
  clip.width = width;
  clip.height = height;
  clip.seconds = 0.1;
  clip.audio.clear();
  const cv::Mat still = renderDualFisheye(Scene::procedural(), camera);
  clip.frame = [&still](int) { return still; };
  VideoJob job;
  job.input = dir.file("underwater.mp4");
  ASSERT_EQ("", makeCameraClip(clip, job.input));
  job.outWidth = width;
  job.outHeight = height;
  CameraModel configured = camera;
  configured.typeWord = 5 << 8 | 4;
  job.offset = configured.offset();
  job.cutTo = 10;
  const cv::Mat truth = renderTruth(Scene::procedural(), width, height);
  double psnr[2] = {0, 0};
  for (int waterproof = 0; waterproof < 2; ++waterproof) {
    SCOPED_TRACE(waterproof ? "waterproof" : "as configured");
    job.useWaterproof = waterproof;
    job.output = dir.file(waterproof ? "adjusted.mp4" : "unadjusted.mp4");
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("use new offset")) << run.output;
    std::string error;
    const cv::Mat frame = decodeVideoFrame(dir, job.output, 1, &error);
    ASSERT_EQ("", error);
    psnr[waterproof] = psnrAwayFromPoles(frame, truth, 30);
  }
  RecordProperty("psnr_unadjusted_db", std::to_string(psnr[0]));
  RecordProperty("psnr_adjusted_db", std::to_string(psnr[1]));
  EXPECT_GE(psnr[1], 26.0);
  EXPECT_LT(psnr[0], psnr[1] - 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Branches, VideoOffsetBranch,
    testing::Values(
        // The preview keeps the job's offset whatever the other flags ask.
        Branch{"stitch_preview", true, " useAutoCalibration=\"1\"", " upsidedown=\"0\" stitchPreview=\"1\"",
               false, "use offset in configure file.", "use new offset", false},
        Branch{"auto_calibration", true, " useAutoCalibration=\"1\" calibrationTime=\"0\"",
               " upsidedown=\"0\" stitchPreview=\"0\"", true,
               "use new offset: ", "use offset in configure file.", false},
        Branch{"upside_down_optical_flow", true, " useAutoCalibration=\"0\"",
               " upsidedown=\"1\" stitchPreview=\"0\"", false, nullptr, "use new offset", true},
        Branch{"upside_down_render", false, " useAutoCalibration=\"0\"",
               " upsidedown=\"1\" stitchPreview=\"0\"", false, nullptr, "use new offset", true}),
    [](const testing::TestParamInfo<Branch>& info) { return std::string(info.param.name); });

}  // namespace
