// A caller that interrupts a running video export (SIGINT or SIGTERM, once or again while the
// cancel runs) gets a failed job: an "error;" line and status 10, no file at the output path, no
// temporary file beside it, and the input as it was. The export is cancelled through its pipe, so
// its threads end before the process. An interruption after the output was put in place changes
// nothing: the job has succeeded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "video_clip_fixture.h"

namespace {

using namespace ksv::test;
namespace fs = std::filesystem;

// A shell starts its background commands with SIGINT ignored, and an ignored signal stays ignored;
// the caller these tests play means its SIGINT to count, so the program starts without that.
const char* const kDefaultInterrupt = "env --default-signal=INT";

// Shell lines that wait until the job's first progress line shows it mid-export.
const char* const kUntilMidExport =
    "for i in $(seq 1 1200); do grep -q 'info;progress;0' out.txt && break; sleep 0.05; done\n";

// Starts meridex on dir's job.xml in the background under `start` (a command prefix), so that a
// signal reaches the program and not a wrapper; once the shell lines `until` return, runs `then`
// (which may use $pid), waits for the program and returns what the script printed, ending in
// "status=<the program's status>". The program's own output goes to out.txt in dir.
std::string runThenSignal(const TempDir& dir, const std::string& start, const std::string& until,
                          const std::string& then) {
  const std::string script = dir.file("signal.sh");
  std::ofstream(script) << "cd '" << dir.path() << "' || exit 3\n"
                        << "XDG_DATA_HOME='" << dir.file("data") << "' " << start << " '" << buildDir()
                        << "/src/capture/meridex' -config=job.xml >out.txt 2>&1 &\n"
                        << "pid=$!\n"
                        << until << then << "wait $pid\n"
                        << "echo status=$?\n";
  std::string out;
  EXPECT_EQ(runCommand("bash '" + script + "'", &out), 0) << out;
  fs::remove(script);
  return out;
}

TEST(VideoJobInterruption, EndsAsAFailedJobAndLeavesNothingBehind) {
  TempDir dir;
  ClipSpec clip;
  clip.seconds = 12;
  const std::string input = dir.file("clip.mp4");
  ASSERT_EQ(makeCameraClip(clip, input), "");
  const std::string inputBefore = readFile(input);

  struct Case {
    const char* signal;
    int times;  // a second one comes while the first one's cancel runs
  };
  for (const Case& c : {Case{"INT", 1}, Case{"TERM", 1}, Case{"INT", 2}, Case{"TERM", 2}}) {
    SCOPED_TRACE(std::string(c.signal) + " x" + std::to_string(c.times));
    VideoJob job;
    job.input = input;
    job.output = dir.file("pano.mp4");
    job.offset = cameraForSize(clip.width, clip.height).offset();
    job.cutTo = clip.seconds;
    writeVideoJobFile(dir.file("job.xml"), job);
    const std::string kill = "kill -" + std::string(c.signal) + " $pid\n";
    const std::string out = runThenSignal(dir, kDefaultInterrupt, kUntilMidExport,
                                          c.times == 2 ? kill + "sleep 0.01\n" + kill : kill);
    const std::string log = readFile(dir.file("out.txt"));
    EXPECT_NE(out.find("status=10"), std::string::npos) << out << log;
    EXPECT_NE(log.find("info;progress;0"), std::string::npos) << "interrupted before it ran: " << log;
    EXPECT_NE(log.find("error;1006;"), std::string::npos) << log;
    // Through the pipe's cancel, not by ending the process where it stood.
    EXPECT_NE(log.find("cancelling the export"), std::string::npos) << log;
    const std::string number = std::string(c.signal) == "INT" ? "2" : "15";
    EXPECT_NE(log.find("\nmeridex: exit status 10: interrupted by signal " + number + "\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(job.output));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"clip.mp4", "data", "job.xml", "out.txt"}));
    EXPECT_TRUE(readFile(input) == inputBefore) << "the input changed";
    fs::remove(dir.file("out.txt"));
  }
}

// A signal the caller set to be ignored leaves the job running to its end: a hang-up to a job
// started under nohup, an interrupt to one a script started in the background.
TEST(VideoJobInterruption, AnIgnoredSignalLetsTheJobFinish) {
  TempDir dir;
  ClipSpec clip;
  clip.seconds = 4;
  const std::string input = dir.file("clip.mp4");
  ASSERT_EQ(makeCameraClip(clip, input), "");
  const struct {
    const char* name;
    const char* start;  // what the program is started under
    const char* signal;
  } cases[] = {{"hang-up under nohup", "nohup", "HUP"}, {"interrupt to a background job", "", "INT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoJob job;
    job.input = input;
    job.output = dir.file("pano.mp4");
    job.offset = cameraForSize(clip.width, clip.height).offset();
    job.cutTo = clip.seconds;
    writeVideoJobFile(dir.file("job.xml"), job);
    const std::string out = runThenSignal(
        dir, c.start, kUntilMidExport, "kill -" + std::string(c.signal) + " $pid && echo sent mid-export\n");
    const std::string log = readFile(dir.file("out.txt"));
    EXPECT_NE(out.find("sent mid-export"), std::string::npos) << "the job ended before the signal: " << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out << log;
    EXPECT_EQ(log.find("error;"), std::string::npos) << log;
    EXPECT_EQ(std::to_string(static_cast<int>(clip.seconds * clip.fps)),
              probeStream(job.output, "v:0", "nb_read_packets"));
    fs::remove(job.output);
    fs::remove(dir.file("out.txt"));
  }
}

}  // namespace

// Signals come from the moment the output appears at its path until the process ends.
TEST(VideoJobInterruption, AfterTheOutputIsInPlaceTheJobHasSucceeded) {
  TempDir dir;
  ClipSpec clip;
  clip.width = 320;
  clip.height = 160;
  clip.seconds = 0.5;
  const std::string input = dir.file("clip.mp4");
  ASSERT_EQ(makeCameraClip(clip, input), "");
  VideoJob job;
  job.input = input;
  job.output = dir.file("pano.mp4");
  job.outWidth = 320;
  job.outHeight = 160;
  job.offset = cameraForSize(clip.width, clip.height).offset();
  job.cutTo = clip.seconds;
  writeVideoJobFile(dir.file("job.xml"), job);
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    const std::string out = runThenSignal(
        dir, kDefaultInterrupt, "while [ ! -e pano.mp4 ] && kill -0 $pid 2>/dev/null; do :; done\n",
        "while kill -" + std::string(signal) + " $pid 2>/dev/null; do sleep 0.005; done\n");
    const std::string log = readFile(dir.file("out.txt"));
    // One outcome: success with the file, or failure without it.
    if (fs::exists(job.output)) {
      EXPECT_NE(out.find("status=0"), std::string::npos) << out << log;
      EXPECT_EQ(log.find("error;"), std::string::npos) << log;
      EXPECT_EQ("15", probeStream(job.output, "v:0", "nb_read_packets"));
    } else {
      EXPECT_NE(out.find("status=10"), std::string::npos) << out << log;
      EXPECT_NE(log.find("error;1006;"), std::string::npos) << log;
    }
    const std::vector<std::string> left = namesIn(dir.path());
    std::vector<std::string> expected{"clip.mp4", "data", "job.xml", "out.txt"};
    if (fs::exists(job.output)) expected.push_back("pano.mp4");
    EXPECT_EQ(left, expected);
    fs::remove(job.output);
    fs::remove(dir.file("out.txt"));
  }
}
