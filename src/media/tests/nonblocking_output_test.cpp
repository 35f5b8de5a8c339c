// A caller with an event loop often leaves the pipe it reads the program's output from set not to
// block (O_NONBLOCK, on the description the program shares with it). A full pipe then refuses
// writes while its reader is still there: the run waits for room, and the reader gets every line,
// whole and in order, and the status of a run on a pipe that blocks. Standard output and standard
// error are the one pipe here, as a caller that reads them together has them; it is full at the
// start, and the test reads it only once the run waits for room.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "held_run.h"
#include "temp_dir.h"
#include "video_clip_fixture.h"

namespace {

using namespace ksv::test;
namespace fs = std::filesystem;

// A line of the program's logger. Its prefix carries a thread and a time, and lines of different
// threads come in an order of their own in each run.
const std::regex kLoggerLine(
    R"(\[0x[0-9a-f]+\]\[(VERBOSE|INFO|WARNING|ERROR) \d\d-\d\d \d\d:\d\d:\d\d\.\d{1,3} [^ \]]+:\d+\].*)");
// The start of a logger line, wherever it stands.
const std::regex kLoggerStart(R"(\[0x[0-9a-f]+\]\[(VERBOSE|INFO|WARNING|ERROR) )");
// A row of the calibration solver's progress table; its last two columns are times.
const std::regex kSolverRow(R"( *(\d+)( +[-+.0-9e]+){9})");

struct Lines {
  std::vector<std::string> others;  // every line but the logger's, in order; a solver row by its number
  std::vector<std::string> broken;  // a logger line with another one inside, or text without its end
  size_t logger = 0;
};

Lines linesOf(const std::string& output) {
  Lines lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::smatch row;
    if (std::regex_match(line, kLoggerLine)) {
      ++lines.logger;
      if (std::regex_search(line.begin() + 1, line.end(), kLoggerStart)) lines.broken.push_back(line);
    } else if (std::regex_match(line, row, kSolverRow)) {
      lines.others.push_back("solver row " + row[1].str());
    } else {
      lines.others.push_back(line);
    }
  }
  if (!output.empty() && output.back() != '\n') lines.broken.push_back("unended: " + output);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

struct Outcome {
  int status = -1;
  std::string out;
  bool waited = false;  // the run waited for room at least once
};

// Runs meridex with `args` in `dir` on a pipe that blocks and has room, or on one that does not
// block and is full at the start.
Outcome runMeridexOn(HeldStreams streams, const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{buildDir() + "/src/capture/meridex"};
  argv.insert(argv.end(), args.begin(), args.end());
  const bool full = streams == HeldStreams::kBothNonBlocking;
  HeldRun run(argv, {"XDG_DATA_HOME=" + dir.file("data")}, dir.path(), full ? 0 : 4096, streams);
  Outcome outcome;
  if (full) outcome.waited = run.holdAtFullPipe([] { return true; });
  outcome.status = run.finish();
  outcome.out = run.out();
  return outcome;
}

TEST(NonBlockingOutput, AFullPipeGetsEveryLineWholeAndInOrder) {
  TempDir dir;
  const CameraModel camera = cameraForSize(960, 480);
  ASSERT_TRUE(cv::imwrite(dir.file("photo.jpg"), renderDualFisheye(Scene::procedural(), camera)));
  ClipSpec clip;
  ASSERT_EQ(makeCameraClip(clip, dir.file("clip.mp4")), "");
  VideoJob job;
  job.input = dir.file("clip.mp4");
  job.output = dir.file("pano.mp4");
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutTo = clip.seconds;
  writeVideoJobFile(dir.file("job.xml"), job);

  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* line;  // one line it must print, with its start and end
  } cases[] = {
      {"offset mode", {"-path=photo.jpg", "-type=4", "-version=5"}, 0, "\nnew offset: 2_"},
      // Qt's own output, standard error's lines and the status line.
      {"offset mode without its picture",
       {"-path=missing.jpg", "-type=4", "-version=5"},
       1,
       "\nmeridex: exit status 1: cannot read the picture: "},
      {"no arguments", {}, 0, "\nUse Meridex -help for detail\n"},
      {"help", {"-help"}, 0, "\n\t--waterproof\n\t\tthe video is shot under waterproof\n"},
      {"a video job", {"-config=job.xml"}, 0, "\ninfo;progress;1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome blocking = runMeridexOn(HeldStreams::kBoth, dir, c.args);
    const Outcome full = runMeridexOn(HeldStreams::kBothNonBlocking, dir, c.args);
    ASSERT_EQ(c.status, blocking.status) << blocking.out;
    EXPECT_NE(std::string::npos, blocking.out.find(c.line)) << blocking.out;
    EXPECT_TRUE(full.waited) << "the run never waited for room:\n" << full.out;
    EXPECT_EQ(blocking.status, full.status) << full.out;
    const Lines expected = linesOf(blocking.out), got = linesOf(full.out);
    EXPECT_EQ(joined(expected.others), joined(got.others));
    EXPECT_EQ(joined(got.broken), "");
    EXPECT_EQ(expected.logger > 0, got.logger > 0) << full.out;
  }
  fs::remove(job.output);
}

// A caller's signal while the export waits for room, held in its middle: the interruption's lines
// (the cancel's on standard error, the job's "error;" line, the status line) wait for room as well,
// and the job ends as an interrupted one, with nothing at its output.
TEST(NonBlockingOutput, AnInterruptedVideoJobEndsWithItsLines) {
  TempDir dir;
  ClipSpec clip;
  clip.seconds = 12;
  ASSERT_EQ(makeCameraClip(clip, dir.file("clip.mp4")), "");
  VideoJob job;
  job.input = dir.file("clip.mp4");
  job.output = dir.file("pano.mp4");
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutTo = clip.seconds;
  writeVideoJobFile(dir.file("job.xml"), job);

  HeldRun run({buildDir() + "/src/capture/meridex", "-config=job.xml"}, {"XDG_DATA_HOME=" + dir.file("data")},
              dir.path(), 4096, HeldStreams::kBothNonBlocking);
  // Past the first progress line and short of the last.
  ASSERT_TRUE(run.holdAtFullPipe([&run] {
    return run.out().find("info;progress;") != std::string::npos &&
           run.out().find("info;progress;1\n") == std::string::npos;
  })) << run.out();
  // The rest of the page filled: the interruption's own lines find no room either.
  run.fillPipe();
  // Taken by the watcher, which then either waits for room for its line or has started the
  // export's cancel and waits for signals again.
  ASSERT_TRUE(run.signalAndWaitUntilAsleep(SIGTERM));
  EXPECT_EQ(10, run.finish()) << run.out();
  const Lines lines = linesOf(run.out());
  EXPECT_EQ(joined(lines.broken), "");
  for (const char* line :
       {"meridex: signal 15, cancelling the export", "error;1006;encode or write file failed",
        "meridex: exit status 10: interrupted by signal 15"}) {
    EXPECT_EQ(1, std::count(lines.others.begin(), lines.others.end(), line)) << line << " in\n" << run.out();
  }
  EXPECT_FALSE(fs::exists(job.output));
}

}  // namespace
