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

// What the video job takes for a video: a picture file, whatever its name, and a cover picture
// that is a file's only video are stills; a clip beside its cover picture, a film of one frame
// and an animation are not.
TEST(VideoProbe, TellsAStillPictureFromAVideo) {
  ksv::InitFFmpeg();
  TempDir dir;
  const std::string picture = dir.file("picture.jpg");
  ASSERT_EQ("", makeClip("-f lavfi -i testsrc=s=64x32 -frames:v 1", picture));
  const std::string video = "-f lavfi -i testsrc=s=320x160:r=30:d=0.5 ";
  const std::string sound = "-f lavfi -i sine=d=0.5 ";
  const std::string cover = "-i '" + picture + "' ";
  struct Case {
    const char* name;
    const char* file;
    std::string args;  // empty: a copy of the picture
    bool still;
  };
  const Case cases[] = {
      {"a JPEG", "still.jpg", "", true},
      {"a JPEG named as a clip", "still.mp4", "", true},
      {"a PNG named as a clip", "still.mov", "-i '" + picture + "' -c:v png -f image2pipe", true},
      {"a cover picture beside sound", "cover.mp4",
       sound + cover + "-map 0:a -map 1:v -c:a aac -c:v mjpeg -disposition:v:0 attached_pic", true},
      {"a clip", "clip.mov", video + "-c:v libx264 -preset ultrafast", false},
      {"a clip beside its cover picture", "clip-cover.mp4",
       video + sound + cover +
           "-map 0:v -map 1:a -map 2:v -c:v:0 libx264 -preset ultrafast -c:a aac -c:v:1 mjpeg "
           "-disposition:v:1 attached_pic",
       false},
      {"a film of one frame", "frame.mp4", video + "-frames:v 1 -c:v mjpeg", false},
      {"an animation", "animation.gif", video, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.file);
    if (c.args.empty()) {
      std::filesystem::copy_file(picture, path);
    } else {
      ASSERT_EQ("", makeClip(c.args, path));
    }
    ksv::VideoUtils probe(path);
    ASSERT_TRUE(probe.initParser());
    EXPECT_EQ(c.still, probe.isStillPicture());
    if (!c.still) {
      EXPECT_EQ(std::make_pair(320, 160), probe.getSize());
    }
  }
}

}  // namespace
