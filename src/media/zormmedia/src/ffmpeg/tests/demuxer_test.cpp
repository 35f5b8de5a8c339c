/*
 * Exercises ksv::Demuxer against small media files that the ffmpeg command-line tool generates
 * once per suite into a temporary directory, and checks the results against what ffprobe reports
 * for the same files. SetUpTestSuite builds the inputs and TearDownTestSuite deletes their folder.
 * Probe and ProbeMs turn single ffprobe values into expected numbers. Drain reads packets until
 * end of file and tallies them by media type and by stream. Throughout, the tests treat media_type
 * 0 as video, 1 as the chosen audio stream and -1 as any other stream.
 */
#include "demuxer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ffmpeg_util.h"
#include "packet_util.h"
#include "temp_dir.h"

namespace {

// Small inputs made by the ffmpeg tool once for the whole suite; ffprobe gives the truth.
class DemuxerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs before any Demuxer is built, so FFmpeg's one-time setup is done for every test in the
    // suite.
    ksv::InitFFmpeg();
    // Heap-allocated so the folder outlives each test and is removed only in TearDownTestSuite.
    dir_ = new ksv::test::TempDir;
    // lavfi sources: a 2-second 320x240 test pattern at 25 fps, then a 440 Hz tone at 48000 Hz and
    // an 880 Hz tone at 22050 Hz.
    const std::string video = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 ";
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 ";
    const std::string tone2 = "-f lavfi -i sine=frequency=880:sample_rate=22050:duration=2 ";
    // -g 25 asks for a key frame every 25 frames, so at 25 fps the 2-second clip starts with a key
    // frame.
    const std::string h264 = "-c:v libx264 -pix_fmt yuv420p -g 25 ";
    Make(video + tone + h264 + "-c:a aac", "av.mp4");
    Make(tone + "-c:a aac", "audio.m4a");
    // The three -map options keep every input, giving video at index 0 and two audio streams at
    // indexes 1 and 2.
    Make(video + tone + tone2 + "-map 0 -map 1 -map 2 " + h264 + "-c:a aac", "two_audio.mp4");
    // MPEG-TS carries H.264 with start codes already in the packets, which is the case where no
    // conversion filter is needed.
    Make(video + h264 + "-f mpegts", "video.ts");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A failing ASSERT here only returns from Make, so the failure is reported but SetUpTestSuite
  // goes on to build the remaining files.
  static void Make(const std::string& args, const std::string& name) {
    std::string out;
    // -y overwrites any leftover file, and -v error keeps the captured output to errors, which are
    // shown when the command fails.
    const int rc = ksv::test::runCommand("ffmpeg -hide_banner -v error -y " + args + " " + Path(name), &out);
    ASSERT_EQ(0, rc) << out;
  }
  static std::string Path(const std::string& name) { return dir_->file(name); }

