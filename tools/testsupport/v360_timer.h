// FFmpeg's v360 filter (dual fisheye to equirectangular) run in this process through libavfilter,
// the yardstick the blenders' benchmarks print their ratios against.
#pragma once

#include <opencv2/core.hpp>

namespace ksv::test {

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
