// Speed of the colour seam blender at the sizes the product runs it at, next to FFmpeg's v360 filter
// (dual fisheye to equirectangular, no flow, no blend) timed in the same run on the same machine,
// so that the figures can be judged on any machine:
//   - one video frame, setRotation + blendFrame, 3040 x 1520 in, 3840 x 1920 out;
//   - one photo, blendImage, 5760 x 2880 in and out, and init at that size;
//   - peak memory of that photo blend.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PictureMemory.h"
#include "SeamlessBlender.h"
#include "scene_generator.h"
#include "temp_dir.h"
#include "v360_timer.h"

namespace {

constexpr int kVideoInW = 3040, kVideoInH = 1520, kVideoOutW = 3840, kVideoOutH = 1920;
constexpr int kPhotoW = 5760, kPhotoH = 2880;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

const ksv::test::Scene& scene() {
  static const ksv::test::Scene s = ksv::test::Scene::procedural();
  return s;
}

const ksv::test::CameraModel& camera() {
  static const ksv::test::CameraModel c = ksv::test::parseOffset(ksv::test::kDefaultOffset);
  return c;
}

const cv::Mat& videoFrame() {
  static const cv::Mat m = ksv::test::renderDualFisheye(scene(), camera(), cv::Size(kVideoInW, kVideoInH));
  return m;
}

// The photo is the video frame scaled up: the blender's cost does not depend on fine detail.
const cv::Mat& photo() {
  static const cv::Mat m = [] {
    cv::Mat big;
    cv::resize(videoFrame(), big, cv::Size(kPhotoW, kPhotoH), 0, 0, cv::INTER_LINEAR);
    return big;
  }();
  return m;
}

// A small gyro-like re-orientation that changes from frame to frame.
cv::Mat gyroRotation(int frame) {
  const double a = 0.02 * std::sin(frame * 0.3), b = 0.015 * std::cos(frame * 0.2), c = 0.01 * frame;
  cv::Matx33d rx(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a));
  cv::Matx33d ry(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b));
  cv::Matx33d rz(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
  cv::Mat r;
  cv::Mat(rz * ry * rx).convertTo(r, CV_32F);
  return r;
}