  // One ffprobe value of one stream, e.g. Probe("av.mp4", "v:0", "duration").
  static std::string Probe(const std::string& name, const std::string& stream, const std::string& entry) {
    std::string out;
    // -count_packets makes ffprobe fill nb_read_packets, and nw=1:nk=1 prints the bare value. The
    // exit code is ignored, so a failed probe returns an empty string and the std::stoi or
    // std::stod that follows throws.
    ksv::test::runCommand("ffprobe -v error -count_packets -select_streams " + stream +
                              " -show_entries stream=" + entry + " -of default=nw=1:nk=1 " + Path(name) +
                              " 2>/dev/null",
                          &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // The trailing newline or carriage return has been stripped, so the value compares directly
    // with numbers.
    return out;
  }
  static long long ProbeMs(const std::string& name, const std::string& stream) {
    // ffprobe prints durations in seconds, so "2.000000" becomes 2000 milliseconds after rounding
    // to the nearest integer.
    return std::llround(std::stod(Probe(name, stream, "duration")) * 1000.0);
  }

  // Result of one full read: a packet count per media type, the media type of each packet grouped
  // by stream, and the bytes of the first video packet.
  struct Drained {
    std::map<int, int> countByType;                 // media type -> packets
    std::map<int, std::vector<int>> typesByStream;  // stream index -> media types seen
    std::vector<uint8_t> firstVideo;
  };
  // Reads until NextPacket returns non-zero and expects that code to be AVERROR_EOF. The first
  // video packet's bytes are kept so that a read after a seek can be compared with this one.
  static Drained Drain(ksv::Demuxer& d) {
    Drained out;
    ksv::ZORMPacketPtr pkt;
    int r;
    while ((r = d.NextPacket(&pkt)) == 0) {
      ++out.countByType[pkt->media_type];
      out.typesByStream[pkt->packet->stream_index].push_back(pkt->media_type);
      // Only the first packet tagged as video is copied; later ones leave firstVideo unchanged.
      if (pkt->media_type == 0 && out.firstVideo.empty()) {
        out.firstVideo.assign(pkt->packet->data, pkt->packet->data + pkt->packet->size);
      }
    }
    // EXPECT rather than ASSERT, so the tallies are still returned to the caller when reading ends
    // with another error.
    EXPECT_EQ(AVERROR_EOF, r);
    return out;
  }

  static ksv::test::TempDir* dir_;
};

ksv::test::TempDir* DemuxerTest::dir_ = nullptr;

// Recognizes an Annex B start code, either the 4-byte form 00 00 00 01 or the 3-byte form 00 00
// 01, and checks the length before reading any bytes.
bool StartsWithStartCode(const uint8_t* p, size_t n) {
  return (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) ||
         (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1);
}

// NAL unit types found behind start codes.
std::vector<int> NalTypes(const std::vector<uint8_t>& b) {
  std::vector<int> types;
  // A 3-byte match also finds the tail of every 4-byte code. The byte after the code is the NAL
  // header, and its low 5 bits give the type. For example, 00 00 00 01 67 matches at i=1, and 0x67
  // & 0x1f = 7. The bound i + 3 < size keeps b[i + 3] in range.
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) types.push_back(b[i + 3] & 0x1f);
  }
  return types;
}

int Count(const std::vector<int>& v, int x) { return static_cast<int>(std::count(v.begin(), v.end(), x)); }

TEST_F(DemuxerTest, Mp4H264ComesOutInAnnexBForm) {
  ksv::Demuxer d(Path("av.mp4"));
  // Open logs to stdout; the captured text shows whether the MP4-to-Annex-B filter was chosen and
  // set up.
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, d.Open(nullptr));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("check is mp4 format, need filter to annexb")) << log;
  EXPECT_NE(std::string::npos, log.find("]bsf_init ret:0\n")) << log;

  const AVStream* v = d.video_stream();
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(320, v->codecpar->width);
  EXPECT_EQ(240, v->codecpar->height);
  EXPECT_EQ(AV_CODEC_ID_H264, v->codecpar->codec_id);
  // The stream now describes the filtered packets: start-code extradata.
  EXPECT_TRUE(StartsWithStartCode(v->codecpar->extradata, v->codecpar->extradata_size));
  ASSERT_NE(nullptr, d.audio_stream());
  EXPECT_EQ(AV_CODEC_ID_AAC, d.audio_stream()->codecpar->codec_id);
  // StreamAtIndex maps a container stream index to its stream. The file has only two streams, so
  // index 2 yields nullptr.
  EXPECT_EQ(d.audio_stream(), d.StreamAtIndex(d.audio_stream()->index));
  EXPECT_EQ(nullptr, d.StreamAtIndex(2));

  EXPECT_EQ(ProbeMs("av.mp4", "v:0"), d.video_duration());
  // 50 frames at 25 fps give exactly 2000 ms.
  EXPECT_EQ(2000, d.video_duration());
  EXPECT_EQ(ProbeMs("av.mp4", "a:0"), d.audio_duration());

  ksv::ZORMPacketPtr pkt;
  ASSERT_EQ(0, d.NextPacket(&pkt));
  while (pkt->media_type != 0) ASSERT_EQ(0, d.NextPacket(&pkt));
  const std::vector<uint8_t> first(pkt->packet->data, pkt->packet->data + pkt->packet->size);
  EXPECT_EQ(v->index, pkt->packet->stream_index);
  EXPECT_TRUE(pkt->packet->flags & AV_PKT_FLAG_KEY);
  ASSERT_TRUE(StartsWithStartCode(first.data(), first.size()));
  // A decoder joining at the first key frame finds the parameter sets and the IDR slice in-band.
  const std::vector<int> nals = NalTypes(first);
  EXPECT_EQ(1, Count(nals, 7)) << "SPS";
  EXPECT_EQ(1, Count(nals, 8)) << "PPS";
  EXPECT_GE(Count(nals, 5), 1) << "IDR slice";
}

