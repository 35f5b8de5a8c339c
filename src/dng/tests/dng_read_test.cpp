// Reading and developing raw DNGs that an independent writer made from the scene generator's
// mosaic: the stored samples must come back exactly, the development must match what the dcraw
// program makes of the same file, and anything the raw road cannot use must be refused.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "dng_fixture.h"
#include "dngfile.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace {

using ksv::test::CameraModel;
using ksv::test::TempDir;

// A small camera: 400 x 200 side by side, so its stacked mosaic is 200 wide and 400 high.
CameraModel smallCamera() {
  CameraModel camera;
  camera.width = 400;
  camera.height = 200;
  camera.typeWord = 0x504;
  camera.lens[0] = {95.0, 100.0, 100.0, 0.0, 0.0, 90.0};
  camera.lens[1] = {95.0, 300.0, 100.0, 0.0, 0.0, 90.0};
  return camera;
}

const cv::Mat& sceneMosaic() {
  static const cv::Mat m = ksv::test::renderRawMosaic(ksv::test::Scene::procedural(), smallCamera());
  return m;
}

double psnr(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  d.convertTo(d, CV_64F);
  const double mse = cv::mean(d.mul(d))[0];
  return 10.0 * std::log10(255.0 * 255.0 / std::max(mse, 1e-12));
}

TEST(DngRead, StoredSamplesComeBackExactlyAtEveryLevel) {
  TempDir dir;
  cv::Mat mosaic = sceneMosaic().clone();
  // Samples at and above 32768 are ordinary unsigned values.
  mosaic.at<unsigned short>(10, 10) = 32768;
  mosaic.at<unsigned short>(10, 11) = 40000;
  mosaic.at<unsigned short>(11, 11) = 65535;
  // The table doubles the values 0 to 32767; larger values take its last entry, 65534.
  cv::Mat doubled(mosaic.size(), CV_16UC1);
  for (int r = 0; r < mosaic.rows; ++r)
    for (int c = 0; c < mosaic.cols; ++c) {
      const int v = mosaic.at<unsigned short>(r, c);
      doubled.at<unsigned short>(r, c) = static_cast<unsigned short>(v < 32768 ? 2 * v : 65534);
    }
  struct Case {
    const char* name;
    ksv::test::TestDngOptions options;
    const cv::Mat* expected;
  };
  Case cases[] = {{"plain", {}, &mosaic},
                  {"crop origin", {}, &mosaic},
                  {"big-endian", {}, &mosaic},
                  {"linearisation table, applied by the decoder", {}, &doubled},
                  {"strips of 7 rows, the last one short", {}, &mosaic},
                  {"tiles of 48 x 32, cut at the right and bottom edges", {}, &mosaic},
                  {"big-endian tiles of 16 x 16", {}, &mosaic},
                  {"tiles with a linearisation table", {}, &doubled}};
  cases[1].options.cropOrigin = cv::Point(4, 6);
  cases[2].options.bigEndian = true;
  cases[3].options.linearize = true;
  cases[4].options.rowsPerStrip = 7;
  cases[5].options.tile = cv::Size(48, 32);
  cases[6].options.tile = cv::Size(16, 16);
  cases[6].options.bigEndian = true;
  cases[7].options.tile = cv::Size(64, 64);
  cases[7].options.linearize = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("in.dng");
    std::string log;
    ASSERT_TRUE(ksv::test::writeTestDng(mosaic, path, c.options, &log)) << log;
    cv::Mat read;
    std::string error;
    ASSERT_TRUE(ksv::dng::readMosaic(path, &read, &error)) << error;
    ASSERT_EQ(read.type(), CV_16UC1);
    ASSERT_EQ(read.size(), mosaic.size());
    EXPECT_EQ(cv::norm(read, *c.expected, cv::NORM_INF), 0.0);
  }
}

