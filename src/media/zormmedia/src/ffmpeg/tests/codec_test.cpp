/*
 * Tests the codec layer against one clip generated once per suite. It covers the codec-context
 * factories and the warnings they log, software decoding drained to end of file, the hardware
 * decode path checked byte for byte against software output, fallback to software when hardware
 * setup fails, and both encoders read back through ffprobe. Logs go to stdout, which the tests
 * capture to check exact lines. DecodeAll holds the decode loop the decode tests share. The
 * suite's temporary directory holds the clip and every encoder output until teardown.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec_util.h"
#include "decoder.h"
#include "demuxer.h"
#include "encoder.h"
#include "ffmpeg_util.h"
#include "frame_util.h"
#include "media_clips.h"
#include "temp_dir.h"
#include "videotoolbox_layer.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

class CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ksv::InitFFmpeg();
    dir_ = new ksv::test::TempDir;
    // 50 frames with a B-frame pattern, so the decoder holds frames back and the drain matters.
    ASSERT_EQ("", ksv::test::makeClip("-f lavfi -i testsrc=size=176x144:rate=25:duration=2 -f lavfi -i "
                                      "sine=duration=2 -c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac",
                                      Path("av.mp4")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Files live in the suite's temporary directory, so these paths are valid only between setup and
  // teardown.
  static std::string Path(const std::string& name) { return dir_->file(name); }

  // Decodes every video frame of the file with the drain pattern: after each packet, receive
  // until the decoder asks for more; at the end, until end of file.
  static std::vector<ksv::AVFramePtr> DecodeAll(const std::string& path, bool hardware) {
    ksv::Demuxer demuxer(path);
    EXPECT_EQ(0, demuxer.Open(nullptr));
    const AVStream* st = demuxer.video_stream();
    auto ctx = hardware ? ksv::NewAVHwaccelDecodeContextFromID(st->codecpar->codec_id, true)
                        : ksv::NewAVDecodeContextFromID(st->codecpar->codec_id);
    // The hardware factory presets pix_fmt; avcodec_parameters_to_context overwrites it with the
    // stream's format, so it is saved and put back.
    const AVPixelFormat preset = ctx->pix_fmt;
    EXPECT_EQ(0, avcodec_parameters_to_context(ctx.get(), st->codecpar));
    ctx->pix_fmt = preset;
    ksv::Decoder decoder(ctx);
    EXPECT_EQ(0, decoder.Open());
    std::vector<ksv::AVFramePtr> frames;
    ksv::ZORMPacketPtr pkt;
    auto drain = [&] {
      ksv::AVFramePtr f;
      while (decoder.ReceiveFrame(&f) == 0) frames.push_back(f);
    };
    while (demuxer.NextPacket(&pkt) == 0) {
      // Only video packets (media type 0) reach the decoder; audio is skipped.
      if (pkt->media_type != 0) continue;
      EXPECT_EQ(0, decoder.SendPacket(pkt));
      drain();
    }
    // End of stream releases the frames the decoder held back for B-frame reordering; without this
    // drain the count would fall short of ffprobe's.
    decoder.SendEOF();
    drain();
    return frames;
  }

  static ksv::test::TempDir* dir_;
};

ksv::test::TempDir* CodecTest::dir_ = nullptr;

TEST_F(CodecTest, FactoriesFindWhatTheBuildHasAndSayWhatTheyMiss) {
  struct Case {
    std::shared_ptr<AVCodecContext> (*make)();
    const char* codec;  // name of the codec found, or null
    const char* log;    // expected log text, or empty for none
  };
  // Known codecs load silently; unknown IDs or names give null with a WARNING line naming them;
  // hardware requests for AAC give null silently; the hardware H.264 encoder is the one named by
  // kHardwareH264EncoderName.
  const Case cases[] = {
      {[] { return ksv::NewAVDecodeContextFromID(AV_CODEC_ID_H264); }, "h264", ""},
      {[] { return ksv::NewAVDecodeContextFromID(AV_CODEC_ID_AAC); }, "aac", ""},
      {[] { return ksv::NewAVEncodeContextFromID(AV_CODEC_ID_H264); }, "libx264", ""},
      {[] { return ksv::NewAVDecodeContextFromName("h264"); }, "h264", ""},
      {[] { return ksv::NewAVDecodeContextFromID(999999); }, nullptr, "]unable to find decoder ID:999999\n"},
      {[] { return ksv::NewAVDecodeContextFromName("nope"); }, nullptr, "]unable to find decoder:nope\n"},
      {[] { return ksv::NewAVEncodeContextFromID(999999); }, nullptr, "]unable to find encoder, ID:999999\n"},
      {[] { return ksv::NewAVEncodeContextFromName("h264_absent"); }, nullptr,
       "]unable to find encoder name:h264_absent\n"},
      {[] { return ksv::NewAVHwaccelDecodeContextFromID(AV_CODEC_ID_AAC, true); }, nullptr, ""},
      {[] { return ksv::NewAVHwaccelEncodeContextFromID(AV_CODEC_ID_AAC); }, nullptr, ""},
      {[] { return ksv::NewAVHwaccelEncodeContextFromID(AV_CODEC_ID_H264); }, ksv::kHardwareH264EncoderName,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec ? c.codec : c.log);
    // Factories log to stdout, so capturing it shows exactly what each call printed, and an empty
    // expectation means nothing at all.
    testing::internal::CaptureStdout();
    auto ctx = c.make();
    const std::string log = testing::internal::GetCapturedStdout();
    if (c.codec) {
      ASSERT_NE(nullptr, ctx);
      EXPECT_STREQ(c.codec, ctx->codec->name);
    } else {
      EXPECT_EQ(nullptr, ctx);
    }
    if (*c.log) {
      EXPECT_NE(std::string::npos, log.find(c.log)) << log;
      EXPECT_NE(std::string::npos, log.find("[WARNING ")) << log;
    } else {
      EXPECT_EQ("", log);
    }
  }
  // A hardware decode context asks for the VideoToolbox pixel format and installs
  // UseVideoToolboxPixelFormat as its get_format hook.
  auto hw = ksv::NewAVHwaccelDecodeContextFromID(AV_CODEC_ID_H264, false);
  ASSERT_NE(nullptr, hw);
  EXPECT_EQ(AV_PIX_FMT_VIDEOTOOLBOX, hw->pix_fmt);
  EXPECT_EQ(&ksv::UseVideoToolboxPixelFormat, hw->get_format);
  auto params = ksv::NewAVCodecParameters();
  EXPECT_EQ(AVMEDIA_TYPE_UNKNOWN, params->codec_type);
}

TEST_F(CodecTest, DecoderGivesEveryFrameFfprobeCountsAndEndsWithEndOfFile) {
  const auto frames = DecodeAll(Path("av.mp4"), false);
  // Matching ffprobe's frame count shows the drain lost nothing; strictly rising pts shows that
  // frames come out in presentation order despite the B-frames.
  EXPECT_EQ(std::stoul(ksv::test::probeStream(Path("av.mp4"), "v:0", "nb_read_frames")), frames.size());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(AV_PIX_FMT_YUV420P, frames[0]->format);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1]->pts, frames[i]->pts);

  // Before any packet: try again, said at VERBOSE, out left as it was.
  auto ctx = ksv::NewAVDecodeContextFromID(AV_CODEC_ID_H264);
  ksv::Decoder decoder(ctx);
  ASSERT_EQ(0, decoder.Open());
  // keep starts as a real frame so the test can see that failed receives leave it untouched.
  ksv::AVFramePtr keep = frames[0];
  testing::internal::CaptureStdout();
  // With nothing sent yet the result is EAGAIN; after SendEOF with no packets, the decoder reports
  // end of file at once.
  EXPECT_EQ(AVERROR(EAGAIN), decoder.ReceiveFrame(&keep));
  decoder.SendEOF();
  EXPECT_EQ(AVERROR_EOF, decoder.ReceiveFrame(&keep));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(frames[0], keep);
  EXPECT_NE(std::string::npos, log.find("]receive frame err egain, need to send new input\n")) << log;
  EXPECT_NE(std::string::npos, log.find("]Send EOF packet\n")) << log;
  EXPECT_NE(std::string::npos, log.find("]receive ReceiveFrameframe err eof\n")) << log;
}

// The stand-in hardware decoder hands over '420v' pixel buffers holding exactly the pictures the
// software decoder gives.
TEST_F(CodecTest, HardwareDecoderHandsOverNV12PixelBuffers) {
  // The count is read before the block and checked after it, when every frame from both decodes
  // has been freed.
  const int buffersBefore = ksv::PixelBufferLiveCount();
  {
    const auto soft = DecodeAll(Path("av.mp4"), false);
    testing::internal::CaptureStdout();
    const auto hard = DecodeAll(Path("av.mp4"), true);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, log.find("]use videotoolbox decode.\n")) << log;
    // DecodeAll's decoder is destroyed by now, so no hardware state may remain.
    EXPECT_EQ(0, ksv::VideoToolboxLiveStates()) << "the decoder's state is released with it";
    ASSERT_EQ(soft.size(), hard.size());
    // Checking every seventh frame keeps the test short: frames 0, 7, ..., 49 of the 50-frame
    // clip, eight in all.
    for (size_t i = 0; i < hard.size(); i += 7) {
      SCOPED_TRACE(i);
      ASSERT_EQ(AV_PIX_FMT_VIDEOTOOLBOX, hard[i]->format);
      EXPECT_EQ(soft[i]->pts, hard[i]->pts);
      const ksv::PixelBufferRef buf = ksv::FramePixelBuffer(hard[i].get());
      ASSERT_NE(nullptr, buf);
      EXPECT_EQ(ksv::kPixelFormat420v, ksv::PixelBufferFormat(buf));
      const ksv::AVFramePtr nv12 = ksv::CopyCVPixelBufferToFrame(buf);
      ASSERT_NE(nullptr, nv12);
      ASSERT_EQ(AV_PIX_FMT_NV12, nv12->format);
      const AVFrame& s = *soft[i];
      // Luma rows compare width bytes only, since the two frames' line sizes may differ.
      for (int y = 0; y < s.height; ++y) {
        ASSERT_EQ(0,
                  std::memcmp(s.data[0] + y * s.linesize[0], nv12->data[0] + y * nv12->linesize[0], s.width));
      }
      // NV12 interleaves chroma: planar U at (x, y) matches byte 2x of row y and V matches byte 2x
      // + 1, over half the width and height, so 176x144 gives 88x72 chroma samples.
      for (int y = 0; y < s.height / 2; ++y) {
        for (int x = 0; x < s.width / 2; ++x) {
          ASSERT_EQ(s.data[1][y * s.linesize[1] + x], nv12->data[1][y * nv12->linesize[1] + 2 * x]);
          ASSERT_EQ(s.data[2][y * s.linesize[2] + x], nv12->data[1][y * nv12->linesize[1] + 2 * x + 1]);
        }
      }
    }
  }
  EXPECT_EQ(buffersBefore, ksv::PixelBufferLiveCount()) << "every pixel buffer released with its frame";
}

TEST_F(CodecTest, FailedHardwareInitFallsBackToSoftwareFrames) {
  // The failure is injected only around DecodeAll and switched off before any assertion, so a
  // failing check cannot leave it on for later tests.
  ksv::VideoToolboxFailInit(true);
  testing::internal::CaptureStdout();
  const auto frames = DecodeAll(Path("av.mp4"), true);
  const std::string log = testing::internal::GetCapturedStdout();
  ksv::VideoToolboxFailInit(false);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(AV_PIX_FMT_YUV420P, frames[0]->format);
  // Fallback shows as an ERROR line, the software decoder's message, no hardware message and
  // planar frames.
  EXPECT_NE(std::string::npos, log.find("[ERROR ")) << log;
  EXPECT_NE(std::string::npos, log.find("]videotoolbox init err:")) << log;
  EXPECT_NE(std::string::npos, log.find("]use h264 decode.\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("use videotoolbox decode.")) << log;
}

// Encodes 30 frames into a raw H.264 file that ffprobe reads back, with the software encoder on
// planar frames and with the platform's hardware encoder on the NV12 frames the hardware path
// produces.
TEST_F(CodecTest, EncoderOutputReadsBackFrameForFrame) {
  struct Case {
    bool hardware;
    AVPixelFormat format;
  };
  // Each encoder gets the pixel format its path uses: planar for software, NV12 for hardware.
  for (const Case c : {Case{false, AV_PIX_FMT_YUV420P}, Case{true, AV_PIX_FMT_NV12}}) {
    SCOPED_TRACE(c.hardware);
    auto ctx = c.hardware ? ksv::NewAVHwaccelEncodeContextFromID(AV_CODEC_ID_H264)
                          : ksv::NewAVEncodeContextFromID(AV_CODEC_ID_H264);
    ASSERT_NE(nullptr, ctx);
    ctx->width = 160;
    ctx->height = 96;
    ctx->pix_fmt = c.format;
    ctx->time_base = AVRational{1, 25};
    ctx->framerate = AVRational{25, 1};
    // The result is not checked, so an encoder without a preset option still runs.
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    ksv::Encoder encoder(ctx);
    ASSERT_EQ(0, encoder.Open());
    const std::string out = Path(c.hardware ? "hw.h264" : "sw.h264");
    std::ofstream file(out, std::ios::binary);
    ksv::ZORMPacketPtr pkt;
    auto drain = [&] {
      while (encoder.ReceivePacket(&pkt) == 0) {
        EXPECT_EQ(0, pkt->media_type);
        file.write(reinterpret_cast<const char*>(pkt->packet->data), pkt->packet->size);
      }
    };
    testing::internal::CaptureStdout();
    for (int i = 0; i < 30; ++i) {
      auto frame = ksv::NewAVFrame(160, 96, c.format, 32);
      ASSERT_NE(nullptr, frame);
      av_frame_make_writable(frame.get());
      // The loop stops at the first missing plane, so NV12 fills two planes and YUV420P fills
      // three, with chroma planes 48 rows high. Frame 3 fills plane 1 with 3*8 + 40 = 64, so every
      // frame differs from the last.
      for (int p = 0; p < 3 && frame->data[p]; ++p) {
        std::memset(frame->data[p], (i * 8 + p * 40) & 0xff, frame->linesize[p] * (p ? 48 : 96));
      }
      frame->pts = i;
      frame->pict_type = AV_PICTURE_TYPE_I;
      ASSERT_EQ(0, encoder.SendFrame(frame));
      EXPECT_EQ(AV_PICTURE_TYPE_I, frame->pict_type) << "the caller's frame is untouched";
      drain();
    }
    ASSERT_EQ(0, encoder.SendEOF());
    drain();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullptr, pkt) << "a failed receive empties out";
    EXPECT_NE(std::string::npos, log.find("]receive pkt warning:End of file\n")) << log;
    file.close();
    // Thirty frames in must read back as thirty frames out, so nothing was dropped at end of
    // stream.
    EXPECT_EQ("30", ksv::test::probeStream(out, "v:0", "nb_read_frames"));
    EXPECT_EQ("h264", ksv::test::probeStream(out, "v:0", "codec_name"));
  }

  // Nothing set: the open fails with its ERROR line.
  auto bad = ksv::NewAVEncodeContextFromID(AV_CODEC_ID_H264);
  ksv::Encoder encoder(bad);
  testing::internal::CaptureStdout();
  EXPECT_LT(encoder.Open(), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("]avcodec open encoder:h264 failed:")) << log;
}

}  // namespace
