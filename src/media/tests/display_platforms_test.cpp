// Whatever display platform the environment names (QT_QPA_PLATFORM, which embedded boards set for
// the whole system), with or without a display: the roads that draw nothing run, and a road that
// needs OpenGL either gets it from the X display or ends with its own "error;" line and status. No
// run ends abnormally, and none leaves a file beside its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "video_clip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace ksv::test;

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(DisplayPlatforms, NoPlatformEndsARunAbnormallyOrLeavesATemporary) {
  TempDir dir;
  const CameraModel camera = cameraForSize(640, 320);
  ASSERT_TRUE(cv::imwrite(dir.file("photo.jpg"), renderDualFisheye(Scene::procedural(), camera)));
  ClipSpec clip;
  clip.width = 320;
  clip.height = 160;
  clip.seconds = 0.5;
  ASSERT_EQ(makeCameraClip(clip, dir.file("clip.mp4")), "");

  for (const bool opticalFlow : {true, false}) {
    const std::string road = opticalFlow ? "flow" : "gpu";
    PhotoJob photo;
    photo.input = "photo.jpg";
    photo.output = "out/" + road + ".jpg";
    photo.outWidth = 256;
    photo.outHeight = 128;
    photo.offset = camera.offset();
    photo.useOpticalFlow = opticalFlow;
    writeJobFile(dir.file(road + "-photo.xml"), photo);
    VideoJob video;
    video.input = "clip.mp4";
    video.output = "out/" + road + ".mp4";
    video.outWidth = 256;
    video.outHeight = 128;
    video.offset = cameraForSize(clip.width, clip.height).offset();
    video.cutTo = clip.seconds;
    video.useOpticalFlow = opticalFlow;
    writeVideoJobFile(dir.file(road + "-video.xml"), video);
  }

  const struct {
    const char* name;
    const char* args;
    const char* output;  // written on success; none for the offset mode
    bool needsOpenGL;
    int statusWithoutOpenGL;
  } roads[] = {
      {"offset mode", "-path=photo.jpg -type=4 -version=5", nullptr, false, 0},
      {"optical-flow photo", "-config=flow-photo.xml", "flow.jpg", false, 0},
      {"optical-flow video", "-config=flow-video.xml", "flow.mp4", false, 0},
      {"GPU photo", "-config=gpu-photo.xml", "gpu.jpg", true, 25},
      {"GPU video", "-config=gpu-video.xml", "gpu.mp4", true, 10},
  };
  // The platform plugins Qt 5 installs here, and a name that is none; some of them end the process
  // when they cannot start, before Qt tries any other.
  const char* const platforms[] = {"xcb",        "eglfs",     "linuxfb", "minimal",
                                   "minimalegl", "offscreen", "vnc",     "bogus"};
  // The display the test runs under (its own virtual one when it has none), and none at all.
  const char* display = std::getenv("DISPLAY");
  const std::string withDisplay = display && *display ? "env" : "xvfb-run -a env";
  const std::string withoutDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY";

  // With a display, the platforms that did not start or gave no OpenGL there, and the default one.
  const std::vector<std::string> platformsWithDisplay = {"xcb", "eglfs", "linuxfb", "minimalegl"};
  for (const bool hasDisplay : {true, false}) {
    for (const char* platform : platforms) {
      if (hasDisplay && std::find(platformsWithDisplay.begin(), platformsWithDisplay.end(), platform) ==
                            platformsWithDisplay.end())
        continue;
      for (const auto& road : roads) {
        SCOPED_TRACE(std::string(road.name) + " under QT_QPA_PLATFORM=" + platform +
                     (hasDisplay ? " with a display" : " without a display"));
        fs::remove_all(dir.file("out"));
        fs::create_directory(dir.file("out"));
        std::string out;
        const int status =
            runCommand("cd '" + dir.path() + "' && " + (hasDisplay ? withDisplay : withoutDisplay) +
                           " QT_QPA_PLATFORM=" + platform + " XDG_DATA_HOME='" + dir.file("data") + "' '" +
                           buildDir() + "/src/capture/meridex' " + road.args,
                       &out);
        const bool fails = road.needsOpenGL && !hasDisplay;
        EXPECT_EQ(fails ? road.statusWithoutOpenGL : 0, status) << out;
        if (fails) {
          EXPECT_TRUE(contains(out, "\nerror;25;no OpenGL context")) << out;
          EXPECT_TRUE(contains(out, "\nmeridex: exit status " + std::to_string(status) + ": ")) << out;
          EXPECT_TRUE(namesIn(dir.file("out")).empty()) << namesIn(dir.file("out"))[0];
        } else if (road.output) {
          EXPECT_EQ(std::vector<std::string>{road.output}, namesIn(dir.file("out"))) << out;
        } else {
          EXPECT_TRUE(contains(out, "\nnew offset: 2_")) << out;
        }
        // Nothing beside the inputs and job files either (the output probe goes there for none).
        EXPECT_EQ((std::vector<std::string>{"clip.mp4", "data", "flow-photo.xml", "flow-video.xml",
                                            "gpu-photo.xml", "gpu-video.xml", "out", "photo.jpg"}),
                  namesIn(dir.path()));
      }
    }
  }
}

}  // namespace
