/*
 * Tests three helpers: copying pixel buffers into AVFrames, the AVFrame and audio-frame allocation
 * helpers, and ksv::Scaler. The copy test creates buffers with strides wider than their pictures,
 * fills them with a position-dependent pattern, and compares each picture row of the source plane
 * with the matching frame row. The scaler test feeds uniform YUV frames of known colour, then a
 * frame of another size, then a pixel-buffer-backed frame, and checks the BGR24 output and its
 * timestamps.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "frame_util.h"
#include "scaler.h"
#include "videotoolbox_layer.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Fills each plane row with a pattern that tells row and column apart.
void Pattern(ksv::PixelBufferRef buf) {
  // A non-planar buffer is handled as one plane at its base address.
  const int planes = ksv::PixelBufferIsPlanar(buf) ? ksv::PixelBufferPlaneCount(buf) : 1;
  for (int p = 0; p < planes; ++p) {
    uint8_t* base = ksv::PixelBufferIsPlanar(buf) ? ksv::PixelBufferPlaneAddress(buf, p)
                                                  : ksv::PixelBufferBaseAddress(buf);
    const size_t stride = ksv::PixelBufferIsPlanar(buf) ? ksv::PixelBufferPlaneBytesPerRow(buf, p)
                                                        : ksv::PixelBufferBytesPerRow(buf);
    // Planes after the first have half the rows, as in the 4:2:0 formats here; the packed formats
    // have only plane 0.
    const int rows = (p == 0) ? ksv::PixelBufferHeight(buf) : ksv::PixelBufferHeight(buf) / 2;
    for (int y = 0; y < rows; ++y) {
      // The whole stride is filled, padding included. Values differ by column, row and plane (x*7
      // + y*3 + p*50, wrapping at 256), so a copy using the wrong stride or plane fails the
      // comparison.
      for (size_t x = 0; x < stride; ++x) base[y * stride + x] = static_cast<uint8_t>(x * 7 + y * 3 + p * 50);
    }
  }
}

TEST(PixelBufferCopy, KnownFormatsCopyRowByRowAndOthersAreRefused) {
  struct Case {
    uint32_t code;
    int width, height;
    // Strides passed to PixelBufferCreate, wider than the picture so each row has padding.
    std::vector<size_t> bytesPerRow;
    AVPixelFormat want;
    // For example, 2vuy at 640 pixels is 1280 bytes in a 1408-byte row, BGRA at 100 pixels is 400
    // in 448, and 420v's interleaved chroma plane is 960 pairs, or 1920 bytes.
    std::vector<int> rowBytes;  // picture bytes per row of each plane
  };
  const Case cases[] = {
      {ksv::kPixelFormat420v, 1920, 960, {2048, 2048}, AV_PIX_FMT_NV12, {1920, 1920}},
      {ksv::kPixelFormat2vuy, 640, 360, {1408}, AV_PIX_FMT_UYVY422, {1280}},
      {ksv::kPixelFormatBGRA, 100, 50, {448}, AV_PIX_FMT_BGRA, {400}},
      {ksv::kPixelFormaty420, 96, 64, {128, 64, 64}, AV_PIX_FMT_YUV420P, {96, 48, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ksv::PixelBufferRef buf = ksv::PixelBufferCreate(c.code, c.width, c.height, c.bytesPerRow);
    ASSERT_NE(nullptr, buf);
    Pattern(buf);
    const ksv::AVFramePtr f = ksv::CopyCVPixelBufferToFrame(buf);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(c.want, f->format);
    EXPECT_EQ(c.width, f->width);
    EXPECT_EQ(c.height, f->height);
    for (size_t p = 0; p < c.rowBytes.size(); ++p) {
      const bool planar = ksv::PixelBufferIsPlanar(buf);
      const uint8_t* src =
          planar ? ksv::PixelBufferPlaneAddress(buf, static_cast<int>(p)) : ksv::PixelBufferBaseAddress(buf);
      const size_t stride = planar ? ksv::PixelBufferPlaneBytesPerRow(buf, static_cast<int>(p))
                                   : ksv::PixelBufferBytesPerRow(buf);
      const int rows = p == 0 ? c.height : c.height / 2;
      for (int y = 0; y < rows; ++y) {
        // The frame's linesize may differ from the buffer's stride, so only the picture bytes of
        // each row are compared.
        ASSERT_EQ(0, std::memcmp(src + y * stride, f->data[p] + y * f->linesize[p], c.rowBytes[p]))
            << "plane " << p << " row " << y;
      }
    }
    ksv::PixelBufferRelease(buf);
  }

  // v210 is not among the handled formats. The copy returns nullptr and logs an error naming the
  // format code in decimal.
  ksv::PixelBufferRef v210 = ksv::PixelBufferCreate(ksv::kPixelFormatv210, 64, 16, {});
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, ksv::CopyCVPixelBufferToFrame(v210));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("[ERROR ")) << log;
  EXPECT_NE(std::string::npos,
            log.find("]Unsupported pixel format:" + std::to_string(ksv::kPixelFormatv210) + "\n"))
      << log;
  ksv::PixelBufferRelease(v210);
}

TEST(FrameFactories, AudioFramesAndFailedAllocations) {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // FLTP is planar, so a stereo frame has one allocated data plane per channel.
  const ksv::AVFramePtr a = ksv::NewAudioFrame(stereo, 48000, 1024, AV_SAMPLE_FMT_FLTP);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1024, a->nb_samples);
  EXPECT_EQ(2, a->ch_layout.nb_channels);
  EXPECT_NE(nullptr, a->data[0]);
  EXPECT_NE(nullptr, a->data[1]);
  EXPECT_EQ(48000, a->sample_rate);

  // No picture can be allocated at these sizes: no frame rather than one without planes.
  EXPECT_EQ(nullptr, ksv::NewAVFrame(0, 0, AV_PIX_FMT_YUV420P, 32));
  EXPECT_EQ(nullptr, ksv::NewAVFrame(64, 64, AV_PIX_FMT_NONE, 32));

  const ksv::AVFramePtr f = ksv::NewAVFrame(64, 48, AV_PIX_FMT_BGR24, 32);
  ASSERT_NE(nullptr, f);
  // The last argument is the alignment, and the row size is a multiple of it.
  EXPECT_EQ(0, f->linesize[0] % 32);
  f->pts = 77;
  // The clone carries the pts and shares the original's data rather than copying it.
  const ksv::AVFramePtr c = ksv::CloneAVFrame(f);
  EXPECT_EQ(77, c->pts);
  EXPECT_EQ(f->data[0], c->data[0]) << "a clone shares the data";
}

// A uniform frame of a known colour; BT.601 limited range.
ksv::AVFramePtr Uniform(int w, int h, uint8_t Y, uint8_t U, uint8_t V, int64_t pts) {
  ksv::AVFramePtr f = ksv::NewAVFrame(w, h, AV_PIX_FMT_YUV420P, 32);
  for (int y = 0; y < h; ++y) std::memset(f->data[0] + y * f->linesize[0], Y, w);
  for (int y = 0; y < h / 2; ++y) {
    std::memset(f->data[1] + y * f->linesize[1], U, w / 2);
    std::memset(f->data[2] + y * f->linesize[2], V, w / 2);
  }
  f->pts = pts;
  return f;
}

// Checks nine pixels (corners, edge midpoints and centre) of a BGR24 frame, 3 bytes per pixel in
// blue, green, red order, allowing 3 levels for conversion rounding.
void ExpectColour(const ksv::AVFramePtr& f, int b, int g, int r) {
  for (int y : {0, f->height / 2, f->height - 1}) {
    for (int x : {0, f->width / 2, f->width - 1}) {
      const uint8_t* px = f->data[0] + y * f->linesize[0] + 3 * x;
      EXPECT_NEAR(b, px[0], 3);
      EXPECT_NEAR(g, px[1], 3);
      EXPECT_NEAR(r, px[2], 3);
    }
  }
}

TEST(Scaler, ToPackedBgrKeepsTimestampsAndFollowsInputChanges) {
  // The output is always 120x80 BGR24, whatever the input size.
  ksv::Scaler scaler(120, 80, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR);
  // Pure red and pure blue in BT.601 limited range.
  const ksv::AVFramePtr red = Uniform(120, 80, 81, 90, 240, 1234);
  ASSERT_TRUE(scaler.Init(red));
  ksv::AVFramePtr out;
  // ScaleFrame returns 80, the output height, in each call here.
  EXPECT_EQ(80, scaler.ScaleFrame(red, &out));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(AV_PIX_FMT_BGR24, out->format);
  EXPECT_EQ(1234, out->pts);
  ExpectColour(out, 0, 0, 255);

  // The input changes size mid-stream; the output keeps its own size.
  const ksv::AVFramePtr blue = Uniform(64, 32, 41, 240, 110, 99);
  // The input is 64x32 where Init saw 120x80, so the scaler must follow the new input while
  // keeping its 120x80 output.
  EXPECT_EQ(80, scaler.ScaleFrame(blue, &out));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(120, out->width);
  EXPECT_EQ(99, out->pts);
  ExpectColour(out, 255, 0, 0);

  // A hardware frame is read through its pixel buffer.
  ksv::PixelBufferRef buf = ksv::PixelBufferCreate(ksv::kPixelFormat420v, 120, 80, {128, 128});
  // The luma plane has 80 rows of 120 bytes in a 128-byte stride, and the chroma plane has 40 rows
  // of 60 interleaved pairs. The values match the red frame above, so the output must be red
  // again.
  for (int y = 0; y < 80; ++y) std::memset(ksv::PixelBufferPlaneAddress(buf, 0) + 128 * y, 81, 120);
  for (int y = 0; y < 40; ++y) {
    uint8_t* uv = ksv::PixelBufferPlaneAddress(buf, 1) + 128 * y;
    for (int x = 0; x < 60; ++x) uv[2 * x] = 90, uv[2 * x + 1] = 240;
  }
  // The frame only references the pixel buffer, and the scaler must read the pixels through it.
  const ksv::AVFramePtr hw = ksv::RefCVPixelBufferToFrame(buf);
  hw->pts = 5;
  EXPECT_EQ(80, scaler.ScaleFrame(hw, &out));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(5, out->pts);
  ExpectColour(out, 0, 0, 255);
}

}  // namespace
