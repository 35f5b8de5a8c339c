// The probe, and the job parser's reading of the input size, describe the video stream the export
// decodes, wherever the file puts it among its other streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "VideoUtils.h"
#include "capturemodel.h"
#include "ffmpeg_util.h"
#include "media_clips.h"
#include "temp_dir.h"

namespace {

using namespace ksv::test;

TEST(VideoProbe, DescribesTheVideoStreamTheExportDecodes) {
  ksv::InitFFmpeg();
  TempDir dir;
  // The decoded stream: 320 x 160 at 30 fps, 0.5 s. The other video stream: 160 x 80 at 10 fps.
  const std::string main = "-f lavfi -i testsrc=s=320x160:r=30:d=0.5 ";
  const std::string other = "-f lavfi -i testsrc=s=160x80:r=10:d=0.5 ";
  const std::string sound = "-f lavfi -i sine=d=0.5 ";
  struct Case {
    const char* name;
    std::string args;
  };
  const Case cases[] = {
      {"audio first", main + sound + "-map 1:a -map 0:v"},
      // The file's default video stream is the one decoded, first or last.
      {"default video first, another after it", main + other + "-map 0:v -map 1:v"},
      {"default video last, another before it",
       main + other + "-map 1:v -map 0:v -disposition:v:0 0 -disposition:v:1 default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("clip.mp4");
    ASSERT_EQ("", makeClip(c.args + " -c:v libx264 -preset ultrafast -c:a aac", path));
    ksv::VideoUtils probe(path);
    ASSERT_TRUE(probe.initParser());
    EXPECT_EQ(30.f, probe.getFPS());
    EXPECT_EQ(std::make_pair(320, 160), probe.getSize());
    EXPECT_NEAR(500, probe.getDuration().first, 34);
    CaptureModel job;
    job.input.mediaType = CaptureModel::video;
    job.input.path = QString::fromStdString(path);
    job.detectInputSize();
    EXPECT_EQ(320, job.input.width);
    EXPECT_EQ(160, job.input.height);
  }
}

TEST(VideoProbe, AFileWithoutVideoStatesNoFrameRate) {
  TempDir dir;
  const std::string path = dir.file("sound.mp4");
  ASSERT_EQ("", makeClip("-f lavfi -i sine=d=0.5 -c:a aac", path));
  ksv::VideoUtils probe(path);
  ASSERT_TRUE(probe.initParser());
  EXPECT_EQ(0.f, probe.getFPS());
  EXPECT_EQ(-1, probe.getDuration().first);
}

// What the video job takes for a video: a picture file, whatever its name, a GIF of one frame and
// a cover picture that is a file's only video are stills; a clip beside its cover picture, a film
// of one frame and an animation are not.
TEST(VideoProbe, TellsAStillPictureFromAVideo) {
  ksv::InitFFmpeg();
  TempDir dir;
  std::string error;
  const std::vector<StillOrVideo> files = makeStillsAndVideos(dir.path(), &error);
  ASSERT_EQ("", error);
  for (const StillOrVideo& file : files) {
    SCOPED_TRACE(file.name);
    ksv::VideoUtils probe(file.path);
    ASSERT_TRUE(probe.initParser());
    EXPECT_EQ(file.still, probe.isStillPicture());
    if (!file.still) {
      EXPECT_EQ(std::make_pair(320, 160), probe.getSize());
    }
  }
}

}  // namespace
