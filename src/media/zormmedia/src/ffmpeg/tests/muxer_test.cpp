#include "muxer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ffmpeg_util.h"
#include "stream_util.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(Muxer, HeaderThatCannotBeWrittenLeavesNoFileBehind) {
  ksv::InitFFmpeg();
  ksv::test::TempDir dir;
  const std::string target = dir.file("out.mp4");
  {
    // An MP4 without any stream has no header to write.
    ksv::Muxer muxer(ksv::NewOutputAVFormatContext("mp4", target));
    EXPECT_LT(muxer.Open(), 0);
    EXPECT_FALSE(muxer.holds_file());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing beside the target while the muxer lives";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Runs in the given folder while it lives: paths that read like a protocol are relative ones.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

using ksv::test::namesIn;

// Opens and closes an MP4 of one video stream at the path; the codes of Open and Close.
std::pair<int, int> writeEmptyMp4(const std::string& format, const std::string& path) {
  ksv::Muxer muxer(ksv::NewOutputAVFormatContext(format, path));
  AVCodecParameters* par = muxer.GetVideoStream()->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = 64;
  par->height = 32;
  muxer.GetVideoStream()->time_base = AVRational{1, 30};
  const int opened = muxer.Open();
  return {opened, opened == 0 ? muxer.Close() : 0};
}

// The muxer writes the one local file it is given: a path that reads like a protocol ("pipe:",
// "file:", a "|" list) names the file of exactly that name, nothing reaches standard output, and
// nothing else is made beside it.
TEST(Muxer, WritesTheLocalFileOfExactlyTheGivenName) {
  ksv::InitFFmpeg();
  ksv::test::TempDir dir;
  InFolder here(dir.path());
  for (const std::string path : {"pipe:out.mp4", "pipe:1", "file:out.mp4", "out.mp4|copy.mp4",
                                 "tee:out.mp4|copy.mp4", "subfile:out.mp4", "plain.mp4"}) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStdout();
    const std::pair<int, int> codes = writeEmptyMp4("mp4", path);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, codes.first);
    EXPECT_EQ(1, codes.second);
    EXPECT_EQ(std::string::npos, printed.find("ftyp")) << "media data on standard output";
    EXPECT_EQ(std::vector<std::string>{path}, namesIn(dir.path()));
    std::ifstream in(path, std::ios::binary);
    std::string head(8, '\0');
    in.read(&head[0], 8);
    EXPECT_EQ("ftyp", head.substr(4)) << "not an MP4 file";
    for (const std::string& name : namesIn(dir.path())) fs::remove(name);
  }
}

// Formats that make files of their own by names drawn from the path (or write none) are refused
// before anything is made.
TEST(Muxer, RefusesFormatsThatDoNotWriteOneFile) {
  ksv::InitFFmpeg();
  ksv::test::TempDir dir;
  InFolder here(dir.path());
  for (const char* format : {"image2", "hls", "tee", "null", "segment"}) {
    SCOPED_TRACE(format);
    EXPECT_LT(writeEmptyMp4(format, "out.mp4").first, 0);
    EXPECT_TRUE(namesIn(dir.path()).empty());
  }
}

}  // namespace
