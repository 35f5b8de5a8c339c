// What a caller and a person read from a run, end to end: the caller picks "error;" and
// "info;progress;" lines off standard output by their start, so text from a job file or a file name
// must never forge one or make a line without end; a person at a terminal reads why a run failed
// on standard error, one line, whatever the status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "chartlet_fixture.h"
#include "temp_dir.h"
#include "video_clip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace ksv::test;

// The longest line a run may print: the media library's prefix and a message at its bound.
constexpr size_t kLongestLine = 1200;
// Stands for a line feed in a name until the job file is written: there it must be the character
// reference, since a raw line break in an attribute reads as a blank.
const char* const kLF = "@LF@";

const std::string& clip() {
  static const TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("clip.mp4");
    if (!makeCameraClip(ClipSpec(), p).empty()) throw std::runtime_error("cannot make the clip");
    return p;
  }();
  return path;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct SplitRun {
  int status = -1;
  std::vector<std::string> out;  // standard output, by line
  std::vector<std::string> err;  // standard error, by line
  std::string log;               // the file log
};

// Runs the job file (its kLF marks turned into line-feed references) with standard output and
// standard error apart.
SplitRun runJobFile(const TempDir& dir, const std::string& jobFile, const std::string& shellPrefix = "") {
  const std::string text = replaced(readFile(jobFile), kLF, "&#10;");
  std::ofstream(jobFile) << text;
  const std::string errFile = dir.file("stderr.txt");
  std::string out;
  SplitRun run;
  run.status = runCommand(
      "{ " + shellPrefix + meridexCommand(jobFile, dir.file("data")) + " 2>'" + errFile + "'; }", &out);
  run.out = splitLines(out);
  run.err = splitLines(readFile(errFile));
  const std::string log = dir.file("data") + "/meridex/log/meridex.log";
  if (fs::exists(log)) run.log = readFile(log);
  return run;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.compare(0, start.size(), start) == 0) found.push_back(line);
  return found;
}

// A file whose name holds real line feeds where `name` has kLF.
std::string hostileName(const TempDir& dir, const std::string& name) {
  return dir.file(replaced(name, kLF, "\n"));
}

PhotoJob blackPhotoJob(const TempDir& dir) {
  PhotoJob job;
  job.input = dir.file("black.png");
  cv::imwrite(job.input, cv::Mat(256, 512, CV_8UC3, cv::Scalar(0, 0, 0)));
  job.output = dir.file("pano.jpg");
  job.outWidth = 512;
  job.outHeight = 256;
  job.offset = cameraForSize(512, 256).offset();
  return job;
}

std::string photoJobFile(const TempDir& dir, const PhotoJob& job) {
  const std::string file = dir.file("job.xml");
  writeJobFile(file, job);
  return file;
}

VideoJob clipJob(const TempDir& dir, const std::string& input) {
  VideoJob job;
  job.input = input;
  fs::copy_file(clip(), replaced(input, kLF, "\n"));
  job.output = dir.file("pano.mp4");
  job.offset = cameraForSize(ClipSpec().width, ClipSpec().height).offset();
  job.cutTo = ClipSpec().seconds;
  return job;
}

std::string videoJobFile(const TempDir& dir, const VideoJob& job) {
  const std::string file = dir.file("job.xml");
  writeVideoJobFile(file, job);
  return file;
}

// The offset attribute as a hostile job writes it: after the offset, a progress line and an error
// line of its own.
const std::string kForgedTail = std::string(kLF) + "info;progress;4242" + kLF + "error;0;forged";

