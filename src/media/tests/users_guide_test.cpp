// The README's user's guide, run as a user would run it: block by block in the guide's order, every
// file block is written out and every command of every "run" block is run in that folder (the
// first makes the inputs with the documented script) and must succeed with what it promises.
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

#include "scene_generator.h"
#include "temp_dir.h"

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

// The offset printed after "new offset: " describes the camera the inputs were rendered with: the
// calibration finds the circles within a pixel or so, the angles within a degree, and the frame and
// the type word exactly.
void expectSameCamera(const std::string& output, const std::string& expectedOffset) {
  const auto at = output.find("new offset: ");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string printed = output.substr(at + 12, output.find('\n', at) - at - 12);
  ASSERT_FALSE(printed.empty()) << "an empty offset: " << output;
  CameraModel found;
  ASSERT_NO_THROW(found = parseOffset(printed)) << printed;
  const CameraModel truth = parseOffset(expectedOffset);
  EXPECT_EQ(found.width, truth.width) << printed;
  EXPECT_EQ(found.height, truth.height) << printed;
  EXPECT_EQ(found.typeWord, truth.typeWord) << printed;
  for (int k = 0; k < 2; ++k) {
    const LensCalibration &f = found.lens[k], &t = truth.lens[k];
    SCOPED_TRACE(testing::Message() << "lens " << k << " of " << printed);
    EXPECT_NEAR(f.radius, t.radius, 1.5);
    EXPECT_NEAR(f.cx, t.cx, 1.5);
    EXPECT_NEAR(f.cy, t.cy, 1.5);
    EXPECT_NEAR(f.yaw, t.yaw, 1.5);
    EXPECT_NEAR(f.pitch, t.pitch, 1.5);
    EXPECT_NEAR(f.roll, t.roll, 1.5);
  }
}

