// Limited- and full-range YUV input: the conversion stage against FFmpeg's own converter on the same
// frame, and a camera clip encoded both ways through the whole export.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libswscale/swscale.h>
}

#include "YUVFilter.h"
#include "frame_util.h"
#include "video_clip_fixture.h"

using namespace ksv::test;

namespace {

class Collector : public ksv::MediaSink<ksv::AVFramePtr> {
 public:
  bool Init(ksv::MediaContext*) override { return true; }
  bool Filter(ksv::MediaContext*, const ksv::AVFramePtr& frame) override {
    frames.push_back(frame);
    return true;
  }
  void Close(ksv::MediaContext*) override {}
  std::vector<ksv::AVFramePtr> frames;
};

// swscale between two frames of one size, BT.601 both ways, with the given range on the YUV side.
bool swsConvert(const AVFrame* in, AVFrame* out, bool fullRange) {
  SwsContext* sws =
      sws_getContext(in->width, in->height, static_cast<AVPixelFormat>(in->format), out->width, out->height,
                     static_cast<AVPixelFormat>(out->format),
                     SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (!sws) return false;
  const int* table = sws_getCoefficients(SWS_CS_ITU601);
  const bool yuvIn = in->format != AV_PIX_FMT_BGR24;
  // The RGB side is always full range.
  sws_setColorspaceDetails(sws, table, yuvIn ? fullRange : 1, table, yuvIn ? 1 : fullRange, 0, 1 << 16,
                           1 << 16);
  const int rows = sws_scale(sws, in->data, in->linesize, 0, in->height, out->data, out->linesize);
  sws_freeContext(sws);
  return rows == out->height;
}

cv::Mat viewBGR(const AVFrame* f) {
  return cv::Mat(f->height, f->width, CV_8UC3, f->data[0], static_cast<size_t>(f->linesize[0]));
}

struct RangeCase {
  const char* name;
  AVPixelFormat format;
  AVColorRange range;  // as the decoder would state it
  bool fullRange;      // what the samples hold
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class ConversionAgainstSwscale : public testing::TestWithParam<RangeCase> {};

// A camera picture as the decoder hands it over (made by swscale from a known BGR picture), read by
// the stage and by swscale: the two BGR pictures agree, and they span the picture's own levels.
TEST_P(ConversionAgainstSwscale, ReadsEachRangeAsFFmpegDoes) {
  const RangeCase c = GetParam();
  const int width = 480, height = 240;
  const cv::Mat picture = renderDualFisheye(Scene::procedural(), cameraForSize(width, height));
  ksv::AVFramePtr bgr = ksv::NewAVFrame(width, height, AV_PIX_FMT_BGR24, 32);
  for (int y = 0; y < height; ++y)
    std::memcpy(bgr->data[0] + y * bgr->linesize[0], picture.ptr(y), width * 3);

  ksv::AVFramePtr yuv = ksv::NewAVFrame(width, height, c.format, 32);
  ASSERT_TRUE(swsConvert(bgr.get(), yuv.get(), c.fullRange));
  yuv->color_range = c.range;
  ksv::AVFramePtr reference = ksv::NewAVFrame(width, height, AV_PIX_FMT_BGR24, 32);
  ASSERT_TRUE(swsConvert(yuv.get(), reference.get(), c.fullRange));

  auto stage = std::make_shared<ksv::YUVFilter>(width, height, AV_PIX_FMT_BGR24, false);
  auto sink = std::make_shared<Collector>();
  stage->next_filter_ = sink;
  ksv::MediaContext ctx;
  ASSERT_TRUE(stage->Filter(&ctx, yuv));
  ASSERT_EQ(1u, sink->frames.size());
  const cv::Mat ours = viewBGR(sink->frames[0].get());
  const cv::Mat theirs = viewBGR(reference.get());
  // Chroma upsampling differs between the two converters; levels and matrix must not.
  EXPECT_GE(cv::PSNR(ours, theirs), 38.0);
  const cv::Scalar gap = cv::mean(ours) - cv::mean(theirs);
  for (int ch = 0; ch < 3; ++ch) EXPECT_LT(std::abs(gap[ch]), 1.0) << "channel " << ch;
  EXPECT_GE(cv::PSNR(ours, picture), 35.0);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ConversionAgainstSwscale,
    testing::Values(RangeCase{"limited_i420", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, false},
                    RangeCase{"unstated_i420", AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, false},
                    RangeCase{"full_yuvj420p", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, true},
                    RangeCase{"full_i420_range_pc", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, true},
                    RangeCase{"limited_nv12", AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, false},
                    RangeCase{"full_nv12", AV_PIX_FMT_NV12, AVCOL_RANGE_JPEG, true}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// The same camera frames encoded limited range and full range (this FFmpeg's H.264 decoder gives
// a full-range stream as yuvj420p; a frame that only states the range is covered above): the two
// exports come equally close to the scene, at the same levels.
TEST(ColourRangeJob, FullRangeInputComesOutLikeLimitedRange) {
  TempDir dir;
  const int width = 480, height = 240;
  const cv::Mat truth = renderTruth(Scene::procedural(), width, height);
  double psnr[2] = {0, 0};
  cv::Scalar level[2];
  for (int full = 0; full < 2; ++full) {
    SCOPED_TRACE(full ? "full range" : "limited range");
    ClipSpec clip;
    clip.width = width;
    clip.height = height;
    clip.seconds = 0.1;
    clip.audio.clear();
    if (full) clip.extraArgs = "-vf scale=out_range=full -color_range pc";
    const std::string input = dir.file(full ? "full.mp4" : "limited.mp4");
    ASSERT_EQ("", makeCameraClip(clip, input));
    if (full) {
      ASSERT_EQ("pc", probeStream(input, "v:0", "color_range"));
    }
    VideoJob job;
    job.input = input;
    job.output = dir.file(full ? "out-full.mp4" : "out-limited.mp4");
    job.outWidth = width;
    job.outHeight = height;
    job.offset = cameraForSize(width, height).offset();
    job.cutTo = 10;
    const RunResult run = runVideoJob(dir, job);
    ASSERT_EQ(0, run.status) << run.output;
    std::string error;
    const cv::Mat frame = decodeVideoFrame(dir, job.output, 1, &error);
    ASSERT_EQ("", error);
    ASSERT_FALSE(frame.empty());
    psnr[full] = psnrAwayFromPoles(frame, truth, 30);
    level[full] = cv::mean(frame);
  }
  EXPECT_GE(psnr[0], 20.0);
  EXPECT_NEAR(psnr[0], psnr[1], 0.5);
  // Read as limited range, full-range samples come out with 1.16 times the contrast: some 15 levels
  // apart at these means. The two encodings themselves differ by up to about 1.5 (more with the
  // encoder's threads on fewer cores).
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(level[0][ch], level[1][ch], 3.0) << "channel " << ch;
}

}  // namespace
