// How long the test suites wait for a generated input: ms per picture and Mpx/s at the sizes the
// stitching and calibration tests use.
#include "scene_generator.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace ksv::test;

// Builds an offset text that parseOffset accepts for any frame size. Both lenses get radius 0.48 ·
// height and centre row height / 2, with centres at a quarter and three quarters of the width, yaw
// and pitch 0 and roll 90. For 1920 x 960 this gives radius 460.800 and centres at x 480 and 1440,
// y 480.
std::string offsetFor(int width, int height) {
  const double r = height * 0.48, cy = height * 0.5;
  char buf[256];
  std::snprintf(buf, sizeof buf, "2_%.3f_%.3f_%.3f_0_0_90_%.3f_%.3f_%.3f_0_0_90_%d_%d_1284", r, width * 0.25, cy, r,
                width * 0.75, cy, width, height);
  return buf;
}

void setCounters(benchmark::State& state, double pixels) {
  // kIsIterationInvariantRate multiplies the value by the iteration count and divides by the
  // elapsed time, so the counter reads megapixels per second.
  state.counters["Mpx/s"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
  // The label shows the frame size from the benchmark's two arguments.
  state.SetLabel(std::to_string(state.range(0)) + " x " + std::to_string(state.range(1)));
}

void BM_RenderDualFisheye(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const CameraModel camera = parseOffset(offsetFor(w, h));
  const Scene scene = Scene::procedural();
  // DoNotOptimize keeps each rendered picture from being discarded unread, so the render is really
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(renderDualFisheye(scene, camera));
  setCounters(state, double(w) * h);
}
BENCHMARK(BM_RenderDualFisheye)->Args({1920, 960})->Args({3040, 1520})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderRawMosaic(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const CameraModel camera = parseOffset(offsetFor(w, h));
  const Scene scene = Scene::procedural();
  for (auto _ : state) benchmark::DoNotOptimize(renderRawMosaic(scene, camera));
  setCounters(state, double(w) * h);
}
BENCHMARK(BM_RenderRawMosaic)->Args({3040, 1520})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderTruth(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const Scene scene = Scene::procedural();
  for (auto _ : state) benchmark::DoNotOptimize(renderTruth(scene, w, h));
  setCounters(state, double(w) * h);
}
BENCHMARK(BM_RenderTruth)->Args({2048, 1024})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderPanoramaScene(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const CameraModel camera = parseOffset(offsetFor(w, h));
  // The panorama is rendered once outside the timed loop, so only the dual-fisheye sampling of it
  // is measured.
  const Scene scene = Scene::panorama(renderTruth(Scene::procedural(), 2048, 1024));
  for (auto _ : state) benchmark::DoNotOptimize(renderDualFisheye(scene, camera));
  setCounters(state, double(w) * h);
}
BENCHMARK(BM_RenderPanoramaScene)->Args({1920, 960})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