TEST_F(DemuxerTest, ReadsEveryPacketThenEndOfFileUntilSeek) {
  ksv::Demuxer d(Path("av.mp4"));
  ASSERT_EQ(0, d.Open(nullptr));
  const Drained all = Drain(d);
  // Each media type's count must equal ffprobe's packet count for that stream, so no packet is
  // dropped or duplicated.
  EXPECT_EQ(std::stoi(Probe("av.mp4", "v:0", "nb_read_packets")), all.countByType.at(0));
  EXPECT_EQ(std::stoi(Probe("av.mp4", "a:0", "nb_read_packets")), all.countByType.at(1));
  EXPECT_EQ(2u, all.countByType.size());

  ksv::ZORMPacketPtr pkt;
  // End of file keeps being reported on repeated reads rather than changing to another error.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AVERROR_EOF, d.NextPacket(&pkt)) << i;

  // Seeking to timestamp 0 with stream -1 and the backward flag returns to the start, after which
  // a second drain must match the first, including the first video packet.
  ASSERT_GE(d.Seek(-1, 0, AVSEEK_FLAG_BACKWARD), 0);
  const Drained again = Drain(d);
  EXPECT_EQ(all.countByType, again.countByType);
  EXPECT_EQ(all.firstVideo, again.firstVideo);
}

TEST_F(DemuxerTest, AudioOnlyFileHasNoVideoAndNoFilter) {
  ksv::Demuxer d(Path("audio.m4a"));
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, d.Open(nullptr));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, log.find("need filter to annexb"));
  EXPECT_EQ(nullptr, d.video_stream());
  // Without a video stream the video duration is -1.
  EXPECT_EQ(-1, d.video_duration());
  EXPECT_EQ(ProbeMs("audio.m4a", "a:0"), d.audio_duration());
  const Drained all = Drain(d);
  EXPECT_EQ(std::stoi(Probe("audio.m4a", "a:0", "nb_read_packets")), all.countByType.at(1));
  EXPECT_EQ(1u, all.countByType.size());
  ksv::ZORMPacketPtr pkt;
  EXPECT_EQ(AVERROR_EOF, d.NextPacket(&pkt));
  // At end of file NextPacket leaves the pointer empty.
  EXPECT_FALSE(pkt);
}

TEST_F(DemuxerTest, OnlyTheBestAudioStreamIsTaggedAudio) {
  ksv::Demuxer d(Path("two_audio.mp4"));
  ASSERT_EQ(0, d.Open(nullptr));
  ASSERT_NE(nullptr, d.audio_stream());
  const int best = d.audio_stream()->index;
  // Video sits at index 0, so the audio stream that was not chosen is whichever of 1 and 2 is not
  // best.
  const int other = best == 1 ? 2 : 1;
  const Drained all = Drain(d);
  ASSERT_EQ(3u, all.typesByStream.size());
  for (int t : all.typesByStream.at(0)) EXPECT_EQ(0, t);
  for (int t : all.typesByStream.at(best)) EXPECT_EQ(1, t);
  // The audio stream that was not chosen is still read, but its packets are tagged -1 rather than
  // audio.
  for (int t : all.typesByStream.at(other)) EXPECT_EQ(-1, t);
  // ffprobe's a:N selector counts audio streams only, so container index `other` is audio stream
  // number other-1.
  EXPECT_EQ(std::stoi(Probe("two_audio.mp4", "a:" + std::to_string(other - 1), "nb_read_packets")),
            static_cast<int>(all.typesByStream.at(other).size()));
}

TEST_F(DemuxerTest, StartCodeH264NeedsNoFilter) {
  ksv::Demuxer d(Path("video.ts"));
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, d.Open(nullptr));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, log.find("need filter to annexb"));
  ASSERT_NE(nullptr, d.video_stream());
  EXPECT_EQ(320, d.video_stream()->codecpar->width);
  const Drained all = Drain(d);
  EXPECT_EQ(std::stoi(Probe("video.ts", "v:0", "nb_read_packets")), all.countByType.at(0));
  EXPECT_TRUE(StartsWithStartCode(all.firstVideo.data(), all.firstVideo.size()));
  EXPECT_EQ(1, Count(NalTypes(all.firstVideo), 7)) << "SPS";
}

