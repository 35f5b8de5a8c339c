// The photo job on the GPU road beside the optical-flow road, on the same 5760 x 2880 dual-fisheye
// JPEG to a 7680 x 3840 panorama: the program's wall time as its caller sees it and the CPU time
// it used, with the machine's load average at the time. Runs on whatever OpenGL the display gives
// (Mesa's software renderer under Xvfb); the display is the one photo_job_bench.cpp sets up.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>

#include "photo_job_fixture.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ksv::test;

constexpr int kInWidth = 5760, kInHeight = 2880, kOutWidth = 7680, kOutHeight = 3840;

struct RoadInput {
  TempDir dir;
  CameraModel camera = cameraForSize(kInWidth, kInHeight);
  std::string jpeg = dir.file("dualfisheye.jpg");

  RoadInput() {
    const cv::Mat picture = renderDualFisheye(Scene::procedural(), camera, cv::Size(kInWidth, kInHeight));
    if (!cv::imwrite(jpeg, picture, {cv::IMWRITE_JPEG_QUALITY, 95}))
      throw std::runtime_error("cannot write the benchmark input");
  }

  std::string job(bool opticalFlow) {
    PhotoJob photo;
    photo.input = jpeg;
    photo.output = dir.file(opticalFlow ? "flow.jpg" : "gpu.jpg");
    photo.outWidth = kOutWidth;
    photo.outHeight = kOutHeight;
    photo.offset = camera.offset();
    photo.useOpticalFlow = opticalFlow;
    const std::string path = dir.file(opticalFlow ? "flow.xml" : "gpu.xml");
    writeJobFile(path, photo);
    return path;
  }
};

RoadInput& roadInput() {
  static RoadInput in;
  return in;
}

double childCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void runRoad(benchmark::State& state, bool opticalFlow) {
  RoadInput& in = roadInput();
  const std::string job = in.job(opticalFlow);
  double cpu = 0;
  for (auto _ : state) {
    const double cpuStart = childCpuSeconds();
    const auto start = Clock::now();
    const RunResult result = runMeridex(job, in.dir.file("data"));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu += childCpuSeconds() - cpuStart;
    if (result.status != 0) {
      state.SkipWithError(("meridex failed: " + result.output).c_str());
      return;
    }
  }
  double load[1] = {0};
  getloadavg(load, 1);
  state.counters["cpu_s"] = cpu / double(state.iterations());
  state.counters["load_1min"] = load[0];
  state.SetLabel(opticalFlow ? "optical flow, 5760x2880 JPEG -> 7680x3840 JPEG"
                             : "GPU plane, 5760x2880 JPEG -> 7680x3840 JPEG");
}

void BM_PhotoJobGpuRoad(benchmark::State& state) { runRoad(state, false); }
void BM_PhotoJobOpticalFlowRoad(benchmark::State& state) { runRoad(state, true); }
BENCHMARK(BM_PhotoJobGpuRoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PhotoJobOpticalFlowRoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
