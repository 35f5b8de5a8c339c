// A user's own locale, end to end: the program run in the C locale, in C.UTF-8 and in a locale
// whose decimal point is a comma (built at test time; a fresh machine has only the C locales)
// prints the same offset and writes the same files, byte for byte, on every road that reads or
// writes a number: offset mode, calibration, the waterproof housing's adjustment, the 120 fps
// layout, and the encoder's settings that go into a video stream. A Turkish locale, whose case
// rules differ from C's for "I", takes the encoder's words as C does; in locales with digits of
// their own the file log keeps ASCII digits and its bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "built_locale.h"
#include "video_clip_fixture.h"

namespace {

using namespace ksv::test;

// The README guide's camera: its photo's offset, and that of the raw DNG's stacked frame.
const std::string kGuideOffset =
    "2_230.053_240.000_240.000_0.000_0.000_90.000_230.053_720.000_240.000_0.000_0.000_90.000_960_480_1284";
const std::string kGuideRawOffset =
    "2_230.053_240.000_240.000_0.000_0.000_90.000_230.053_240.000_720.000_0.000_0.000_90.000_480_960_1284";

struct Locale {
  const char* name;
  std::string env;  // env(1) arguments that put a run in it
};

// Made once per test process: the comma locale, the guide's inputs and a short 120 fps recording.
struct Shared {
  TempDir dir;
  std::string error;
  std::vector<Locale> locales;
  std::string inputs = dir.file("inputs");
  std::string built = dir.file("locales");

  Shared() {
    std::filesystem::create_directory(built);
    for (const auto& [name, point] : {std::pair<const char*, const char*>{"de_DE.UTF-8", ","},
                                      {"tr_TR.UTF-8", ","},
                                      {"ar_SA.UTF-8", "."},
                                      {"ps_AF.UTF-8", "\u066b"}}) {
      error = buildLocale(built, name, point);
      if (!error.empty()) return;
    }
    // The comma locale through LANG and LC_NUMERIC, as a user's session sets them; LC_ALL would
    // override both.
    locales = {{"C", "LC_ALL=C"},
               {"C.UTF-8", "LC_ALL=C.UTF-8"},
               {"de_DE.UTF-8", "-u LC_ALL LOCPATH='" + built + "' LANG=de_DE.UTF-8 LC_NUMERIC=de_DE.UTF-8"}};
    std::string out;
    if (runCommand("BUILD_DIR='" + buildDir() + "' '" + sourceDir() + "/scripts/guide-inputs.sh' '" + inputs +
                       "' 2>&1",
                   &out) != 0) {
      error = "the guide's inputs: " + out;
      return;
    }
    // A quarter of a second of the guide's camera in its 120 fps sensor mode.
    ClipSpec clip;
    clip.width = 960;
    clip.height = 240;
    clip.fps = 120;
    clip.seconds = 0.25;
    const CameraModel camera = camera120fps(960, 480);
    clip.frame = [camera](int) { return renderDualFisheye(Scene::procedural(), camera); };
    error = makeCameraClip(clip, inputs + "/clip120.mp4");
  }
};

Shared& shared() {
  static Shared s;
  return s;
}

struct LocaleRun {
  int status = -1;
  std::string output;  // standard output and error
  std::string folder;  // where it ran, with a copy of the inputs
};

// A fresh folder holding the inputs and, when given, the job file `job.xml` (fresh also when the
// tests are repeated in one process).
void makeRunFolder(const std::string& folder, const std::string& jobXml) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  for (const char* input : {"photo.jpg", "photo.dng", "clip.mp4", "clip120.mp4"})
    std::filesystem::copy_file(shared().inputs + "/" + input, folder + "/" + input);
  if (!jobXml.empty()) std::ofstream(folder + "/job.xml") << jobXml;
}

// Runs meridex with `args` in `folder`, its data home `folder`/data, with env(1)'s arguments `env`.
int runMeridexIn(const std::string& folder, const std::string& env, const std::string& args,
                 std::string* output) {
  const char* display = std::getenv("DISPLAY");
  return runCommand("cd '" + folder + "' && env " + env + " XDG_DATA_HOME='" + folder + "/data' " +
                        (display && *display ? "" : "xvfb-run -a ") + "'" + buildDir() +
                        "/src/capture/meridex' " + args + " 2>&1",
                    output);
}

