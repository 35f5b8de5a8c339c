// The dualfisheye-gen program: the files it writes and how it refuses a bad command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "scene_generator.h"
#include "temp_dir.h"

namespace ksv::test {
namespace {

const std::string kOffset =
    "2_150.000_160.000_160.000_0.000_0.000_90.000_150.000_480.000_160.000_0.000_0.000_90.000_640_320_1284";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

int gen(const std::string& args, std::string* output) {
  return runCommand(quoted(generatorProgram()) + " " + args, output);
}

TEST(DualfisheyeGenCli, WritesPictureTruthAndRawOfTheProceduralScene) {
  TempDir dir;
  const std::string out = dir.file("photo.png"), truth = dir.file("truth.png"), raw = dir.file("raw.tiff");
  std::string log;
  ASSERT_EQ(gen("--offset " + kOffset + " --out " + quoted(out) + " --scene procedural --truth " + quoted(truth) +
                    " --truth-size 360x180 --raw " + quoted(raw),
                &log),
            0)
      << log;

  const cv::Mat photo = cv::imread(out, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(photo.type(), CV_8UC3);
  ASSERT_EQ(photo.size(), cv::Size(640, 320));  // the offset's frame
  // Lens 1 looks along -x; the default dots include that direction, so its circle centre is dark.
  EXPECT_LT(photo.at<cv::Vec3b>(160, 480)[1], 40);
  EXPECT_EQ(photo.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));

  const cv::Mat t = cv::imread(truth, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(t.type(), CV_8UC3);
  EXPECT_EQ(t.size(), cv::Size(360, 180));

  const cv::Mat r = cv::imread(raw, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(r.type(), CV_16UC1);
  EXPECT_EQ(r.size(), cv::Size(320, 640));
  // Lens 1's circle centre moved below lens 0's: a green site next to it, inside the dark dot.
  EXPECT_LT(r.at<uint16_t>(160 + 320, 161), 40 * 32);
  EXPECT_GT(r.at<uint16_t>(160 + 320 - 60, 160 + 1), 40 * 32);  // outside the dot's core
}

TEST(DualfisheyeGenCli, RendersAGivenPanorama) {
  TempDir dir;
  // Blue (B = 200) everywhere: every pixel inside a circle is that blue.
  const cv::Mat pano(90, 181, CV_8UC3, cv::Scalar(200, 10, 20));
  ASSERT_TRUE(cv::imwrite(dir.file("pano.png"), pano));
  std::string log;
  ASSERT_EQ(gen("--offset " + kOffset + " --out " + quoted(dir.file("o.png")) + " --pano " +
                    quoted(dir.file("pano.png")),
                &log),
            0)
      << log;
  const cv::Mat photo = cv::imread(dir.file("o.png"));
  ASSERT_FALSE(photo.empty());
  EXPECT_EQ(photo.at<cv::Vec3b>(160, 480), cv::Vec3b(200, 10, 20));
  EXPECT_EQ(photo.at<cv::Vec3b>(100, 160), cv::Vec3b(200, 10, 20));
  EXPECT_EQ(photo.at<cv::Vec3b>(0, 639), cv::Vec3b(0, 0, 0));
}

TEST(DualfisheyeGenCli, RefusesBadArgumentsWithAMessage) {
  TempDir dir;
  const std::string out = " --out " + quoted(dir.file("o.png"));
  struct Case {
    std::string args;
    int status;
    const char* message;
  } cases[] = {
      {"", 2, "--offset is required"},
      {"--offset " + kOffset, 2, "--out is required"},
      {"--offset" + out, 2, "--offset needs a value"},
      {"--offset 2_1_2" + out, 2, "expected 16 tokens"},
      {"--offset 3_" + kOffset.substr(2) + out, 2, "lens count"},
      {"--offset " + kOffset + out + " --scene clouds", 2, "unknown scene"},
      {"--offset " + kOffset + out + " --scene procedural --pano x.png", 2, "exclude each other"},
      {"--offset " + kOffset + out + " --truth t.png", 2, "go together"},
      {"--offset " + kOffset + out + " --truth t.png --truth-size 360", 2, "--truth-size must be"},
      {"--offset " + kOffset + out + " --truth t.png --truth-size 1x180", 2, "--truth-size must be"},
      {"--offset " + kOffset + out + " --colour red", 2, "unknown argument"},
      {"--offset " + kOffset + out + " --raw", 2, "needs a value"},
      {"--offset " + kOffset + out + " --out again.png", 2, "given twice"},
      {"--offset " + kOffset + out + " --pano " + quoted(dir.file("missing.png")), 1, "cannot read the panorama"},
      {"--offset " + kOffset + " --out " + quoted(dir.file("no/such/folder/o.png")), 1, "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string log;
    EXPECT_EQ(gen(c.args, &log), c.status) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("o.png")));
}

// Help is answered on standard output whatever else is given, and writes nothing; an argument that
// begins with '-' is never taken for a file to write.
TEST(DualfisheyeGenCli, AnswersHelpAndTakesNoOptionForAFile) {
  const std::string usage = "usage: dualfisheye-gen ";
  const std::string offset = "--offset " + kOffset;
  struct Case {
    std::string args;
    int status;
    const char* err;  // in standard error, before the usage (empty: nothing at all)
    std::vector<std::string> files;
  } cases[] = {
      {"--help", 0, "", {}},
      {"-h", 0, "", {}},
      {offset + " --out o.png -h", 0, "", {}},
      {offset + " --out -h", 0, "", {}},
      {offset + " --out --help", 0, "", {}},
      {"-x", 2, "dualfisheye-gen: unknown argument \"-x\"\n", {}},
      {"--bogus", 2, "dualfisheye-gen: unknown argument \"--bogus\"\n", {}},
      {offset + " --out -x.png", 2, "dualfisheye-gen: --out needs a value\n", {}},
      {offset + " --out o.png --raw -r.tiff", 2, "dualfisheye-gen: --raw needs a value\n", {}},
      {offset + " --out o.png --truth-size 36x18 --truth -t.png",
       2,
       "dualfisheye-gen: --truth needs a value\n",
       {}},
      // A path that begins with '-' is written as one in this folder.
      {offset + " --out ./-x.png", 0, "", {"-x.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir work;
    std::string out, err;
    EXPECT_EQ(runCommandIn(work.path(), quoted(generatorProgram()) + " " + c.args, &out, &err), c.status);
    if (c.status == 0 && c.files.empty()) {
      EXPECT_EQ(out.rfind(usage, 0), 0u) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    if (*c.err == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.err + usage, 0), 0u) << err;
    }
    EXPECT_EQ(namesIn(work.path()), c.files);
  }
}

}  // namespace
}  // namespace ksv::test
