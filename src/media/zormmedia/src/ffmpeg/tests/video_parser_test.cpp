/*
 * Tests VideoParser against clips that suite setup builds once in a temporary directory: a
 * 3-second 160x120 25 fps H.264 and AAC MP4, an audio-only file, a raw H.264 stream, and a copy of
 * the MP4 with its "avcC" tag overwritten. One test checks that the frame returned is the key
 * frame at or before the asked time, with its pts in milliseconds. The other checks each failure
 * code.
 */
#include "video_parser.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ffmpeg_util.h"
#include "media_clips.h"
#include "temp_dir.h"

namespace {

class VideoParserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ksv::InitFFmpeg();
    dir_ = new ksv::test::TempDir;
    const std::string src = "-f lavfi -i testsrc=size=160x120:rate=25:duration=3 ";
    // At 25 fps, a fixed key interval of 25 with scene cuts off puts a key frame at exactly every
    // second: 0, 1000 and 2000 ms.
    const std::string h264 = "-c:v libx264 -pix_fmt yuv420p -x264-params keyint=25:min-keyint=25:scenecut=0 ";
    ASSERT_EQ("",
              ksv::test::makeClip(src + "-f lavfi -i sine=duration=3 " + h264 + "-c:a aac", Path("av.mp4")));
    ASSERT_EQ("", ksv::test::makeClip("-f lavfi -i sine=duration=1 -c:a aac", Path("audio.m4a")));
    ASSERT_EQ("", ksv::test::makeClip(src + h264 + "-f h264", Path("raw.h264")));
    // The same MP4 without its decoder configuration: no picture can be decoded from it.
    std::string bytes = ksv::test::readFile(Path("av.mp4"));
    const size_t at = bytes.find("avcC");
    ASSERT_NE(std::string::npos, at);
    bytes.replace(at, 4, "zzzz");
    std::ofstream(Path("undecodable.mp4"), std::ios::binary) << bytes;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const std::string& name) { return dir_->file(name); }
  static ksv::test::TempDir* dir_;
};

ksv::test::TempDir* VideoParserTest::dir_ = nullptr;

TEST_F(VideoParserTest, ReturnsTheKeyFrameAtOrBeforeTheTime) {
  const std::vector<long long> keys = ksv::test::keyFrameTimesMs(Path("av.mp4"));
  // Guards the clip itself: the expected pts values below only hold if these are the key frames.
  ASSERT_EQ((std::vector<long long>{0, 1000, 2000}), keys);
  ksv::VideoParser parser(Path("av.mp4"));
  ASSERT_TRUE(parser.Open());
  // In the order given, on one parser: each call seeks and decodes anew.
  const std::pair<long long, long long> cases[] = {
      {1500, 1000}, {0, 0}, {2999, 2000}, {1000, 1000}, {60000, 2000}};
  ksv::AVFramePtr previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ksv::AVFramePtr frame;
    ASSERT_EQ(0, parser.ScreenshotAt(c.first, &frame));
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(c.second, frame->pts);
    EXPECT_EQ(160, frame->width);
    EXPECT_EQ(120, frame->height);
    // Each call hands back a frame object of its own, not one reused from the last call.
    EXPECT_NE(previous, frame);
    previous = frame;
  }
}

TEST_F(VideoParserTest, FailureCodes) {
  struct Case {
    const char* file;
    int want;
  };
  // The audio file has no video stream (-1). The raw stream cannot be seeked (-2). The damaged MP4
  // gives no decoded frame (-3).
  for (const Case c : {Case{"audio.m4a", -1}, Case{"raw.h264", -2}, Case{"undecodable.mp4", -3}}) {
    SCOPED_TRACE(c.file);
    ksv::VideoParser parser(Path(c.file));
    ASSERT_TRUE(parser.Open());
    ksv::AVFramePtr frame;
    EXPECT_EQ(c.want, parser.ScreenshotAt(1000, &frame));
    EXPECT_EQ(nullptr, frame);
  }
  ksv::VideoParser missing(Path("absent.mp4"));
  EXPECT_FALSE(missing.Open());
  ksv::AVFramePtr frame;
  // A parser whose Open failed still answers -1 instead of failing on the missing stream.
  EXPECT_EQ(-1, missing.ScreenshotAt(0, &frame));
}

}  // namespace
