#include <gtest/gtest.h>

#include <QString>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>

#include "panoexiftool.h"
#include "photo_exiftool_util.h"
#include "temp_dir.h"

namespace {

using ksv::test::readTags;
using ksv::test::readXmpProperties;
using ksv::test::runCommand;

// A JPEG carrying what another tool may have left on it: a camera model, an artist and XMP
// properties of its own, including one in the panorama namespace.
std::string makeTaggedJpeg(const ksv::test::TempDir& dir, int width, int height) {
  const std::string path = dir.file("pano.jpg");
  cv::Mat picture(height, width, CV_8UC3, cv::Scalar(40, 90, 160));
  EXPECT_TRUE(cv::imwrite(path, picture));
  std::string out;
  EXPECT_EQ(0, runCommand("exiftool -q -overwrite_original -EXIF:Model='Other Cam 2' "
                          "-EXIF:Artist=someone -XMP-dc:Title=old -XMP-GPano:PoseHeadingDegrees=12 '" +
                              path + "'",
                          &out))
      << out;
  return path;
}

TEST(PanoExifTool, WritesExactlyTheGPanoSetAndMakerAndKeepsOtherExif) {
  ksv::test::TempDir dir;
  const std::string path = makeTaggedJpeg(dir, 6080, 3040);
  ASSERT_EQ("old", readTags(path, "-XMP-dc:Title")["XMP-dc:Title"]);

  {
    PanoExifTool tool(QString::fromStdString(path));
    tool.addGPanoXmpData();
    tool.setExif("Exif.Image.Make", "Kestrova");
    tool.writeMetaData();
  }

  EXPECT_EQ(ksv::test::expectedGPano(6080, 3040), readXmpProperties(path));
  auto exif = readTags(path, "-EXIF:Make -EXIF:Model -EXIF:Artist");
  EXPECT_EQ("Kestrova", exif["IFD0:Make"]);
  EXPECT_EQ("Other Cam 2", exif["IFD0:Model"]);
  EXPECT_EQ("someone", exif["IFD0:Artist"]);
  // The pixels are untouched: the file still decodes at its size.
  const cv::Mat back = cv::imread(path);
  EXPECT_EQ(6080, back.cols);
  EXPECT_EQ(3040, back.rows);
}

TEST(PanoExifTool, FindExifReadsTheFileNotTheEditedCopy) {
  ksv::test::TempDir dir;
  const std::string path = makeTaggedJpeg(dir, 64, 32);
  PanoExifTool tool(QString::fromStdString(path));
  tool.setExif("Exif.Image.Model", "Edited");
  EXPECT_EQ(QString("Other Cam 2"), tool.findExif("Exif.Image.Model"));
  EXPECT_EQ(QString(), tool.findExif("Exif.Image.Make"));
  // A key exiv2 does not know is a lookup error: logged and read as absent.
  EXPECT_EQ(QString(), tool.findExif("Exif.NoSuchGroup.Model"));
}

// The photo job relies on these raising, so that it can keep the picture and go on.
TEST(PanoExifTool, OpeningOrWritingAFileExiv2CannotHandleRaises) {
  ksv::test::TempDir dir;
  EXPECT_THROW(PanoExifTool(QString::fromStdString(dir.file("missing.jpg"))), Exiv2::AnyError);

  const std::string bmp = dir.file("pano.bmp");
  ASSERT_TRUE(cv::imwrite(bmp, cv::Mat(32, 64, CV_8UC3, cv::Scalar(1, 2, 3))));
  const auto before = std::filesystem::file_size(bmp);
  EXPECT_THROW(
      {
        PanoExifTool tool(QString::fromStdString(bmp));
        tool.addGPanoXmpData();
        tool.writeMetaData();
      },
      Exiv2::AnyError);
  EXPECT_EQ(before, std::filesystem::file_size(bmp));
  EXPECT_FALSE(cv::imread(bmp).empty());
}

}  // namespace
