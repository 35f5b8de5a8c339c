// The slow-motion stage's costs at the camera's 120 fps size (3040 x 1520): one frame through the
// pre-blend stage (stitch to 3040 x 1520, retiming, copies) at play rate "1" and at "0.125" (an
// extra interpolated frame per input frame), and one interpolation of a frame pair on its own.
// Prints wall and CPU time per item.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "PreBlendFilter.h"
#include "interpolation.h"
#include "photo_job_fixture.h"
#include "scene_generator.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr int kW = 3040, kH = 1520;

// Rendered once, on first use, and shared by both benchmarks, so the rendering cost never falls
// inside a timed loop.
const cv::Mat& picture() {
  static const cv::Mat p =
      ksv::test::renderDualFisheye(ksv::test::Scene::procedural(), ksv::test::cameraForSize(kW, kH), cv::Size(kW, kH));
  return p;
}

// Ends the stage's chain and only counts the frames it is handed, so output frames per input frame
// can be reported.
class NullSink : public ksv::MediaSink<ksv::AVFramePtr> {
 public:
  bool Init(ksv::MediaContext*) override { return true; }
  bool Filter(ksv::MediaContext*, const ksv::AVFramePtr&) override {
    ++frames;
    return true;
  }
  void Close(ksv::MediaContext*) override {}
  long long frames = 0;
};

void preBlend(benchmark::State& state, const char* playRate) {
  CaptureModel job;
  job.input.subType = CaptureModel::fps120;
  job.input.width = kW;
  job.input.height = kH;
  job.output.playRate = playRate;
  job.model.offset = QString::fromStdString(ksv::test::cameraForSize(kW, kH).offset());
  // The stream belongs to this context and is freed with it when the function returns, so
  // ctx.input_stream must not be used after that.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(avformat_alloc_context(),
                                                                      [](AVFormatContext* f) { avformat_free_context(f); });
  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  stream->time_base = AVRational{1, 90000};
  ksv::MediaContext ctx;
  ctx.input_stream = stream;
  auto sink = std::make_shared<NullSink>();
  ksv::PreBlendFilter stage(job, 0);
  stage.next_filter_ = sink;
  if (!stage.Init(&ctx)) {
    state.SkipWithError("the stage refused its set-up");
    return;
  }
  // Two pictures that differ, so the interpolation has motion to follow.
  cv::Mat shifted;
  // A pure horizontal shift of 6 pixels, with no rotation despite the name.
  cv::Mat turn = (cv::Mat_<double>(2, 3) << 1, 0, 6, 0, 1, 0);
  cv::warpAffine(picture(), shifted, turn, picture().size());
  const cv::Mat* pictures[2] = {&picture(), &shifted};
  long long tick = 0;
  for (auto _ : state) {
    // Allocating and copying the frame are left out of the timed work.
    state.PauseTiming();
    ksv::AVFramePtr f = ksv::NewAVFrame(kW, kH, AV_PIX_FMT_BGR24, 32);
    const cv::Mat& p = *pictures[tick % 2];
    // Copied row by row because the 32-byte aligned linesize can exceed kW * 3.
    for (int y = 0; y < kH; ++y) std::memcpy(f->data[0] + y * f->linesize[0], p.ptr(y), kW * 3);
    // 750 ticks at 1/90000 s is 1/120 s, so frames are spaced as a 120 fps recording: 0, 750,
    // 1500, ...
    f->pts = 750 * tick++;
    state.ResumeTiming();
    if (!stage.Filter(&ctx, f)) state.SkipWithError("the stage refused a frame");
  }
  // Near 1 at play rate "1" and about 2 at "0.125", one of them interpolated.
  state.counters["output_frames_per_input"] = benchmark::Counter(double(sink->frames) / double(tick));
}

void interpolationPair(benchmark::State& state) {
  cv::Mat shifted;
  cv::Mat turn = (cv::Mat_<double>(2, 3) << 1, 0, 6, 0, 1, 0);
  cv::warpAffine(picture(), shifted, turn, picture().size());
  FrameInterpolationBuffers buffers;
  cv::Mat out;
  // The same buffers and output are passed on every call, and 0.5 asks for the midpoint between
  // the two pictures.
  for (auto _ : state) frameInterpolation(picture(), shifted, 0.5, out, buffers);
}

}  // namespace

// Wall time is reported, with CPU time summed over all of the process's threads.
BENCHMARK_CAPTURE(preBlend, play_rate_1, "1")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(preBlend, play_rate_0_125, "0.125")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(interpolationPair)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
