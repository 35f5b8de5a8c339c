#include "muxer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ffmpeg_util.h"
#include "stream_util.h"
#include "temp_dir.h"

namespace {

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

}  // namespace
