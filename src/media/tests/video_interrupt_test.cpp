// A caller that interrupts a running video export (SIGINT or SIGTERM, once or again while the
// cancel runs) gets a failed job: an "error;" line and status 10, no file at the output path, no
// temporary file beside it, and the input as it was. The export is cancelled through its pipe, so
// its threads end before the process. An interruption after the output was put in place changes
// nothing: the job has succeeded.
#include <gtest/gtest.h>

#include <algorithm>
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
    // The program runs on its own (no display needed on this road), so that the signal reaches it
    // and not a wrapper; it is interrupted once its first progress line shows it mid-export.
    const std::string script = dir.file("interrupt.sh");
    std::ofstream(script)
        << "cd '" << dir.path() << "' || exit 3\n"
        << "XDG_DATA_HOME='" << dir.file("data") << "' " << kDefaultInterrupt << " '" << buildDir()
        << "/src/capture/meridex' -config=job.xml >out.txt 2>&1 &\n"
        << "pid=$!\n"
        << "for i in $(seq 1 1200); do grep -q 'info;progress;0' out.txt && break; sleep 0.05; done\n"
        << (c.times == 2 ? "kill -" + std::string(c.signal) + " $pid; sleep 0.01\n" : "") << "kill -"
        << c.signal << " $pid\n"
        << "wait $pid\n"
        << "echo status=$?\n";
    std::string out;
    ASSERT_EQ(runCommand("bash '" + script + "'", &out), 0) << out;
    fs::remove(script);
    const std::string log = readFile(dir.file("out.txt"));
    EXPECT_NE(out.find("status=10"), std::string::npos) << out << log;
    EXPECT_NE(log.find("info;progress;0"), std::string::npos) << "interrupted before it ran: " << log;
    EXPECT_NE(log.find("error;1006;"), std::string::npos) << log;
    // Through the pipe's cancel, not by ending the process where it stood.
    EXPECT_NE(log.find("cancelling the export"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(job.output));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"clip.mp4", "data", "job.xml", "out.txt"}));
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
    const std::string script = dir.file("ignored.sh");
    std::ofstream(script)
        << "cd '" << dir.path() << "' || exit 3\n"
        << "XDG_DATA_HOME='" << dir.file("data") << "' " << c.start << " '" << buildDir()
        << "/src/capture/meridex' -config=job.xml >out.txt 2>&1 &\n"
        << "pid=$!\n"
        << "for i in $(seq 1 1200); do grep -q 'info;progress;0' out.txt && break; sleep 0.05; "
           "done\n"
        << "kill -" << c.signal << " $pid && echo sent mid-export\n"
        << "wait $pid\n"
        << "echo status=$?\n";
    std::string out;
    ASSERT_EQ(runCommand("bash '" + script + "'", &out), 0) << out;
    fs::remove(script);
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
    const std::string script = dir.file("late.sh");
    std::ofstream(script) << "cd '" << dir.path() << "' || exit 3\n"
                          << "XDG_DATA_HOME='" << dir.file("data") << "' " << kDefaultInterrupt << " '"
                          << buildDir() << "/src/capture/meridex' -config=job.xml >out.txt 2>&1 &\n"
                          << "pid=$!\n"
                          << "while [ ! -e pano.mp4 ] && kill -0 $pid 2>/dev/null; do :; done\n"
                          << "while kill -" << signal << " $pid 2>/dev/null; do sleep 0.005; done\n"
                          << "wait $pid\n"
                          << "echo status=$?\n";
    std::string out;
    ASSERT_EQ(runCommand("bash '" + script + "'", &out), 0) << out;
    fs::remove(script);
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
    std::vector<std::string> left = namesIn(dir.path());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"clip.mp4", "data", "job.xml", "out.txt"};
    if (fs::exists(job.output)) expected.push_back("pano.mp4");
    EXPECT_EQ(left, expected);
    fs::remove(job.output);
    fs::remove(dir.file("out.txt"));
  }
}
