// Pictures read for the offset mode, the photo job and its calibration: decoded exactly, refused
// from the header or the file's size before anything is sized by them, and never read from
// anything but a regular file. Written pictures are read back by OpenCV's codecs, which the
// program itself no longer uses.
#include "inputpicture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "temp_dir.h"

using ksv::test::TempDir;

namespace {

// A picture with a different colour in every pixel, so that a swapped channel or a shifted row
// shows.
cv::Mat gradient(int width, int height) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 7 % 256, y * 11 % 256, (x + y) % 256);
  return m;
}

uint32_t crc32(const unsigned char* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A PNG whose header declares width x height RGB pixels, followed by a small but valid chunk
// sequence: the data behind the header is never reached when the size is refused.
std::string pngHeaderOnly(uint32_t width, uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr = "IHDR";
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  put32(png, 13);
  png += ihdr;
  put32(png, ~crc32(reinterpret_cast<const unsigned char*>(ihdr.data()), ihdr.size()));
  const std::string iend = "IEND";
  put32(png, 0);
  png += iend;
  put32(png, ~crc32(reinterpret_cast<const unsigned char*>(iend.data()), iend.size()));
  return png;
}

std::vector<unsigned char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes, size_t count) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(count));
}

}  // namespace

TEST(InputPicture, DecodesEveryFormatItAcceptsToTheExactPixels) {
  TempDir dir;
  const cv::Mat truth = gradient(67, 33);
  for (const char* name : {"p.png", "p.bmp", "p.ppm"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cv::imwrite(dir.file(name), truth));
    std::string why;
    const cv::Mat picture = ksv::readInputPicture(dir.file(name), why);
    ASSERT_FALSE(picture.empty()) << why;
    EXPECT_EQ(0, cv::norm(picture, truth, cv::NORM_INF));
    int w = 0, h = 0;
    EXPECT_TRUE(ksv::readPictureSize(dir.file(name), w, h));
    EXPECT_EQ(67, w);
    EXPECT_EQ(33, h);
  }
  // A lossy JPEG against OpenCV's own decoding of the same file.
  ASSERT_TRUE(cv::imwrite(dir.file("p.jpg"), truth, {cv::IMWRITE_JPEG_QUALITY, 90}));
  std::string why;
  const cv::Mat jpeg = ksv::readInputPicture(dir.file("p.jpg"), why);
  ASSERT_FALSE(jpeg.empty()) << why;
  EXPECT_LE(cv::norm(jpeg, cv::imread(dir.file("p.jpg")), cv::NORM_INF), 2);
}

TEST(InputPicture, RefusesWhatIsNoUsablePicture) {
  TempDir dir;
  ASSERT_TRUE(cv::imwrite(dir.file("whole.png"), gradient(64, 64)));
  ASSERT_TRUE(cv::imwrite(dir.file("whole.jpg"), gradient(64, 64)));
  const std::vector<unsigned char> png = fileBytes(dir.file("whole.png"));
  const std::vector<unsigned char> jpg = fileBytes(dir.file("whole.jpg"));
  writeBytes(dir.file("cut.png"), png, png.size() / 2);
  writeBytes(dir.file("cut.jpg"), jpg, jpg.size() / 2);
  std::ofstream(dir.file("bomb.png"), std::ios::binary) << pngHeaderOnly(17000, 17000);
  std::ofstream(dir.file("wide.png"), std::ios::binary) << pngHeaderOnly(0x7FFFFFFF, 1);
  std::ofstream(dir.file("text.png")) << "no picture at all";
  std::ofstream(dir.file("empty.png"));
  // 1.5 GB of nothing, sparse: reading it whole is what must not happen.
  ASSERT_EQ(0, ::truncate((std::ofstream(dir.file("huge.jpg")), dir.file("huge.jpg")).c_str(), 1500000000));
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo.png").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir(dir.file("folder.png").c_str(), 0700));
  ASSERT_EQ(0, ::symlink("/dev/zero", dir.file("device.png").c_str()));

  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"cut.png", "decoder failed"},      {"cut.jpg", "damaged"},
      {"bomb.png", "more pixels"},        {"wide.png", "more pixels"},
      {"text.png", "no decoder"},         {"empty.png", "empty"},
      {"huge.jpg", "more than"},          {"fifo.png", "pipe"},
      {"folder.png", "folder"},           {"device.png", "device"},
      {"missing.png", "cannot be found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = std::async(std::launch::async, [&] {
      std::string why;
      const cv::Mat picture = ksv::readInputPicture(dir.file(c.name), why);
      return std::make_pair(picture.empty(), why);
    });
    ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(20)));
    const auto [empty, why] = read.get();
    EXPECT_TRUE(empty);
    EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
  }
  int w = 0, h = 0;
  for (const char* name : {"fifo.png", "folder.png", "device.png", "huge.jpg", "text.png"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ksv::readPictureSize(dir.file(name), w, h));
  }
  // The bomb's size is read from its header and nothing else.
  EXPECT_TRUE(ksv::readPictureSize(dir.file("bomb.png"), w, h));
  EXPECT_EQ(17000, w);
}

TEST(InputPicture, WritesByTheSuffixWhatAnIndependentReaderReadsBack) {
  TempDir dir;
  const cv::Mat truth = gradient(96, 48);
  for (const char* name : {"out.png", "out.bmp", "out.ppm"}) {
    SCOPED_TRACE(name);
    std::string why;
    ASSERT_TRUE(ksv::writePicture(dir.file(name), truth, 100, why)) << why;
    const cv::Mat back = cv::imread(dir.file(name), cv::IMREAD_COLOR);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(0, cv::norm(back, truth, cv::NORM_INF));
  }
  // JPEG on a smooth picture, whose chroma survives 4:2:0.
  cv::Mat smooth(48, 96, CV_8UC3);
  for (int y = 0; y < smooth.rows; ++y)
    for (int x = 0; x < smooth.cols; ++x) smooth.at<cv::Vec3b>(y, x) = cv::Vec3b(2 * x, 4 * y, x + y);
  std::string why;
  ASSERT_TRUE(ksv::writePicture(dir.file("out.jpg"), smooth, 100, why)) << why;
  const cv::Mat jpeg = cv::imread(dir.file("out.jpg"), cv::IMREAD_COLOR);
  ASSERT_EQ(smooth.size(), jpeg.size());
  EXPECT_GE(cv::PSNR(jpeg, smooth), 40.0);

  EXPECT_FALSE(ksv::writePicture(dir.file("out.nosuchformat"), truth, 100, why));
  EXPECT_NE("", why);
  EXPECT_FALSE(ksv::writePicture(dir.file("nosuffix"), truth, 100, why));
}