TEST(DngRead, DevelopmentMatchesTheDcrawProgramAtTheMosaicsSize) {
  TempDir dir;
  const std::string path = dir.file("scene.dng");
  const std::string striped = dir.file("striped.dng");
  // dcraw places tiled samples wrongly too: the reference for a tiled file is developed from the
  // same samples in strips.
  const struct {
    const char* name;
    cv::Point crop;
    cv::Size tile;
  } cases[] = {{"strips", {0, 0}, {0, 0}}, {"crop origin 4,6", {4, 6}, {0, 0}}, {"tiles", {0, 0}, {48, 32}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksv::test::TestDngOptions options;
    options.cropOrigin = c.crop;
    ASSERT_TRUE(ksv::test::writeTestDng(sceneMosaic(), striped, options));
    options.tile = c.tile;
    ASSERT_TRUE(ksv::test::writeTestDng(sceneMosaic(), path, options));
    cv::Mat picture;
    std::string error;
    ASSERT_TRUE(ksv::dng::renderPicture(path, &picture, &error)) << error;
    ASSERT_EQ(picture.type(), CV_8UC3);
    ASSERT_EQ(picture.size(), sceneMosaic().size());

    // dcraw: camera white balance, no auto-brightening, sRGB, bilinear, full size, PPM on stdout.
    const std::string ppm = dir.file("dcraw.ppm");
    ASSERT_EQ(ksv::test::runCommand("dcraw -c -w -W -o 1 -q 0 '" + striped + "' > '" + ppm + "'"), 0);
    const cv::Mat reference = cv::imread(ppm, cv::IMREAD_COLOR);
    ASSERT_EQ(reference.size(), picture.size());
    // The two decoders differ only at the border rows and columns of their interpolation.
    const cv::Rect inner(4, 4, picture.cols - 8, picture.rows - 8);
    EXPECT_GT(psnr(picture(inner), reference(inner)), 35.0);
    // Not blown out nor black: the scene's mid tones stay mid tones.
    const double mean = cv::mean(picture(inner))[1];
    EXPECT_GT(mean, 30.0);
    EXPECT_LT(mean, 220.0);
  }
}

TEST(DngRead, RefusesWhatTheRawRoadCannotUse) {
  TempDir dir;
  const std::string good = dir.file("good.dng");
  ASSERT_TRUE(ksv::test::writeTestDng(sceneMosaic(), good));
  const std::string bytes = ksv::test::readFile(good);

  auto writeBytes = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir.file(name), std::ios::binary) << content;
    return dir.file(name);
  };
  cv::Mat colour(64, 64, CV_8UC3, cv::Scalar(20, 120, 220));
  const std::string jpeg = dir.file("photo.jpg");
  ASSERT_TRUE(cv::imwrite(jpeg, colour));
  const std::string plainTiff = dir.file("plain.tif");
  ASSERT_TRUE(cv::imwrite(plainTiff, colour));
  ksv::test::TestDngOptions grbg;
  grbg.pattern = "GRBG";
  ASSERT_TRUE(ksv::test::writeTestDng(sceneMosaic(), dir.file("grbg.dng"), grbg));
  ksv::test::TestDngOptions planes;
  planes.planes = 3;
  ASSERT_TRUE(ksv::test::writeTestDng(sceneMosaic(), dir.file("planes.dng"), planes));
  // Damaged files: each option below describes samples the file does not hold.
  auto damaged = [&](const std::string& name, auto change) {
    ksv::test::TestDngOptions options;
    change(options);
    std::string log;
    EXPECT_TRUE(ksv::test::writeTestDng(sceneMosaic(), dir.file(name), options, &log)) << log;
    return dir.file(name);
  };
  const int w = sceneMosaic().cols, h = sceneMosaic().rows;

  const struct {
    std::string name, path, reason;
  } cases[] = {
      {"missing file", dir.file("none.dng"), "cannot open"},
      {"empty file", writeBytes("empty.dng", ""), "empty"},
      {"JPEG given as DNG", jpeg, "not a DNG"},
      {"TIFF without DNG tags", plainTiff, "not a DNG"},
      {"truncated DNG", writeBytes("cut.dng", bytes.substr(0, bytes.size() / 2)), "truncated"},
      {"GRBG pattern", dir.file("grbg.dng"), "RGGB"},
      {"three planes", dir.file("planes.dng"), "one-plane"},
      {"lossless JPEG claimed over plain strips",
       damaged("c7.dng", [](auto& o) { o.compressionTag = 7; }), "not a lossless JPEG stream"},
      {"lossless JPEG claimed over plain tiles",
       damaged("c7tiles.dng", [](auto& o) { o.compressionTag = 7, o.tile = cv::Size(64, 64); }),
       "not a lossless JPEG stream"},
      {"one-entry linearisation table", damaged("flat.dng", [](auto& o) { o.flatLinearization = true; }),
       "linearisation table"},
      {"active area below the image",
       damaged("below.dng", [&](auto& o) { o.activeArea = {h, 0, h + 2, w}; }), "active area"},
      {"active area wider than the image",
       damaged("wide.dng", [&](auto& o) { o.activeArea = {0, 0, h, w + 2}; }), "active area"},
      {"empty active area", damaged("empty_area.dng", [&](auto& o) { o.activeArea = {4, 4, 4, w}; }),
       "active area"},
      {"negative black level", damaged("negative_black.dng", [](auto& o) { o.blackLevel = -64; }),
       "black level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat mosaic, picture;
    std::string error, renderError;
    EXPECT_FALSE(ksv::dng::readMosaic(c.path, &mosaic, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(mosaic.empty());
    EXPECT_FALSE(ksv::dng::renderPicture(c.path, &picture, &renderError));
    EXPECT_TRUE(picture.empty());
  }
}

}  // namespace
