// The file source on values no sane file or job holds: a timestamp days ahead of its neighbours
// while pacing, and cut points beyond what a microsecond seek time can hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>

#include "file_media_src.h"
#include "media_clips.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Counts the packets that reach the end of a chain.
class CountingSink : public ksv::MediaSink<ksv::ZORMPacketPtr> {
 public:
  bool Init(ksv::MediaContext*) override { return true; }
  bool Filter(ksv::MediaContext*, const ksv::ZORMPacketPtr&) override {
    ++packets;
    return true;
  }
  void Close(ksv::MediaContext*) override {}
  std::atomic<int> packets{0};
};

struct ReadOutcome {
  bool reported = false;
  ksv::MediaSrc::MediaSrcState state = ksv::MediaSrc::kMediaSrcEnded;
  int errorCode = -1;
  int packets = 0;
  std::chrono::milliseconds took{0};
};

// Reads the file through a counting sink until the source reports (at most 30 s).
ReadOutcome Read(const std::string& path, bool pacing, bool trim, long long trimStart, long long trimEnd) {
  auto src = std::make_shared<ksv::FileMediaSrc>(path);
  auto sink = std::make_shared<CountingSink>();
  src->video_chain_ = sink;
  src->set_pacing(pacing);
  if (trim) src->set_trim_range(trimStart, trimEnd);
  std::promise<ksv::MediaSrc::MediaSrcState> reported;
  std::atomic<bool> once{false};
  src->state_callback_ = [&](ksv::MediaSrc::MediaSrcState state, const ksv::any&) {
    if (!once.exchange(true)) reported.set_value(state);
  };
  ReadOutcome run;
  if (!src->Prepare()) {
    ADD_FAILURE() << "cannot open " << path;
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  src->Start(0);
  auto future = reported.get_future();
  run.reported = future.wait_for(30s) == std::future_status::ready;
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (run.reported) run.state = future.get();
  run.errorCode = src->error_code_;
  run.packets = sink->packets;
  src->Close();
  return run;
}

// Four key frames at 0, 40 and 80 ms and then one stamped 46 days later (Matroska keeps any
// millisecond time).
std::string ClipWithDamagedLastTime(const ksv::test::TempDir& dir) {
  const std::string path = dir.file("damaged.mkv");
  const std::string failed = ksv::test::makeClip(
      "-f lavfi -i color=c=blue:s=64x64:r=25 -frames:v 4 -vf "
      "\"settb=1/1000,setpts='if(lt(N,3),N*40,4000000000)'\" "
      "-c:v libx264 -g 1 -bf 0 -preset veryfast -pix_fmt yuv420p -fps_mode passthrough",
      path);
  EXPECT_EQ("", failed);
  return path;
}

TEST(FileMediaSrcLimits, PacingSendsAPacketWithADamagedHugeTimestampWithoutWaitingForIt) {
  ksv::test::TempDir dir;
  const std::string path = ClipWithDamagedLastTime(dir);
  ASSERT_EQ("4000000", ksv::test::ffprobe("-select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" +
                                          path + "' | tail -n 1 | cut -d. -f1"))
      << "the fixture does not carry the damaged time";
  const ReadOutcome run = Read(path, true, false, 0, 0);
  ASSERT_TRUE(run.reported) << "the source is still waiting for the damaged packet's time";
  EXPECT_EQ(ksv::MediaSrc::kMediaSrcEnded, run.state);
  EXPECT_EQ(4, run.packets);
  // The sane packets are still paced.
  EXPECT_GE(run.took.count(), 80);
}

TEST(FileMediaSrcLimits, CutPointsBeyondAnySeekTimeFailTheSourceAndAHugeEndReadsToTheEnd) {
  ksv::test::TempDir dir;
  const std::string path = ClipWithDamagedLastTime(dir);
  struct Case {
    const char* name;
    long long start, end;
    bool fails;
    int packets;
  };
  const Case cases[] = {
      {"start far beyond", LLONG_MAX / 100, LLONG_MAX, true, 0},
      {"start at the largest", LLONG_MAX, LLONG_MAX, true, 0},
      {"start far before", LLONG_MIN, 1000, true, 0},
      {"end far before", 0, LLONG_MIN, true, 0},
      {"whole file, huge end", 0, LLONG_MAX, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadOutcome run = Read(path, false, true, c.start, c.end);
    ASSERT_TRUE(run.reported);
    EXPECT_EQ(c.fails ? ksv::MediaSrc::kMediaSrcFailed : ksv::MediaSrc::kMediaSrcEnded, run.state);
    if (c.fails) {
      EXPECT_EQ(ksv::kMediaErrorDemux, run.errorCode);
    }
    EXPECT_EQ(c.packets, run.packets);
  }
}

}  // namespace
