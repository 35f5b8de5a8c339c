// The raw road at the camera's size: a 3000 x 6000 stacked RGGB mosaic in a DNG, read, stitched by
// the Bayer blender into a 6000 x 3000 mosaic and written as a DNG, with the share of each step
// and of the hot-pixel removal inside the blend.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "RawSeamlessBlenderImpl.h"
#include "dng_fixture.h"
#include "dngfile.h"
#include "photo_job_fixture.h"
#include "raw_warpper.h"
#include "scene_generator.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ksv::test;

constexpr int kFrameW = 6000, kFrameH = 3000;  // side by side; the mosaic is 3000 x 6000

struct RawFixture {
  TempDir dir;
  CameraModel camera = cameraForSize(kFrameW, kFrameH);
  std::string dng = dir.file("raw.dng");
  RawFixture() {
    std::string log;
    if (!writeTestDng(renderRawMosaic(Scene::procedural(), camera), dng, {}, &log))
      throw std::runtime_error(log);
  }
};

const RawFixture& fixture() {
  static const RawFixture f;
  return f;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Processor time of the whole process (every thread), in ms: on a machine shared with other work
// the wall time of a step says little, its processor time what it costs.
double cpuMs() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void BM_RawRoad(benchmark::State& state) {
  const RawFixture& f = fixture();
  const std::string out = f.dir.file("pano.dng");
  double read = 0, init = 0, blend = 0, write = 0;
  double readCpu = 0, initCpu = 0, blendCpu = 0, writeCpu = 0;
  for (auto _ : state) {
    double c = cpuMs();
    auto t = Clock::now();
    cv::Mat mosaic;
    std::string error;
    if (!ksv::dng::readMosaic(f.dng, &mosaic, &error)) state.SkipWithError(error.c_str());
    read += msSince(t);
    readCpu += cpuMs() - c;
    c = cpuMs();
    t = Clock::now();
    ksv::raw::SeamlessBlenderImpl blender;
    blender.init(f.camera.stackedOffset(), mosaic.cols, mosaic.rows, mosaic.rows, mosaic.cols,
                 ksv::MAPTYPE_PIXEL);
    init += msSince(t);
    initCpu += cpuMs() - c;
    c = cpuMs();
    t = Clock::now();
    const cv::Mat panorama = blender.blendImage(mosaic);
    blend += msSince(t);
    blendCpu += cpuMs() - c;
    c = cpuMs();
    t = Clock::now();
    if (panorama.empty() || !ksv::dng::writeMosaic(f.dng, panorama, out, &error))
      state.SkipWithError(("write failed: " + error).c_str());
    write += msSince(t);
    writeCpu += cpuMs() - c;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["read_ms"] = read / n;
  state.counters["init_ms"] = init / n;
  state.counters["blend_ms"] = blend / n;
  state.counters["write_ms"] = write / n;
  state.counters["total_ms"] = (read + init + blend + write) / n;
  state.counters["read_cpu_ms"] = readCpu / n;
  state.counters["init_cpu_ms"] = initCpu / n;
  state.counters["blend_cpu_ms"] = blendCpu / n;
  state.counters["write_cpu_ms"] = writeCpu / n;
  state.counters["threads"] = std::thread::hardware_concurrency();
  state.SetLabel("3000 x 6000 mosaic in, 6000 x 3000 mosaic out");
}
BENCHMARK(BM_RawRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HotPixelRemoval(benchmark::State& state) {
  cv::Mat mosaic;
  std::string error;
  ksv::dng::readMosaic(fixture().dng, &mosaic, &error);
  for (auto _ : state) {
    state.PauseTiming();
    cv::Mat copy = mosaic.clone();
    state.ResumeTiming();
    ksv::raw::removeBadPixels(copy, 1.6);
  }
  state.SetLabel("3000 x 6000 mosaic");
}
BENCHMARK(BM_HotPixelRemoval)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