TEST_F(DemuxerTest, MissingFileFailsToOpenAndLeavesNothingOpen) {
  ksv::Demuxer d(Path("missing.mp4"));
  testing::internal::CaptureStdout();
  // The missing-file error code from FFmpeg is returned unchanged.
  EXPECT_EQ(AVERROR(ENOENT), d.Open(nullptr));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("]avformat open input error:No such file or directory\n")) << log;
  // After a failed Open no context is kept, so every accessor gives null or -1.
  EXPECT_EQ(nullptr, d.fmt_ctx());
  EXPECT_EQ(nullptr, d.video_stream());
  EXPECT_EQ(nullptr, d.audio_stream());
  EXPECT_EQ(nullptr, d.StreamAtIndex(0));
  EXPECT_EQ(-1, d.video_duration());
  EXPECT_EQ(-1, d.audio_duration());
  EXPECT_EQ(-1, d.duration());
}

TEST_F(DemuxerTest, CloseIsIdempotent) {
  ksv::Demuxer d(Path("av.mp4"));
  ASSERT_EQ(0, d.Open(nullptr));
  EXPECT_EQ(ProbeMs("av.mp4", "v:0"), d.video_duration());
  d.Close();
  // A second Close on an already closed demuxer must not fail or crash.
  d.Close();
  EXPECT_EQ(nullptr, d.fmt_ctx());
  EXPECT_EQ(nullptr, d.video_stream());
  EXPECT_EQ(-1, d.duration());
}

// Reading or seeking without an open input is an error, never a null dereference.
TEST_F(DemuxerTest, UnopenedOrClosedDemuxerRefusesToReadAndSeek) {
  ksv::Demuxer never(Path("av.mp4"));
  ksv::Demuxer missing(Path("missing.mp4"));
  testing::internal::CaptureStdout();
  // The failed Open's log is captured and discarded only to keep test output quiet.
  missing.Open(nullptr);
  testing::internal::GetCapturedStdout();
  ksv::Demuxer closed(Path("av.mp4"));
  ASSERT_EQ(0, closed.Open(nullptr));
  closed.Close();
  for (ksv::Demuxer* d : {&never, &missing, &closed}) {
    // The packet starts non-null to show that a refused read clears it.
    ksv::ZORMPacketPtr pkt = ksv::NewPacket();
    EXPECT_EQ(AVERROR(EINVAL), d->NextPacket(&pkt));
    EXPECT_EQ(nullptr, pkt);
    EXPECT_EQ(AVERROR(EINVAL), d->Seek(-1, 0, 1));
  }
}

// Only a regular local file is opened: a FIFO returns at once instead of blocking in open(), and
// FFmpeg's protocols (network, concat:, subfile,) are not reached through a path.
TEST_F(DemuxerTest, OpensNothingButARegularLocalFile) {
  const std::string fifo = Path("fifo.mp4");
  // Opening a FIFO with no writer would block, which is why each case below runs in its own thread
  // with a timeout.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string av = Path("av.mp4");
  const std::string cases[] = {
      fifo,
      dir_->path(),
      "concat:" + av + "|" + av,
      "subfile,,start,0,end,0,,:" + av,
      "http://127.0.0.1:9/av.mp4",
      "file:" + av,
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    // A blocking open shows up as a wait_for timeout instead of a hung test.
    auto opened = std::async(std::launch::async, [&] {
      ksv::Demuxer demuxer(path);
      const int rc = demuxer.Open(nullptr);
      return std::make_pair(rc, demuxer.fmt_ctx() == nullptr);
    });
    ASSERT_EQ(std::future_status::ready, opened.wait_for(std::chrono::seconds(20)));
    const auto [rc, closed] = opened.get();
    // Each case must fail with a negative code and leave no format context.
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(closed);
  }
  // The caller's options cannot widen what may be opened.
  const std::map<std::string, std::string> options{{"protocol_whitelist", "file,concat,subfile"}};
  ksv::Demuxer concat("concat:" + av + "|" + av);
  // The caller's protocol_whitelist does not make concat: reachable.
  EXPECT_LT(concat.Open(&options), 0);
  ksv::Demuxer plain(av);
  // The same options do not stop an ordinary local file from opening.
  EXPECT_EQ(0, plain.Open(&options));
}

}  // namespace