// Runs meridex with `args` once in each locale, each in a folder of its own holding the inputs
// and, when given, the job file `job.xml`.
std::vector<LocaleRun> runInEachLocale(const std::string& caseName, const std::string& args,
                                       const std::string& jobXml = "",
                                       const std::vector<Locale>& locales = shared().locales) {
  Shared& s = shared();
  std::vector<LocaleRun> runs;
  for (const Locale& locale : locales) {
    LocaleRun run;
    run.folder = s.dir.file(caseName + "-" + locale.name);
    makeRunFolder(run.folder, jobXml);
    run.status = runMeridexIn(run.folder, locale.env, args, &run.output);
    runs.push_back(run);
  }
  return runs;
}

// What offset mode printed after "new offset: ", or "(no offset line)".
std::string printedOffset(const std::string& output) {
  static const std::regex line("(^|\n)new offset: ([^\n]*)");
  std::smatch m;
  return std::regex_search(output, m, line) ? m[2].str() : "(no offset line)";
}

// The offset describes the camera the input was rendered with (the calibration finds it to a
// pixel or a degree or so).
void expectCamera(const std::string& printed, const std::string& truthText) {
  CameraModel found;
  ASSERT_NO_THROW(found = parseOffset(printed)) << printed;
  const CameraModel truth = parseOffset(truthText);
  EXPECT_EQ(truth.width, found.width);
  EXPECT_EQ(truth.height, found.height);
  EXPECT_EQ(truth.typeWord, found.typeWord);
  for (int k = 0; k < 2; ++k) {
    EXPECT_NEAR(truth.lens[k].radius, found.lens[k].radius, 1.5) << printed;
    EXPECT_NEAR(truth.lens[k].cx, found.lens[k].cx, 1.5) << printed;
    EXPECT_NEAR(truth.lens[k].cy, found.lens[k].cy, 1.5) << printed;
    EXPECT_NEAR(truth.lens[k].roll, found.lens[k].roll, 1.5) << printed;
  }
}

