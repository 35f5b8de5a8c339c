// libMeldkit's speed on a camera-sized frame: 3040 x 1520 RGB in, 3840 x 1920 RGB out, blender
// type 1 with its maps built once, next to OpenCV's remap of the same maps and FFmpeg's v360 filter
// on the same frame in the same run; the OpenCL blender on the machine's OpenCL device; the map
// build. Prints ms per frame and the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BlenderWrapper.h"
#include "UnrollMap.h"
#include "v360_timer.h"

namespace {

constexpr unsigned kInW = 3040, kInH = 1520, kOutW = 3840, kOutH = 1920;
const char* const kOffset =
    "2_728.500_760.000_760.000_0.000_0.000_90.000_728.500_2280.000_760.000_0.000_0.000_90.000_3040_1520_260";

const std::vector<unsigned char>& inputFrame() {
  static const std::vector<unsigned char> frame = [] {
    std::vector<unsigned char> f(static_cast<size_t>(kInW) * kInH * 3);
    cv::Mat m(kInH, kInW, CV_8UC3, f.data());
    cv::randu(m, 0, 255);
    cv::GaussianBlur(m, m, cv::Size(9, 9), 3);
    return f;
  }();
  return frame;
}

// CPU time of every thread of the process (ksv::test::processCpuMs): on a machine shared with
// other work the wall time of a parallel step says little, while its CPU time divided by the cores
// is what it needs alone.
using ksv::test::processCpuMs;

void reportCpuTime(benchmark::State& state, double startMs) {
  state.counters["cpu_ms_all_threads"] = (processCpuMs() - startMs) / static_cast<double>(state.iterations());
}

_BlenderParams params(std::vector<unsigned char>& out) {
  _BlenderParams p;
  p.inWidth = kInW;
  p.inHeight = kInH;
  p.outWidth = kOutW;
  p.outHeight = kOutH;
  p.input = const_cast<unsigned char*>(inputFrame().data());
  p.output = out.data();
  p.offset = kOffset;
  return p;
}

void blendFrames(benchmark::State& state, bool openCL) {
  CBlenderWrapper w;
  if (openCL && w.capabilityAssessment() != 1) {
    state.SkipWithError("no OpenCL platform");
    return;
  }
  w.getSingleInstance(CBlenderWrapper::RGB);
  if (openCL && !w.initializeDevice()) {
    state.SkipWithError("no OpenCL device");
    return;
  }
  std::vector<unsigned char> out(static_cast<size_t>(kOutW) * kOutH * 3);
  _BlenderParams p = params(out);
  // The first frame builds the maps.
  if (!w.runImageBlender(p, CBlenderWrapper::PANORAMA)) {
    state.SkipWithError("blend failed");
    return;
  }
  const double start = processCpuMs();
  for (auto _ : state) {
    w.runImageBlender(p, CBlenderWrapper::PANORAMA);
    benchmark::DoNotOptimize(out.data());
  }
  reportCpuTime(state, start);
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(kOutW) * kOutH * state.iterations() / 1e6,
                                               benchmark::Counter::kIsRate);
}

void BM_CpuBlender(benchmark::State& state) { blendFrames(state, false); }
void BM_OpenCLBlender(benchmark::State& state) { blendFrames(state, true); }

