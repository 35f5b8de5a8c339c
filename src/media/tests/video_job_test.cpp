// The video job end to end: camera clips made with the test-scene generator and the ffmpeg tool,
// run through the meridex program, and its output read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "video_clip_fixture.h"

using namespace ksv::test;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Names in a folder other than "." and "..".
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// Frame `index` of a video as 8-bit BGR, decoded by the ffmpeg tool.
cv::Mat decodeFrame(const TempDir& dir, const std::string& video, int index) {
  const std::string png = dir.file("frame" + std::to_string(index) + ".png");
  const std::string err = makeClip("-i '" + video + "' -vf \"select=eq(n\\," + std::to_string(index) +
                                       ")\" -vsync 0 -frames:v 1",
                                   png);
  EXPECT_TRUE(err.empty()) << err;
  return cv::imread(png, cv::IMREAD_COLOR);
}

std::string audioMd5(const std::string& path) {
  std::string out;
  runCommand("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -map 0:a -c copy -f md5 - 2>&1", &out);
  return out;
}

// The progress fractions printed, in order.
std::vector<double> progressLines(const std::string& output) {
  std::vector<double> values;
  for (const std::string& line : splitLines(output)) {
    const std::string prefix = "info;progress;";
    if (line.compare(0, prefix.size(), prefix) == 0) values.push_back(std::stod(line.substr(prefix.size())));
  }
  return values;
}

std::vector<std::string> errorLines(const std::string& output) {
  std::vector<std::string> lines;
  for (const std::string& line : splitLines(output)) {
    if (line.compare(0, 6, "error;") == 0) lines.push_back(line);
  }
  return lines;
}

struct SizeCase {
  int width, height;
};

class VideoJobSizes : public testing::TestWithParam<SizeCase> {};

// A static scene: every output frame must be the generator's panorama of it.
TEST_P(VideoJobSizes, StitchesEveryFrameWithMetadataAudioAndProgress) {
  const SizeCase size = GetParam();
  TempDir dir;
  const std::string input = dir.file("in.mp4");
  ClipSpec clip;
  clip.width = size.width;
  clip.height = size.height;
  clip.seconds = 2;
  ASSERT_EQ("", makeCameraClip(clip, input));
  ASSERT_EQ("", appendTrailer(input, "0,0,0", 3));

  VideoJob job;
  job.input = input;
  job.output = dir.file("out.mp4");
  job.offset = cameraForSize(size.width, size.height).offset();
  job.cutTo = 10;
  const RunResult run = runVideoJob(dir, job);
  ASSERT_EQ(0, run.status) << run.output;
  EXPECT_TRUE(errorLines(run.output).empty()) << run.output;

  EXPECT_EQ("60", probeStream(job.output, "v:0", "nb_read_frames"));
  EXPECT_EQ("640", probeStream(job.output, "v:0", "width"));
  EXPECT_EQ("320", probeStream(job.output, "v:0", "height"));
  const std::string side = ffprobe("-select_streams v:0 -show_streams '" + job.output + "'");
  EXPECT_NE(std::string::npos, side.find("Spherical Mapping")) << side;
  EXPECT_NE(std::string::npos, side.find("projection=equirectangular")) << side;
  EXPECT_EQ(audioMd5(input), audioMd5(job.output));

  const std::vector<double> progress = progressLines(run.output);
  ASSERT_FALSE(progress.empty());
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]) << i;
  EXPECT_EQ(1.0, progress.back());

  const cv::Mat truth = renderTruth(Scene::procedural(), 640, 320);
  for (int index : {0, 59}) {
    const cv::Mat frame = decodeFrame(dir, job.output, index);
    ASSERT_FALSE(frame.empty());
    EXPECT_GE(psnrAwayFromPoles(frame, truth, 30), 30.0) << "frame " << index;
  }
  if (getenv("KEEP_VIDEO")) runCommand("cp '" + input + "' '" + job.output + "' /tmp/vt/");
  // Nothing but the output (and the job's own files) is left beside it.
  for (const std::string& name : listDir(dir.path())) {
    EXPECT_EQ(std::string::npos, name.find("out.mp4.")) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VideoJobSizes,
                         testing::Values(SizeCase{1280, 640},
                                         // not a multiple of 32, and half of it odd (chroma planes)
                                         SizeCase{1270, 636}));

}  // namespace
