#include "v360_timer.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

namespace {

struct GraphFree {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

}  // namespace

V360Timing timeV360(const cv::Mat& bgr, int outW, int outH, int frames, int threads) {
  V360Timing result;
  if (bgr.empty() || bgr.type() != CV_8UC3 || frames < 1) return result;
  std::unique_ptr<AVFilterGraph, GraphFree> graph(avfilter_graph_alloc());
  if (!graph) return result;
  graph->nb_threads = threads;
  AVFilterContext *src = nullptr, *sink = nullptr;
  const std::string args = "video_size=" + std::to_string(bgr.cols) + "x" + std::to_string(bgr.rows) +
                           ":pix_fmt=" + std::to_string(AV_PIX_FMT_RGB24) +
                           ":time_base=1/30:pixel_aspect=1/1";
  if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                   graph.get()) < 0 ||
      avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                   graph.get()) < 0) {
    return result;
  }
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = src;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = sink;
  const std::string chain = "v360=input=dfisheye:output=equirect:w=" + std::to_string(outW) +
                            ":h=" + std::to_string(outH) + ",format=rgb24";
  const int parsed = avfilter_graph_parse_ptr(graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (parsed < 0 || avfilter_graph_config(graph.get(), nullptr) < 0) return result;

  std::unique_ptr<AVFrame, FrameFree> in(av_frame_alloc()), out(av_frame_alloc());
  in->format = AV_PIX_FMT_RGB24;
  in->width = bgr.cols;
  in->height = bgr.rows;
  if (av_frame_get_buffer(in.get(), 32) < 0) return result;
  for (int y = 0; y < bgr.rows; ++y) {
    const unsigned char* s = bgr.ptr<unsigned char>(y);
    unsigned char* d = in->data[0] + static_cast<size_t>(y) * in->linesize[0];
    for (int x = 0; x < bgr.cols; ++x) {
      d[3 * x] = s[3 * x + 2];
      d[3 * x + 1] = s[3 * x + 1];
      d[3 * x + 2] = s[3 * x];
    }
  }
  auto pushPull = [&](int64_t pts) {
    std::unique_ptr<AVFrame, FrameFree> copy(av_frame_clone(in.get()));
    copy->pts = pts;
    if (av_buffersrc_add_frame(src, copy.get()) < 0) return false;
    if (av_buffersink_get_frame(sink, out.get()) < 0) return false;
    av_frame_unref(out.get());
    return true;
  };
  // The first frame builds v360's tables; it is not what is measured.
  if (!pushPull(0)) return result;
  std::vector<double> wall;
  const double cpu0 = processCpuMs();
  for (int i = 1; i <= frames; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!pushPull(i)) return V360Timing();
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  result.cpuMs = (processCpuMs() - cpu0) / frames;
  std::sort(wall.begin(), wall.end());
  result.wallMs = wall[wall.size() / 2];
  return result;
}

}  // namespace ksv::test
