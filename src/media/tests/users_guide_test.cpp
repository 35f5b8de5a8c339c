// The README's user's guide, run as a user would run it: every file block is written out, the
// inputs it names are made by the test-scene generator for the offsets the guide gives, and every
// command of every "run" block is run in that folder and must succeed with what it promises.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dng_fixture.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"
#include "video_clip_fixture.h"

namespace {

using namespace ksv::test;

struct Block {
  std::string language;
  std::string tag;  // "file=NAME" or "run"
  std::string text;
};

std::vector<Block> guideBlocks() {
  const std::string readme = readFile(sourceDir() + "/README.md");
  const auto start = readme.find("## User's guide");
  const auto end = readme.find("\n## ", start + 1);
  const std::string guide = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::vector<Block> blocks;
  static const std::regex fence("```(\\w+) ([^\\n]+)\\n([\\s\\S]*?)```");
  for (std::sregex_iterator it(guide.begin(), guide.end(), fence), stop; it != stop; ++it) {
    blocks.push_back({(*it)[1], (*it)[2], (*it)[3]});
  }
  return blocks;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The value of an attribute of the element in an XML file block.
std::string attribute(const std::string& xml, const std::string& element, const std::string& name) {
  const std::regex re("<" + element + "[^>]*\\s" + name + "=\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(xml, m, re) ? m[1].str() : std::string();
}

TEST(UsersGuide, EveryExampleRunsAsWritten) {
  const std::vector<Block> blocks = guideBlocks();
  ASSERT_GE(blocks.size(), 10u) << "the guide's blocks were not found";
  TempDir dir;

  // The inputs the guide's jobs and commands name, made for the offsets the guide gives them.
  const CameraModel photoCamera = cameraForSize(1920, 960);
  const CameraModel clipCamera = cameraForSize(960, 480);
  std::string photoJob, rawJob, videoJob;
  for (const Block& b : blocks) {
    if (b.tag.rfind("file=", 0) != 0) continue;
    const std::string name = b.tag.substr(5);
    std::ofstream(dir.file(name)) << b.text;
    if (name == "photo-job.xml") photoJob = b.text;
    if (name == "raw-job.xml") rawJob = b.text;
    if (name == "video-job.xml") videoJob = b.text;
  }
  ASSERT_FALSE(photoJob.empty());
  ASSERT_FALSE(rawJob.empty());
  ASSERT_FALSE(videoJob.empty());
  ASSERT_EQ(attribute(photoJob, "model", "offset"), photoCamera.offset());
  ASSERT_EQ(attribute(rawJob, "model", "offset"), photoCamera.stackedOffset());
  ASSERT_EQ(attribute(videoJob, "model", "offset"), clipCamera.offset());
  const Scene scene = Scene::procedural();
  ASSERT_TRUE(cv::imwrite(dir.file(attribute(photoJob, "input", "path")), renderDualFisheye(scene, photoCamera)));
  ASSERT_TRUE(writeTestDng(renderRawMosaic(scene, photoCamera), dir.file(attribute(rawJob, "input", "path"))));
  ClipSpec clip;
  clip.width = clipCamera.width;
  clip.height = clipCamera.height;
  clip.seconds = 1.5;
  const std::string clipPath = dir.file(attribute(videoJob, "input", "path"));
  ASSERT_EQ(makeCameraClip(clip, clipPath), "");
  ASSERT_EQ(appendTrailer(clipPath, "0,0,0", clip.seconds), "");

  // The guide's commands run from a folder that looks like the top of the source tree after a
  // build, with meridex on the path.
  ASSERT_EQ(0, ::symlink((sourceDir() + "/libMeldkit").c_str(), dir.file("libMeldkit").c_str()));
  ASSERT_EQ(0, ::symlink((sourceDir() + "/Lensport").c_str(), dir.file("Lensport").c_str()));
  ASSERT_EQ(0, ::symlink(buildDir().c_str(), dir.file("build").c_str()));
  ASSERT_EQ(0, ::mkdir(dir.file("bin").c_str(), 0755));
  ASSERT_EQ(0, ::symlink((buildDir() + "/src/capture/meridex").c_str(), dir.file("bin/meridex").c_str()));
  const char* display = std::getenv("DISPLAY");
  const std::string prefix = "cd '" + dir.path() + "' && PATH='" + dir.file("bin") + "':\"$PATH\" XDG_DATA_HOME='" +
                       dir.file("data") + "' MELDKIT_OPENCL_DEVICE=cpu ";
  // The guide's "c++" is the compiler the libraries were built with, with their sanitizer flags.
  {
    std::ofstream cxx(dir.file("bin/c++"));
    cxx << "#!/bin/sh\nexec '" << KSV_GUIDE_CXX << "' " << KSV_GUIDE_FLAGS << " \"$@\"\n";
  }
  ASSERT_EQ(0, ::chmod(dir.file("bin/c++").c_str(), 0755));
  // The examples' callers are not the program under test: their own leaks are not looked for.
  const std::string callerEnv = "ASAN_OPTIONS=detect_leaks=0 ";
  const std::string xvfb = display && *display ? "" : "xvfb-run -a ";

  int commands = 0;
  for (const Block& b : blocks) {
    if (b.tag != "run") continue;
    for (const std::string& command : lines(b.text)) {
      SCOPED_TRACE(command);
      ++commands;
      std::string out;
      // xvfb-run wraps one program, not a shell line: the shell runs under it.
      const bool caller = command.rfind("./", 0) == 0;
      const int status = runCommand(prefix + (caller ? callerEnv : "") + xvfb + "sh -c '" + command + "'", &out);
      EXPECT_EQ(status, 0) << out;
      if (command.find("-config=") != std::string::npos) {
        const std::string job = readFile(dir.file(command.substr(command.find("-config=") + 8)));
        struct stat st {};
        EXPECT_EQ(0, ::stat(dir.file(attribute(job, "output", "path")).c_str(), &st)) << out;
        EXPECT_GT(st.st_size, 0);
      } else if (command.find("-path=") != std::string::npos) {
        const auto at = out.find("new offset: ");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_NE(out.compare(at, 14, "new offset: \n"), 0) << "an empty offset: " << out;
      } else if (command == "./blend") {
        EXPECT_NE(out.find("blended 1024 x 512"), std::string::npos) << out;
      } else if (command == "./host") {
        EXPECT_EQ(out, "GetXuData\nRun\nGetCameraList\n");
      }
    }
  }
  EXPECT_GE(commands, 10);
}

}  // namespace