double photoV360Ms() {
  static const double ms =
      ksv::test::timeV360(photo(), kPhotoW, kPhotoH, 4,
                          static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
          .wallMs;
  return ms;
}

void printRatio(const char* what, double ours, double v360) {
  if (v360 > 0)
    std::printf("%s: %.1f ms, FFmpeg v360 %.1f ms, ratio %.2f\n", what, ours, v360, ours / v360);
  else
    std::printf("%s: %.1f ms (FFmpeg v360 could not be timed)\n", what, ours);
  std::fflush(stdout);
}

// The program's heap policy (set by meridex at start-up), so that the figures are the program's.
const bool heapPolicy = (ksv::keepFreedMemory(), true);

// ------------------------------------------------------------------------------------------------

// One video frame with flow and a camera rotation. Arguments: input width and height, output width
// and height, worker lanes (0: one per core). v360 runs in this process on as many threads.
void BM_VideoFrame(benchmark::State& state) {
  const int inW = static_cast<int>(state.range(0)), inH = static_cast<int>(state.range(1));
  const int outW = static_cast<int>(state.range(2)), outH = static_cast<int>(state.range(3));
  const int lanes = state.range(4) > 0 ? static_cast<int>(state.range(4))
                                       : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The blender's pool reads this when it starts.
  setenv("MERIDEX_THREADS", std::to_string(lanes).c_str(), 1);
  cv::Mat frame = videoFrame();
  if (frame.cols != inW) cv::resize(videoFrame(), frame, cv::Size(inW, inH), 0, 0, cv::INTER_AREA);
  ksv::SeamlessBlender blender(0);
  blender.setBlendAngle(12.f);
  blender.init(ksv::test::kDefaultOffset, inW, inH, outW, outH);
  blender.setRotation(gyroRotation(0));
  if (blender.blendFrame(frame).empty()) {  // the still-style first frame is not what is measured
    state.SkipWithError("blendFrame refused the frame");
    unsetenv("MERIDEX_THREADS");
    return;
  }
  std::vector<double> times;
  int n = 1;
  const double cpu0 = ksv::test::processCpuMs();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    blender.setRotation(gyroRotation(n++));
    cv::Mat out = blender.blendFrame(frame);
    benchmark::DoNotOptimize(out.data);
    const double ms = msSince(t0);
    times.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  const double cpu = (ksv::test::processCpuMs() - cpu0) / static_cast<double>(times.size());
  unsetenv("MERIDEX_THREADS");
  const double med = median(times);
  const ksv::test::V360Timing v360 = ksv::test::timeV360(frame, outW, outH, 20, lanes);
  state.counters["median_ms"] = med;
  state.counters["cpu_ms"] = cpu;
  std::printf("\nvideo frame setRotation+blendFrame %dx%d -> %dx%d, %d lanes, %zu frames\n", inW, inH, outW,
              outH, lanes, times.size());
  printRatio("  median per frame", med, v360.wallMs);
  if (v360.cpuMs > 0)
    std::printf("  CPU per frame: %.1f ms, FFmpeg v360 %.1f ms, ratio %.2f\n", cpu, v360.cpuMs,
                cpu / v360.cpuMs);
  std::fflush(stdout);
}
BENCHMARK(BM_VideoFrame)
    ->Args({kVideoInW, kVideoInH, kVideoOutW, kVideoOutH, 0})
    ->Args({kVideoInW, kVideoInH, kVideoOutW, kVideoOutH, 4})
    ->Args({1440, 720, 1440, 720, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(40);

void BM_PhotoInit(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ksv::SeamlessBlender blender(0);
    blender.setBlendAngle(6.f);
    blender.setBlendAngle(8.f);
    blender.init(ksv::test::kDefaultOffset, kPhotoW, kPhotoH, kPhotoW, kPhotoH);
    const double ms = msSince(t0);
    times.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  std::printf("\nphoto init %dx%d -> %dx%d: median %.1f ms\n", kPhotoW, kPhotoH, kPhotoW, kPhotoH,
              median(times));
}
BENCHMARK(BM_PhotoInit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_PhotoBlend(benchmark::State& state) {
  const cv::Mat& picture = photo();
  ksv::SeamlessBlender blender(0);
  blender.setBlendAngle(6.f);
  blender.setBlendAngle(8.f);
  blender.init(ksv::test::kDefaultOffset, kPhotoW, kPhotoH, kPhotoW, kPhotoH);
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    cv::Mat out = blender.blendImage(picture);
    benchmark::DoNotOptimize(out.data);
    const double ms = msSince(t0);
    if (out.empty()) state.SkipWithError("blendImage refused the picture");
    times.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  const double med = median(times);
  state.counters["median_ms"] = med;
  std::printf("\nphoto blendImage %dx%d -> %dx%d, %zu runs\n", kPhotoW, kPhotoH, kPhotoW, kPhotoH,
              times.size());
  printRatio("  median per photo", med, photoV360Ms());
}
BENCHMARK(BM_PhotoBlend)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// Peak resident memory of a whole photo job's blend (facade, init, blendImage, result), the input
// picture included. The kernel's high-water mark is reset first, so what ran before does not count.
long statusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, k.size(), k) == 0) return std::stol(line.substr(k.size()));
  }
  return -1;
}

void BM_PhotoPeakMemory(benchmark::State& state) {
  const cv::Mat& picture = photo();
  double peakMb = 0, baseMb = 0;
  bool reset = false;
  for (auto _ : state) {
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";
      clear.flush();
      reset = static_cast<bool>(clear);
    }
    baseMb = statusKb("VmRSS") / 1024.0;
    ksv::SeamlessBlender blender(0);
    blender.setBlendAngle(6.f);
    blender.setBlendAngle(8.f);
    blender.init(ksv::test::kDefaultOffset, kPhotoW, kPhotoH, kPhotoW, kPhotoH);
    cv::Mat out = blender.blendImage(picture);
    benchmark::DoNotOptimize(out.data);
    if (reset) {
      peakMb = statusKb("VmHWM") / 1024.0;
    } else {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      peakMb = usage.ru_maxrss / 1024.0;
    }
  }
  state.counters["peak_MB"] = peakMb;
  std::printf(
      "\nphoto blend %dx%d peak resident memory: %.0f MB for the process (%.0f MB before the blend, "
      "input picture included)%s\n",
      kPhotoW, kPhotoH, peakMb, baseMb, reset ? "" : " [lifetime peak: high-water mark not resettable]");
}
BENCHMARK(BM_PhotoPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
