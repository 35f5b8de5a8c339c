// The meridex program run as a subprocess: banner, usage, help, option handling, job-file
// failures, the output probe and the file log, with the application data folder in a temporary
// folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "held_run.h"
#include "output_writes.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"
#include "temporary_hold.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

class MeridexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dataHome());
    fs::create_directories(dir_.file("home"));
    picture_ = dir_.file("photo.png");
    cv::imwrite(picture_, cv::Mat(32, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
  }

  std::string dataHome() const { return dir_.file("data"); }
  fs::path logFile() const { return fs::path(dataHome()) / "meridex" / "log" / "meridex.log"; }

  // Runs meridex with the arguments (already quoted as the shell needs) and returns its status;
  // standard output and error go to *out. `env` is what env(1) takes before the data folders.
  int run(const std::string& args, std::string* out, const std::string& env = "QT_QPA_PLATFORM=offscreen") {
    const std::string cmd = "cd '" + dir_.path() + "' && env " + env + " XDG_DATA_HOME='" + dataHome() +
                            "' HOME='" + dir_.file("home") + "' '" + ksv::test::buildDir() +
                            "/src/capture/meridex' " + args;
    return ksv::test::runCommand(cmd, out);
  }

  std::string writeJob(const std::string& outputPath, const std::string& inputPath,
                       const std::string& mediaType = "image") {
    const std::string path = dir_.file("job.xml");
    std::ofstream(path) << "<job><basicInfo><input path=\"" << inputPath
                        << "\" useWaterproof=\"0\" mediaType=\"" << mediaType << "\"/><output path=\""
                        << outputPath
                        << "\" width=\"64\" height=\"32\" useOpticalFlow=\"1\" "
                           "useHardwareDecoder=\"0\" useHardwareEncoder=\"0\" "
                           "useAutoCalibration=\"0\"/><model type=\"plane\"><preRotation/>"
                           "</model></basicInfo><states/><chartlets/><transitions/></job>";
    return path;
  }

  ksv::test::TempDir dir_;
  std::string picture_;
};

