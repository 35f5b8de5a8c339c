// Limited- and full-range YUV input: the conversion stage against FFmpeg's own converter on the
// same frame.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libswscale/swscale.h>
}

#include "YUVFilter.h"
#include "frame_util.h"
#include "photo_job_fixture.h"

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

}  // namespace