TEST(UserLocale, OffsetModePrintsOneOffsetInEveryLocale) {
  ASSERT_EQ("", shared().error);
  struct Case {
    const char* name;
    std::string args;
    std::string truth;
  };
  const Case cases[] = {
      {"photo", "-path=photo.jpg -type=4 -version=5", kGuideOffset},
      {"raw", "-path=photo.dng -format=dng -type=4 -version=5", kGuideRawOffset},
      {"video frame", "-path=clip.mp4 -time=0.5 -type=4 -version=5", kGuideOffset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LocaleRun> runs = runInEachLocale(std::string("offset-") + c.name, c.args);
    const std::string inC = printedOffset(runs[0].output);
    expectCamera(inC, c.truth);
    for (size_t k = 0; k < runs.size(); ++k) {
      SCOPED_TRACE(shared().locales[k].name);
      EXPECT_EQ(0, runs[k].status) << runs[k].output;
      EXPECT_NE("", printedOffset(runs[k].output)) << runs[k].output;
      EXPECT_EQ(inC, printedOffset(runs[k].output)) << runs[k].output;
    }
  }
}

// The job file of a README guide block, with attributes changed.
std::string guideJob(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& changes) {
  const std::string readme = readFile(sourceDir() + "/README.md");
  const std::string start = "```xml file=" + name + "\n";
  const auto at = readme.find(start);
  if (at == std::string::npos) return std::string();
  const auto from = at + start.size();
  std::string xml = readme.substr(from, readme.find("```", from) - from);
  for (const auto& [before, after] : changes) {
    const auto where = xml.find(before);
    if (where == std::string::npos) return std::string();
    xml.replace(where, before.size(), after);
  }
  return xml;
}

TEST(UserLocale, JobsWriteTheSameFilesInEveryLocale) {
  ASSERT_EQ("", shared().error);
  struct Case {
    const char* name;
    std::string job;
    std::string output;
  };
  // The 120 fps recording's job names the camera by its normal mode's offset.
  std::string slowMotion = guideJob("video-job.xml", {{"clip.mp4", "clip120.mp4"},
                                                      {"subType=\"ksvp\"", "subType=\"120fps\""},
                                                      {"cutTo=\"0.5\"", "cutTo=\"1\""},
                                                      {"applyStabilizer=\"1\"", "applyStabilizer=\"0\""},
                                                      {"bitrate=\"4\"", "bitrate=\"4\" playRate=\"0.5\""}});
  const Case cases[] = {
      {"calibrating photo",
       guideJob("photo-job.xml", {{"useAutoCalibration=\"0\"", "useAutoCalibration=\"1\""}}),
       "photo-pano.jpg"},
      {"waterproof photo", guideJob("photo-job.xml", {{"useWaterproof=\"0\"", "useWaterproof=\"1\""}}),
       "photo-pano.jpg"},
      {"waterproof GPU photo",
       guideJob("photo-job.xml", {{"useWaterproof=\"0\"", "useWaterproof=\"1\""},
                                  {"useOpticalFlow=\"1\"", "useOpticalFlow=\"0\""}}),
       "photo-pano.jpg"},
      {"waterproof raw photo", guideJob("raw-job.xml", {{"useWaterproof=\"0\"", "useWaterproof=\"1\""}}),
       "raw-pano.dng"},
      {"video", guideJob("video-job.xml", {}), "clip-pano.mp4"},
      {"120 fps video", slowMotion, "clip-pano.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE("", c.job) << "the README's job file is not as this test expects";
    const std::vector<LocaleRun> runs =
        runInEachLocale(std::string("job-") + c.name, "-config=job.xml", c.job);
    const std::string inC = readFile(runs[0].folder + "/" + c.output);
    EXPECT_NE("", inC);
    for (size_t k = 0; k < runs.size(); ++k) {
      SCOPED_TRACE(shared().locales[k].name);
      EXPECT_EQ(0, runs[k].status) << runs[k].output;
      EXPECT_FALSE(hasErrorLine(runs[k].output)) << runs[k].output;
      // Not EXPECT_EQ: a difference would print two whole files.
      EXPECT_TRUE(inC == readFile(runs[k].folder + "/" + c.output)) << c.output << " differs from C's";
    }
  }
}

// x264 matches its preset and tune words with the C library's case folding, under which a Turkish
// locale does not fold "I" to "i". The guide's video job with both words in capitals runs, in the
// Turkish locale through LANG and through LC_CTYPE alone, as in C, and writes the same file.
TEST(UserLocale, EncoderWordsInCapitalsRunAsInCInATurkishLocale) {
  ASSERT_EQ("", shared().error);
  const std::string job = guideJob("video-job.xml", {{"preset=\"veryfast\"", "preset=\"MEDIUM\""},
                                                     {"tune=\"zerolatency\"", "tune=\"FILM\""}});
  ASSERT_NE("", job) << "the README's job file is not as this test expects";
  const std::string locpath = "LOCPATH='" + shared().built + "'";
  const std::vector<Locale> locales = {
      {"C", "LC_ALL=C"},
      {"LANG tr_TR.UTF-8", "-u LC_ALL " + locpath + " LANG=tr_TR.UTF-8"},
      {"LC_CTYPE tr_TR.UTF-8", "-u LC_ALL -u LANG " + locpath + " LC_CTYPE=tr_TR.UTF-8"},
  };
  const std::vector<LocaleRun> runs = runInEachLocale("capitals", "-config=job.xml", job, locales);
  const std::string inC = readFile(runs[0].folder + "/clip-pano.mp4");
  EXPECT_NE("", inC);
  for (size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE(locales[k].name);
    EXPECT_EQ(0, runs[k].status) << runs[k].output;
    EXPECT_FALSE(hasErrorLine(runs[k].output)) << runs[k].output;
    EXPECT_TRUE(inC == readFile(runs[k].folder + "/clip-pano.mp4")) << "clip-pano.mp4 differs from C's";
  }
}

// The file log, from a full meridex.log and 24 switched files of earlier runs (twelve stamped in
// ASCII digits, twelve in Arabic-Indic ones as an earlier version wrote them under ar_SA, their
// times interleaved), over photo jobs run in locales with digits of their own: meridex.log is not
// written again, the new switched files and their lines carry ASCII digits, and ten switched files
// are kept, the newest by their stamps' values; the same in C. The jobs write C's panorama.
TEST(UserLocale, TheFileLogKeepsAsciiDigitsAndItsBoundsInEveryLocale) {
  ASSERT_EQ("", shared().error);
  const std::string job = guideJob("photo-job.xml", {});
  ASSERT_NE("", job) << "the README's job file is not as this test expects";
  const std::string locpath = "LOCPATH='" + shared().built + "'";
  const struct {
    const char* name;
    std::vector<std::string> envs;  // one run in each, in order
  } sequences[] = {
      {"C", {"LC_ALL=C", "LC_ALL=C", "LC_ALL=C", "LC_ALL=C"}},
      {"Arabic digits",
       {"-u LC_ALL " + locpath + " LANG=ar_SA.UTF-8",
        "-u LC_ALL -u LANG " + locpath + " LC_NUMERIC=ar_SA.UTF-8", locpath + " LC_ALL=ar_SA.UTF-8",
        locpath + " LC_ALL=ps_AF.UTF-8"}},
  };
  constexpr std::uintmax_t kFullLog = 2221999;
  const std::regex asciiName("[0-9]{12}_meridex\\.log");
  const std::regex asciiLine("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t\\[[A-Z]+\\] .* ");
  std::string panoramaInC;
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    const std::string folder = shared().dir.file(std::string("log-") + sequence.name);
    makeRunFolder(folder, job);
    const std::filesystem::path logDir = folder + "/data/meridex/log";
    std::filesystem::create_directories(logDir);
    std::ofstream(logDir / "meridex.log", std::ios::binary) << std::string(kFullLog, 'x');
    std::vector<std::string> old;  // oldest first
    for (int k = 0; k < 24; ++k) {
      char stamp[16];
      std::snprintf(stamp, sizeof(stamp), "1701010000%02d", k);
      old.push_back((k % 2 ? digitsInScript(stamp, U'\u0660') : std::string(stamp)) + "_meridex.log");
      std::ofstream(logDir / old.back()) << "old\n";
    }
    for (const std::string& env : sequence.envs) {
      SCOPED_TRACE(env);
      std::string out;
      ASSERT_EQ(0, runMeridexIn(folder, env, "-config=job.xml", &out)) << out;
      const std::string panorama = readFile(folder + "/photo-pano.jpg");
      if (panoramaInC.empty()) panoramaInC = panorama;
      EXPECT_NE("", panorama);
      EXPECT_TRUE(panorama == panoramaInC) << "photo-pano.jpg differs from C's";
    }
    EXPECT_EQ(kFullLog, std::filesystem::file_size(logDir / "meridex.log"));
    std::vector<std::string> kept, made;
    for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
      const std::string name = entry.path().filename().string();
      if (name == "meridex.log") continue;
      (std::find(old.begin(), old.end(), name) != old.end() ? kept : made).push_back(name);
    }
    ASSERT_FALSE(made.empty());
    ASSERT_LE(made.size(), 10u);
    for (const std::string& name : made) {
      EXPECT_TRUE(std::regex_match(name, asciiName)) << name;
      for (const std::string& line : splitLines(readFile((logDir / name).string())))
        EXPECT_TRUE(std::regex_match(line, asciiLine)) << name << ": " << line;
    }
    std::sort(kept.begin(), kept.end(), [&old](const std::string& a, const std::string& b) {
      return std::find(old.begin(), old.end(), a) < std::find(old.begin(), old.end(), b);
    });
    EXPECT_EQ(std::vector<std::string>(old.end() - (10 - made.size()), old.end()), kept);
  }
}

}  // namespace