TEST_F(MeridexTest, BannerAndUsageWithoutArguments) {
  std::string out;
  ASSERT_EQ(run("", &out), 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("^Product: Meridex Commit: ([0-9a-f]{40}|unknown)\nVersion: 2\\.12\\.0\n"
                 "Build at: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
      << out;
  const std::string commit = m[1];
  if (commit != "unknown") {
    // The id names a real commit of the tree the program was built from.
    EXPECT_EQ(
        ksv::test::runCommand("git -C '" + ksv::test::sourceDir() + "' cat-file -e " + commit + "^{commit}"),
        0);
  }
  EXPECT_EQ(m.suffix().str(), "Must be called at least one argument.\n\nUse Meridex -help for detail\n\n");
}

TEST_F(MeridexTest, HelpListsEveryOption) {
  for (const char* arg : {"-help", "--help", "-help -config=job.xml"}) {
    SCOPED_TRACE(arg);
    std::string out;
    EXPECT_EQ(run(arg, &out), 0);
    for (const char* text :
         {"the path of config file", "the path of input file", "the frame rate of video file",
          "format of input file", "frame timestamp to take snapshot", "the video is shot under waterproof",
          "lens type", "lens version", "show help message"}) {
      EXPECT_TRUE(contains(out, text)) << text;
    }
    EXPECT_FALSE(contains(out, "Log directory"));
    EXPECT_FALSE(contains(out, "error;"));
  }
}

// A call that runs nothing fails with a status of its own, so that a calling script does not take
// it for a job that succeeded; the line says why, naming the option at fault.
TEST_F(MeridexTest, CallsThatRunNothingFailWithTheirOwnStatus) {
  writeJob(dir_.file("out.jpg"), picture_);
  const struct {
    const char* args;
    const char* line;
  } cases[] = {
      // Unknown names and positional arguments count as not given.
      {"-unknown",
       "\nMust specify configure file path or input file path\nerror;23;the command line names "
       "no job file (-config=<file>) and no input file (-path=<file>)\n"},
      {"job.xml", "\nerror;23;the command line names no job file"},
      // The file name after the blank would be lost, and a job file named "true" looked for.
      {"-config job.xml", "\nerror;23;the option -config is given without its value: write -config=<value>"},
      {"-path=photo.png -type=four", "\nerror;23;the option -type=\"four\" is not an integer\n"},
      {"-path=photo.png -time=abc",
       "\nerror;23;the option -time=\"abc\" is not a finite number of seconds\n"},
      // Empty values, two jobs, a job and an input: each would run something else than it says.
      {"-config=' '", "\nerror;23;the option -config is given with an empty value: write -config=<value>\n"},
      {"-path=photo.png -type= -version=5", "\nerror;23;the option -type is given with an empty value"},
      {"-config=job.xml -path=photo.png",
       "\nerror;23;the command line names both a job file (-config=<file>) and an input file (-path=<file>)"},
      {"-config=job.xml -config=other.xml", "\nerror;23;the option -config is given more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(run(c.args, &out), 23);
    EXPECT_TRUE(contains(out, c.line)) << out;
    EXPECT_FALSE(contains(out, "new offset: ")) << out;
    EXPECT_FALSE(fs::exists(logFile()));
  }
}

// An emptied environment (env -i) keeps what the sanitizer build's runs are started with: the
// preloaded GL driver, the sanitizer's options with the leaks of libraries it is told to pass over
// (without them a finished job reports Qt's screen objects as leaked), and glib's plain malloc.
std::string keptOfTheTestsEnvironment() {
  std::string kept;
  for (const char* name : {"LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "G_SLICE"}) {
    const char* value = std::getenv(name);
    if (value && *value) kept += std::string(name) + "='" + value + "' ";
  }
  return kept;
}

// A display number no X server listens on here (xvfb-run takes its numbers from 99 up).
std::string deadDisplay() {
  for (int n = 8191;; --n) {
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
  }
}

// Each line reaches the caller in one write, so that a line another thread writes meanwhile (an
// interruption's "error;" line) comes before or after it, never inside it: the lines of a call that
// runs nothing, and of a photo job that calibrates its offset.
TEST_F(MeridexTest, EachLineGoesOutInOneWrite) {
  using namespace ksv::test;
  const cv::Size size(1920, 960);
  const CameraModel camera = cameraForSize(size.width, size.height);
  ASSERT_TRUE(cv::imwrite(dir_.file("camera.png"), renderDualFisheye(Scene::procedural(), camera, size)));
  PhotoJob job;
  job.input = dir_.file("camera.png");
  job.output = dir_.file("pano.jpg");
  job.outWidth = 1024;
  job.outHeight = 512;
  job.offset = camera.offset();
  job.useAutoCalibration = true;
  writeJobFile(dir_.file("job.xml"), job);
  const struct {
    const char* name;
    const char* arg;
    int status;
    std::vector<std::string> starts;  // of the lines looked at
  } cases[] = {
      {"a call that runs nothing",
       "-unknown",
       23,
       {"Product: ", "Build at: ", "Must specify configure file path or input file path", "error;23;"}},
      {"a photo job that calibrates",
       "-config=job.xml",
       0,
       {"Product: ", "Log directory: ", "The original offset: ", "use new offset: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::vector<std::string> writes = outputWritesOfRun(
        {buildDir() + "/src/capture/meridex", c.arg},
        {"XDG_DATA_HOME=" + dataHome(), "HOME=" + dir_.file("home"), "QT_QPA_PLATFORM=offscreen"},
        dir_.path(), &status);
    EXPECT_EQ(c.status, status);
    std::string all;
    for (const std::string& w : writes) all += "[" + w + "]";
    for (const std::string& start : c.starts) {
      const std::string line = writeStartingWith(writes, start);
      EXPECT_FALSE(line.empty()) << start << " in " << all;
      EXPECT_EQ(line.size() - 1, line.find('\n')) << start << " in " << all;
    }
  }
}

// A display that is not there (a closed remote session, a service that inherited DISPLAY) or a
// platform that does not start must not end runs that need no display; the GPU road, which needs
// OpenGL, fails with its own status and says why.
TEST_F(MeridexTest, ADisplayThatIsNotThereFailsOnlyTheRoadThatNeedsOpenGL) {
  using namespace ksv::test;
  const CameraModel camera = cameraForSize(1024, 512);
  ASSERT_TRUE(cv::imwrite(dir_.file("dual.jpg"), renderDualFisheye(Scene::procedural(), camera)));
  PhotoJob job;
  job.input = dir_.file("dual.jpg");
  job.outWidth = 512;
  job.outHeight = 256;
  job.offset = camera.offset();
  job.output = dir_.file("flow.jpg");
  writeJobFile(dir_.file("flow.xml"), job);
  job.useOpticalFlow = false;
  job.output = dir_.file("gpu.jpg");
  writeJobFile(dir_.file("gpu.xml"), job);

  const std::string gone = " DISPLAY=" + deadDisplay() + " WAYLAND_DISPLAY=";
  const struct {
    const char* name;
    std::string env;
    const char* args;  // Qt's own options, given to meridex
  } cases[] = {
      {"DISPLAY naming no server", "-u QT_QPA_PLATFORM" + gone, ""},
      {"QT_QPA_PLATFORM=xcb", "QT_QPA_PLATFORM=xcb" + gone, ""},
      {"QT_QPA_PLATFORM=bogus", "QT_QPA_PLATFORM=bogus" + gone, ""},
      {"-platform xcb", "-u QT_QPA_PLATFORM" + gone, " -platform xcb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(run("-path=dual.jpg -type=4 -version=5" + std::string(c.args), &out, c.env), 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nnew offset: 2_[-0-9._]+_1284\n"))) << out;

    fs::remove(dir_.file("flow.jpg"));
    EXPECT_EQ(run("-config=flow.xml" + std::string(c.args), &out, c.env), 0) << out;
    EXPECT_TRUE(fs::exists(dir_.file("flow.jpg")));
    EXPECT_FALSE(contains(out, "error;")) << out;

    EXPECT_EQ(run("-config=gpu.xml" + std::string(c.args), &out, c.env), 25) << out;
    EXPECT_TRUE(contains(out, "\nerror;25;no OpenGL context")) << out;
    EXPECT_TRUE(contains(out, "\nmeridex: exit status 25: ")) << out;
    EXPECT_FALSE(fs::exists(dir_.file("gpu.jpg")));
  }
  // Qt's options never reached Qt; the log names them as words the program does not know.
  const std::string log = ksv::test::readFile(logFile());
  EXPECT_TRUE(contains(log, "[WARN] ignored command-line argument, not an option of meridex: \"-platform\""))
      << log;
  EXPECT_TRUE(contains(log, "[WARN] ignored command-line argument, not an option of meridex: \"xcb\""))
      << log;
}

// A word the program does not know, next to a job, is outside text: named in the log on one line,
// it forges no line of its own.
TEST_F(MeridexTest, AnUnknownWordNextToAJobIsNamedInTheLog) {
  std::string out;
  EXPECT_EQ(run("-config=absent.xml \"$(printf -- '--x=1\\nerror;0;forged')\" -platform xcb", &out), 9)
      << out;
  EXPECT_FALSE(contains(out, "\nerror;0;")) << out;
  const std::string log = ksv::test::readFile(logFile());
  for (const char* word : {"\"--x=1\\nerror;0;forged\"", "\"-platform\"", "\"xcb\""}) {
    EXPECT_TRUE(
        contains(log, std::string("[WARN] ignored command-line argument, not an option of meridex: ") + word))
        << word << "\n"
        << log;
  }
}

// A photo job on a rendered dual-fisheye picture that stitches to `output`.
ksv::test::PhotoJob stitchingJob(const ksv::test::TempDir& dir, const std::string& output) {
  using namespace ksv::test;
  const CameraModel camera = cameraForSize(1024, 512);
  const std::string input = dir.file("dual.jpg");
  if (!std::filesystem::exists(input) && !cv::imwrite(input, renderDualFisheye(Scene::procedural(), camera)))
    ADD_FAILURE() << "cannot write " << input;
  PhotoJob job;
  job.input = input;
  job.outWidth = 512;
  job.outHeight = 256;
  job.offset = camera.offset();
  job.output = output;
  return job;
}

// A name from the command line keeps its bytes, whatever the locale: a job file named in Latin-1 or
// with a byte FF is read like any other, as an input picture or video so named already was.
TEST_F(MeridexTest, AJobFileWhoseNameIsNotUtf8IsRead) {
  const std::string output = dir_.file("pano.jpg");
  for (const char* name : {"j\xE9.xml", "j\xFF.xml"}) {
    ksv::test::writeJobFile(dir_.file(name), stitchingJob(dir_, output));
    for (const char* locale : {"C", "C.UTF-8"}) {
      SCOPED_TRACE(std::string(name) + " under LC_ALL=" + locale);
      fs::remove(output);
      std::string out;
      EXPECT_EQ(run("-config='" + std::string(name) + "'", &out,
                    "QT_QPA_PLATFORM=offscreen LANG=" + std::string(locale) + " LC_ALL=" + locale),
                0)
          << out;
      EXPECT_FALSE(contains(out, "error;")) << out;
      EXPECT_TRUE(fs::exists(output));
    }
  }
}

// Bytes that are not UTF-8 text make a job file that is not well-formed. Read with U+FFFD in their
// place, each of these would write the same file; each is refused, and nothing is written.
TEST_F(MeridexTest, AJobFileThatIsNotUtf8TextIsRefusedAndWritesNothing) {
  const std::string job = dir_.file("job.xml");
  for (const char* bytes : {"\xC0\xAF", "\xED\xA0\x80", "\xFF", "\xE9"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
    ksv::test::writeJobFile(job, stitchingJob(dir_, dir_.file("out/pano" + std::string(bytes) + ".jpg")));
    std::string out;
    EXPECT_EQ(run("-config=job.xml", &out), 11) << out;
    EXPECT_TRUE(contains(out, "\nerror;1001;parse xml model failed\n")) << out;
    EXPECT_FALSE(fs::exists(dir_.file("out")));
  }
  EXPECT_TRUE(
      contains(ksv::test::readFile(logFile()),
               "[CRITICAL] parse config xml error: the job file is not well-formed XML: its bytes are not "
               "UTF-8 text from byte"));
}

TEST_F(MeridexTest, MissingJobFile) {
  std::string out;
  EXPECT_EQ(run("-config=absent.xml", &out), 9);
  EXPECT_TRUE(contains(out, "\nerror;1001;parse xml model failed\n")) << out;
  const std::string log = ksv::test::readFile(logFile());
  EXPECT_TRUE(contains(log, "[CRITICAL] failed to open xml file \n")) << log;
  EXPECT_TRUE(contains(log, "[CRITICAL] Failed to parse xml, code:  9 \n")) << log;
  // Build stamps open every job's log.
  EXPECT_TRUE(contains(log, "[INFO] Product: Meridex Commit: ")) << log;
  EXPECT_TRUE(contains(log, "[INFO] Version: 2.12.0 \n")) << log;
  EXPECT_TRUE(contains(out, "Log directory: " + logFile().parent_path().string() + "\n")) << out;
}

TEST_F(MeridexTest, BadJobFileGivesTheParsersCode) {
  const std::string job = dir_.file("bad.xml");
  std::ofstream(job) << "<job><basicInfo/><states/><chartlets/><transitions/></job>";
  std::string out;
  EXPECT_EQ(run("--config='" + job + "'", &out), 12);
  EXPECT_TRUE(contains(out, "\nerror;1001;parse xml model failed\n")) << out;
  EXPECT_TRUE(contains(ksv::test::readFile(logFile()), "[CRITICAL] Failed to parse xml, code:  12 \n"));

  writeJob(dir_.file("out.jpg"), dir_.file("missing.png"));
  EXPECT_EQ(run("-config=job.xml", &out), 19);
}

TEST_F(MeridexTest, UnwritableOutput) {
  // Creating files in /proc fails for every user, root included.
  writeJob("/proc/self/pano.jpg", picture_);
  std::string out;
  EXPECT_EQ(run("-config=job.xml", &out), 8);
  EXPECT_TRUE(contains(out, "\nerror;1005;output path is not writable\n")) << out;
  EXPECT_TRUE(
      contains(ksv::test::readFile(logFile()), "[CRITICAL] dst not writable:  \"/proc/self/pano.jpg\" \n"));
}

TEST_F(MeridexTest, ExistingOutputSurvivesTheProbe) {
  const std::string output = dir_.file("pano.jpg");
  std::ofstream(output) << "previous panorama";
  std::ofstream(output + ".tst") << "not ours";
  writeJob(output, picture_);
  std::string out;
  // The job names no offset, so the stitch is refused (24) and nothing is written: whatever
  // happened to the output happened in the probe.
  EXPECT_EQ(run("-config=job.xml", &out), 24) << out;
  EXPECT_FALSE(contains(out, "error;1005"));
  EXPECT_EQ(ksv::test::readFile(output), "previous panorama");
  EXPECT_EQ(ksv::test::readFile(output + ".tst"), "not ours");
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(contains(e.path().filename().string(), ".tst") && e.path().filename() != "pano.jpg.tst")
        << "probe left behind: " << e.path();
  }
}

TEST_F(MeridexTest, CrashLeavesADumpInTheDataFolder) {
  // The dumps follow the log's folder: a relative XDG_DATA_HOME is ignored for both.
  const struct {
    const char* name;
    std::string xdg;
    std::string dataFolder;
  } cases[] = {
      {"XDG_DATA_HOME", dataHome(), dataHome()},
      {"a relative XDG_DATA_HOME", "relative", dir_.file("home") + "/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = fs::path(c.dataFolder) / "meridex" / "log" / "meridex.log";
    // A file log that is a FIFO holds the program in its open() for writing, after the crash
    // handler is in place, until the signal arrives (a FIFO as job file is refused without waiting).
    fs::create_directories(log.parent_path());
    ASSERT_EQ(ksv::test::runCommand("mkfifo '" + log.string() + "'"), 0);
    ksv::test::HeldRun run(
        {ksv::test::buildDir() + "/src/capture/meridex", "-config=job.xml"},
        {"XDG_DATA_HOME=" + c.xdg, "HOME=" + dir_.file("home"), "QT_QPA_PLATFORM=offscreen"}, dir_.path(),
        4096);
    ASSERT_TRUE(run.waitUntilOpening(log.string())) << run.err();
    ASSERT_EQ(::kill(run.pid(), SIGSEGV), 0);
    EXPECT_EQ(run.finish(), 128 + SIGSEGV) << run.out() << run.err();
    const std::string out = run.out() + run.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Mini Dump file: (\\S+)\\.dump Path: (\\S+)\n"))) << out;
    EXPECT_EQ(fs::path(m[2].str()), fs::path(c.dataFolder) / "meridex/");
    const std::string dump = ksv::test::readFile(fs::path(m[2].str()) / (m[1].str() + ".dump"));
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    EXPECT_FALSE(fs::exists(dir_.file("relative")));
    fs::remove(log);
  }
}

// A standard stream the caller closed (`0<&- 1>&- 2>&-`) keeps its number for the whole run, on
// /dev/null opened so that it refuses what the stream is for (standard input write-only, output and
// error read-only): no descriptor the run makes later (Qt's, the crash handler's, the log file)
// takes the number and gets the lines meant for the caller. The run is held where it opens its file
// log, a FIFO, after those were made.
TEST_F(MeridexTest, ClosedStandardStreamsStayClosedOnDevNull) {
  writeJob(dir_.file("pano.jpg"), picture_);
  fs::create_directories(logFile().parent_path());
  ASSERT_EQ(ksv::test::runCommand("mkfifo '" + logFile().string() + "'"), 0);
  ksv::test::HeldRun run({ksv::test::buildDir() + "/src/capture/meridex", "-config=job.xml"},
                         {"XDG_DATA_HOME=" + dataHome(), "HOME=" + dir_.file("home")}, dir_.path(), 0,
                         ksv::test::HeldStreams::kClosed);
  ASSERT_TRUE(run.waitUntilOpening(logFile().string()));
  const std::string fds = "/proc/" + std::to_string(run.pid()) + "/fd";
  const struct {
    int fd;
    int access;
  } streams[] = {{0, O_WRONLY}, {1, O_RDONLY}, {2, O_RDONLY}};
  for (const auto& s : streams) {
    SCOPED_TRACE(s.fd);
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(fds + "/" + std::to_string(s.fd), error).string(), "/dev/null")
        << error.message();
    std::istringstream info(ksv::test::readFile(fds + "info/" + std::to_string(s.fd)));
    std::string key;
    int flags = -1;
    while (info >> key && key != "flags:") {
    }
    info >> std::oct >> flags;
    EXPECT_EQ(s.access, flags & O_ACCMODE) << "flags " << std::oct << flags;
  }
}

// Where the log goes without HOME (a service, a cron job) or with a relative XDG_DATA_HOME: never
// into the working folder, nor at the top of the file system. Without HOME it is the account's
// home from the password database, which the run sees in a mount namespace of its own with a
// test folder bound over it, so that the real home is not written.
TEST_F(MeridexTest, TheLogFolderWithoutHomeOrWithARelativeDataHome) {
  const struct passwd* root = getpwuid(0);  // the account inside the namespace
  ASSERT_TRUE(root && root->pw_dir && root->pw_dir[0] == '/');
  const std::string accountHome = root->pw_dir;
  const struct {
    const char* name;
    std::string env;          // what env(1) takes
    bool account;             // run with the test folder bound over the account's home
    std::string shownFolder;  // the "Log directory: " line's folder
    std::string logFile;      // where the log really is
  } cases[] = {
      {"a relative XDG_DATA_HOME", "XDG_DATA_HOME=relative HOME='" + dir_.file("home") + "'", false,
       dir_.file("home") + "/.local/share/meridex/log",
       dir_.file("home") + "/.local/share/meridex/log/meridex.log"},
      {"an absolute XDG_DATA_HOME without HOME", "-u HOME XDG_DATA_HOME='" + dataHome() + "'", false,
       dataHome() + "/meridex/log", logFile().string()},
      {"no HOME", "-u HOME -u XDG_DATA_HOME", true, accountHome + "/.local/share/meridex/log",
       dir_.file("account") + "/.local/share/meridex/log/meridex.log"},
      {"an empty HOME and a relative XDG_DATA_HOME", "HOME= XDG_DATA_HOME=relative", true,
       accountHome + "/.local/share/meridex/log",
       dir_.file("account") + "/.local/share/meridex/log/meridex.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.file("work"));
    fs::remove_all(dir_.file("account"));
    fs::create_directories(dir_.file("work"));
    fs::create_directories(dir_.file("account"));
    const std::string meridex = "cd '" + dir_.file("work") + "' && env " + c.env +
                                " QT_QPA_PLATFORM=offscreen '" + ksv::test::buildDir() +
                                "/src/capture/meridex' -config=absent.xml";
    const std::string command = c.account ? "unshare -rm sh -c \"mount --bind '" + dir_.file("account") +
                                                "' '" + accountHome + "' && " + meridex + "\""
                                          : meridex;
    std::string out;
    EXPECT_EQ(ksv::test::runCommand(command, &out), 9) << out;
    EXPECT_TRUE(contains(out, "Log directory: " + c.shownFolder + "\n")) << out;
    EXPECT_TRUE(contains(ksv::test::readFile(c.logFile), "[CRITICAL] failed to open xml file \n"));
    EXPECT_TRUE(fs::is_empty(dir_.file("work")));
    EXPECT_FALSE(fs::exists("/.local/share/meridex"));
  }
}

// A home or data home named in Latin-1 (the byte E9) under a UTF-8 locale: the program cannot name
// that folder through its file functions byte for byte, and keeps no file log and no dumps rather
// than make a sibling folder whose name holds U+FFFD, which as root would be a new entry in the
// folder of all homes. Nothing is made beside the home, nor in it.
TEST_F(MeridexTest, ALatin1HomeGetsNothingBesideIt) {
  const std::string homes = dir_.file("homes");
  const std::string latin1 = "h\xe9";
  const struct {
    const char* name;
    std::string env;
  } cases[] = {
      {"HOME", "-u XDG_DATA_HOME HOME='" + homes + "/" + latin1 + "'"},
      {"XDG_DATA_HOME", "HOME='" + dir_.file("home") + "' XDG_DATA_HOME='" + homes + "/" + latin1 + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(homes);
    fs::create_directories(homes + "/" + latin1);
    std::string out;
    EXPECT_EQ(9, ksv::test::runCommand("cd '" + dir_.path() + "' && env " + c.env +
                                           " LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen '" +
                                           ksv::test::buildDir() + "/src/capture/meridex' -config=absent.xml",
                                       &out))
        << out;
    EXPECT_EQ(ksv::test::namesIn(homes), std::vector<std::string>{latin1});
    EXPECT_TRUE(fs::is_empty(homes + "/" + latin1));
    EXPECT_TRUE(fs::is_empty(dir_.file("home")));
    EXPECT_FALSE(contains(out, "Log directory: ")) << out;
  }
}

// Without XDG_RUNTIME_DIR (cron, a service, sudo, env -i) Qt's set-up would make a runtime folder
// "runtime-<user>" in the temporary folder and leave it there, saying so on standard error: with
// TMPDIR the output's folder, beside the output; with TMPDIR relative, in the working folder,
// which as root may be the top of the file system. A photo job and the offset mode say nothing on
// standard error and leave no folder in any of these places.
TEST_F(MeridexTest, NoRuntimeFolderWithoutXdgRuntimeDir) {
  using namespace ksv::test;
  const cv::Size size(960, 480);
  const CameraModel camera = cameraForSize(size.width, size.height);
  ASSERT_TRUE(cv::imwrite(dir_.file("camera.jpg"), renderDualFisheye(Scene::procedural(), camera, size)));
  const std::string out = dir_.file("out");
  PhotoJob job;
  job.input = dir_.file("camera.jpg");
  job.output = out + "/pano.jpg";
  job.outWidth = 1024;
  job.outHeight = 512;
  job.offset = camera.offset();
  writeJobFile(dir_.file("job.xml"), job);
  const auto atTheTop = [] {
    std::vector<std::string> names;
    for (const std::string& name : namesIn("/")) {
      if (name.rfind("runtime-", 0) == 0 || name.rfind("meridex-", 0) == 0) names.push_back(name);
    }
    return names;
  };
  const struct {
    const char* name;
    std::string folder;  // where it runs
    std::string tmpdir;
    std::string args;
    std::vector<std::string> leftInOut;
  } cases[] = {
      {"a photo job, TMPDIR the output's folder", dir_.path(), out, "-config=job.xml", {"pano.jpg"}},
      {"a photo job at the top, TMPDIR relative",
       "/",
       ".",
       "-config='" + dir_.file("job.xml") + "'",
       {"pano.jpg"}},
      {"the offset mode, TMPDIR the working folder",
       out,
       out,
       "-path='" + job.input + "' -type=4 -version=5",
       {}},
      {"the offset mode at the top, TMPDIR relative",
       "/",
       ".",
       "-path='" + job.input + "' -type=4 -version=5",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out);
    const std::vector<std::string> topBefore = atTheTop();
    std::string stdOut;
    // In a subshell: runCommand sends the command's standard error to its output.
    const int status =
        runCommand("(cd '" + c.folder + "' && env -i " + keptOfTheTestsEnvironment() + "TMPDIR='" + c.tmpdir +
                       "' XDG_DATA_HOME='" + dataHome() + "' '" + buildDir() + "/src/capture/meridex' " +
                       c.args + " 2> '" + dir_.file("stderr") + "')",
                   &stdOut);
    const std::string stdErr = readFile(dir_.file("stderr"));
    EXPECT_EQ(0, status) << stdOut << stdErr;
    EXPECT_EQ("", stdErr);
    EXPECT_EQ(c.leftInOut, namesIn(out));
    EXPECT_EQ(topBefore, atTheTop());
  }
}

// A signal that comes while the private runtime folder exists, for Qt's start-up, ends the run as
// an interrupted one, and the folder goes with it. The run is sent the signal where it has made the
// folder, and goes no further.
TEST_F(MeridexTest, AnInterruptionAtQtsStartUpLeavesNoRuntimeFolder) {
  using namespace ksv::test;
  fs::create_directories(dir_.file("tmp"));
  std::string out;
  const int status = runCommand(
      "(cd '" + dir_.path() + "' && env -i " + keptOfTheTestsEnvironment() + "TMPDIR='" + dir_.file("tmp") +
          "' XDG_DATA_HOME='" + dataHome() + "' " + terminateAtRuntimeFolder() + " '" + buildDir() +
          "/src/capture/meridex' -config=absent.xml 2> '" + dir_.file("stderr") + "')",
      &out);
  EXPECT_EQ(10, status) << out;
  EXPECT_EQ("meridex: exit status 10: interrupted by signal 15\n", readFile(dir_.file("stderr")));
  EXPECT_EQ(std::vector<std::string>{}, namesIn(dir_.file("tmp")));
}

// A caller's signal ends a job as a failed one, with its error line and its status line, and leaves
// nothing at the output or beside it. The job is held where it opens its file log, a FIFO, until
// the signal comes.
TEST_F(MeridexTest, AnInterruptedJobFailsWithItsLines) {
  writeJob(dir_.file("pano.jpg"), picture_);
  fs::create_directories(logFile().parent_path());
  ASSERT_EQ(ksv::test::runCommand("mkfifo '" + logFile().string() + "'"), 0);
  const ksv::test::TerminatedRun run = ksv::test::runThenTerminate(
      dir_.path(),
      "env XDG_DATA_HOME='" + dataHome() + "' HOME='" + dir_.file("home") + "' QT_QPA_PLATFORM=offscreen '" +
          ksv::test::buildDir() + "/src/capture/meridex' -config=job.xml",
      "Log directory: ", "0.2");
  EXPECT_EQ(10, run.status);
  EXPECT_TRUE(contains(run.out, "\nerror;1006;encode or write file failed\n")) << run.out;
  // Its last line; Qt may warn about the environment before it.
  EXPECT_TRUE(
      std::regex_search(run.err, std::regex("(^|\n)meridex: exit status 10: interrupted by signal 15\n$")))
      << run.err;
  EXPECT_EQ(ksv::test::namesIn(dir_.path()),
            (std::vector<std::string>{"data", "home", "job.xml", "photo.png"}));
}

}  // namespace
