// The photo and raw roads when the world lets them down: a disk that fills up, an input that is gone,
// cannot be read or is not a file, and an output folder removed while the job runs. Every case must
// end with an "error;" line and a non-zero status, leave nothing at the output path and no
// temporary file beside it, and leave the input as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crash_at_temporary.h"
#include "dng_fixture.h"
#include "media_clips.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"
#include "temporary_hold.h"

namespace fs = std::filesystem;
using namespace ksv::test;

namespace {

// A road: its input made once for the suite, and its job.
struct Road {
  const char* name;
  bool raw;
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

struct Inputs {
  TempDir dir;
  std::string jpeg = dir.file("dualfisheye.jpg");
  std::string dng = dir.file("raw.dng");
  std::string photoOffset, rawOffset;
  Inputs() {
    const Scene scene = Scene::procedural();
    const CameraModel photoCamera = cameraForSize(960, 480);
    photoOffset = photoCamera.offset();
    if (!cv::imwrite(jpeg, renderDualFisheye(scene, photoCamera, cv::Size(960, 480)),
                     {cv::IMWRITE_JPEG_QUALITY, 95}))
      throw std::runtime_error("cannot write the photo input");
    const CameraModel rawCamera = cameraForSize(800, 400);
    rawOffset = rawCamera.stackedOffset();
    std::string log;
    if (!writeTestDng(renderRawMosaic(scene, rawCamera), dng, {}, &log)) throw std::runtime_error(log);
  }
};

const Inputs& inputs() {
  static const Inputs made;
  return made;
}

// The job of the road, with its input copied into `folder` (so that a case may change or remove
// it) and its output in `outFolder`.
PhotoJob roadJob(const Road& road, const std::string& folder, const std::string& outFolder) {
  PhotoJob job;
  job.input = folder + (road.raw ? "/input.dng" : "/input.jpg");
  fs::copy_file(road.raw ? inputs().dng : inputs().jpeg, job.input);
  job.output = outFolder + (road.raw ? "/pano.dng" : "/pano.jpg");
  job.outWidth = road.raw ? 800 : 1024;
  job.outHeight = road.raw ? 400 : 512;
  job.offset = road.raw ? inputs().rawOffset : inputs().photoOffset;
  if (road.raw) job.subType = "dng";
  return job;
}

// Root reads a file of mode 000 all the same; without these two capabilities it is refused as
// anyone else would be.
std::string withoutReadOverride() {
  return ::geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search " : "";
}

struct Case {
  const char* name;
  // Changes the input or the output before the run; returns what runs in front of meridex's
  // environment (a program that execs the rest, e.g. "setpriv ... ").
  std::string (*arrange)(PhotoJob& job);
  bool inputStays;  // the input is a regular file before and after
};

const Case kCases[] = {
    {"input vanished before the job",
     [](PhotoJob& job) {
       fs::remove(job.input);
       return std::string();
     },
     false},
    {"input unreadable",
     [](PhotoJob& job) {
       ::chmod(job.input.c_str(), 0);
       return withoutReadOverride();
     },
     true},
    {"input is a folder",
     [](PhotoJob& job) {
       fs::remove(job.input);
       fs::create_directory(job.input);
       return std::string();
     },
     false},
    // Opening a named pipe waits for a writer that never comes: it must be refused, not opened.
    {"input is a named pipe",
     [](PhotoJob& job) {
       fs::remove(job.input);
       ::mkfifo(job.input.c_str(), 0600);
       return std::string();
     },
     false},
};

class FailurePaths : public ::testing::TestWithParam<Road> {};

TEST_P(FailurePaths, InputsThatCannotBeReadEndWithAnErrorAndNoFile) {
  const Road road = GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directory(out);
    PhotoJob job = roadJob(road, dir.path(), out);
    const std::string before = readFile(job.input);
    const std::string front = c.arrange(job);
    writeJobFile(dir.file("job.xml"), job);
    std::string output;
    // Bounded: a job that waits on its input is a failure of its own.
    const int status = runCommand(
        "timeout 120 " + front + "env " + meridexCommand(dir.file("job.xml"), dir.file("data")), &output);
    EXPECT_NE(124, status) << "the job hung";
    EXPECT_NE(0, status) << output;
    EXPECT_TRUE(hasErrorLine(output)) << output;
    EXPECT_TRUE(namesIn(out).empty()) << namesIn(out)[0];
    if (c.inputStays) {
      ::chmod(job.input.c_str(), 0644);
      EXPECT_EQ(before, readFile(job.input));
    }
  }
}

// The output folder is a small file system of its own that the panorama does not fit on: the
// write fails with ENOSPC part way, and the folder is listed before the file system goes away.
TEST_P(FailurePaths, AFullDiskEndsWithAnErrorAndLeavesTheFolderEmpty) {
  const Road road = GetParam();
  TempDir dir;
  const std::string out = dir.file("out");
  fs::create_directory(out);
  const PhotoJob job = roadJob(road, dir.path(), out);
  const std::string before = readFile(job.input);
  writeJobFile(dir.file("job.xml"), job);
  const FullDiskRun run = runOnFullDisk(dir.file("job.xml"), dir.file("data"), out);
  ASSERT_NE(FullDiskRun::kNoSmallDisk, run.status) << "no small file system for the test: " << run.output;
  EXPECT_NE(0, run.status) << run.output;
  EXPECT_TRUE(hasErrorLine(run.output)) << run.output;
  ASSERT_TRUE(run.listed) << run.output;
  EXPECT_EQ(std::string::npos, run.listing.find("pano")) << run.listing;
  EXPECT_EQ(std::string::npos, run.listing.find(".partial-")) << run.listing;
  EXPECT_EQ(before, readFile(job.input));
  // The reason names the file the person asked for, not the temporary one they never see.
  std::smatch reason;
  ASSERT_TRUE(std::regex_search(run.output, reason, std::regex("meridex: exit status 10: (.*)\n")))
      << run.output;
  EXPECT_NE(std::string::npos, reason[1].str().find(job.output)) << reason[1];
  EXPECT_EQ(std::string::npos, reason[1].str().find(".partial-")) << reason[1];
}

// The output folder is removed as soon as the job has put its temporary file in it; the job is
// held there until the folder is gone.
TEST_P(FailurePaths, AnOutputFolderRemovedMidJobEndsWithAnErrorAndNoFile) {
  const Road road = GetParam();
  TempDir dir;
  const std::string out = dir.file("out");
  fs::create_directory(out);
  const PhotoJob job = roadJob(road, dir.path(), out);
  const std::string before = readFile(job.input);
  TemporaryHold hold(dir.path());
  RunResult result;
  std::atomic<bool> done{false};
  std::thread run([&] {
    result = runJob(dir, job, hold.shellPrefix());
    done = true;
  });
  bool removed = false;
  if (hold.waitUntilHeld(done)) {
    for (const std::string& name : namesIn(out)) {
      if (name.find(".partial-") != std::string::npos) {
        fs::remove_all(out);
        removed = true;
        break;
      }
    }
  }
  hold.release();
  run.join();
  ASSERT_TRUE(removed) << "the job ended before its temporary file was seen: " << result.output;
  EXPECT_NE(0, result.status) << result.output;
  EXPECT_TRUE(hasErrorLine(result.output)) << result.output;
  EXPECT_FALSE(fs::exists(out)) << namesIn(out).size() << " file(s) in a re-created output folder";
  EXPECT_EQ(before, readFile(job.input));
}

// A crash (a fault, or an abort) while the job's complete output is still under its temporary name:
// the process dies by its signal and writes its dump, and the crash handler has removed the
// temporary file first, so nothing is left at the output path or beside it.
TEST_P(FailurePaths, ACrashWhileTheTemporaryExistsLeavesNothingBesideTheOutput) {
  const Road road = GetParam();
  for (const int signal : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directory(out);
    const PhotoJob job = roadJob(road, dir.path(), out);
    writeJobFile(dir.file("job.xml"), job);
    const CrashedRun run = crashAtTemporary(dir.path(), dir.file("job.xml"), dir.file("data"), signal);
    ASSERT_TRUE(run.held) << "the job ended before it synced its temporary file: " << run.out << run.err;
    EXPECT_EQ(128 + signal, run.status) << run.out << run.err;
    const std::string dump = crashDumpNamedIn(run.out);
    ASSERT_FALSE(dump.empty()) << run.out << run.err;
    EXPECT_EQ("MDMP", readFile(dump).substr(0, 4));
    EXPECT_EQ(std::vector<std::string>{}, namesIn(out)) << "a file was left at the output or beside it";
  }
}

// A umask that takes the owner's own write permission (0222, 0277) leaves every file the run makes
// read-only to the run itself once it opens it again by name, which each writer does. Root ignores
// the mode, so the job runs as an unprivileged user. The job still writes its output, its tags
// included, into an output folder it makes, and the output gets the mode the umask leaves, with
// nothing beside it. Each road writes its file its own way: the JPEG encoder and the tagging, Qt's
// image writer for a PNG, the GPU road's save, the DNG writer.
TEST(UmaskWithoutTheOwnersWrite, EveryRoadWritesItsOutputWithTheModeTheUmaskLeaves) {
  const struct {
    const char* name;
    const char* file;
    const char* fileType;  // as exiftool reads it back
    bool raw;
    bool gpu;
  } roads[] = {
      {"optical flow, JPEG", "pano.jpg", "JPEG", false, false},
      {"optical flow, PNG", "pano.png", "PNG", false, false},
      {"GPU, JPEG", "pano.jpg", "JPEG", false, true},
      {"raw DNG", "pano.dng", "DNG", true, false},
  };
  const struct {
    const char* umask;
    mode_t mode;
  } masks[] = {{"0222", 0444}, {"0277", 0400}};
  for (const auto& road : roads) {
    for (const auto& mask : masks) {
      SCOPED_TRACE(std::string(road.name) + ", umask " + mask.umask);
      TempDir dir;
      const std::string out = dir.file("out/new");
      PhotoJob job = roadJob(Road{road.name, road.raw}, dir.path(), out);
      job.output = out + "/" + road.file;
      job.useOpticalFlow = !road.gpu;
      writeJobFile(dir.file("job.xml"), job);
      // The GPU road's display, when the test has one, is opened by that user too.
      std::string display;
      if (const char* auth = std::getenv("XAUTHORITY")) {
        fs::copy_file(auth, dir.file("Xauthority"));
        display = "XAUTHORITY='" + dir.file("Xauthority") + "' ";
      }
      const std::string user = asUnprivilegedOwnerOf(dir.path());
      std::string output;
      const int status =
          runCommand(user + "sh -c \"umask " + mask.umask + " && cd '" + dir.path() + "' && exec env " +
                         display + meridexCommand(dir.file("job.xml"), dir.file("data")) + "\"",
                     &output);
      ASSERT_EQ(0, status) << output;
      EXPECT_EQ(std::vector<std::string>{road.file}, namesIn(out)) << "a file was left beside the output";
      struct stat st;
      ASSERT_EQ(0, ::stat(job.output.c_str(), &st));
      EXPECT_EQ(mask.mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
      std::string read;
      runCommand("exiftool -s3 -FileType -XMP-GPano:ProjectionType '" + job.output + "'", &read);
      const std::string tags = std::string(road.fileType) + (road.raw ? "" : "\nequirectangular") + "\n";
      EXPECT_EQ(tags, read);
    }
  }
}

// Under such a umask the run keeps its log as under any other: the folders it makes in the home
// (the crash dumps' and the log's, ~/.local among them) and the log file stay writable by their
// owner, so the next run logs into the same file, and the home is not left with a folder its
// owner cannot write.
TEST(UmaskWithoutTheOwnersWrite, TheLogIsKeptRunAfterRun) {
  for (const char* umask : {"0222", "0277"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    TempDir dir;
    fs::create_directory(dir.file("home"));
    const std::string user = asUnprivilegedOwnerOf(dir.path());
    for (int run = 0; run < 2; ++run) {
      std::string output;
      EXPECT_EQ(9, runCommand(user + "sh -c \"umask " + umask + " && cd '" + dir.path() +
                                  "' && exec env -u XDG_DATA_HOME HOME='" + dir.file("home") + "' '" +
                                  buildDir() + "/src/capture/meridex' -config=absent.xml\"",
                              &output))
          << output;
    }
    const std::string log = readFile(dir.file("home/.local/share/meridex/log/meridex.log"));
    size_t lines = 0;
    for (size_t at = log.find("[CRITICAL] failed to open xml file"); at != std::string::npos;
         at = log.find("[CRITICAL] failed to open xml file", at + 1))
      ++lines;
    EXPECT_EQ(2u, lines) << log;
    for (const char* folder : {"home/.local", "home/.local/share", "home/.local/share/meridex"}) {
      struct stat st;
      ASSERT_EQ(0, ::stat(dir.file(folder).c_str(), &st)) << folder;
      EXPECT_EQ(mode_t(S_IRWXU), st.st_mode & S_IRWXU) << folder << " " << std::oct << (st.st_mode & 07777);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, FailurePaths, ::testing::Values(Road{"photo", false}, Road{"raw", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
