// The video road when the world lets it down: an input that is gone, cannot be read or is not a
// file, a disk that fills up, and an output folder removed while the export runs. Every case ends
// with an "error;" line (or, for an input that cannot be read as a video, the probe's status 3) and
// a non-zero status, leaves nothing at the output path and no temporary file beside it, and leaves
// the input as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crash_at_temporary.h"
#include "media_clips.h"
#include "temp_dir.h"
#include "temporary_hold.h"
#include "video_clip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace ksv::test;

const std::string& clip() {
  static const TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.file("clip.mp4");
    ClipSpec spec;
    spec.seconds = 4;
    if (!makeCameraClip(spec, p).empty()) throw std::runtime_error("cannot make the clip");
    return p;
  }();
  return path;
}

VideoJob jobIn(const std::string& folder, const std::string& outFolder) {
  VideoJob job;
  job.input = folder + "/input.mp4";
  fs::copy_file(clip(), job.input);
  job.output = outFolder + "/pano.mp4";
  job.offset = cameraForSize(ClipSpec().width, ClipSpec().height).offset();
  job.cutTo = 4;
  return job;
}

TEST(VideoFailurePaths, InputsThatCannotBeReadEndWithTheirStatusAndNoFile) {
  struct Case {
    const char* name;
    void (*arrange)(const std::string& input);
    std::string front;  // runs in front of meridex
    bool inputStays;
  };
  const Case cases[] = {
      {"input vanished before the job", [](const std::string& in) { fs::remove(in); }, "", false},
      // Root reads a file of mode 000 all the same; without these capabilities it is refused.
      {"input unreadable", [](const std::string& in) { ::chmod(in.c_str(), 0); },
       ::geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search " : "", true},
      {"input is a folder",
       [](const std::string& in) {
         fs::remove(in);
         fs::create_directory(in);
       },
       "", false},
      {"input is a named pipe",
       [](const std::string& in) {
         fs::remove(in);
         ::mkfifo(in.c_str(), 0600);
       },
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directory(out);
    const VideoJob job = jobIn(dir.path(), out);
    const std::string before = readFile(job.input);
    c.arrange(job.input);
    writeVideoJobFile(dir.file("job.xml"), job);
    std::string output;
    const int status = runCommand(
        "timeout 120 " + c.front + "env " + meridexCommand(dir.file("job.xml"), dir.file("data")), &output);
    EXPECT_NE(124, status) << "the job hung";
    // The job parser reads the input's size first (error line, status 19); an input it can size but
    // the probe cannot read ends with the probe's status 3.
    EXPECT_TRUE((status == 19 && hasErrorLine(output)) || status == 3) << status << "\n" << output;
    EXPECT_TRUE(namesIn(out).empty()) << namesIn(out)[0];
    if (c.inputStays) {
      ::chmod(job.input.c_str(), 0644);
      EXPECT_EQ(before, readFile(job.input));
    }
  }
}

// A still picture given as the clip is refused as a file that cannot be read as a video, before
// anything is written: a picture file, whatever it is named, a GIF of one frame, and a file whose
// only video stream is a cover picture beside its sound. A clip with a cover picture beside its
// video is stitched; an animation is a clip, which ends as any clip that is not 4:2:0 does.
TEST(VideoFailurePaths, AStillPictureIsNotAVideo) {
  TempDir dir;
  std::string error;
  const std::vector<StillOrVideo> files = makeStillsAndVideos(dir.path(), &error);
  ASSERT_EQ("", error);
  for (const StillOrVideo& file : files) {
    const bool animation = file.name == "an animation";
    if (!file.still && file.name != "a clip beside its cover picture" && !animation) continue;
    SCOPED_TRACE(file.name);
    const int status = file.still ? 3 : animation ? 10 : 0;
    const std::string out = dir.file("out");
    fs::create_directory(out);
    VideoJob job;
    job.input = file.path;
    job.output = out + "/pano.mp4";
    job.outWidth = 320;
    job.outHeight = 160;
    job.offset = cameraForSize(320, 160).offset();
    job.cutTo = 10;
    const RunResult run = runVideoJob(dir, job);
    EXPECT_EQ(status, run.status) << run.output;
    if (status == 0) {
      EXPECT_EQ(std::vector<std::string>{"pano.mp4"}, namesIn(out));
      EXPECT_EQ("320", probeStream(job.output, "v:0", "width"));
    } else if (animation) {
      EXPECT_NE(std::string::npos, run.output.find("cannot convert the video's pixel format bgra to BGR"))
          << run.output;
      EXPECT_TRUE(namesIn(out).empty()) << namesIn(out)[0];
    } else {
      EXPECT_NE(std::string::npos, run.output.find("is a still picture, not a video")) << run.output;
      EXPECT_TRUE(namesIn(out).empty()) << namesIn(out)[0];
    }
    fs::remove_all(out);
  }
}

// A umask that takes the owner's own write permission (0222, 0277) leaves the export's file
// read-only to the run itself once it opens it again by name (the muxer, then the spherical-video
// boxes). Root ignores the mode, so the job runs as an unprivileged user. The video is still
// written, into an output folder the job makes, with the mode the umask leaves and nothing beside
// it.
TEST(VideoFailurePaths, AUmaskWithoutTheOwnersWriteStillWritesTheVideo) {
  const struct {
    const char* umask;
    mode_t mode;
  } masks[] = {{"0222", 0444}, {"0277", 0400}};
  for (const auto& mask : masks) {
    SCOPED_TRACE(std::string("umask ") + mask.umask);
    TempDir dir;
    const std::string out = dir.file("out/new");
    VideoJob job = jobIn(dir.path(), out);
    job.cutTo = 1;
    writeVideoJobFile(dir.file("job.xml"), job);
    const std::string user = asUnprivilegedOwnerOf(dir.path());
    std::string output;
    const int status =
        runCommand(user + "sh -c \"umask " + mask.umask + " && cd '" + dir.path() + "' && exec env " +
                       meridexCommand(dir.file("job.xml"), dir.file("data")) + "\"",
                   &output);
    ASSERT_EQ(0, status) << output;
    EXPECT_EQ(std::vector<std::string>{"pano.mp4"}, namesIn(out)) << "a file was left beside the output";
    struct stat st;
    ASSERT_EQ(0, ::stat(job.output.c_str(), &st));
    EXPECT_EQ(mask.mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(std::to_string(job.outWidth), probeStream(job.output, "v:0", "width"));
    const std::string streams = ffprobe("-select_streams v:0 -show_streams '" + job.output + "'");
    EXPECT_NE(std::string::npos, streams.find("side_data_type=Spherical Mapping")) << streams;
  }
}

// The output folder is a small file system of its own that the video does not fit on.
TEST(VideoFailurePaths, AFullDiskEndsWithAnErrorAndLeavesTheFolderEmpty) {
  TempDir dir;
  const std::string out = dir.file("out");
  fs::create_directory(out);
  const VideoJob job = jobIn(dir.path(), out);
  const std::string before = readFile(job.input);
  writeVideoJobFile(dir.file("job.xml"), job);
  const FullDiskRun run = runOnFullDisk(dir.file("job.xml"), dir.file("data"), out);
  ASSERT_NE(FullDiskRun::kNoSmallDisk, run.status) << "no small file system for the test: " << run.output;
  EXPECT_EQ(10, run.status) << run.output;
  EXPECT_TRUE(hasErrorLine(run.output)) << run.output;
  ASSERT_TRUE(run.listed) << run.output;
  EXPECT_EQ(run.listing, "");
  EXPECT_EQ(before, readFile(job.input));
}

// The output folder is removed as soon as the export has put its temporary file in it; the job
// is held there until the folder is gone.
TEST(VideoFailurePaths, AnOutputFolderRemovedMidJobEndsWithAnErrorAndNoFile) {
  TempDir dir;
  const std::string out = dir.file("out");
  fs::create_directory(out);
  const VideoJob job = jobIn(dir.path(), out);
  const std::string before = readFile(job.input);
  TemporaryHold hold(dir.path());
  RunResult result;
  std::atomic<bool> done{false};
  std::thread run([&] {
    result = runVideoJob(dir, job, hold.shellPrefix());
    done = true;
  });
  bool removed = false;
  if (hold.waitUntilHeld(done) && !namesIn(out).empty()) {
    fs::remove_all(out);
    removed = true;
  }
  hold.release();
  run.join();
  ASSERT_TRUE(removed) << "the export ended before its temporary file was seen: " << result.output;
  // Removed while the output file is still being set up, the folder is found not writable (8);
  // removed later, writing fails (10). Held after its temporary was made, the job is past the
  // first.
  EXPECT_TRUE(result.status == 8 || result.status == 10) << result.status << "\n" << result.output;
  EXPECT_TRUE(hasErrorLine(result.output)) << result.output;
  EXPECT_FALSE(fs::exists(out)) << namesIn(out).size() << " file(s) in a re-created output folder";
  EXPECT_EQ(before, readFile(job.input));
}

// A crash (a fault, or an abort) once the export is done and its file is still under its temporary
// name: the process dies by its signal and writes its dump, and the crash handler has removed the
// .mp4 beside the output first.
TEST(VideoFailurePaths, ACrashWhileTheTemporaryExistsLeavesNothingBesideTheOutput) {
  for (const int signal : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directory(out);
    const VideoJob job = jobIn(dir.path(), out);
    writeVideoJobFile(dir.file("job.xml"), job);
    const CrashedRun run = crashAtTemporary(dir.path(), dir.file("job.xml"), dir.file("data"), signal);
    ASSERT_TRUE(run.held) << "the export ended before it synced its temporary file: " << run.out << run.err;
    EXPECT_EQ(128 + signal, run.status) << run.out << run.err;
    const std::string dump = crashDumpNamedIn(run.out);
    ASSERT_FALSE(dump.empty()) << run.out << run.err;
    EXPECT_EQ("MDMP", readFile(dump).substr(0, 4));
    EXPECT_EQ(std::vector<std::string>{}, namesIn(out)) << "a file was left at the output or beside it";
  }
}

}  // namespace