TEST(UsersGuide, EveryExampleRunsAsWritten) {
  const std::vector<Block> blocks = guideBlocks();
  ASSERT_GE(blocks.size(), 10u) << "the guide's blocks were not found";
  std::string photoJob, rawJob, videoJob;
  for (const Block& b : blocks) {
    if (b.tag == "file=photo-job.xml") photoJob = b.text;
    if (b.tag == "file=raw-job.xml") rawJob = b.text;
    if (b.tag == "file=video-job.xml") videoJob = b.text;
  }
  ASSERT_FALSE(photoJob.empty());
  ASSERT_FALSE(rawJob.empty());
  ASSERT_FALSE(videoJob.empty());
  // One camera throughout: the raw job's offset is the photo's for the lenses stacked.
  const std::string photoOffset = attribute(photoJob, "model", "offset");
  ASSERT_EQ(attribute(rawJob, "model", "offset"), parseOffset(photoOffset).stackedOffset());
  ASSERT_EQ(attribute(videoJob, "model", "offset"), photoOffset);

  // The guide's commands run from a folder that looks like the top of the source tree after a
  // build, with meridex on the path, and without the variable that lets libMeldkit take PoCL's
  // CPU device: a machine without a GPU must blend on the CPU.
  TempDir dir;
  for (const char* top : {"libMeldkit", "Lensport", "scripts"}) {
    ASSERT_EQ(0, ::symlink((sourceDir() + "/" + top).c_str(), dir.file(top).c_str()));
  }
  ASSERT_EQ(0, ::symlink(buildDir().c_str(), dir.file("build").c_str()));
  ASSERT_EQ(0, ::mkdir(dir.file("bin").c_str(), 0755));
  ASSERT_EQ(0, ::symlink((buildDir() + "/src/capture/meridex").c_str(), dir.file("bin/meridex").c_str()));
  const char* display = std::getenv("DISPLAY");
  const std::string prefix = "cd '" + dir.path() + "' && unset MELDKIT_OPENCL_DEVICE && PATH='" +
                             dir.file("bin") + "':\"$PATH\" XDG_DATA_HOME='" + dir.file("data") +
                             "' BUILD_DIR='" + buildDir() + "' ";
  // The guide's "c++" is the compiler the libraries were built with, with their sanitizer flags.
  {
    std::ofstream cxx(dir.file("bin/c++"));
    cxx << "#!/bin/sh\nexec '" << KSV_GUIDE_CXX << "' " << KSV_GUIDE_FLAGS << " \"$@\"\n";
  }
  ASSERT_EQ(0, ::chmod(dir.file("bin/c++").c_str(), 0755));
  // The examples' callers are not the program under test: their own leaks are not looked for. Added
  // to the options the tests run with (scripts/test.sh sets some), not in their place.
  const std::string callerEnv = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";
  const std::string xvfb = display && *display ? "" : "xvfb-run -a ";

  int commands = 0;
  bool inputsMade = false;
  for (const Block& b : blocks) {
    if (b.tag.rfind("file=", 0) == 0) {
      std::ofstream(dir.file(b.tag.substr(5))) << b.text;
      continue;
    }
    if (b.tag != "run") continue;
    for (const std::string& command : lines(b.text)) {
      SCOPED_TRACE(command);
      ++commands;
      std::string out;
      // xvfb-run wraps one program, not a shell line: the shell runs under it.
      const bool caller = command.rfind("./", 0) == 0;
      const int status =
          runCommand(prefix + (caller ? callerEnv : "") + xvfb + "sh -c '" + command + "'", &out);
      EXPECT_EQ(status, 0) << out;
      if (command.rfind("scripts/guide-inputs.sh", 0) == 0) {
        inputsMade = true;
        // Made for the guide's camera: the photo and the clip have its frame size.
        const CameraModel camera = parseOffset(photoOffset);
        EXPECT_EQ(cv::imread(dir.file("photo.jpg")).size(), cv::Size(camera.width, camera.height));
        std::string size;
        EXPECT_EQ(runCommand(
                      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                          dir.file("clip.mp4") + "'",
                      &size),
                  0);
        EXPECT_EQ(size, std::to_string(camera.width) + "," + std::to_string(camera.height) + "\n");
      } else if (command.find("-config=") != std::string::npos) {
        const std::string job = readFile(dir.file(command.substr(command.find("-config=") + 8)));
        struct stat st {};
        EXPECT_EQ(0, ::stat(dir.file(attribute(job, "output", "path")).c_str(), &st)) << out;
        EXPECT_GT(st.st_size, 0);
        if (job == rawJob) {
          // The raw road keeps the mosaic's size, turned: as wide as the mosaic is tall.
          const CameraModel mosaic = parseOffset(attribute(rawJob, "model", "offset"));
          std::string size;
          EXPECT_EQ(runCommand("exiftool -s3 -ImageWidth -ImageHeight '" +
                                   dir.file(attribute(rawJob, "output", "path")) + "'",
                               &size),
                    0);
          EXPECT_EQ(size, std::to_string(mosaic.height) + "\n" + std::to_string(mosaic.width) + "\n");
        }
      } else if (command.find("-path=photo.jpg") != std::string::npos) {
        expectSameCamera(out, photoOffset);
      } else if (command.find("-path=photo.dng") != std::string::npos) {
        expectSameCamera(out, attribute(rawJob, "model", "offset"));
      } else if (command.find("-path=clip.mp4") != std::string::npos) {
        expectSameCamera(out, attribute(videoJob, "model", "offset"));
      } else if (command == "./blend") {
        EXPECT_NE(out.find("blended 1024 x 512"), std::string::npos) << out;
      } else if (command == "./host") {
        EXPECT_EQ(out, "GetXuData\nRun\nGetCameraList\n");
      }
    }
  }
  EXPECT_TRUE(inputsMade) << "the guide does not make its inputs with scripts/guide-inputs.sh";
  EXPECT_GE(commands, 11);
}

}  // namespace
