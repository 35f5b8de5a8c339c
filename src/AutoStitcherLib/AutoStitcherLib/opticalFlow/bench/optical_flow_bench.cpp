// Both flow directions of one seam-strip pair at the size the blenders use (1080 rows, 60 columns).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include <opencv2/core.hpp>

#include "OpticalFlow.h"

namespace {

constexpr int kRows = 1080;
constexpr int kCols = 60;

// A smooth random texture shifted by (shiftX, shiftY): a sum of sinusoids, so any shift is exact.
cv::Mat texturedStrip(float shiftX, float shiftY, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> wavelength(10.0f, 40.0f), angle(0.0f, 6.2831853f), phase(0.0f, 6.2831853f);
  struct Wave {
    float u, v, phase[3];
  };
  Wave waves[8];
  for (Wave& w : waves) {
    const float a = angle(rng), l = wavelength(rng);
    w.u = std::cos(a) / l;
    w.v = std::sin(a) / l;
    for (float& p : w.phase) p = phase(rng);
  }
  cv::Mat strip(kRows, kCols, CV_8UC3);
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kCols; ++x) {
      for (int c = 0; c < 3; ++c) {
        float v = 128.0f;
        for (const Wave& w : waves) {
          v += 14.0f * std::sin(6.2831853f * (w.u * (x + shiftX) + w.v * (y + shiftY)) + w.phase[c]);
        }
        strip.at<cv::Vec3b>(y, x)[c] = cv::saturate_cast<uchar>(v);
      }
    }
  }
  return strip;
}

void BM_StripPairStill(benchmark::State& state) {
  const cv::Mat left = texturedStrip(0.0f, 0.0f, 7);
  const cv::Mat right = texturedStrip(2.5f, 0.5f, 7);
  ksv::OpticalFlow flow;
  flow.setNums(1);
  cv::Mat ltor, rtol;
  for (auto _ : state) {
    flow.calcOptFlow(left, right, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);
    benchmark::DoNotOptimize(ltor.data);
  }
  state.SetLabel("1080x60 strips, both directions");
}
BENCHMARK(BM_StripPairStill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StripPairNextFrame(benchmark::State& state) {
  const cv::Mat left = texturedStrip(0.0f, 0.0f, 7);
  const cv::Mat right = texturedStrip(2.5f, 0.5f, 7);
  ksv::OpticalFlow flow;
  flow.setNums(1);
  cv::Mat ltor, rtol;
  flow.calcOptFlow(left, right, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);
  for (auto _ : state) {
    flow.calcFrameOptFlow(left, right, ltor, rtol, 0, ksv::OPTFLOW_PIXFLOW);
    benchmark::DoNotOptimize(ltor.data);
  }
  state.SetLabel("1080x60 strips, both directions, temporal term");
}
BENCHMARK(BM_StripPairNextFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
