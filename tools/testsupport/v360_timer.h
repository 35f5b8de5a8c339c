// FFmpeg's v360 filter (dual fisheye to equirectangular) run in this process through libavfilter,
// the yardstick the blenders' benchmarks print their ratios against.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <string>

namespace ksv::test {

// One v360 graph: packed rgb24 frames of the input size in, equirectangular frames out.
class V360Graph {
 public:
  // options are appended to the filter's own (e.g. ":ih_fov=236:iv_fov=236:interp=linear").
  V360Graph(int inW, int inH, int outW, int outH, int threads, const std::string& options = "");
  ~V360Graph();
  V360Graph(const V360Graph&) = delete;
  V360Graph& operator=(const V360Graph&) = delete;
  bool ok() const { return ok_; }
  // Pushes one rgb24 picture (rows of `stride` bytes) through the filter; false when no frame came out.
  bool run(const unsigned char* rgb, size_t stride);

 private:
  struct Impl;
  Impl* impl_;
  bool ok_ = false;
};

struct V360Timing {
  double wallMs = -1;  // median wall time per frame; -1 when the filter could not run
  double cpuMs = -1;   // process CPU time per frame (all threads)
};

// Pushes `frames` copies of the packed BGR picture (given to FFmpeg as rgb24, converted by the
// graph as any packed-pixel caller's would be) through v360 on `threads` threads.
V360Timing timeV360(const cv::Mat& bgr, int outW, int outH, int frames, int threads);

// Process CPU time (user + system, all threads) in milliseconds.
double processCpuMs();

}  // namespace ksv::test
