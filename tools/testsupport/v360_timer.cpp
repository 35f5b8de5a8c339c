/*
 * Times FFmpeg's v360 filter in this process. V360Graph wires a buffer source, the v360 chain with
 * a final rgb24 conversion, and a buffer sink into one libavfilter graph. Any failure while
 * building the graph leaves ok false, and run then refuses. timeV360 converts a BGR picture once,
 * runs one warm-up frame, and reports the median wall time per frame along with the process CPU
 * time averaged over the frames.
 */
#include "v360_timer.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace ksv::test {

double processCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // RUSAGE_SELF counts every thread of the process, so with several filter threads the CPU time
  // per frame can exceed the wall time.
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

namespace {

struct GraphFree {
  // The free functions take the pointer's address and null it, so the deleters pass a local copy.
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

}  // namespace

struct V360Graph::Impl {
  std::unique_ptr<AVFilterGraph, GraphFree> graph{avfilter_graph_alloc()};
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  std::unique_ptr<AVFrame, FrameFree> in{av_frame_alloc()}, out{av_frame_alloc()};
  // pts is incremented on each run, so every frame pushed gets a later timestamp than the one
  // before.
  int64_t pts = 0;
};

V360Graph::V360Graph(int inW, int inH, int outW, int outH, int threads, const std::string& options)
    : impl_(new Impl) {
  Impl& g = *impl_;
  if (!g.graph || !g.in || !g.out) return;
  g.graph->nb_threads = threads;
  const std::string args = "video_size=" + std::to_string(inW) + "x" + std::to_string(inH) +
                           ":pix_fmt=" + std::to_string(AV_PIX_FMT_RGB24) +
                           ":time_base=1/30:pixel_aspect=1/1";
  if (avfilter_graph_create_filter(&g.src, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                   g.graph.get()) < 0 ||
      avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                   g.graph.get()) < 0) {
    return;
  }
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = g.src;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = g.sink;
  // format=rgb24 pins the sink's output format; options must begin with ':' to extend the v360
  // arguments.
  const std::string chain = "v360=input=dfisheye:output=equirect:w=" + std::to_string(outW) +
                            ":h=" + std::to_string(outH) + options + ",format=rgb24";
  const int parsed = avfilter_graph_parse_ptr(g.graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (parsed < 0 || avfilter_graph_config(g.graph.get(), nullptr) < 0) return;
  g.in->format = AV_PIX_FMT_RGB24;
  g.in->width = inW;
  g.in->height = inH;
  // av_frame_get_buffer pads rows to an alignment of 32, so linesize can exceed width * 3; run
  // therefore copies row by row.
  ok_ = av_frame_get_buffer(g.in.get(), 32) >= 0;
}

V360Graph::~V360Graph() { delete impl_; }

bool V360Graph::run(const unsigned char* rgb, size_t stride) {
  if (!ok_) return false;
  Impl& g = *impl_;
  const size_t row = static_cast<size_t>(g.in->width) * 3;
  for (int y = 0; y < g.in->height; ++y)
    std::memcpy(g.in->data[0] + static_cast<size_t>(y) * g.in->linesize[0], rgb + y * stride, row);
  g.in->pts = g.pts++;
  // KEEP_REF leaves the buffer with g.in; without it, the source would take the frame's reference
  // and the next run would copy into a frame with no buffer.
  if (av_buffersrc_add_frame_flags(g.src, g.in.get(), AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
  const int r = av_buffersink_get_frame(g.sink, g.out.get());
  // The output frame is only checked for arrival, then unreferenced so the next call receives into
  // an empty frame.
  av_frame_unref(g.out.get());
  return r >= 0;
}

V360Timing timeV360(const cv::Mat& bgr, int outW, int outH, int frames, int threads) {
  V360Timing result;
  if (bgr.empty() || bgr.type() != CV_8UC3 || frames < 1) return result;
  V360Graph graph(bgr.cols, bgr.rows, outW, outH, threads);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // The first frame builds v360's tables; it is not what is measured.
  if (!graph.run(rgb.data, rgb.step)) return result;
  std::vector<double> wall;
  const double cpu0 = processCpuMs();
  for (int i = 0; i < frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // A failure during measurement discards any partial results and returns -1 for both times.
    if (!graph.run(rgb.data, rgb.step)) return V360Timing();
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  result.cpuMs = (processCpuMs() - cpu0) / frames;
  std::sort(wall.begin(), wall.end());
  // This picks the middle of an odd count and the upper middle of an even one: 5 frames give index
  // 2, and so do 4.
  result.wallMs = wall[wall.size() / 2];
  return result;
}

}  // namespace ksv::test
