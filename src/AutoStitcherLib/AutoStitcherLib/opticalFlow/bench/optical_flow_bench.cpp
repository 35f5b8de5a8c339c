// Both flow directions of one seam-strip pair at the size the blenders use (1080 rows, 60 columns).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <opencv2/core.hpp>

#include "../tests/flow_scene.h"
#include "OpticalFlow.h"

namespace {

constexpr int kRows = 1080;
constexpr int kCols = 60;

// temporal: time the next-frame call, which leans on the flows and strips of the call before it.
void timeStripPairs(benchmark::State& state, bool temporal, const char* label) {
  const ksv::test::WaveTexture texture(7);
  const cv::Mat left = texture.render(kRows, kCols, 0.0f, 0.0f);
  const cv::Mat right = texture.render(kRows, kCols, 2.5f, 0.5f);
  ksv::OpticalFlow flow;
  flow.setNums(1);
  cv::Mat ltor, rtol;
  if (temporal) flow.calcOptFlow(left, right, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (temporal)
      flow.calcFrameOptFlow(left, right, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);
    else
      flow.calcOptFlow(left, right, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(ltor.data);
  }
  state.counters["ms_per_pair"] = total / static_cast<double>(state.iterations());
  state.SetLabel(label);
}

void BM_StripPairStill(benchmark::State& state) {
  timeStripPairs(state, false, "1080x60 strips, both directions (target < 15 ms)");
}
BENCHMARK(BM_StripPairStill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StripPairNextFrame(benchmark::State& state) {
  timeStripPairs(state, true, "1080x60 strips, both directions, temporal term");
}
BENCHMARK(BM_StripPairNextFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