TEST(CallerLines, OutsideTextNeverForgesALineOrMakesOneWithoutEnd) {
  struct Case {
    const char* name;
    std::string (*job)(const TempDir& dir);  // writes the inputs and the job file
    int status;
    std::vector<std::string> errorLines;  // the "error;" lines expected, by their start
  };
  const Case cases[] = {
      // A token that is no number is refused before the calibration reads the lens type from it;
      // the refusal quotes the offset, cleaned.
      {"photo: an offset with forged lines, refused before calibrating",
       [](const TempDir& dir) {
         PhotoJob job = blackPhotoJob(dir);
         job.offset += kForgedTail;
         job.useAutoCalibration = true;
         job.needStitch = false;
         job.useOpticalFlow = false;
         return photoJobFile(dir, job);
       },
       24,
       {"error;24;the stitcher refused offset \""}},
      {"photo: an offset of 10 MiB refused",
       [](const TempDir& dir) {
         PhotoJob job = blackPhotoJob(dir);
         job.offset = std::string(10 << 20, '7') + kForgedTail;
         return photoJobFile(dir, job);
       },
       24,
       {"error;24;the stitcher refused offset \"7777"}},
      {"photo: a chartlet refused by its name",
       [](const TempDir& dir) {
         PhotoJob job = blackPhotoJob(dir);
         job.needStitch = false;
         job.useOpticalFlow = false;
         const std::string logo = "logo" + std::string(kLF) + "error;0;forged.png";
         writeSolidPng(hostileName(dir, logo), 16400, 64, QColor(200, 60, 30));
         job.chartlets = "<chartlet source=\"" + dir.file(logo) + "\" angle=\"20\" tileType=\"still\"/>";
         return photoJobFile(dir, job);
       },
       25,
       {"error;25;the chartlet picture "}},
      {"photo: a raw input refused by its name",
       [](const TempDir& dir) {
         PhotoJob job = blackPhotoJob(dir);
         job.input = dir.file("in" + std::string(kLF) + "error;0;forged.dng");
         // Larger than any raw photo is let be (a sparse file): refused before it is read.
         const std::string path = hostileName(dir, "in" + std::string(kLF) + "error;0;forged.dng");
         std::ofstream(path).close();
         fs::resize_file(path, 2LL << 30);
         job.subType = "dng";
         job.output = dir.file("pano.dng");
         return photoJobFile(dir, job);
       },
       2,
       {"error;2;the input picture cannot be decoded"}},
      {"video: a clip whose name the media library logs",
       [](const TempDir& dir) {
         return videoJobFile(dir,
                             clipJob(dir, dir.file("in" + std::string(kLF) + "error;0;forged input.mp4")));
       },
       0,
       {}},
      {"video: a word after the type word, on the optical-flow road",
       [](const TempDir& dir) {
         VideoJob job = clipJob(dir, dir.file("clip.mp4"));
         job.offset += "_abc";
         return videoJobFile(dir, job);
       },
       10,
       {"error;24;the stitcher refused offset \"", "error;1006;encode or write file failed"}},
      {"video: an offset with forged lines, refused before calibrating",
       [](const TempDir& dir) {
         VideoJob job = clipJob(dir, dir.file("clip.mp4"));
         job.offset += kForgedTail;
         job.useAutoCalibration = true;
         job.useOpticalFlow = false;
         const std::string file = videoJobFile(dir, job);
         const std::string text = replaced(readFile(file), "needStitch=\"1\"", "needStitch=\"0\"");
         std::ofstream(file) << text;
         return file;
       },
       10,
       {"error;24;the stitcher refused offset \"", "error;1006;encode or write file failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const SplitRun run = runJobFile(dir, c.job(dir));
    std::string all;
    for (const std::string& line : run.out) all += line.substr(0, 300) + "\n";
    EXPECT_EQ(c.status, run.status) << all;
    const std::vector<std::string> errors = linesStartingWith(run.out, "error;");
    EXPECT_EQ(c.errorLines.size(), errors.size()) << all;
    for (size_t i = 0; i < std::min(errors.size(), c.errorLines.size()); ++i)
      EXPECT_EQ(0u, errors[i].rfind(c.errorLines[i], 0)) << errors[i].substr(0, 300);
    for (const std::string& line : linesStartingWith(run.out, "info;progress;"))
      EXPECT_TRUE(std::regex_match(line, std::regex(R"(info;progress;(0(\.\d+)?|1))"))) << line;
    for (const std::string& line : run.out) EXPECT_LE(line.size(), kLongestLine) << line.substr(0, 300);
    for (const std::string& line : splitLines(run.log)) {
      EXPECT_LE(line.size(), kLongestLine) << line.substr(0, 300);
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t\[)"))) << line;
    }
  }
}

// Each failure's status with the reason a person reads on standard error, as the file log has it.
TEST(CallerLines, AFailedRunNamesItsReasonOnStandardError) {
  struct Case {
    const char* name;
    std::string (*job)(const TempDir& dir);
    int status;
    const char* reason;     // a piece of the one line on standard error; nullptr: no such line
    const char* logged;     // a piece of a critical line of the file log, or nullptr
    bool headless = false;  // run without a display: no OpenGL context can be made
  };
  const Case cases[] = {
      {"a missing input file",
       [](const TempDir& dir) {
         PhotoJob job = blackPhotoJob(dir);
         job.input = dir.file("gone.png");
         return photoJobFile(dir, job);
       },
       19, "input path does not exists", nullptr},
      {"a stitch without an offset",
       [](const TempDir& dir) {
         PhotoJob job = blackPhotoJob(dir);
         job.offset = "";
         return photoJobFile(dir, job);
       },
       1, "The offset is empty", nullptr},
      {"a .mov output",
       [](const TempDir& dir) {
         VideoJob job = clipJob(dir, dir.file("clip.mp4"));
         job.output = dir.file("pano.mov");
         job.format = "mov";
         return videoJobFile(dir, job);
       },
       8, "is not mp4", nullptr},
      {"an encoder preset x264 does not know",
       [](const TempDir& dir) {
         VideoJob job = clipJob(dir, dir.file("clip.mp4"));
         job.preset = "warp-speed";
         return videoJobFile(dir, job);
       },
       6, "preset \"warp-speed\"", "[CRITICAL] Media pipeline failed to prepare()"},
      {"a cut that starts past the end",
       [](const TempDir& dir) {
         VideoJob job = clipJob(dir, dir.file("clip.mp4"));
         job.cutFrom = 10;
         job.cutTo = 20;
         return videoJobFile(dir, job);
       },
       5, "The cut duration of video is invalid", "[CRITICAL] The cut duration of video is invalid"},
      // Without a display the optical-flow road still names its own fault, not a context it
      // never needed.
      {"a cut after the last frame, without a display",
       [](const TempDir& dir) {
         VideoJob job = clipJob(dir, dir.file("clip.mp4"));
         job.cutFrom = ClipSpec().seconds - 0.01;  // the last frame starts 1/30 s before the end
         return videoJobFile(dir, job);
       },
       10, "No video frame lies inside the cut", "[CRITICAL] No video frame lies inside the cut", true},
      {"a 4:4:4 clip, without a display",
       [](const TempDir& dir) {
         VideoJob job = clipJob(dir, dir.file("clip.mp4"));
         job.input = dir.file("clip444.mp4");
         const std::string made =
             makeClip("-i '" + clip() + "' -c:v libx264 -preset ultrafast -pix_fmt yuv444p", job.input);
         if (!made.empty()) ADD_FAILURE() << made;
         return videoJobFile(dir, job);
       },
       10, "cannot convert the video's pixel format yuv444p to BGR", nullptr, true},
      {"a run that succeeds",
       [](const TempDir& dir) { return videoJobFile(dir, clipJob(dir, dir.file("clip.mp4"))); }, 0, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const SplitRun run = runJobFile(dir, c.job(dir), c.headless ? "unset DISPLAY; " : "");
    std::string err;
    for (const std::string& line : run.err) err += line + "\n";
    EXPECT_EQ(c.status, run.status) << err;
    const std::vector<std::string> reasons = linesStartingWith(run.err, "meridex: exit status ");
    if (!c.reason) {
      EXPECT_TRUE(reasons.empty()) << err;
      continue;
    }
    EXPECT_EQ(1u, reasons.size()) << err;
    if (reasons.size() != 1) continue;
    EXPECT_EQ(0u, reasons[0].rfind("meridex: exit status " + std::to_string(c.status) + ": ", 0))
        << reasons[0];
    EXPECT_NE(std::string::npos, reasons[0].find(c.reason)) << reasons[0];
    if (c.logged) {
      EXPECT_NE(std::string::npos, run.log.find(c.logged)) << run.log;
    }
  }
}

}  // namespace