// cv::remap through the maps type 1 samples: lens 1's map between the seam bands, lens 0's elsewhere.
void BM_OpenCVRemap(benchmark::State& state) {
  UnrollMap maps;
  std::printf("building the maps for cv::remap\n");
  maps.setOffset(kOffset, 0);
  maps.init(kInW, kInH, kOutW, kOutH, 1);
  const float* left = maps.getMap(0);
  const float* right = maps.getMap(1);
  const unsigned half = 5 * kOutW / 720, b1 = kOutW / 4 - half, b2 = 3 * kOutW / 4 - half;
  cv::Mat map(kOutH, kOutW, CV_32FC2);
  for (unsigned y = 0; y < kOutH; ++y)
    for (unsigned x = 0; x < kOutW; ++x) {
      const float* e =
          (x >= b1 + 5 * kOutW / 360 && x < b2 ? right : left) + 2 * (static_cast<size_t>(y) * kOutW + x);
      map.at<cv::Vec2f>(y, x) = cv::Vec2f(e[0], e[1]);
    }
  const cv::Mat in(kInH, kInW, CV_8UC3, const_cast<unsigned char*>(inputFrame().data()));
  cv::Mat out;
  const int interpolation = static_cast<int>(state.range(0));
  const double start = processCpuMs();
  for (auto _ : state) {
    cv::remap(in, out, map, cv::noArray(), interpolation, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(out.data);
  }
  reportCpuTime(state, start);
}

// FFmpeg's v360 filter turning the same dual-fisheye frame into an equirectangular one, rgb24.
void BM_FFmpegV360(benchmark::State& state) {
  ksv::test::V360Graph graph(kInW, kInH, kOutW, kOutH, static_cast<int>(std::thread::hardware_concurrency()),
                             ":ih_fov=236:iv_fov=236:interp=linear");
  if (!graph.ok()) {
    state.SkipWithError("cannot build the v360 graph");
    return;
  }
  const size_t stride = static_cast<size_t>(kInW) * 3;
  // The first frame builds v360's own maps.
  if (!graph.run(inputFrame().data(), stride)) {
    state.SkipWithError("v360 gave no frame");
    return;
  }
  const double start = processCpuMs();
  for (auto _ : state) benchmark::DoNotOptimize(graph.run(inputFrame().data(), stride));
  reportCpuTime(state, start);
}

void BM_MapBuild(benchmark::State& state) {
  const double start = processCpuMs();
  for (auto _ : state) {
    UnrollMap maps;
    maps.setOffset(kOffset, 0);
    maps.init(kInW, kInH, kOutW, kOutH, 1);
    benchmark::DoNotOptimize(maps.getMap(0));
    benchmark::DoNotOptimize(maps.getMap(1));
  }
  reportCpuTime(state, start);
}

BENCHMARK(BM_CpuBlender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpenCVRemap)
    ->Arg(cv::INTER_LINEAR)
    ->Arg(cv::INTER_NEAREST)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_FFmpegV360)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpenCLBlender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MapBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps each benchmark's real time per iteration in ms for the ratios.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms, cpuMs;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      ms[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const auto c = r.counters.find("cpu_ms_all_threads");
      if (c != r.counters.end()) cpuMs[r.benchmark_name()] = c->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The setup line of each blender goes to a log under a temporary data home; the OpenCL blender
  // may use any device (PoCL offers a CPU one).
  char home[] = "/tmp/meldkit-bench-XXXXXX";
  if (mkdtemp(home)) setenv("XDG_DATA_HOME", home, 0);
  setenv("MELDKIT_OPENCL_DEVICE", "all", 0);
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  std::printf("input %ux%u RGB, output %ux%u RGB, blender type 1, %u hardware threads\n", kInW, kInH, kOutW,
              kOutH, std::thread::hardware_concurrency());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Names carry the options after the function name: "BM_OpenCVRemap/1/min_time:2.000/real_time".
  auto find = [](const std::map<std::string, double>& table, const std::string& prefix) {
    for (const auto& [name, ms] : table)
      if (name.rfind(prefix, 0) == 0) return ms;
    return 0.0;
  };
  auto get = [&](const std::string& prefix) { return find(reporter.ms, prefix); };
  auto cpuTime = [&](const std::string& prefix) { return find(reporter.cpuMs, prefix); };
  const double cpu = get("BM_CpuBlender/"), remap = get("BM_OpenCVRemap/1/"),
               nearest = get("BM_OpenCVRemap/0/"), v360 = get("BM_FFmpegV360/"),
               cl = get("BM_OpenCLBlender/"), build = get("BM_MapBuild/");
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf(
      "CPU blender: %.2f ms per frame wall time (target at most 15 ms on 8 cores); %.2f ms CPU time over all "
      "threads, %.2f ms when spread over %u idle cores\n",
      cpu, cpuTime("BM_CpuBlender/"), cpuTime("BM_CpuBlender/") / cores, cores);
  if (remap > 0)
    std::printf(
        "CPU blender / cv::remap linear: %.2f (target at most 1.5); / cv::remap nearest: %.2f; CPU time "
        "ratio "
        "to linear: %.2f\n",
        cpu / remap, cpu / nearest, cpuTime("BM_CpuBlender/") / cpuTime("BM_OpenCVRemap/1/"));
  if (v360 > 0)
    std::printf("CPU blender / FFmpeg v360 rgb24: %.2f (target below 1); CPU time ratio: %.2f\n", cpu / v360,
                cpuTime("BM_CpuBlender/") / cpuTime("BM_FFmpegV360/"));
  std::printf("OpenCL blender: %.2f ms per frame\n", cl);
  std::printf(
      "map build (both lens maps, 3840 x 1920): %.2f ms wall time (target at most 300 ms); %.2f ms CPU time, "
      "%.2f ms when spread over 6 idle cores\n",
      build, cpuTime("BM_MapBuild/"), cpuTime("BM_MapBuild/") / 6);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
