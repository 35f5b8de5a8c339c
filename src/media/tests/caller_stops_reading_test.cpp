// A caller that stops reading standard output (`meridex ... | head -n 20`) does not end the job:
// the program's writes fail, the job goes on to its own end, its output is complete and nothing is
// left beside it. Each run is held at a point where it still has lines to write, and the test
// closes its end of the pipe there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "held_run.h"
#include "temp_dir.h"
#include "temporary_hold.h"
#include "video_clip_fixture.h"

namespace {

using namespace ksv::test;
namespace fs = std::filesystem;

// What the environment preloads already (a sanitizer's runtime, a driver), to come first.
std::string preloadedBefore() {
  const char* preloaded = std::getenv("LD_PRELOAD");
  return preloaded && *preloaded ? std::string(preloaded) + ":" : std::string();
}

// The export is held in its middle, its output a one-page pipe read a page at a time until then,
// and the pipe is closed there: the lines still to come (the held one first, then the progress
// lines up to the end) meet a reader that is gone.
TEST(CallerStopsReading, AVideoJobGoesOnToItsEnd) {
  TempDir dir;
  ClipSpec clip;
  clip.seconds = 12;
  const std::string input = dir.file("clip.mp4");
  ASSERT_EQ(makeCameraClip(clip, input), "");
  VideoJob job;
  job.input = input;
  job.output = dir.file("pano.mp4");
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutTo = clip.seconds;
  writeVideoJobFile(dir.file("job.xml"), job);

  {
    HeldRun run({buildDir() + "/src/capture/meridex", "-config=job.xml"},
                {"XDG_DATA_HOME=" + dir.file("data")}, dir.path(), 4096);
    // Past the first progress line and short of the last: the page fills at a progress line or
    // at a log line, each a write of its own.
    const std::string held = run.holdAtWrite([&run](const std::string& text) {
      return run.out().find("info;progress;") != std::string::npos &&
             run.out().find("info;progress;1\n") == std::string::npos &&
             text.find("info;progress;1\n") == std::string::npos;
    });
    ASSERT_FALSE(held.empty()) << run.out();
    run.closeOutput();
    EXPECT_EQ(0, run.finish()) << run.out() << run.err();
  }
  EXPECT_EQ(std::to_string(static_cast<int>(clip.seconds * clip.fps)),
            probeStream(job.output, "v:0", "nb_read_packets"));
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"clip.mp4", "data", "job.xml", "pano.mp4"}));
}

// A photo job drawn on the GPU is held right after it made its temporary output file; the pipe is
// closed there, and the job's lines after that point meet a reader that is gone.
TEST(CallerStopsReading, AGpuPhotoJobGoesOnToItsEnd) {
  TempDir dir;
  const CameraModel camera = cameraForSize(1920, 960);
  PhotoJob job;
  job.input = dir.file("camera.png");
  ASSERT_TRUE(cv::imwrite(job.input, renderDualFisheye(Scene::procedural(), camera, cv::Size(1920, 960))));
  job.output = dir.file("pano.jpg");
  job.outWidth = 1024;
  job.outHeight = 512;
  job.offset = camera.offset();
  job.useOpticalFlow = false;
  writeJobFile(dir.file("job.xml"), job);

  {
    const TempDir holdDir;
    TemporaryHold hold(holdDir.path());
    HeldRun run({buildDir() + "/src/capture/meridex", "-config=job.xml"},
                {"XDG_DATA_HOME=" + dir.file("data"),
                 "LD_PRELOAD=" + preloadedBefore() + buildDir() + "/tools/libksv_hold_at_temporary.so",
                 "KSV_HOLD_AT_TEMPORARY=" + holdDir.file("temporary-hold.fifo")},
                dir.path(), 4096);
    const std::atomic<bool> ended{false};
    ASSERT_TRUE(hold.waitUntilHeld(ended));
    run.closeOutput();
    hold.release();
    EXPECT_EQ(0, run.finish()) << run.out() << run.err();
  }
  const cv::Mat panorama = cv::imread(job.output, cv::IMREAD_COLOR);
  EXPECT_EQ(cv::Size(1024, 512), panorama.size());
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"camera.png", "data", "job.xml", "pano.jpg"}));
}

}  // namespace
