// A caller that interrupts a running video export (SIGINT or SIGTERM, once or again while the
// cancel runs) gets a failed job: an "error;" line and status 10, no file at the output path, no
// temporary file beside it, and the input as it was. The export is cancelled through its pipe, so
// its threads end before the process. An interruption after the output was put in place changes
// nothing: the job has succeeded.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "held_run.h"
#include "temp_dir.h"
#include "video_clip_fixture.h"

namespace {

using namespace ksv::test;
namespace fs = std::filesystem;

// A shell starts its background commands with SIGINT ignored, and an ignored signal stays ignored;
// the caller these tests play means its SIGINT to count, so the program starts without that.
const char* const kDefaultInterrupt = "env --default-signal=INT";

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

// What a run held mid-export printed and how it ended.
struct HeldExport {
  int status = -1;
  std::string out;
  std::string err;
  bool heldMidExport = false;  // held past the first progress line, short of the end
  bool signalled = false;      // every signal was sent while held, and taken or discarded
};

// Whether a run held at a write of `text` is in the middle of its export: past its first progress
// line, and short of its last. Each line is a write of its own, a log line as well as a progress
// line, so the page may fill at either.
bool midExport(const HeldRun& run, const std::string& text) {
  const std::string& read = run.out();
  return read.find("info;progress;") != std::string::npos &&
         read.find("info;progress;1\n") == std::string::npos &&
         text.find("info;progress;1\n") == std::string::npos;
}

// Runs meridex on dir's job.xml with its standard output a one-page pipe that the test reads a
// whole page at a time, and not at all once the program is held in the middle of the export
// (midExport): there it stays.
// There `signals` are sent, one after the other, each once the previous one was dealt with; then
// the output is read and the run waited for.
HeldExport runHeldMidExport(const TempDir& dir, const std::vector<std::string>& wrapper,
                            const std::vector<int>& signals) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(buildDir() + "/src/capture/meridex");
  argv.push_back("-config=job.xml");
  HeldExport result;
  HeldRun run(argv, {"XDG_DATA_HOME=" + dir.file("data")}, dir.path(), 4096);
  const std::string held = run.holdAtWrite([&run](const std::string& text) { return midExport(run, text); });
  result.signalled = !held.empty();
  for (size_t i = 0; i < signals.size() && result.signalled; ++i) {
    if (i > 0) {
      result.signalled = run.signalAndWaitUntilTaken(signals[i]);
      continue;
    }
    // Taken by the watcher, which went back to waiting (an interruption only starts the export's
    // cancel, which the held write keeps from ending), or discarded when ignored.
    result.signalled = ::kill(run.pid(), signals[i]) == 0;
    for (int waited = 0; result.signalled && !signalsDealtWith(run.pid(), {signals[i]}); ++waited) {
      result.signalled = waited < 60000;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  result.status = run.finish();
  result.out = run.out();
  result.err = run.err();
  result.heldMidExport = !held.empty() && result.out.find(held) != std::string::npos;
  return result;
}

TEST(VideoJobInterruption, EndsAsAFailedJobAndLeavesNothingBehind) {
  TempDir dir;
  ClipSpec clip;
  clip.seconds = 12;
  const std::string input = dir.file("clip.mp4");
  ASSERT_EQ(makeCameraClip(clip, input), "");
  const std::string inputBefore = readFile(input);

  struct Case {
    int signal;
    int times;  // a second one comes while the first one's cancel runs
  };
  for (const Case& c : {Case{SIGINT, 1}, Case{SIGTERM, 1}, Case{SIGINT, 2}, Case{SIGTERM, 2}}) {
    SCOPED_TRACE(std::to_string(c.signal) + " x" + std::to_string(c.times));
    VideoJob job;
    job.input = input;
    job.output = dir.file("pano.mp4");
    job.offset = cameraForSize(clip.width, clip.height).offset();
    job.cutTo = clip.seconds;
    writeVideoJobFile(dir.file("job.xml"), job);
    const HeldExport run = runHeldMidExport(dir, {}, std::vector<int>(c.times, c.signal));
    const std::string log = run.out + run.err;
    ASSERT_TRUE(run.signalled) << log;
    EXPECT_TRUE(run.heldMidExport) << "interrupted before it ran: " << log;
    EXPECT_EQ(10, run.status) << log;
    EXPECT_NE(log.find("info;progress;0"), std::string::npos) << "interrupted before it ran: " << log;
    EXPECT_NE(log.find("error;1006;"), std::string::npos) << log;
    // Through the pipe's cancel, not by ending the process where it stood.
    EXPECT_NE(run.err.find("cancelling the export"), std::string::npos) << log;
    EXPECT_TRUE(
        std::regex_search(run.err, std::regex("(^|\n)meridex: exit status 10: interrupted by signal " +
                                              std::to_string(c.signal) + "\n")))
        << log;
    EXPECT_FALSE(fs::exists(job.output));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"clip.mp4", "data", "job.xml"}));
    EXPECT_TRUE(readFile(input) == inputBefore) << "the input changed";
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
    std::vector<std::string> start;  // what the program is started under
    int signal;
  } cases[] = {{"hang-up under nohup", {"/usr/bin/nohup"}, SIGHUP},
               {"interrupt to a background job", {"/usr/bin/env", "--ignore-signal=INT"}, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoJob job;
    job.input = input;
    job.output = dir.file("pano.mp4");
    job.offset = cameraForSize(clip.width, clip.height).offset();
    job.cutTo = clip.seconds;
    writeVideoJobFile(dir.file("job.xml"), job);
    const HeldExport run = runHeldMidExport(dir, c.start, {c.signal});
    const std::string log = run.out + run.err;
    ASSERT_TRUE(run.signalled) << log;
    EXPECT_TRUE(run.heldMidExport) << "the signal came before the export ran: " << log;
    EXPECT_EQ(0, run.status) << log;
    EXPECT_EQ(log.find("error;"), std::string::npos) << log;
    EXPECT_EQ(std::to_string(static_cast<int>(clip.seconds * clip.fps)),
              probeStream(job.output, "v:0", "nb_read_packets"));
    fs::remove(job.output);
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
